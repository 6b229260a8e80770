#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "audio/core/AuInput.h"
#include "audio/core/Stream.h"
#include "audio/core/Thread.h"

namespace corvanel {

class TAuOutput;
class TEventHandler;
struct TEventSenderToken;

// Handlers receive the output as Sender, on the user-interface thread.
using TOutputEvent = std::function<void(TAuOutput& Sender)>;

// How a run's data phase ended: the input ran dry, something failed (the
// failure is in ErrorMessage), or a stop request arrived first.
enum TRunEnd { reCompleted, reFailed, reStopped };

// The worker thread of an output made as a TAsyncOutput: parked until Run,
// one run per wake-up.
class TAuThread {
public:
    explicit TAuThread(TAuOutput& output);
    TAuThread(const TAuThread&) = delete;
    TAuThread& operator=(const TAuThread&) = delete;
    ~TAuThread();

    bool Parked() const { return FParked; }
    // Waits until the worker is parked or `wanted` turns false, which its
    // writer announces with Nudge; true when parked.
    bool WaitParkedWhile(const std::atomic<bool>& wanted);
    void Nudge();

private:
    friend class TAuOutput;

    void Execute();
    void Wake();
    void Terminate();

    TAuOutput& Output;
    std::mutex Lock;
    std::condition_variable Changed;
    bool WakePending = false;
    bool Terminated = false;
    std::atomic<bool> FParked{true};
    TThread Thread;
};

// The sink that drives the pipeline. A concrete output implements the three
// operations; a run calls them, on the caller's thread (Execute) or, for an
// output made as a TAsyncOutput, on a worker of its own (Run), which posts
// the output's events to the user-interface thread.
class TAuOutput {
public:
    TAuOutput();
    TAuOutput(const TAuOutput&) = delete;
    TAuOutput& operator=(const TAuOutput&) = delete;
    virtual ~TAuOutput();

    // Runs one run on the calling thread and returns how it ended. Stop, from
    // any thread, ends it early; so does `stopWanted` turning true, which is
    // asked between blocks (a stop wanted before the run starts is kept).
    TRunEnd Execute(const std::function<bool()>& stopWanted = {});
    void Stop(bool Async = true);
    std::int32_t Progress() const;
    std::int32_t Delay() const;
    void SetDelay(std::int32_t value);
    // True while no run is under way.
    bool WorkerIdle() const;
    // Waits until no run is under way, at most the given time.
    bool WaitWorkerIdle(std::chrono::milliseconds limit);
    std::string ErrorMessage() const;
    // The system's reason behind ErrorMessage ("No space left on device"),
    // empty when the failure had none.
    std::string ErrorReason() const;
    // How the last run ended; FinishOutput already sees this run's value.
    TRunEnd RunEnd() const { return FRunEnd; }
    bool Active() const { return FActive; }
    bool Started() const { return FStarted; }
    bool StopRequested() const { return FStopRequested; }

    TAuInput* Input() const { return FInput; }
    virtual void SetInput(TAuInput* value);

    // Delivered on the user-interface thread, for runs on the worker.
    TOutputEvent OnDone;
    TOutputEvent OnProgress;
    TOutputEvent OnThreadException;

protected:
    virtual bool WriteNextBlock(bool Abort) = 0;
    virtual void FinishOutput() = 0;
    virtual void StartOutput() = 0;

    // Starts a run on the output's worker and returns at once; OnDone tells
    // its end. Public in TAsyncOutput, whose destructor ends the worker
    // before anything the operations use is gone.
    void Run();
    // Makes the worker and the way to the event thread (TAsyncOutput's
    // constructor), and ends them: stops a run synchronously first; idempotent.
    void StartWorker();
    void EndWorker();
    // True once this run should stop: Stop was called or the run's
    // `stopWanted` says so. For operations that run long within one call.
    bool RunStopWanted() const;

    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FActive{false};
    std::int32_t LastProgress = 0;

private:
    friend class TAuThread;
    friend class TEventHandler;

    // Marks a run as under way, or raises why none can start.
    void BeginRun(bool onWorker);
    // The run itself; posts events when it runs on the worker.
    void PerformRun(const std::function<bool()>* stopWanted, bool onWorker);
    void SetErrorMessage(std::string text, std::string reason = {});
    void Post(std::uint8_t kind, const TOutputEvent& handler);

    mutable std::mutex ErrorLock;
    std::string FErrorMessage;
    std::string FErrorReason;
    std::atomic<TRunEnd> FRunEnd{reCompleted};
    std::atomic<TAuInput*> FInput{nullptr};
    std::atomic<std::int32_t> FDelay{0};

    // Whether a run is under way, and which one; Stop(false) waits on it.
    mutable std::mutex RunLock;
    std::condition_variable RunChanged;
    std::atomic<bool> Running{false};
    std::uint64_t RunNumber = 0;
    bool RunOnWorker = false;
    std::atomic<bool> StopSignal{false};
    std::atomic<bool> NotifyDone{true};
    const std::function<bool()>* FRunStopWanted = nullptr;

    // A TAsyncOutput's only.
    std::shared_ptr<TEventHandler> Events;
    std::shared_ptr<TEventSenderToken> Token;
    std::unique_ptr<TAuThread> Worker;
};

// An output that can run on a worker of its own. The worker calls the
// output's operations, so it must end before any member of the concrete
// output is destroyed; as the most derived class, this one's destructor runs
// first, and ends it. Nothing else can start the worker.
template <typename TOutput>
class TAsyncOutput final : public TOutput {
public:
    template <typename... TArgs>
    explicit TAsyncOutput(TArgs&&... args) : TOutput(std::forward<TArgs>(args)...) {
        this->StartWorker();
    }
    ~TAsyncOutput() override { this->EndWorker(); }
    using TOutput::Run;
};

// An output that writes a stream, its own unless one was attached.
class TAuStreamedOutput : public TAuOutput {
protected:
    TStream* Stream = nullptr;
    bool StreamAttached = false;
    std::unique_ptr<TStream> OwnStream;
};

}  // namespace corvanel
