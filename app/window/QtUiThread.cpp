#include "app/window/QtUiThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "audio/core/UiThread.h"

namespace corvanel {

TQtUiThread::TQtUiThread() {
    // Called from other threads; a queued call is safe from any of them.
    InstallUiThread([] { QMetaObject::invokeMethod(qApp, [] { DrainUiCalls(); }, Qt::QueuedConnection); });
}

TQtUiThread::~TQtUiThread() {
    UninstallUiThread();
}

}  // namespace corvanel
