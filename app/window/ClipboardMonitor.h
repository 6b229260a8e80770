#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QObject>

#include "app/window/ClipboardSelection.h"
#include "app/window/FileList.h"

namespace corvanel {

class TDataControlWatch;
class TX11ClipboardReader;

// Where the clipboard is watched from.
enum class TClipboardSource {
    // Qt's clipboard, read on the window's thread (platforms without their
    // own reader; offscreen, every change of the clipboard is a new one).
    csQt,
    // Qt's clipboard on a Wayland compositor without data-control: the
    // selection reaches the window only while it has the focus, and again at
    // every return of the focus, so the only way to tell a new copy from the
    // old one delivered again is its content.
    csQtFocusOnly,
    // The X clipboard, read on a thread of its own.
    csX11,
    // The Wayland compositor's data-control protocol, on a thread of its own.
    csDataControl,
};

// The file list of what a reader found: a list is present when its form was
// announced and its bytes arrived, unreadable when they did not.
TFileList FileListOfSelection(const TSelectionBytes& bytes);

// Remembers the last selection taken, so that one delivered again is not
// converted again while a new copy (even of the same files) is.
class TSelectionMemory {
public:
    // Whether the selection is the one last seen: the same identity where
    // both have one, else the same list. Remembers it either way.
    bool Repeats(const std::optional<std::uint64_t>& selection, const TFileList& list);
    void Forget() { Seen = false; }

private:
    bool Seen = false;
    std::optional<std::uint64_t> Selection;
    TFileList::TState State = TFileList::flAbsent;
    std::vector<std::string> Names;
};

// Watches the system clipboard. While enabled it reports every file list
// copied (a list that could not be read too), and once at the moment it is
// enabled, so that what is already on the clipboard counts as copied. It
// never touches the contents.
class TClipboardMonitor : public QObject {
    Q_OBJECT
public:
    // Watches from the best source the platform offers.
    explicit TClipboardMonitor(QObject* parent = nullptr);
    TClipboardMonitor(TClipboardSource source, QObject* parent);
    TClipboardMonitor(const TClipboardMonitor&) = delete;
    TClipboardMonitor& operator=(const TClipboardMonitor&) = delete;
    ~TClipboardMonitor() override;

    TClipboardSource Source() const { return FSource; }
    // False where copies reach the window only while it has the focus.
    bool WatchesInBackground() const { return FSource != TClipboardSource::csQtFocusOnly; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool on);

signals:
    void Change(const corvanel::TFileList& list);

private:
    void Start(TClipboardSource source);
    void ReadQtClipboard();
    // On the window's thread, from any source.
    void Deliver(const std::optional<std::uint64_t>& selection, const TFileList& list);
    // From the readers' threads.
    void Post(TSelectionBytes bytes);

    TClipboardSource FSource = TClipboardSource::csQt;
    bool FEnabled = false;
    std::uint64_t Changes = 0;
    TSelectionMemory Memory;
    QMetaObject::Connection Watch;
    std::unique_ptr<TX11ClipboardReader> X11Reader;
    std::unique_ptr<TDataControlWatch> DataControl;
};

}  // namespace corvanel
