/*
 * Connects to the Wayland compositor, binds a data-control manager and hands clipboard selections
 * to a sink. Connect collects the globals in one roundtrip and builds the client for the protocol
 * found; from then on a thread polls the display and a wake pipe, and the protocol's callbacks run
 * inside its dispatch calls. An offer is announced first, then its types, then the selection that
 * names it, at which point the list is read and passed on. Other threads reach the loop through
 * two atomic flags, each set before a byte goes into the pipe.
 */
#include "app/window/wayland/DataControl.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <system_error>
#include <algorithm>
#include <thread>
#include <unistd.h>
#include <vector>

#include <wayland-client.h>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace corvanel {
namespace {

// The two protocols differ in their names only; one client serves both.
#define CORVANEL_DATA_CONTROL_PROTOCOL(NAME, P, VERSION)                                                            \
    struct NAME {                                                                                                   \
        using Manager = P##_data_control_manager_v1;                                                                \
        using Device = P##_data_control_device_v1;                                                                  \
        using Offer = P##_data_control_offer_v1;                                                                    \
        using DeviceListener = P##_data_control_device_v1_listener;                                                 \
        using OfferListener = P##_data_control_offer_v1_listener;                                                   \
        static constexpr const char* Name = #P "_data_control_manager_v1";                                          \
        static constexpr std::uint32_t kVersion = VERSION;                                                           \
        static const wl_interface* Interface() { return &P##_data_control_manager_v1_interface; }                   \
        static Device* GetDevice(Manager* m, wl_seat* s) { return P##_data_control_manager_v1_get_data_device(m, s); } \
        static void Destroy(Manager* m) { P##_data_control_manager_v1_destroy(m); }                                 \
        static void Destroy(Device* d) { P##_data_control_device_v1_destroy(d); }                                   \
        static void Destroy(Offer* o) { P##_data_control_offer_v1_destroy(o); }                                     \
        static void Receive(Offer* o, const char* type, int fd) { P##_data_control_offer_v1_receive(o, type, fd); } \
        static void Listen(Device* d, const DeviceListener* l, void* data) {                                        \
            P##_data_control_device_v1_add_listener(d, l, data);                                                    \
        }                                                                                                           \
        static void Listen(Offer* o, const OfferListener* l, void* data) {                                          \
            P##_data_control_offer_v1_add_listener(o, l, data);                                                     \
        }                                                                                                           \
    };
// kVersion 1 of either has all this client uses; later versions add the
// primary selection, which says nothing about copied files.
CORVANEL_DATA_CONTROL_PROTOCOL(TExtProtocol, ext, 1)
CORVANEL_DATA_CONTROL_PROTOCOL(TWlrProtocol, zwlr, 1)
#undef CORVANEL_DATA_CONTROL_PROTOCOL

class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : Fd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Close(); }
    int Get() const { return Fd; }
    // Setting -1 makes a second call harmless: Read closes the write end early, and the destructor
    // comes by again later.
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }

private:
    int Fd = -1;
};

// Holds both ends or neither. Non-blocking ends let Run empty the wake pipe until nothing is left,
// and keep Wake from hanging on a full one.
struct TPipe {
    TPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        Read = std::make_unique<TFd>(fds[0]);
        Write = std::make_unique<TFd>(fds[1]);
    }
    bool Valid() const { return Read && Write; }
    std::unique_ptr<TFd> Read, Write;
};

// What the registry announced.
struct TGlobals {
    wl_registry* Registry = nullptr;
    wl_seat* Seat = nullptr;
    std::uint32_t ExtName = 0, WlrName = 0;
};

// Binds the first seat and ignores later ones. The managers are only noted by name, since which of
// them to bind is known once all globals are in.
void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& globals = *static_cast<TGlobals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals.Seat == nullptr)
        globals.Seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, TExtProtocol::Name) == 0)
        globals.ExtName = name;
    else if (std::strcmp(interface, TWlrProtocol::Name) == 0)
        globals.WlrName = name;
}

// libwayland aborts on an event whose listener slot is null, so the slot is filled even though
// nothing is done here.
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener RegistryListener{&OnGlobal, &OnGlobalRemove};

template <class P>
class TClient final : public TDataControlWatch {
public:
    TClient(wl_display* display, TGlobals globals, std::uint32_t managerName, TSink sink)
        : Display(display), Globals(globals), Sink(std::move(sink)) {
        // Nothing is bound yet, so there is nothing to undo before throwing.
        if (!WakePipe.Valid()) throw std::system_error(errno, std::generic_category());
        Manager = static_cast<typename P::Manager*>(
            wl_registry_bind(Globals.Registry, managerName, P::Interface(), P::kVersion));
        try {
            // Started last, because Run uses Manager and the pipe at once.
            Thread = std::thread([this] { Run(); });
        } catch (...) {
            // A constructor that throws gets no destructor call, so the manager goes here.
            // Display, seat and registry still belong to Connect, which releases them.
            P::Destroy(Manager);
            throw;
        }
    }
    ~TClient() override {
        // Quit is set before the wake, so the loop sees it once the byte gets it out of poll. The
        // join comes before any release because the thread uses all of these objects; it also
        // waits for a read or sink call under way. The flush sends the destroy requests before the
        // connection closes.
        Quit = true;
        Wake();
        Thread.join();
        DropDevice();
        P::Destroy(Manager);
        wl_seat_destroy(Globals.Seat);
        wl_registry_destroy(Globals.Registry);
        wl_display_flush(Display);
        wl_display_disconnect(Display);
    }

    void SetEnabled(bool on) override {
        // Calls made between two passes of the loop merge: only the last value counts.
        Wanted = on;
        Wake();
    }

private:
    struct TOffer {
        std::uint64_t Serial = 0;
        std::vector<std::string> Types;
    };

    void Wake() {
        const char byte = 0;
        // A write that fails because the pipe is full loses nothing, as the bytes already there
        // wake the loop.
        [[maybe_unused]] const ssize_t written = ::write(WakePipe.Write->Get(), &byte, 1);
    }

    void Run() {
        while (!Quit) {
            // prepare_read succeeds only with an empty event queue, so queued events are
            // dispatched first. After it succeeds, every path must call either read_events or
            // cancel_read.
            while (wl_display_prepare_read(Display) != 0)
                if (wl_display_dispatch_pending(Display) < 0) return;
            // Requests made in the previous pass, such as the one for a device, are still
            // buffered; without this, poll could wait for an answer to something never sent.
            wl_display_flush(Display);
            pollfd watched[2] = {{wl_display_get_fd(Display), POLLIN, 0}, {WakePipe.Read->Get(), POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                wl_display_cancel_read(Display);
                if (errno == EINTR) continue;
                return;
            }
            if (watched[0].revents & POLLIN) {
                if (wl_display_read_events(Display) < 0) return;
            } else {
                wl_display_cancel_read(Display);
                // The compositor went away.
                if (watched[0].revents & (POLLERR | POLLHUP)) return;
            }
            // read_events only queues what arrived; the callbacks run here, on this thread.
            if (wl_display_dispatch_pending(Display) < 0) return;
            char drained[64];
            // The pipe is emptied before Wanted is looked at. A change stored after the look
            // leaves its byte for the next poll; in the other order the byte could be swallowed
            // and the change left waiting for some unrelated event.
            while (::read(WakePipe.Read->Get(), drained, sizeof drained) > 0) {
            }
            if (Wanted && Device == nullptr && !Finished) {
                // The compositor answers a new device with the selection that
                // stands: what is on the clipboard when watching starts counts.
                Device = P::GetDevice(Manager, Globals.Seat);
                // The listener is in place before the next dispatch, so the device's first events
                // reach it.
                P::Listen(Device, &DeviceListener, this);
            } else if (!Wanted && Device != nullptr) {
                DropDevice();
                Finished = false;
            }
        }
    }

    void DropOffers() {
        for (auto& [offer, record] : Offers) P::Destroy(offer);
        Offers.clear();
        // The offer it named is destroyed, and a later offer may get the same address, which
        // OnSelection would take for a repeat.
        Current = nullptr;
    }
    void DropDevice() {
        DropOffers();
        if (Device != nullptr) P::Destroy(Device);
        Device = nullptr;
    }
    void DropOffer(typename P::Offer* offer) {
        // Only an offer still on record is destroyed, which rules out destroying one twice.
        if (Offers.erase(offer) != 0) P::Destroy(offer);
    }

    // Takes the offer's file list within one bounded wait; the owner writes
    // into the pipe directly, the compositor only passes it on.
    TSelectionBytes Read(typename P::Offer* offer) {
        const TOffer& record = Offers[offer];
        TSelectionBytes got;
        got.Selection = record.Serial;
        // The order of kClipboardListFormats decides: the first format the owner offers is read
        // and the loop ends, so there is never a second wait. With none offered, only the serial
        // is filled in.
        for (const char* format : kClipboardListFormats) {
            if (std::find(record.Types.begin(), record.Types.end(), format) == record.Types.end()) continue;
            got.Announced = true;
            TPipe pipe;
            if (!pipe.Valid()) break;
            P::Receive(offer, format, pipe.Write->Get());
            // This thread is about to wait for the owner, so the request must leave now.
            wl_display_flush(Display);
            // The end of the data shows only when every write end is closed, this process's own
            // included.
            pipe.Write->Close();
            if (!ReadUntilEnd(pipe.Read->Get(), got.Bytes, std::chrono::steady_clock::now() + kClipboardWait))
                got.Bytes.clear();
            break;
        }
        return got;
    }

    static void OnDataOffer(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* self = static_cast<TClient*>(data);
        // Exceptions must not unwind through libwayland's C frames, so the callbacks that allocate
        // catch them.
        try {
            self->Offers[offer] = {++self->Serials, {}};
            P::Listen(offer, &OfferListener, self);
        } catch (...) {
            P::Destroy(offer);
        }
    }
    static void OnOfferType(void* data, typename P::Offer* offer, const char* type) {
        auto* self = static_cast<TClient*>(data);
        const auto found = self->Offers.find(offer);
        try {
            // A type that cannot be stored is left out, and Read goes on as if the owner had not
            // offered it.
            if (found != self->Offers.end()) found->second.Types.emplace_back(type);
        } catch (...) {
        }
    }
    static void OnSelection(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* self = static_cast<TClient*>(data);
        // The same offer announced again is the same selection.
        if (offer != nullptr && offer == self->Current) return;
        if (self->Current != nullptr) self->DropOffer(self->Current);
        self->Current = offer;
        try {
            TSelectionBytes got;
            if (offer != nullptr)
                got = self->Read(offer);
            else
                got.Selection = ++self->Serials;
            self->Sink(std::move(got));
        } catch (...) {
            // Out of memory: this selection is lost, watching goes on.
        }
    }
    static void OnFinished(void* data, typename P::Device*) {
        auto* self = static_cast<TClient*>(data);
        // The seat is gone; the device is of no use any more.
        self->DropDevice();
        // Without this the next pass, finding no device, would ask for one on the same seat again.
        self->Finished = true;
    }
    static void OnPrimarySelection(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* self = static_cast<TClient*>(data);
        // OnDataOffer records these offers like any other; dropped here, they do not pile up.
        if (offer != nullptr && offer != self->Current) self->DropOffer(offer);
    }

    // The slots follow the protocol's order of events, not the order of the functions above.
    static inline const typename P::DeviceListener DeviceListener{&OnDataOffer, &OnSelection, &OnFinished,
                                                                  &OnPrimarySelection};
    static inline const typename P::OfferListener OfferListener{&OnOfferType};

    wl_display* const Display;
    const TGlobals Globals;
    const TSink Sink;
    typename P::Manager* Manager = nullptr;
    // Touched on the watch's thread only, once it runs.
    typename P::Device* Device = nullptr;
    std::map<typename P::Offer*, TOffer> Offers;
    typename P::Offer* Current = nullptr;
    // Counts offers and emptied clipboards together and is not reset with the device: an offer, a
    // clearing and another offer get 1, 2 and 3.
    std::uint64_t Serials = 0;
    bool Finished = false;

    std::atomic<bool> Wanted{false};
    std::atomic<bool> Quit{false};
    TPipe WakePipe;
    std::thread Thread;
};

}  // namespace

std::unique_ptr<TDataControlWatch> TDataControlWatch::Connect(TSink sink) {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) return nullptr;
    TGlobals globals;
    globals.Registry = wl_display_get_registry(display);
    wl_registry_add_listener(globals.Registry, &RegistryListener, &globals);
    // The compositor sends its globals before it answers the roundtrip, so the record is complete
    // afterwards.
    const bool answered = wl_display_roundtrip(display) >= 0;
    const bool usable = answered && globals.Seat != nullptr && (globals.ExtName != 0 || globals.WlrName != 0);
    if (usable) {
        try {
            // With both protocols announced, ext is taken. A finished client owns the connection;
            // if its constructor throws, control reaches the release below.
            if (globals.ExtName != 0)
                return std::make_unique<TClient<TExtProtocol>>(display, globals, globals.ExtName, std::move(sink));
            return std::make_unique<TClient<TWlrProtocol>>(display, globals, globals.WlrName, std::move(sink));
        } catch (...) {
            // No thread or pipe: the window falls back to what Qt offers.
        }
    }
    if (globals.Seat != nullptr) wl_seat_destroy(globals.Seat);
    wl_registry_destroy(globals.Registry);
    wl_display_disconnect(display);
    return nullptr;
}

}  // namespace corvanel
