#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/DecodeThread.h"
#include "app/window/FileList.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QMimeData;

namespace corvanel {

class TClipboardMonitor;
class TDirectoryEdit;

// The output folder a job gets from the folder field's text: "/" appended
// when the text is not empty and does not end in one. Nothing else is
// checked; the job decides whether it names a folder.
std::string JobOutputFolder(const QString& text);

// The program's one window: files dropped on it, or copied while clipboard
// watching is on, are converted; a field holds the output folder; a status
// line shows how many files are still waiting.
class TForm_Main : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Main(QWidget* parent = nullptr);
    TForm_Main(const TForm_Main&) = delete;
    TForm_Main& operator=(const TForm_Main&) = delete;
    ~TForm_Main() override;

    // The decoder table of the jobs this window starts.
    const std::vector<TDecoderRow>* Decoders = &StandardDecoderTable();
    // Tells the user of a failure; a message box unless replaced.
    std::function<void(const QString&)> ShowError;

    // A job for the names, ready to resume: the names, a new WAV writer and
    // the output folder.
    std::unique_ptr<TDecodeThread> PrepareJob(const std::vector<std::string>& names) const;
    // Starts one job for the names; the window does not touch it afterwards.
    // When files of it fail to convert, a desktop notification names them.
    void ConvertDropList(const std::vector<std::string>& names);

signals:
    // Every text the status line shows, in order.
    void StatusShown(const QString& text);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void CheckBox_ClipClick(bool checked);
    void JvClipboardMonitorChange(const TFileList& list);
    void JvDirectoryEditKeyDown(QKeyEvent* event);
    void UpdateStatus(const QString& text);

    QLabel* Label_Info;
    QLabel* Label1;
    QLabel* Label_Status;
    QLabel* Label2;
    TDirectoryEdit* JvDirectoryEdit;
    QCheckBox* CheckBox_Clip;
    TClipboardMonitor* JvClipboardMonitor;
};

// Makes Qt's own texts (the edit field's context menu, the folder picker's
// buttons) Japanese, as the rest of the window is, whatever the system's
// language: loads Qt's Japanese translations from Qt's translations folder
// into the application. False when they are not installed, and the texts
// stay English.
bool InstallQtTranslations();

// Shows the window and runs the event loop until it is closed. The rest of
// any list is then left unconverted, and running writers are stopped so that
// every partial output ends with a header that describes what it holds.
int ExecMainWindow();

}  // namespace corvanel
