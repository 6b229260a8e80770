#pragma once

#include <QMetaObject>
#include <QObject>

namespace corvanel {

// Watches the system clipboard. While enabled it reports every change of the
// clipboard's contents, and once at the moment it is enabled, so that what is
// already on the clipboard counts as a change. It never touches the contents.
class TClipboardMonitor : public QObject {
    Q_OBJECT
public:
    explicit TClipboardMonitor(QObject* parent = nullptr);
    TClipboardMonitor(const TClipboardMonitor&) = delete;
    TClipboardMonitor& operator=(const TClipboardMonitor&) = delete;
    ~TClipboardMonitor() override;

    bool Enabled() const { return static_cast<bool>(Watch); }
    void SetEnabled(bool on);

signals:
    void Change();

private:
    QMetaObject::Connection Watch;
};

}  // namespace corvanel
