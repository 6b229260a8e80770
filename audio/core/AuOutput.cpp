#include "audio/core/AuOutput.h"

#include "audio/core/AuException.h"
#include "audio/core/EventHandler.h"
#include "audio/core/Rounding.h"

namespace corvanel {

// ---- TAuThread --------------------------------------------------------------

TAuThread::TAuThread(TAuOutput& output) : Output(output), Thread([this] { Execute(); }) {}

TAuThread::~TAuThread() {
    Terminate();
    if (Thread.joinable()) Thread.join();
}

bool TAuThread::WaitParkedWhile(const std::atomic<bool>& wanted) {
    std::unique_lock lock(Lock);
    Changed.wait(lock, [&] { return FParked || !wanted; });
    return FParked;
}

void TAuThread::Nudge() {
    // Taking the lock orders the change the waiter checks before this wake-up.
    { std::lock_guard lock(Lock); }
    Changed.notify_all();
}

void TAuThread::Wake() {
    {
        std::lock_guard lock(Lock);
        WakePending = true;
        FParked = false;
    }
    Changed.notify_all();
}

void TAuThread::Terminate() {
    {
        std::lock_guard lock(Lock);
        Terminated = true;
    }
    Changed.notify_all();
}

void TAuThread::Execute() {
    for (;;) {
        {
            std::unique_lock lock(Lock);
            // A Run that arrived after the last run's end processing is
            // remembered in WakePending: then the worker does not park at all.
            if (!WakePending) {
                FParked = true;
                Changed.notify_all();
            }
            Changed.wait(lock, [this] { return WakePending || Terminated; });
            if (Terminated) {
                FParked = true;
                Changed.notify_all();
                return;
            }
            WakePending = false;
        }
        Output.PerformRun(nullptr, true);
    }
}

// ---- TAuOutput --------------------------------------------------------------

TAuOutput::TAuOutput() = default;

TAuOutput::~TAuOutput() {
    // A TAsyncOutput has ended its worker already; any other output never
    // had one, and ran on callers' threads only, which have returned.
    EndWorker();
}

void TAuOutput::StartWorker() {
    Events = TEventHandler::Register();
    Token = std::make_shared<TEventSenderToken>(*this);
    Worker = std::make_unique<TAuThread>(*this);
}

void TAuOutput::EndWorker() {
    if (!Worker) return;
    Stop(false);
    // Nothing of this output is delivered once its worker is gone.
    Events->ForgetSender(Token);
    Worker.reset();
    TEventHandler::Unregister(Events);
}

void TAuOutput::BeginRun(bool onWorker) {
    std::lock_guard lock(RunLock);
    if (Running) throw EAuException("Component is Busy");
    if (FInput.load() == nullptr) throw EAuException("Input is not assigned");
    Running = true;
    RunOnWorker = onWorker;
    ++RunNumber;
    FActive = true;
    SetErrorMessage({});
}

void TAuOutput::Run() {
    BeginRun(true);
    Worker->Wake();
}

TRunEnd TAuOutput::Execute(const std::function<bool()>& stopWanted) {
    BeginRun(false);
    PerformRun(stopWanted ? &stopWanted : nullptr, false);
    return FRunEnd;
}

bool TAuOutput::RunStopWanted() const {
    return StopSignal || (FRunStopWanted != nullptr && (*FRunStopWanted)());
}

void TAuOutput::PerformRun(const std::function<bool()>* stopWanted, bool onWorker) {
    auto captureFailure = [&](const char* text, const std::string& reason = {}) {
        SetErrorMessage(text, reason);
        if (onWorker && OnThreadException) Post(ekThreadException, OnThreadException);
    };

    FRunStopWanted = stopWanted;
    bool more = true;
    bool stopped = false;
    FRunEnd = reFailed;
    try {
        StartOutput();
        // A stop that came before the data phase ends the run as soon as
        // the data has been written, through FinishOutput's view of
        // StopRequested; a caller's stopWanted still ends it at once.
        StopSignal = false;
        FStarted = true;
        while (more && !RunStopWanted()) {
            const std::int32_t delay = FDelay;
            if (delay > 5) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const std::int32_t progress = Progress();
            if (progress != LastProgress) {
                LastProgress = progress;
                if (onWorker && OnProgress) Post(ekProgress, OnProgress);
            }
            const bool abort = RunStopWanted();
            more = WriteNextBlock(abort);
            stopped = abort;
        }
        // Data still to come when the loop ended means a stop cut the run.
        FRunEnd = stopped || more ? reStopped : reCompleted;
    } catch (const EAuException& e) {
        captureFailure(e.what(), e.Reason());
    } catch (const std::exception& e) {
        captureFailure(e.what());
    } catch (...) {
        captureFailure("Unknown failure");
    }

    FStarted = false;
    // The run's own failure says more than what finishing it then met.
    try {
        FinishOutput();
    } catch (const EAuException& e) {
        if (FRunEnd != reFailed) captureFailure(e.what(), e.Reason());
    } catch (const std::exception& e) {
        if (FRunEnd != reFailed) captureFailure(e.what());
    } catch (...) {
        if (FRunEnd != reFailed) captureFailure("Unknown failure");
    }
    if (FRunEnd != reFailed && !ErrorMessage().empty()) FRunEnd = reFailed;
    FRunStopWanted = nullptr;
    FStopRequested = false;
    FActive = false;
    if (onWorker && NotifyDone && OnDone) Post(ekDone, OnDone);
    {
        std::lock_guard lock(RunLock);
        StopSignal = false;
        Running = false;
        RunOnWorker = false;
    }
    RunChanged.notify_all();
}

void TAuOutput::Stop(bool Async) {
    std::unique_lock lock(RunLock);
    FStopRequested = true;
    StopSignal = true;
    if (Async || !Running) return;

    const std::uint64_t run = RunNumber;
    // A synchronous stop wants no done event of the run it ends.
    NotifyDone = false;
    lock.unlock();
    if (Events) {
        Events->Mute(Token.get());
        Events->PurgeSender(Token.get());
    }
    lock.lock();
    RunChanged.wait(lock, [&] { return !Running || RunNumber != run; });
    lock.unlock();
    if (Events) Events->Unmute();
    NotifyDone = true;
}

std::int32_t TAuOutput::Progress() const {
    const TAuInput* input = FInput;
    if (input == nullptr) return 0;
    const std::int64_t size = input->Size();
    if (size < 0) return -1;
    if (size == 0) return 0;
    const std::int64_t position = std::max<std::int64_t>(input->Position(), 0);
    return static_cast<std::int32_t>(DivRoundHalfEven(position * 100, size));
}

std::int32_t TAuOutput::Delay() const {
    return FDelay;
}

void TAuOutput::SetDelay(std::int32_t value) {
    if (value <= 100) FDelay = value;
}

bool TAuOutput::WorkerIdle() const {
    return !Running;
}

bool TAuOutput::WaitWorkerIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(RunLock);
    return RunChanged.wait_for(lock, limit, [this] { return !Running; });
}

std::string TAuOutput::ErrorMessage() const {
    std::lock_guard lock(ErrorLock);
    return FErrorMessage;
}

std::string TAuOutput::ErrorReason() const {
    std::lock_guard lock(ErrorLock);
    return FErrorReason;
}

void TAuOutput::SetErrorMessage(std::string text, std::string reason) {
    std::lock_guard lock(ErrorLock);
    FErrorMessage = std::move(text);
    FErrorReason = std::move(reason);
}

void TAuOutput::SetInput(TAuInput* value) {
    bool restart = false;
    {
        std::lock_guard lock(RunLock);
        restart = Running && RunOnWorker;
    }
    if (FActive) {
        Stop(false);
        FInput = value;
        // A run on the worker goes on with the new input; one on a caller's
        // thread has returned to its caller, which decides.
        if (restart) Run();
    } else {
        FInput = value;
    }
}

void TAuOutput::Post(std::uint8_t kind, const TOutputEvent& handler) {
    Events->PostEvent({kind, Token, handler, kind == ekDone ? Worker.get() : nullptr});
}

}  // namespace corvanel
