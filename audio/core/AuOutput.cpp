#include "audio/core/AuOutput.h"

#include <typeinfo>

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

bool TAuThread::WaitParked(std::chrono::milliseconds limit) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, limit, [this] { return FParked.load(); });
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

void TAuThread::AnnounceRunStopped() {
    {
        std::lock_guard lock(Lock);
        RunStopped = true;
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
            Output.FActive = true;
        }
        PerformRun();
    }
}

void TAuThread::PerformRun() {
    auto captureFailure = [this](const char* text, const std::string& reason = {}) {
        Output.SetErrorMessage(text, reason);
        if (Output.OnThreadException) Output.Post(ekThreadException, Output.OnThreadException);
    };

    bool more = true;
    bool stopped = false;
    Output.FRunEnd = reFailed;
    try {
        Output.StartOutput();
        StopSignal = false;
        Output.FStarted = true;
        PauseRequested = false;
        PauseActive = false;
        while (more && !StopSignal) {
            const std::int32_t delay = Delay;
            if (delay > 5) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const std::int32_t progress = Output.Progress();
            if (progress != Output.LastProgress) {
                Output.LastProgress = progress;
                if (Output.OnProgress) Output.Post(ekProgress, Output.OnProgress);
            }
            if (PauseRequested) {
                PauseActive = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            PauseActive = false;
            const bool abort = StopSignal;
            more = Output.WriteNextBlock(abort);
            stopped = abort;
        }
        // Data still to come when the loop ended means a stop cut the run.
        Output.FRunEnd = stopped || more ? reStopped : reCompleted;
    } catch (const EAuException& e) {
        captureFailure(e.what(), e.Reason());
    } catch (const std::exception& e) {
        captureFailure(e.what());
    } catch (...) {
        captureFailure("Unknown failure");
    }
    StopSignal = false;

    if (Output.FActive) {
        Output.FStarted = false;
        // The run's own failure says more than what finishing it then met.
        try {
            Output.FinishOutput();
        } catch (const EAuException& e) {
            if (Output.FRunEnd != reFailed) captureFailure(e.what(), e.Reason());
        } catch (const std::exception& e) {
            if (Output.FRunEnd != reFailed) captureFailure(e.what());
        } catch (...) {
            if (Output.FRunEnd != reFailed) captureFailure("Unknown failure");
        }
        if (Output.FRunEnd != reFailed && !Output.ErrorMessage().empty()) Output.FRunEnd = reFailed;
        Output.FStopRequested = false;
        Output.FActive = false;
    }
    if (NotifyDone && Output.OnDone) Output.Post(ekDone, Output.OnDone);
    AnnounceRunStopped();
}

// ---- TAuOutput --------------------------------------------------------------

TAuOutput::TAuOutput()
    : Events(TEventHandler::Register()), Token(std::make_shared<TEventSenderToken>(*this)) {
    Worker = std::make_unique<TAuThread>(*this);
}

TAuOutput::~TAuOutput() {
    // Normally ended already by the concrete output's TWorkerEnd; an output
    // without one never ran, so its worker calls nothing on the way out.
    EndWorker();
}

TAuOutput::TWorkerEnd::TWorkerEnd(TAuOutput& output) : Output(output) {
    // While a class's members are made, the object's dynamic type is that
    // class: this names the class whose last member this is. A subclass that
    // overrides the operations without a TWorkerEnd of its own leaves its
    // base's name here, and Run sees the difference.
    output.WorkerEndOf = &typeid(output);
}

TAuOutput::TWorkerEnd::~TWorkerEnd() {
    Output.EndWorker();
}

void TAuOutput::EndWorker() {
    if (!Worker) return;
    Stop(false);
    Events->ForgetSender(Token);
    Worker.reset();
    TEventHandler::Unregister(Events);
}

void TAuOutput::Run() {
    SetErrorMessage({});
    {
        std::lock_guard lock(Worker->Lock);
        const std::type_info* endOf = WorkerEndOf;
        if (endOf == nullptr || *endOf != typeid(*this)) throw EAuException("The output does not end its worker");
        if (FActive) throw EAuException("Component is Busy");
        if (FInput.load() == nullptr) throw EAuException("Input is not assigned");
    }
    Worker->Wake();
}

void TAuOutput::Stop(bool Async) {
    FStopRequested = true;
    TAuThread& worker = *Worker;
    worker.NotifyDone = Async;
    worker.RunStopped = false;
    worker.StopSignal = true;
    if (worker.PauseActive) worker.PauseRequested = false;
    if (Async) return;

    Events->Mute(Token.get());
    Events->PurgeSender(Token.get());
    {
        std::unique_lock lock(worker.Lock);
        worker.Changed.wait(lock, [&] { return worker.FParked || worker.RunStopped; });
    }
    Events->Unmute();
    worker.NotifyDone = true;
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
    return Worker ? Worker->Delay.load() : 0;
}

void TAuOutput::SetDelay(std::int32_t value) {
    if (Worker && value <= 100) Worker->Delay = value;
}

bool TAuOutput::WorkerIdle() const {
    return !Worker || Worker->Parked();
}

bool TAuOutput::WaitWorkerIdle(std::chrono::milliseconds limit) {
    return !Worker || Worker->WaitParked(limit);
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
    if (FActive) {
        Stop(false);
        FInput = value;
        Run();
    } else {
        FInput = value;
    }
}

void TAuOutput::Post(std::uint8_t kind, const TOutputEvent& handler) {
    Events->PostEvent({kind, Token, handler, kind == ekDone ? Worker.get() : nullptr});
}

}  // namespace corvanel
