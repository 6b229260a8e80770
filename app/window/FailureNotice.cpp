/*
 * Turns a job's failed files into one desktop notification sent over the session bus.
 * PostFailureNotice moves the list to the application's thread, where SendFailureNotice builds the
 * summary and body and sends the call; an empty list stops at either function.
 */
#include "app/window/FailureNotice.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

namespace corvanel {

QString FailureSummary(std::size_t count) {
    return QStringLiteral("変換できなかったファイル: %1 件").arg(count);
}

QString FailureBody(const std::vector<TFailedFile>& files) {
    QStringList lines;
    // With 12 files, ten are named and a last line counts the other 2; with ten or fewer that line
    // is left out.
    const std::size_t named = std::min(files.size(), kNamedFailures);
    for (std::size_t i = 0; i < named; ++i) {
        const QString name = QFileInfo(QString::fromStdString(files[i].Source)).fileName();
        // Name and reason are escaped together, since either may hold "<" or "&".
        lines << (name + QStringLiteral(": ") + QString::fromStdString(files[i].Reason)).toHtmlEscaped();
    }
    if (files.size() > named) lines << QStringLiteral("他 %1 件").arg(files.size() - named);
    return lines.join(u'\n');
}

void SendFailureNotice(const std::vector<TFailedFile>& files) {
    if (files.empty()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                       QStringLiteral("/org/freedesktop/Notifications"),
                                       QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("corvanel")}};
    // The argument types make up the call's signature, so 0u must stay unsigned and -1 signed.
    // Zero replaces no earlier notice, and -1 leaves the display time to the server.
    call << QStringLiteral("Corvanel") << 0u << QStringLiteral("corvanel") << FailureSummary(files.size())
         << FailureBody(files) << QStringList() << hints << -1;
    // Sent without waiting: the answer (the notice's number, or an error
    // where no service runs) changes nothing.
    bus.send(call);
}

void PostFailureNotice(std::vector<TFailedFile> files) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || files.empty()) return;
    // The closure owns the list, so the calling thread may end before the queued call runs.
    QMetaObject::invokeMethod(
        application, [files = std::move(files)] { SendFailureNotice(files); }, Qt::QueuedConnection);
}

}  // namespace corvanel
