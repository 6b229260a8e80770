#include "app/ClipboardMonitor.h"

#include <QClipboard>
#include <QGuiApplication>

namespace corvanel {

TClipboardMonitor::TClipboardMonitor(QObject* parent) : QObject(parent) {}

TClipboardMonitor::~TClipboardMonitor() {
    SetEnabled(false);
}

void TClipboardMonitor::SetEnabled(bool on) {
    if (on == Enabled()) return;
    if (!on) {
        disconnect(Watch);
        Watch = {};
        return;
    }
    // Only the clipboard proper: the X selection changes with every text the
    // user marks and says nothing about copied files.
    Watch = connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) emit Change();
    });
    emit Change();
}

}  // namespace corvanel
