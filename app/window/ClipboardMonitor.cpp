#include "app/window/ClipboardMonitor.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/window/X11Clipboard.h"
#include "app/window/wayland/DataControl.h"

namespace corvanel {

TFileList FileListOfSelection(const TSelectionBytes& bytes) {
    if (!bytes.Announced) return {};
    if (bytes.Bytes.empty()) return {TFileList::flUnreadable, {}};
    return {TFileList::flPresent,
            LocalNamesFromUriList(QByteArray(bytes.Bytes.data(), static_cast<qsizetype>(bytes.Bytes.size())))};
}

bool TSelectionMemory::Repeats(const std::optional<std::uint64_t>& selection, const TFileList& list) {
    const bool repeats =
        Seen && (selection && Selection ? *selection == *Selection : list.State == State && list.Names == Names);
    Seen = true;
    Selection = selection;
    State = list.State;
    Names = list.Names;
    return repeats;
}

TClipboardMonitor::TClipboardMonitor(QObject* parent) : QObject(parent) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb"))
        Start(TClipboardSource::csX11);
    else if (platform == QLatin1String("wayland"))
        Start(TClipboardSource::csDataControl);
    else
        Start(TClipboardSource::csQt);
}

TClipboardMonitor::TClipboardMonitor(TClipboardSource source, QObject* parent) : QObject(parent) {
    Start(source);
}

TClipboardMonitor::~TClipboardMonitor() {
    SetEnabled(false);
    // The readers' threads end here, before the object they post to.
    DataControl.reset();
    X11Reader.reset();
}

void TClipboardMonitor::Start(TClipboardSource source) {
    FSource = source;
    if (source == TClipboardSource::csX11) {
        X11Reader = std::make_unique<TX11ClipboardReader>([this](TSelectionBytes bytes) { Post(std::move(bytes)); });
    } else if (source == TClipboardSource::csDataControl) {
        DataControl = TDataControlWatch::Connect([this](TSelectionBytes bytes) { Post(std::move(bytes)); });
        if (!DataControl) FSource = TClipboardSource::csQtFocusOnly;
    }
}

void TClipboardMonitor::SetEnabled(bool on) {
    if (on == FEnabled) return;
    FEnabled = on;
    Memory.Forget();
    if (DataControl) {
        // Enabling makes the compositor announce the selection that stands.
        DataControl->SetEnabled(on);
        return;
    }
    if (!on) {
        disconnect(Watch);
        Watch = {};
        return;
    }
    // Only the clipboard proper: the X selection changes with every text the
    // user marks and says nothing about copied files.
    Watch = connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) ReadQtClipboard();
    });
    ReadQtClipboard();
}

void TClipboardMonitor::ReadQtClipboard() {
    // Each change Qt reports is a new owner, except where the compositor
    // sends the old selection again at every return of the focus.
    ++Changes;
    const std::optional<std::uint64_t> selection =
        FSource == TClipboardSource::csQtFocusOnly ? std::nullopt : std::optional(Changes);
    if (X11Reader) {
        X11Reader->Request(Changes);
        return;
    }
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    Deliver(selection, data != nullptr ? FileListOf(*data) : TFileList{});
}

void TClipboardMonitor::Post(TSelectionBytes bytes) {
    QMetaObject::invokeMethod(
        this,
        [this, selection = bytes.Selection, list = FileListOfSelection(bytes)] {
            // A read that ends after watching was switched off is not taken.
            if (FEnabled) Deliver(selection, list);
        },
        Qt::QueuedConnection);
}

void TClipboardMonitor::Deliver(const std::optional<std::uint64_t>& selection, const TFileList& list) {
    if (Memory.Repeats(selection, list) || list.State == TFileList::flAbsent) return;
    emit Change(list);
}

}  // namespace corvanel
