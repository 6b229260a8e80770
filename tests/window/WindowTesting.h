#pragma once

#include <condition_variable>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include "app/DecodeThread.h"
#include "tests/support/SyntheticInput.h"

class QFileDialog;
class QWidget;

namespace corvanel {
class TForm_Main;
}

namespace corvanel::test {

// Holds back the synthetic inputs of a table until it is opened, so that a
// test sees the count while nothing has been converted yet. Opens itself when
// it goes, and never holds an input longer than a minute.
class TGate {
public:
    TGate() = default;
    TGate(const TGate&) = delete;
    TGate& operator=(const TGate&) = delete;
    ~TGate() { Open(); }
    void Open();
    void Wait();

private:
    std::mutex Lock;
    std::condition_variable Opened;
    bool IsOpen = false;
};

// One row, ".syn", whose inputs yield the synthetic pattern of `spec`; the
// names must exist as files, their content is not read.
std::vector<TDecoderRow> SyntheticTable(TSyntheticSpec spec, TGate* gate = nullptr);
// Creates the files (empty) and returns their full names.
std::vector<std::string> MakeSources(const std::string& folder, const std::vector<std::string>& names);

// Pumps events until no job runs; false when that took more than a minute.
bool WaitForJobsToEnd();

// Mime data as file managers put it on a drop or the clipboard: a URI list
// (with the names as text beside it) or GNOME's copied-files form.
QMimeData* UriListData(const std::vector<std::string>& names);
QMimeData* CopiedFilesData(const std::vector<std::string>& names);

// Delivers a drop at a point of a window as Qt does: to the innermost widget
// under the point that accepts drops, which must accept the drag's entry.
// Returns whether the drop was accepted. The data stays the caller's.
bool DropAt(QWidget& window, QPoint where, const QMimeData& data);

// Runs `open`, which shows a modal file dialog, and answers that dialog with
// `answer` from a timer while it runs; `answer` must close it.
void AnswerFileDialog(const std::function<void()>& open, const std::function<void(QFileDialog&)>& answer);

// Every text the status line of a window showed, in order.
class TStatusLog {
public:
    explicit TStatusLog(TForm_Main& form);
    const QStringList& Texts() const { return FTexts; }
    bool WaitFor(const QString& text);

private:
    QObject Receiver;  // ends the connection with the log
    QStringList FTexts;
};

// Checks with libsndfile that a WAV file holds the synthetic pattern of
// `spec` as 16-bit PCM.
void ExpectPatternWav(const std::string& path, const TSyntheticSpec& spec);

}  // namespace corvanel::test

// Texts in test failures, as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
