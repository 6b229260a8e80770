#pragma once

#include <string>

#include <QString>
#include <QWidget>

class QKeyEvent;
class QLineEdit;
class QToolButton;

namespace corvanel {

// What a folder field makes of a dropped name: a folder stays as it is, any
// other name gives its folder with a trailing "/".
std::string DroppedFolderText(const std::string& name);

// A folder field: a line edit that suggests folder names while typing, and a
// browse button that opens the system folder picker. A list dropped on it
// sets the field from its first name and goes no further.
class TDirectoryEdit : public QWidget {
    Q_OBJECT
public:
    explicit TDirectoryEdit(QWidget* parent = nullptr);
    TDirectoryEdit(const TDirectoryEdit&) = delete;
    TDirectoryEdit& operator=(const TDirectoryEdit&) = delete;

    QString Text() const;
    void SetText(const QString& text);
    // The picker's prompt.
    QString DialogTitle;

    QLineEdit* Edit() const { return FEdit; }
    QToolButton* Button() const { return FButton; }

signals:
    // Sent for every key pressed in the field, before the field handles it.
    void KeyDown(QKeyEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void Browse();

    QLineEdit* FEdit;
    QToolButton* FButton;
};

}  // namespace corvanel
