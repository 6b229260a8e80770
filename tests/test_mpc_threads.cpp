// test-label: threads
// Musepack decoders on several threads at once. libmpcdec rebuilds tables
// shared by all its decoders whenever one starts; the input keeps that
// rebuild apart from every frame being decoded elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "audio/core/Stream.h"
#include "audio/inputs/MPCIn.h"
#include "tests/support/DecoderTesting.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::array<const char*, 2> kFixtures = {"mpc-1ch-48k", "mpc-2ch-44k"};

Bytes DecodeWhole(const std::string& stem) {
    TMPCIn input;
    input.SetFileName(FixturePath(stem + ".mpc"));
    return ReadWholeRun(input, 4096);
}

TEST(MPCThreads, ParallelDecodesAreBitExactToOneAtATime) {
    BindCodecLibrariesOnce();
    // The reference: each file decoded alone, before any thread starts, as
    // long as mpcdec's output of it (test_mpc holds it to mpcdec's samples).
    std::vector<Bytes> reference;
    for (const char* stem : kFixtures) {
        reference.push_back(DecodeWhole(stem));
        ASSERT_EQ(reference.back().size(), FixtureBytes(std::string(stem) + ".ref.raw").size()) << stem;
    }

    // Every thread starts a fresh decoder for each file, so decoder starts
    // keep falling among other threads' frames.
    constexpr int kThreads = 6, kRounds = 4;
    std::vector<std::vector<Bytes>> results(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds * static_cast<int>(kFixtures.size()); ++i) {
                results[t].push_back(DecodeWhole(kFixtures[(i + t) % kFixtures.size()]));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), kRounds * kFixtures.size());
        for (std::size_t i = 0; i < results[t].size(); ++i) {
            const std::size_t file = (i + t) % kFixtures.size();
            EXPECT_TRUE(results[t][i] == reference[file]) << "thread " << t << ", " << kFixtures[file];
        }
    }
}

// A memory stream whose reads wait at a gate until it is opened, from the
// second pass over its start on: a decoder walks a file's packets itself
// before the library reads the file from the start again, inside the table
// rebuild.
class TGatedStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;

    std::int64_t Read(void* buffer, std::int64_t count) override {
        if (Position() == 0) ++StartReads;
        if (StartReads >= 2) {
            std::unique_lock lock(Mutex);
            Entered = true;
            Changed.notify_all();
            Changed.wait(lock, [this] { return Open; });
        }
        return TMemoryStream::Read(buffer, count);
    }

    void WaitUntilEntered() {
        std::unique_lock lock(Mutex);
        Changed.wait(lock, [this] { return Entered; });
    }

    void OpenGate() {
        std::lock_guard lock(Mutex);
        Open = true;
        Changed.notify_all();
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Entered = false;
    bool Open = false;
    int StartReads = 0;
};

// A decoder start reads its header inside the table rebuild: held there, it
// keeps a frame of another, running decoder from being decoded until it ends.
TEST(MPCThreads, AFrameWaitsWhileADecoderStarts) {
    BindCodecLibrariesOnce();
    TMemoryStream runningStream(FixtureBytes("mpc-2ch-44k.mpc"));
    TMPCDecoder running(runningStream);
    TGatedStream startingStream(FixtureBytes("mpc-1ch-48k.mpc"));

    std::uint32_t startedChannels = 0;
    std::thread starter([&] {
        TMPCDecoder starting(startingStream);
        startedChannels = starting.ChannelCount();
    });
    startingStream.WaitUntilEntered();

    std::atomic<bool> decoded = false;
    std::uint32_t frames = 0;
    std::vector<float> samples(TMPCDecoder::kSampleBufferFloats);
    std::thread decoder([&] {
        frames = running.Decode(samples.data());
        decoded = true;
    });
    // Unguarded, one frame takes well under a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(decoded);

    startingStream.OpenGate();
    starter.join();
    decoder.join();
    EXPECT_TRUE(decoded);
    EXPECT_GT(frames, 0u);
    EXPECT_NE(frames, TMPCDecoder::kDecodeError);
    EXPECT_EQ(startedChannels, 1u);
}

}  // namespace
}  // namespace corvanel::test
