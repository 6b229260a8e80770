/*
 * Joins a line edit and a button into one field whose text can be typed, picked in a dialog or set
 * by a dropped list. The drop and the dialog both end in SetText, and both leave the text alone
 * when they bring no name. Key presses are announced through an event filter on the line edit,
 * which then handles them as usual.
 */
#include "app/window/DirectoryEdit.h"

#include <QCompleter>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QToolButton>

#include "app/OutputNames.h"
#include "app/window/FileList.h"

namespace corvanel {

std::string DroppedFolderText(const std::string& name) {
    if (IsFolder(name)) return name;
    // "/music/a.wav" gives "/music/" and "/a.wav" gives "/"; a name without a slash gives an empty
    // text.
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

TDirectoryEdit::TDirectoryEdit(QWidget* parent)
    : QWidget(parent), FEdit(new QLineEdit(this)), FButton(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(FEdit);
    layout->addWidget(FButton);

    FButton->setText(QStringLiteral("…"));
    FButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    FButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    connect(FButton, &QToolButton::clicked, this, &TDirectoryEdit::Browse);

    auto* folders = new QFileSystemModel(this);
    // Folders and drives only, so that no file is suggested.
    folders->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    folders->setRootPath(QString());
    auto* completer = new QCompleter(folders, this);
    FEdit->setCompleter(completer);

    // Drops go to this widget, whichever part of it they land on.
    FEdit->setAcceptDrops(false);
    setAcceptDrops(true);
    setFocusProxy(FEdit);
    FEdit->installEventFilter(this);
}

QString TDirectoryEdit::Text() const {
    return FEdit->text();
}

void TDirectoryEdit::SetText(const QString& text) {
    FEdit->setText(text);
}

bool TDirectoryEdit::eventFilter(QObject* watched, QEvent* event) {
    // Sent before the edit sees the key, so a directly connected slot can change the text the key
    // then acts on.
    if (watched == FEdit && event->type() == QEvent::KeyPress) emit KeyDown(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void TDirectoryEdit::dragEnterEvent(QDragEnterEvent* event) {
    AcceptFileListDrag(*event);
}

void TDirectoryEdit::dragMoveEvent(QDragMoveEvent* event) {
    AcceptFileListDrag(*event);
}

void TDirectoryEdit::dropEvent(QDropEvent* event) {
    const TFileList list = TakeDroppedList(*event);
    // A list without local names is accepted but changes nothing.
    if (!list.Names.empty()) SetText(QString::fromStdString(DroppedFolderText(list.Names.front())));
}

void TDirectoryEdit::Browse() {
    const QString folder = QFileDialog::getExistingDirectory(this, DialogTitle, Text());
    // Empty means the dialog was cancelled.
    if (!folder.isEmpty()) SetText(folder);
}

}  // namespace corvanel
