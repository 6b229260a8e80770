// test-label: threads
// The output's worker: runs, stops, progress, failures and event delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/core/AuException.h"
#include "audio/core/EventHandler.h"
#include "tests/support/StandInUiThread.h"
#include "tests/support/SyntheticInput.h"
#include "tests/support/TestOutput.h"

namespace corvanel::test {
namespace {

using namespace std::chrono_literals;

// Waits for a condition with a generous bound; the bound only keeps a broken
// build from hanging.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so one that already holds returns at once
    // without a sleep, and one that comes true during the last sleep still counts. The steady
    // clock keeps the bound right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// It waits for the worker to go idle, not for events, so a test that counts handler calls must
// wait for those separately. A failed ASSERT here returns from this helper only; the calling test
// goes on.
template <typename TOutput>
void RunToEnd(TOutput& output) {
    output.Run();
    ASSERT_TRUE(Eventually([&] { return output.WorkerIdle(); }));
}

// The caller owns the input and hands outputs a bare pointer, so it has to keep the input alive
// for as long as a run reads from it.
std::unique_ptr<TSyntheticIn> Source(TSyntheticSpec spec = {}) {
    auto input = std::make_unique<TSyntheticIn>(spec);
    input->SetFileName("synthetic.syn");
    return input;
}

// 100003 is 33 blocks of 3000 and a rest of 1003, so the copy has to get a short last block right
// as well.
TEST(Output, ARunCopiesTheWholeSourceAndEndsIdle) {
    auto input = Source({.SourceBytes = 100003, .BlockBytes = 3000});
    TAsyncOutput<TTestOut> out;
    EXPECT_TRUE(out.WorkerIdle());
    out.SetInput(input.get());
    RunToEnd(out);
    const auto data = out.Data();
    ASSERT_EQ(data.size(), 100003u);
    // ASSERT rather than EXPECT, so that the first wrong byte ends the test instead of reporting
    // up to 100003 of them.
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], PatternByte(static_cast<std::int64_t>(i)));
    EXPECT_EQ(out.Starts, 1);
    EXPECT_EQ(out.Finishes, 1);
    EXPECT_FALSE(out.Active());
    EXPECT_FALSE(out.LastFinishSawStop);
    EXPECT_EQ(out.Progress(), 100);
    EXPECT_TRUE(out.ErrorMessage().empty());
}

TEST(Output, RunRefusesWithoutInputAndWhileBusy) {
    TAsyncOutput<TTestOut> out;
    try {
        out.Run();
        // FAIL returns from the test and throws nothing the handler below could catch, so a Run
        // that is wrongly accepted cannot pass for a refusal.
        FAIL();
    } catch (const EAuException& e) {
        EXPECT_STREQ(e.what(), "Input is not assigned");
    }
    auto input = Source({.SourceBytes = 1000000, .BlockBytes = 100, .BlockDelayMs = 1});
    out.SetInput(input.get());
    out.Run();
    // The second Run has to meet a run in progress. The source is 10000 blocks of 100 bytes with a
    // delay set, which leaves ample time for that.
    ASSERT_TRUE(Eventually([&] { return out.Active(); }));
    try {
        out.Run();
        FAIL();
    } catch (const EAuException& e) {
        EXPECT_STREQ(e.what(), "Component is Busy");
    }
    out.Stop(false);
    // Checked without polling, because Stop(false) returns only after the run has ended.
    EXPECT_FALSE(out.Active());
}

// Only an output whose destructor ends its worker first can start one: a
// plain output runs on its caller's thread, and nothing a subclass adds can
// outlive the worker that uses it.
template <typename T>
concept RunsOnAWorker = requires(T& output) { output.Run(); };
// A requires-expression over a template parameter gives false for a call that does not compile, so
// calling Run on a plain output stays a build error and this line proves it.
static_assert(!RunsOnAWorker<TTestOut>);
static_assert(RunsOnAWorker<TAsyncOutput<TTestOut>>);

// A subclass whose members the worker uses, declared with no thought of the
// worker at all.
class TCountingOut : public TTestOut {
public:
    std::vector<int> Seen = std::vector<int>(1000);

protected:
    bool WriteNextBlock(bool Abort) override {
        // The index wraps, so block 1000 is counted in element 0 again and the worker keeps
        // writing into the vector's heap buffer however long the run lasts.
        ++Seen[Blocks++ % Seen.size()];
        return TTestOut::WriteNextBlock(Abort);
    }

private:
    std::size_t Blocks = 0;
};

TEST(Output, AnOutputDestroyedMidRunEndsItsWorkerBeforeItsMembersGo) {
    auto input = Source({.SourceBytes = 10000000, .BlockBytes = 100, .BlockDelayMs = 1});
    auto out = std::make_unique<TAsyncOutput<TCountingOut>>();
    // Small blocks make the worker call WriteNextBlock often, so the destruction below falls among
    // its writes to the subclass's members.
    out->BlockBytes = 100;
    out->SetInput(input.get());
    out->Run();
    ASSERT_TRUE(Eventually([&] { return out->Started(); }));
    // AddressSanitizer reports a block written into a freed Seen.
    out.reset();
    // The input is declared before the output and outlives it, so it can still be asked whether
    // the run had let go of it by the time the destructor returned.
    EXPECT_FALSE(input->Active());
}

TEST(Output, ExecuteRunsOnTheCallersThreadWithoutAWorker) {
    // The count is taken before the output exists and compared afterwards, so the test holds
    // whatever other users there are.
    const int users = TEventHandler::Users();
    auto input = Source({.SourceBytes = 100003, .BlockBytes = 3000});
    TTestOut out;
    out.SetInput(input.get());
    EXPECT_EQ(out.Execute(), reCompleted);
    EXPECT_EQ(out.Data().size(), 100003u);
    EXPECT_EQ(out.Finishes, 1);
    EXPECT_TRUE(out.WorkerIdle());
    EXPECT_EQ(TEventHandler::Users(), users) << "a plain output needs no event thread";
}

// Execute keeps its caller's thread busy until the run ends, so both ways of ending it early need
// a second thread: one calls Stop, the other sets the flag that Execute's predicate reads.
TEST(Output, ExecuteEndsOnAStopFromAnotherThreadOrWhenItsCallerWantsIt) {
    for (const bool byStop : {true, false}) {
        auto input = Source({.SourceBytes = 10000000, .BlockBytes = 100, .BlockDelayMs = 1});
        TTestOut out;
        out.SetInput(input.get());
        std::atomic<bool> wanted{false};
        // The stopper waits for the run to have started, so that the request falls inside it and
        // not before it.
        std::thread stopper([&] {
            while (!out.Started()) std::this_thread::yield();
            if (byStop) {
                out.Stop(true);
            } else {
                wanted = true;
            }
        });
        EXPECT_EQ(out.Execute([&] { return wanted.load(); }), reStopped) << byStop;
        // The join has to come before the end of the iteration: the thread uses this iteration's
        // output and flag by reference, and destroying a joinable std::thread terminates the
        // program.
        stopper.join();
        EXPECT_LT(out.Data().size(), 10000000u);
        EXPECT_EQ(out.Finishes, 1);
    }
}

// Size is what the source reports, with -1 for unknown; Delivered is how many bytes are read from
// it before Progress is asked.
struct ProgressCase {
    std::int64_t Size;
    std::int64_t Delivered;
    std::int32_t Expected;
};

TEST(Output, ProgressRoundsHalfToEvenAndKnowsUnknownSizes) {
    TAsyncOutput<TTestOut> out;
    EXPECT_EQ(out.Progress(), 0);  // no input
    // Ties go to the even percentage: of 200 bytes, 1 is 0.5% and gives 0, 3 is 1.5% and gives 2,
    // 5 is 2.5% and gives 2, 7 is 3.5% and gives 4. Of 1000, 995 is 99.5% and gives 100, while 994
    // gives 99. An unknown size gives -1, and an empty source gives 0 without a division by zero.
    for (const ProgressCase& c : {ProgressCase{-1, 500, -1}, ProgressCase{0, 0, 0}, ProgressCase{1000, 1000, 100},
                                  ProgressCase{1000, 995, 100}, ProgressCase{1000, 994, 99},
                                  ProgressCase{200, 1, 0}, ProgressCase{200, 3, 2}, ProgressCase{200, 5, 2},
                                  ProgressCase{200, 7, 4}}) {
        auto input = Source({.SourceBytes = 100000, .ReportedSize = c.Size, .BlockBytes = 100000});
        // No run takes place here: the test reads from the input itself, so the delivered count is
        // exact when Progress looks at it.
        input->BeginRead();
        std::vector<std::uint8_t> sink(static_cast<std::size_t>(c.Delivered) + 1);
        if (c.Delivered > 0) input->CopyData(sink.data(), static_cast<std::uint32_t>(c.Delivered));
        out.SetInput(input.get());
        EXPECT_EQ(out.Progress(), c.Expected) << c.Size << " " << c.Delivered;
        // The output outlives this iteration's input, so it is detached before the input is
        // destroyed.
        out.SetInput(nullptr);
    }
}

TEST(Output, DelayKeepsValuesUpToOneHundred) {
    TAsyncOutput<TTestOut> out;
    EXPECT_EQ(out.Delay(), 0);
    out.SetDelay(100);
    EXPECT_EQ(out.Delay(), 100);
    // Only the upper end is limited: 150 becomes 100, while -5 below is kept as it is.
    out.SetDelay(150);
    EXPECT_EQ(out.Delay(), 100);
    out.SetDelay(-5);
    EXPECT_EQ(out.Delay(), -5);
}

TEST(Output, AsynchronousStopEndsTheRunAndDeliversDone) {
    auto input = Source({.SourceBytes = 10000000, .BlockBytes = 100, .BlockDelayMs = 1});
    TAsyncOutput<TTestOut> out;
    std::atomic<int> done{0};
    out.OnDone = [&](TAuOutput& sender) {
        EXPECT_EQ(&sender, &out);
        ++done;
    };
    out.SetInput(input.get());
    out.Run();
    ASSERT_TRUE(Eventually([&] { return out.Started(); }));
    out.Stop(true);
    // Stop(true) does not wait for the run, so the done event is what tells the test that it is
    // over.
    ASSERT_TRUE(Eventually([&] { return done == 1; }));
    EXPECT_TRUE(out.LastFinishSawStop);
    EXPECT_LT(out.Data().size(), 10000000u);
    // The request was still set when the run finished, as LastFinishSawStop shows, and is cleared
    // by the time done arrives, so it cannot carry over into a later run.
    EXPECT_FALSE(out.StopRequested());
}

TEST(Output, SynchronousStopReturnsAfterTheRunAndSuppressesDone) {
    auto input = Source({.SourceBytes = 10000000, .BlockBytes = 100, .BlockDelayMs = 1});
    TAsyncOutput<TTestOut> out;
    std::atomic<int> done{0};
    out.OnDone = [&](TAuOutput&) { ++done; };
    out.SetInput(input.get());
    out.Run();
    ASSERT_TRUE(Eventually([&] { return out.Started(); }));
    out.Stop(false);
    EXPECT_FALSE(out.Active());
    EXPECT_EQ(out.Finishes, 1);
    std::this_thread::sleep_for(300ms);  // a done event, if wrongly posted, would arrive here
    EXPECT_EQ(done, 0);
}

// A stop request made while idle is kept for the next run and used up by it: the first run below
// ends as stopped, the second does not.
TEST(Output, StopOnAnIdleOutputMakesTheNextRunEndAsStopped) {
    auto input = Source({.SourceBytes = 1000});
    TAsyncOutput<TTestOut> out;
    out.SetInput(input.get());
    out.Stop(false);
    EXPECT_TRUE(out.StopRequested());
    RunToEnd(out);
    EXPECT_EQ(out.Data().size(), 1000u);  // the run itself is complete
    EXPECT_TRUE(out.LastFinishSawStop);
    EXPECT_FALSE(out.StopRequested());
    RunToEnd(out);
    EXPECT_FALSE(out.LastFinishSawStop);
}

TEST(Output, StopDuringStartOutputLetsTheRunFinish) {
    auto input = Source({.SourceBytes = 50000});
    TAsyncOutput<TTestOut> out;
    // The slow start gives Stop(false) time to arrive before the copying; the call then returns
    // only after all 50000 bytes are through.
    out.StartDelayMs = 200;
    out.SetInput(input.get());
    out.Run();
    ASSERT_TRUE(Eventually([&] { return out.Starts == 1; }));
    out.Stop(false);
    EXPECT_EQ(out.Data().size(), 50000u);
    EXPECT_TRUE(out.LastFinishSawStop);
}

TEST(Output, FailuresAreKeptInErrorMessageAndTheRunStillFinishes) {
    auto input = Source({.SourceBytes = 1000});
    TAsyncOutput<TTestOut> out;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    out.OnThreadException = [&](TAuOutput&) { ++failures; };
    out.OnDone = [&](TAuOutput&) { ++done; };
    out.SetInput(input.get());
    out.FailStart = true;
    RunToEnd(out);
    EXPECT_EQ(out.ErrorMessage(), "Test start failure");
    EXPECT_EQ(out.Finishes, 1);
    EXPECT_FALSE(out.Active());
    // RunToEnd waits for the worker alone, and the events may arrive later, so both counts are
    // polled. A failed run delivers done as well as the exception event.
    ASSERT_TRUE(Eventually([&] { return done == 1 && failures == 1; }));

    // One failure is switched off before the other is switched on, so each message can come from
    // one place only. The event counts run on from the first run, hence 2 below.
    out.FailStart = false;
    out.FailFinish = true;
    RunToEnd(out);
    EXPECT_EQ(out.ErrorMessage(), "Test finish failure");
    EXPECT_FALSE(out.Active());
    ASSERT_TRUE(Eventually([&] { return done == 2 && failures == 2; }));

    out.FailFinish = false;
    RunToEnd(out);
    EXPECT_TRUE(out.ErrorMessage().empty());  // cleared by Run
}

TEST(Output, ADoneHandlerThatCallsRunStartsTheNextRun) {
    auto input = Source({.SourceBytes = 5000});
    TAsyncOutput<TTestOut> out;
    std::atomic<int> done{0};
    out.OnDone = [&](TAuOutput& sender) {
        EXPECT_EQ(&sender, &out);
        // The handler runs the output again at counts 1 and 2 and stops at 3, which makes three
        // starts from a single Run by the test.
        if (++done < 3) out.Run();
    };
    out.SetInput(input.get());
    out.Run();
    ASSERT_TRUE(Eventually([&] { return done == 3 && out.WorkerIdle(); }));
    EXPECT_EQ(out.Starts, 3);
}

TEST(Output, ARunIssuedRightAfterTheEndIsNotLost) {
    auto input = Source({.SourceBytes = 100});
    TAsyncOutput<TTestOut> out;
    out.SetInput(input.get());
    for (int i = 1; i <= 200; ++i) {
        // Run as soon as the run is over, possibly before the worker parked.
        out.Run();
        // Finishes is awaited first because Active alone could still be false from before this run
        // began. Waiting for WorkerIdle instead would skip the moment between a run's end and the
        // worker's parking, which is what this loop is after. A lost run would leave Finishes at i
        // - 1 until the wait gives up.
        ASSERT_TRUE(Eventually([&] { return out.Finishes == i; }));
        ASSERT_TRUE(Eventually([&] { return !out.Active(); }));
    }
    ASSERT_TRUE(Eventually([&] { return out.WorkerIdle(); }));
    EXPECT_EQ(out.Starts, 200);
}

TEST(Output, SettingTheInputDuringARunRestartsOnTheNewInput) {
    auto slow = Source({.SourceBytes = 10000000, .BlockBytes = 100, .BlockDelayMs = 1});
    auto second = Source({.SourceBytes = 3000});
    TAsyncOutput<TTestOut> out;
    out.SetInput(slow.get());
    out.Run();
    ASSERT_TRUE(Eventually([&] { return out.Started(); }));
    out.SetInput(second.get());
    // The second start comes from SetInput, as the test calls Run just once. The data then holds
    // the new source's 3000 bytes and nothing from the slow one.
    ASSERT_TRUE(Eventually([&] { return out.Starts == 2 && out.WorkerIdle(); }));
    EXPECT_EQ(out.Data().size(), 3000u);
}

TEST(Output, EventsAreDeliveredOnTheInstalledUiThread) {
    // Declared outside the inner block, so the thread that delivers the events outlives the output
    // that posts them.
    TStandInUiThread ui;
    const std::thread::id uiId = ui.Id();
    {
        auto input = Source({.SourceBytes = 20000, .BlockBytes = 100});
        TAsyncOutput<TTestOut> out;
        // 20000 bytes in blocks of 100 are 200 steps of half a percent, more than the 101 values
        // from 0 to 100, so posting on every block would break the upper bound below.
        out.BlockBytes = 100;
        std::atomic<int> progress{0};
        // Starts true and is only ever cleared, so one call on the wrong thread is remembered
        // until the check.
        std::atomic<bool> onUi{true};
        std::atomic<int> done{0};
        out.OnProgress = [&](TAuOutput&) {
            if (std::this_thread::get_id() != uiId) onUi = false;
            ++progress;
        };
        out.OnDone = [&](TAuOutput& sender) {
            if (std::this_thread::get_id() != uiId) onUi = false;
            // Delivered only once the worker has parked.
            if (!sender.WorkerIdle()) onUi = false;
            ++done;
        };
        out.SetInput(input.get());
        out.Run();
        ASSERT_TRUE(Eventually([&] { return done == 1; }));
        EXPECT_TRUE(onUi);
        EXPECT_GT(progress, 0);
        EXPECT_LE(progress, 101);  // only changes of the percentage are posted
    }
}

TEST(Output, TheEventThreadLivesFromTheFirstOutputToTheLast) {
    // The test needs a count of zero to begin with, so no output from an earlier test in the
    // process may still be alive.
    ASSERT_EQ(TEventHandler::Users(), 0);
    EXPECT_FALSE(TEventHandler::ThreadRunning());
    {
        TAsyncOutput<TTestOut> a;
        EXPECT_TRUE(TEventHandler::ThreadRunning());
        {
            TAsyncOutput<TTestOut> b;
            EXPECT_EQ(TEventHandler::Users(), 2);
        }
        EXPECT_EQ(TEventHandler::Users(), 1);
        EXPECT_TRUE(TEventHandler::ThreadRunning());
    }
    EXPECT_FALSE(TEventHandler::ThreadRunning());
    // A new output after the last one has gone must bring the event thread up again.
    TAsyncOutput<TTestOut> c;
    EXPECT_TRUE(TEventHandler::ThreadRunning());
}

// A hundred outputs, 25 on each of four threads, come and go at overlapping times, so the shared
// user count rises and falls under contention and must still end at zero.
TEST(Output, OutputsMadeAndDestroyedOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                auto input = Source({.SourceBytes = 500});
                TAsyncOutput<TTestOut> out;
                out.SetInput(input.get());
                out.Run();
                out.WaitWorkerIdle(10s);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(TEventHandler::Users(), 0);
    EXPECT_FALSE(TEventHandler::ThreadRunning());
}

TEST(Output, DestroyingARunningOutputStopsIt) {
    auto input = Source({.SourceBytes = 10000000, .BlockBytes = 100, .BlockDelayMs = 1});
    auto out = std::make_unique<TAsyncOutput<TTestOut>>();
    out->SetInput(input.get());
    out->Run();
    // Without this wait the output could be destroyed before the run had begun, and the test would
    // not show that a run in progress is ended.
    ASSERT_TRUE(Eventually([&] { return out->Started(); }));
    out.reset();
    EXPECT_FALSE(input->Active());
}

}  // namespace
}  // namespace corvanel::test
