#include "app/window/FormMain.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QToolButton>
#include <QTranslator>

#include "app/window/ClipboardMonitor.h"
#include "app/window/DirectoryEdit.h"
#include "app/window/FailureNotice.h"
#include "app/window/FileList.h"
#include "audio/wave/WaveOut.h"

namespace corvanel {
namespace {

// The layout was drawn for a font whose cell (ascent plus descent) is 16
// pixels at 96 dpi; that font's em, the size every glyph of a Japanese text
// takes, is 13 pixels, and every text fits its control at that size.
constexpr int kFontEmPixels = 13;
constexpr int kClientWidth = 315;
constexpr int kClientHeight = 217;
const QRect InfoRect(54, 20, 206, 19);
const QRect StateCaptionRect(54, 70, 40, 19);
const QRect StatusRect(112, 70, 48, 19);
const QRect FolderCaptionRect(33, 122, 95, 19);
const QRect FolderEditRect(33, 147, 258, 27);
const QRect ClipboardBoxRect(33, 186, 141, 21);

// Labels size themselves to their text, never smaller than drawn.
void FitLabel(QLabel* label, const QRect& drawn) {
    label->setGeometry(drawn.left(), drawn.top(), std::max(drawn.width(), label->sizeHint().width()), drawn.height());
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, const QRect& drawn) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    FitLabel(label, drawn);
    return label;
}

}  // namespace

std::string JobOutputFolder(const QString& text) {
    std::string folder = text.toStdString();
    // In UTF-8 a "/" byte is always the whole character.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

TForm_Main::TForm_Main(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("Form_Main"));
    setWindowTitle(QStringLiteral("Corvanel"));
    setWindowIcon(QIcon(QStringLiteral(":/corvanel.svg")));
    QFont face(QStringList{QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK JP")});
    face.setPixelSize(kFontEmPixels);
    setFont(face);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    setPalette(colours);
    setAutoFillBackground(true);
    setFixedSize(kClientWidth, kClientHeight);
    move(0, 0);

    Label_Info = MakeLabel(this, "Label_Info", QStringLiteral("ドロップすると変換を開始します。"), InfoRect);
    Label1 = MakeLabel(this, "Label1", QStringLiteral("状態："), StateCaptionRect);
    Label_Status = MakeLabel(this, "Label_Status", QStringLiteral("待機中"), StatusRect);
    Label2 = MakeLabel(this, "Label2", QStringLiteral("出力先フォルダ"), FolderCaptionRect);

    JvDirectoryEdit = new TDirectoryEdit(this);
    JvDirectoryEdit->setObjectName(QStringLiteral("JvDirectoryEdit"));
    JvDirectoryEdit->setGeometry(FolderEditRect);
    JvDirectoryEdit->DialogTitle = QStringLiteral("出力先フォルダを選択");
    connect(JvDirectoryEdit, &TDirectoryEdit::KeyDown, this, &TForm_Main::JvDirectoryEditKeyDown);

    CheckBox_Clip = new QCheckBox(QStringLiteral("クリップボード監視"), this);
    CheckBox_Clip->setObjectName(QStringLiteral("CheckBox_Clip"));
    CheckBox_Clip->setGeometry(ClipboardBoxRect);
    connect(CheckBox_Clip, &QCheckBox::toggled, this, &TForm_Main::CheckBox_ClipClick);

    JvClipboardMonitor = new TClipboardMonitor(this);
    JvClipboardMonitor->setObjectName(QStringLiteral("JvClipboardMonitor"));
    connect(JvClipboardMonitor, &TClipboardMonitor::Change, this, &TForm_Main::JvClipboardMonitorChange);
    if (!JvClipboardMonitor->WatchesInBackground())
        CheckBox_Clip->setToolTip(
            QStringLiteral("このデスクトップでは、ウィンドウがアクティブなときだけクリップボードを監視します。"));

    setTabOrder(CheckBox_Clip, JvDirectoryEdit->Edit());
    setTabOrder(JvDirectoryEdit->Edit(), JvDirectoryEdit->Button());
    CheckBox_Clip->setFocus();

    setAcceptDrops(true);
    ShowError = [this](const QString& text) { QMessageBox::critical(this, windowTitle(), text); };
    SetStatusSink([this](const std::string& text) { UpdateStatus(QString::fromStdString(text)); });
}

TForm_Main::~TForm_Main() {
    SetStatusSink(nullptr);
}

std::unique_ptr<TDecodeThread> TForm_Main::PrepareJob(const std::vector<std::string>& names) const {
    auto job = std::make_unique<TDecodeThread>();
    job->SourceFiles = names;
    job->Writer = std::make_unique<TWaveOut>();
    job->OutputFolder = JobOutputFolder(JvDirectoryEdit->Text());
    job->Decoders = Decoders;
    // Failures are told outside the window, which shows only the count.
    auto failed = std::make_shared<std::vector<TFailedFile>>();
    job->Observer = [failed](const TJobReport& report) {
        if (report.Outcome == TJobReport::jrFailed) failed->push_back({report.Source, report.Message});
    };
    job->Finished = [failed] { PostFailureNotice(std::move(*failed)); };
    return job;
}

void TForm_Main::ConvertDropList(const std::vector<std::string>& names) {
    try {
        TDecodeThread::Resume(PrepareJob(names));
    } catch (const std::exception&) {
        // No thread could be started (the system is out of threads or
        // memory): the list is not converted, and the window stays.
    }
}

void TForm_Main::dragEnterEvent(QDragEnterEvent* event) {
    AcceptFileListDrag(*event);
}

void TForm_Main::dragMoveEvent(QDragMoveEvent* event) {
    AcceptFileListDrag(*event);
}

void TForm_Main::dropEvent(QDropEvent* event) {
    const TFileList list = TakeDroppedList(*event);
    if (list.State != TFileList::flAbsent) ConvertDropList(list.Names);
}

void TForm_Main::CheckBox_ClipClick(bool checked) {
    JvClipboardMonitor->SetEnabled(checked);
}

void TForm_Main::JvClipboardMonitorChange(const TFileList& list) {
    if (list.State == TFileList::flUnreadable)
        ShowError(QStringLiteral("Cannot open clipboard."));
    else
        ConvertDropList(list.Names);
}

void TForm_Main::JvDirectoryEditKeyDown(QKeyEvent* event) {
    // The key then takes its normal effect on the empty field.
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) JvDirectoryEdit->SetText(QString());
}

void TForm_Main::UpdateStatus(const QString& text) {
    // Runs on this thread while the job that changed the count holds the
    // count's lock and waits: nothing here may change the count.
    Label_Status->setText(text);
    FitLabel(Label_Status, StatusRect);
    emit StatusShown(text);
}

bool InstallQtTranslations() {
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // The application owns it from here, and keeps it while it runs.
    translator->setParent(QCoreApplication::instance());
    return QCoreApplication::installTranslator(translator.release());
}

int ExecMainWindow() {
    int result = 0;
    {
        InstallQtTranslations();
        TForm_Main form;
        form.show();
        result = QApplication::exec();
        TDecodeThread::ShutdownAll();
    }
    return result;
}

}  // namespace corvanel
