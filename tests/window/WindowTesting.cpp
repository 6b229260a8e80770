/*
 * Lets a test drive the real form without a user: it feeds in files, drops and dialog answers,
 * then checks status texts and written WAVs. A gate passed to the decoder table holds the
 * synthetic inputs back, so a test can act while jobs are running; it opens the gate, waits for
 * the jobs to end and only then reads the output. The waits for jobs and status texts keep Qt's
 * event loop running, so queued signals still arrive.
 */
#include "tests/window/WindowTesting.h"

#include <chrono>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "app/window/FormMain.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

constexpr int kGenerousMs = 60000;

// A synthetic input that waits for the gate before its first block.
class TGatedIn : public TSyntheticIn {
public:
    // The gate is kept by reference and must outlive the input.
    TGatedIn(TSyntheticSpec spec, TGate& gate) : TSyntheticIn(spec), Gate(gate) {}

protected:
    void ReadPattern(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override {
        Gate.Wait();
        TSyntheticIn::ReadPattern(Buffer, Bytes);
    }

private:
    TGate& Gate;
};

QByteArray FileUris(const std::vector<std::string>& names, const char* separator) {
    QByteArray list;
    for (const std::string& name : names) {
        if (!list.isEmpty()) list += separator;
        list += QUrl::fromLocalFile(QString::fromStdString(name)).toEncoded();
    }
    return list;
}

}  // namespace

void TGate::Open() {
    std::lock_guard lock(Lock);
    IsOpen = true;
    Opened.notify_all();
}

void TGate::Wait() {
    std::unique_lock lock(Lock);
    // The result is ignored: after a minute decoding goes on with the gate still closed, so a
    // forgotten Open cannot hang the test. The predicate covers a gate opened before the wait.
    Opened.wait_for(lock, std::chrono::minutes(1), [this] { return IsOpen; });
}

std::vector<TDecoderRow> SyntheticTable(TSyntheticSpec spec, TGate* gate) {
    // The spec is copied into the factory but the gate is only pointed to; null gives inputs that
    // never wait.
    return {{".syn", [spec, gate]() -> std::unique_ptr<TAuFileIn> {
                 if (gate) return std::make_unique<TGatedIn>(spec, *gate);
                 return std::make_unique<TSyntheticIn>(spec);
             }}};
}

std::vector<std::string> MakeSources(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(folder + "/" + name);
        WriteFileBytes(paths.back(), {});
    }
    return paths;
}

bool WaitForJobsToEnd() {
    return QTest::qWaitFor([] { return TDecodeThread::RunningJobs() == 0; }, kGenerousMs);
}

QMimeData* UriListData(const std::vector<std::string>& names) {
    auto* data = new QMimeData;
    // In a URI list every line ends in CR LF, the last one too.
    data->setData(QStringLiteral("text/uri-list"), FileUris(names, "\r\n") + "\r\n");
    // File managers offer the names as text too, which a plain line edit
    // would take.
    QStringList text;
    for (const std::string& name : names) text << QString::fromStdString(name);
    data->setText(text.join(u'\n'));
    return data;
}

QMimeData* CopiedFilesData(const std::vector<std::string>& names) {
    auto* data = new QMimeData;
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + FileUris(names, "\n"));
    return data;
}

void AnswerFileDialog(const std::function<void()>& open, const std::function<void(QFileDialog&)>& answer) {
    QTimer timer;
    // A modal dialog keeps `open` from returning, so the answer comes from a timer firing inside
    // the dialog's own event loop.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        // Stopped first, since an answer that runs the event loop would otherwise be called again.
        timer.stop();
        answer(*dialog);
    });
    timer.start(20);
    open();
}

bool DropAt(QWidget& window, QPoint where, const QMimeData& data) {
    // An event sent directly skips Qt's search for a drop target, so the nearest ancestor
    // accepting drops is found here.
    QWidget* target = window.childAt(where);
    if (target == nullptr) target = &window;
    while (target != &window && !target->acceptDrops()) target = target->parentWidget();
    if (!target->acceptDrops()) return false;
    const QPointF local = target->mapFrom(&window, QPointF(where));
    QDragEnterEvent enter(local.toPoint(), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(local, enter.dropAction(), &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

TStatusLog::TStatusLog(TForm_Main& form) {
    QObject::connect(&form, &TForm_Main::StatusShown, &Receiver, [this](const QString& text) { FTexts << text; });
}

bool TStatusLog::WaitFor(const QString& text) {
    // Only the latest text counts; one already replaced is missed.
    return QTest::qWaitFor([&] { return !FTexts.isEmpty() && FTexts.back() == text; }, kGenerousMs);
}

void ExpectPatternWav(const std::string& path, const TSyntheticSpec& spec) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(info.channels, static_cast<int>(spec.Channels)) << path;
    EXPECT_EQ(info.samplerate, static_cast<int>(spec.SampleRate)) << path;
    ASSERT_EQ(spec.BitsPerSample, 16u);
    std::vector<short> expected(static_cast<std::size_t>(spec.SourceBytes / 2));
    // Sample i is little-endian from pattern bytes 2i and 2i + 1: bytes 0x34, 0x12 give 0x1234.
    // Comparing whole vectors checks the length too.
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<short>(PatternByte(2 * i) | (PatternByte(2 * i + 1) << 8));
    EXPECT_EQ(samples, expected) << path;
}

}  // namespace corvanel::test
