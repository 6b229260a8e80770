// Closing the window while a file is being written: the rest of the list is
// left alone, and the unfinished output leaves nothing behind: an earlier
// output of the same name stays as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QTimer>

#include "app/window/FormMain.h"
#include "tests/support/TempDir.h"
#include "tests/window/WindowTesting.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

TForm_Main* TheWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm_Main*>(widget)) return form;
    return nullptr;
}

// Ends the program's window, which this test program can do once only.
// The size of the file being written, which has a temporary name of its own.
std::uintmax_t SizeBeingWritten(const std::string& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".part") return entry.file_size();
    return 0;
}

TEST(WindowClose, ClosingStopsTheRunningWriterAndLeavesNothingBehind) {
    TTempDir dir;
    // Slow enough that the window is closed long before the end.
    const TSyntheticSpec slow{.SourceBytes = 40'000'000, .BlockBytes = 4000, .BlockDelayMs = 2};
    const std::vector<TDecoderRow> table = SyntheticTable(slow);
    const auto sources = MakeSources(dir.Path(), {"first.syn", "second.syn"});
    const std::string output = sources[0] + ".wav";
    const std::vector<std::uint8_t> earlier = {'R', 'I', 'F', 'F', 1, 2, 3};
    WriteFileBytes(output, earlier);

    bool dropped = false;
    bool grew = false;
    QTimer driver;
    int ticks = 0;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        TForm_Main* form = TheWindow();
        if (form == nullptr || !form->isVisible()) return;
        if (!dropped) {
            form->Decoders = &table;
            const std::unique_ptr<QMimeData> data(UriListData(sources));
            dropped = DropAt(*form, {5, 5}, *data);
            return;
        }
        // Closed once data is being written, or after a generous minute.
        grew = SizeBeingWritten(dir.Path()) > 100'000;
        if (grew || ++ticks > 6000) form->close();
    });
    driver.start(10);
    EXPECT_EQ(ExecMainWindow(), 0);
    driver.stop();

    ASSERT_TRUE(dropped);
    ASSERT_TRUE(grew);
    EXPECT_EQ(TDecodeThread::RunningJobs(), 0);
    EXPECT_FALSE(fs::exists(sources[1] + ".wav")) << "the rest of the list was converted";
    EXPECT_EQ(ReadFileBytes(output), earlier);
    EXPECT_EQ(SizeBeingWritten(dir.Path()), 0u) << "a temporary file was left";
}

}  // namespace
}  // namespace corvanel::test
