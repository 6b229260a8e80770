// Closing the window while a file is being written: the rest of the list is
// left alone, and the partial output ends with a header that describes the
// bytes it holds.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QTimer>

#include "app/FormMain.h"
#include "audio/core/ByteOrder.h"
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
TEST(WindowClose, ClosingStopsTheRunningWriterAndLeavesACorrectHeader) {
    TTempDir dir;
    // Slow enough that the window is closed long before the end.
    const TSyntheticSpec slow{.SourceBytes = 40'000'000, .BlockBytes = 4000, .BlockDelayMs = 2};
    const std::vector<TDecoderRow> table = SyntheticTable(slow);
    const auto sources = MakeSources(dir.Path(), {"first.syn", "second.syn"});
    const std::string output = sources[0] + ".wav";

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
        std::error_code ignored;
        grew = fs::file_size(output, ignored) > 100'000 && !ignored;
        if (grew || ++ticks > 6000) form->close();
    });
    driver.start(10);
    EXPECT_EQ(ExecMainWindow(), 0);
    driver.stop();

    ASSERT_TRUE(dropped);
    ASSERT_TRUE(grew);
    EXPECT_EQ(TDecodeThread::RunningJobs(), 0);
    EXPECT_FALSE(fs::exists(sources[1] + ".wav")) << "the rest of the list was converted";
    const std::vector<std::uint8_t> bytes = ReadFileBytes(output);
    ASSERT_GT(bytes.size(), 44u);
    ASSERT_LT(bytes.size(), 44u + static_cast<std::size_t>(slow.SourceBytes));
    EXPECT_EQ(bytes::GetLE32(&bytes[4]), bytes.size() - 8) << "RIFF size";
    EXPECT_EQ(bytes::GetLE32(&bytes[40]), bytes.size() - 44) << "data size";
    // libsndfile reads exactly the frames written, and they are the source's.
    ExpectPatternWav(output, {.SourceBytes = static_cast<std::int64_t>(bytes.size() - 44)});
}

}  // namespace
}  // namespace corvanel::test
