#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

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

// The worker thread of one output: parked until Run, one run per wake-up.
class TAuThread {
public:
    explicit TAuThread(TAuOutput& output);
    TAuThread(const TAuThread&) = delete;
    TAuThread& operator=(const TAuThread&) = delete;
    ~TAuThread();

    bool Parked() const { return FParked; }
    // Waits until the worker is parked, at most the given time; true when parked.
    bool WaitParked(std::chrono::milliseconds limit);
    // Waits until the worker is parked or `wanted` turns false, which its
    // writer announces with Nudge; true when parked.
    bool WaitParkedWhile(const std::atomic<bool>& wanted);
    void Nudge();

private:
    friend class TAuOutput;

    void Execute();
    void PerformRun();
    void Wake();
    void Terminate();
    void AnnounceRunStopped();

    TAuOutput& Output;
    std::mutex Lock;
    std::condition_variable Changed;
    bool WakePending = false;
    bool Terminated = false;
    std::atomic<bool> FParked{true};

    std::atomic<bool> NotifyDone{true};
    std::atomic<bool> RunStopped{false};
    std::atomic<bool> StopSignal{false};
    std::atomic<bool> PauseRequested{false};
    std::atomic<bool> PauseActive{false};
    std::atomic<std::int32_t> Delay{0};
    TThread Thread;
};

// The sink that drives the pipeline. A concrete output implements the three
// operations, which run on the worker, and holds a TWorkerEnd as its last
// member.
class TAuOutput {
public:
    // Ties the worker's end to the lifetime of the concrete output. The worker
    // calls the concrete output's operations, so it must be gone before any of
    // that output's members is; this base's own destructor comes too late for
    // that (by then the members are destroyed and the operations are pure
    // again). Members are destroyed in reverse order and all before the base
    // classes, so a TWorkerEnd declared as the concrete output's last member
    // stops a running worker and ends it before anything it uses goes. Run
    // refuses an output whose own class (not only a base) has none, so a
    // forgotten one shows at its first run.
    class TWorkerEnd {
    public:
        explicit TWorkerEnd(TAuOutput& output);
        TWorkerEnd(const TWorkerEnd&) = delete;
        TWorkerEnd& operator=(const TWorkerEnd&) = delete;
        ~TWorkerEnd();

    private:
        TAuOutput& Output;
    };

    TAuOutput();
    TAuOutput(const TAuOutput&) = delete;
    TAuOutput& operator=(const TAuOutput&) = delete;
    virtual ~TAuOutput();

    void Run();
    void Stop(bool Async = true);
    std::int32_t Progress() const;
    std::int32_t Delay() const;
    void SetDelay(std::int32_t value);
    bool WorkerIdle() const;
    // Waits for the worker's park signal, at most the given time.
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

    TOutputEvent OnDone;
    TOutputEvent OnProgress;
    TOutputEvent OnThreadException;

protected:
    virtual bool WriteNextBlock(bool Abort) = 0;
    virtual void FinishOutput() = 0;
    virtual void StartOutput() = 0;

    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FActive{false};
    std::int32_t LastProgress = 0;

private:
    friend class TAuThread;
    friend class TEventHandler;

    // Stops a run synchronously and ends the worker thread; idempotent.
    void EndWorker();
    void SetErrorMessage(std::string text, std::string reason = {});
    void Post(std::uint8_t kind, const TOutputEvent& handler);

    mutable std::mutex ErrorLock;
    std::string FErrorMessage;
    std::string FErrorReason;
    std::atomic<TRunEnd> FRunEnd{reCompleted};
    std::atomic<TAuInput*> FInput{nullptr};
    std::shared_ptr<TEventHandler> Events;
    std::shared_ptr<TEventSenderToken> Token;
    std::unique_ptr<TAuThread> Worker;
    // The class whose TWorkerEnd was made last; Run refuses any other.
    std::atomic<const std::type_info*> WorkerEndOf{nullptr};
};

// An output that writes a stream, its own unless one was attached.
class TAuStreamedOutput : public TAuOutput {
protected:
    TStream* Stream = nullptr;
    bool StreamAttached = false;
    std::unique_ptr<TStream> OwnStream;
};

}  // namespace corvanel
