/*
 * Reads a copied file list straight from the X server, over a connection opened for each read.
 * ReadX11Clipboard asks the clipboard's owner which forms it offers, then asks for the first
 * wanted one; TSelectionRequest carries out both exchanges through a property on a private window,
 * with one deadline for all event waits. TX11ClipboardReader runs the reads on its own thread, so
 * a slow owner does not hold up the caller of Request, and hands the results to Sink on that
 * thread.
 */
#include "app/window/X11Clipboard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace corvanel {
namespace {

using TClock = std::chrono::steady_clock;

// Replies and events from xcb are allocated with malloc and must be released with free, not
// delete.
struct TFree {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using TXcbPtr = std::unique_ptr<T, TFree>;

struct TDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
    const TXcbPtr<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    // The request creates a missing atom, so XCB_ATOM_NONE here means that the request itself
    // failed.
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The next event `wanted` accepts; null when the deadline comes first or the
// connection broke. Other events are dropped.
template <class TWanted>
TXcbPtr<xcb_generic_event_t> WaitForEvent(xcb_connection_t* c, TClock::time_point deadline, TWanted wanted) {
    for (;;) {
        // Events that xcb queued while it waited for a reply no longer make the descriptor
        // readable, so the queue is emptied before each poll.
        while (TXcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)})
            if (wanted(*event)) return event;
        if (xcb_connection_has_error(c)) return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
        if (left.count() <= 0) return nullptr;
        pollfd watched{xcb_get_file_descriptor(c), POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return nullptr;
    }
}

class TSelectionRequest {
public:
    // saRefused is a plain no to the conversion; saNone covers a missed deadline, a broken
    // connection or a property that could not be read.
    enum TAnswer { saNone, saRefused, saValue };

    TSelectionRequest(xcb_connection_t* c, xcb_window_t window, TClock::time_point deadline)
        : C(c), Window(window), Deadline(deadline), Clipboard(Intern(c, "CLIPBOARD")),
          Property(Intern(c, "CORVANEL_CLIPBOARD")), Incr(Intern(c, "INCR")) {}

    // Asks the owner to convert the clipboard to `target`; the value then
    // lies in `value`.
    TAnswer Convert(xcb_atom_t target, std::string& value) {
        xcb_convert_selection(C, Window, Clipboard, target, Property, XCB_CURRENT_TIME);
        xcb_flush(C);
        const auto event = WaitForEvent(C, Deadline, [&](const xcb_generic_event_t& e) {
            // The top bit marks an event sent by another client, as the owner's answer is: 0x9f
            // masked with 0x7f gives 31, XCB_SELECTION_NOTIFY.
            if ((e.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
            return notify.requestor == Window && notify.target == target;
        });
        if (!event) return saNone;
        if (reinterpret_cast<const xcb_selection_notify_event_t&>(*event).property == XCB_ATOM_NONE) return saRefused;
        xcb_atom_t type = XCB_ATOM_NONE;
        // For a value that comes in pieces, the deletion done here also tells the owner to send
        // the first one.
        if (!Take(value, type)) return saNone;
        if (type != Incr) return saValue;
        // A large value comes in pieces, each announced by a new value of the
        // property and taken by deleting it, until an empty one.
        value.clear();
        for (;;) {
            // Our own deletions raise property events too, so only new values count. The deadline
            // is not renewed for each piece.
            const auto piece = WaitForEvent(C, Deadline, [&](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return notify.window == Window && notify.atom == Property && notify.state == XCB_PROPERTY_NEW_VALUE;
            });
            std::string part;
            if (!piece || !Take(part, type)) return saNone;
            if (part.empty()) return saValue;
            value += part;
        }
    }

    bool Valid() const { return Clipboard != XCB_ATOM_NONE && Property != XCB_ATOM_NONE && Incr != XCB_ATOM_NONE; }

private:
    // Reads and deletes the property.
    bool Take(std::string& value, xcb_atom_t& type) {
        // The length counts units of 4 bytes, so this limit asks for the whole property at once;
        // the server deletes it only when no bytes remain unread.
        const TXcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            C, xcb_get_property(C, 1, Window, Property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
        if (!reply) return false;
        type = reply->type;
        const int length = xcb_get_property_value_length(reply.get());
        value.assign(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
        return true;
    }

    xcb_connection_t* const C;
    const xcb_window_t Window;
    const TClock::time_point Deadline;
    const xcb_atom_t Clipboard, Property, Incr;
};

}  // namespace

TSelectionBytes ReadX11Clipboard(TClock::time_point deadline) {
    TSelectionBytes result;
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, TDisconnect> connection(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) return result;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return result;

    // An unmapped window of our own receives the answers.
    const xcb_window_t window = xcb_generate_id(c);
    // Without this mask the server would not report the pieces of a large value.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    TSelectionRequest request(c, window, deadline);
    if (!request.Valid()) return result;

    std::string targets;
    switch (request.Convert(Intern(c, "TARGETS"), targets)) {
    case TSelectionRequest::saRefused:
        // No owner, or one that lists nothing.
        return result;
    case TSelectionRequest::saNone:
        // An owner that does not answer may hold a list: it cannot be read.
        result.Announced = true;
        return result;
    case TSelectionRequest::saValue:
        break;
    }
    // An atom takes 4 bytes and an incomplete one at the end is dropped: 10 bytes give 2 atoms.
    std::vector<xcb_atom_t> offered(targets.size() / sizeof(xcb_atom_t));
    std::memcpy(offered.data(), targets.data(), offered.size() * sizeof(xcb_atom_t));
    for (const char* format : kClipboardListFormats) {
        const xcb_atom_t atom = Intern(c, format);
        if (atom == XCB_ATOM_NONE || std::find(offered.begin(), offered.end(), atom) == offered.end()) continue;
        result.Announced = true;
        // Clears what a broken transfer left, since an announced form without bytes stands for an
        // unreadable list. The other form is not tried after a failure.
        if (request.Convert(atom, result.Bytes) != TSelectionRequest::saValue) result.Bytes.clear();
        break;
    }
    xcb_destroy_window(c, window);
    return result;
}

TX11ClipboardReader::TX11ClipboardReader(TSink sink) : Sink(std::move(sink)), Thread([this] { Run(); }) {}

TX11ClipboardReader::~TX11ClipboardReader() {
    {
        std::lock_guard lock(Lock);
        Quit = true;
    }
    Wanted.notify_all();
    // A read in progress is finished first, so Sink is not called once the destructor has
    // returned.
    Thread.join();
}

void TX11ClipboardReader::Request(std::uint64_t selection) {
    {
        std::lock_guard lock(Lock);
        // There is one slot: a newer request replaces one that has not been started.
        Pending = selection;
    }
    Wanted.notify_all();
}

void TX11ClipboardReader::Run() {
    std::unique_lock lock(Lock);
    for (;;) {
        // The condition is tested before sleeping, so a request or quit that came during a read is
        // seen although its notification found nobody waiting.
        Wanted.wait(lock, [this] { return Quit || Pending.has_value(); });
        if (Quit) return;
        const std::uint64_t selection = *Pending;
        Pending.reset();
        // Unlocked for the read and for Sink, so that Request can store a newer selection
        // meanwhile.
        lock.unlock();
        try {
            TSelectionBytes got = ReadX11Clipboard(TClock::now() + kClipboardWait);
            got.Selection = selection;
            Sink(std::move(got));
        } catch (...) {
            // Out of memory: this selection is lost, watching goes on.
        }
        lock.lock();
    }
}

}  // namespace corvanel
