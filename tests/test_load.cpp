// test-label: threads
// Many jobs over many short files at once: the count returns to zero, every
// output is right, and no descriptor or thread is left behind.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/DecodeThread.h"
#include "audio/core/EventHandler.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/SyntheticInput.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t CountEntries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(Load, FourJobsOfTwoHundredFiftyFilesEach) {
    constexpr int kJobs = 4;
    constexpr int kFilesPerJob = 250;
    constexpr std::int64_t kBytes = 4 * 441;  // 10 ms of 16-bit stereo
    TTempDir dir;
    const TSyntheticSpec spec{.SourceBytes = kBytes, .BlockBytes = 700};
    const std::vector<TDecoderRow> table = {{".syn", [spec] { return std::make_unique<TSyntheticIn>(spec); }}};
    std::vector<std::vector<std::string>> lists(kJobs);
    for (int j = 0; j < kJobs; ++j) {
        for (int i = 0; i < kFilesPerJob; ++i) {
            const std::string name = dir / ("j" + std::to_string(j) + "-" + std::to_string(i) + ".syn");
            WriteFileBytes(name, {});
            lists[j].push_back(name);
        }
    }
    fs::create_directory(dir / "out");

    // Sanitizer runtimes start a helper thread with the first thread; start
    // one first, so that the baseline already has it.
    std::thread([] {}).join();
    const std::int32_t countBefore = RemainingFiles();
    const std::size_t fdsBefore = CountEntries("/proc/self/fd");
    const std::size_t threadsBefore = CountEntries("/proc/self/task");

    for (int j = 0; j < kJobs; ++j) {
        auto job = std::make_unique<TDecodeThread>();
        job->SourceFiles = lists[j];
        job->OutputFolder = dir / "out/";
        job->Writer = std::make_unique<TWaveOut>();
        job->Decoders = &table;
        TDecodeThread::Resume(std::move(job));
    }
    for (int i = 0; i < 12000 && TDecodeThread::RunningJobs() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(TDecodeThread::RunningJobs(), 0);
    EXPECT_EQ(RemainingFiles(), countBefore);

    std::vector<short> expected(kBytes / 2);
    for (std::int64_t i = 0; i < kBytes / 2; ++i)
        expected[static_cast<std::size_t>(i)] = static_cast<short>(PatternByte(2 * i) | (PatternByte(2 * i + 1) << 8));
    for (const auto& list : lists) {
        for (const auto& source : list) {
            const std::string output = dir / ("out/" + fs::path(source).filename().string() + ".wav");
            SF_INFO info{};
            SNDFILE* f = sf_open(output.c_str(), SFM_READ, &info);
            ASSERT_NE(f, nullptr) << output;
            std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
            sf_readf_short(f, samples.data(), info.frames);
            sf_close(f);
            ASSERT_EQ(samples, expected) << output;
        }
    }

    // Detached job threads end right after they leave the registry, and the
    // event thread with the last writer.
    for (int i = 0; i < 500 && CountEntries("/proc/self/task") > threadsBefore; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
    EXPECT_FALSE(TEventHandler::ThreadRunning());
}

}  // namespace
}  // namespace corvanel::test
