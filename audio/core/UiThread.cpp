/*
 * Hands calls from worker threads to one registered thread and brings their exceptions back. A
 * caller queues a record and sleeps; the draining thread runs the call, stores any failure, marks
 * the record done and wakes the sleepers. One mutex guards the queue and the registration, and it
 * is released while a queued call runs.
 */
#include "audio/core/UiThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace corvanel {
namespace {

struct PendingCall {
    // Points at the caller's own function, which stays alive because the caller waits for Done.
    const std::function<void()>* Call;
    std::exception_ptr Failure;
    bool Done = false;
};

struct UiState {
    std::mutex Lock;
    std::condition_variable Finished;
    std::deque<std::shared_ptr<PendingCall>> Queue;
    std::function<void()> Wake;
    std::thread::id UiThreadId;
    bool Installed = false;
};

UiState& State() {
    static UiState state;
    return state;
}

}  // namespace

void InstallUiThread(std::function<void()> wake) {
    UiState& s = State();
    std::lock_guard lock(s.Lock);
    s.Wake = std::move(wake);
    // Whichever thread calls this becomes the UI thread.
    s.UiThreadId = std::this_thread::get_id();
    s.Installed = true;
}

void UninstallUiThread() {
    UiState& s = State();
    {
        std::lock_guard lock(s.Lock);
        // Cleared before the drain, so that no new call queues up behind it and waits for ever.
        s.Installed = false;
    }
    DrainUiCalls();
}

bool IsUiThread() {
    UiState& s = State();
    std::lock_guard lock(s.Lock);
    return s.Installed && s.UiThreadId == std::this_thread::get_id();
}

void RunOnUiThread(const std::function<void()>& call) {
    UiState& s = State();
    auto pending = std::make_shared<PendingCall>();
    pending->Call = &call;
    {
        std::unique_lock lock(s.Lock);
        if (!s.Installed || s.UiThreadId == std::this_thread::get_id()) {
            lock.unlock();
            call();
            return;
        }
        s.Queue.push_back(pending);
        // Runs under the lock, so the wake function must not call back into these functions or
        // wait for the UI thread.
        if (s.Wake) s.Wake();
        s.Finished.wait(lock, [&] { return pending->Done; });
    }
    if (pending->Failure) std::rethrow_exception(pending->Failure);
}

void DrainUiCalls() {
    UiState& s = State();
    std::unique_lock lock(s.Lock);
    while (!s.Queue.empty()) {
        auto pending = s.Queue.front();
        s.Queue.pop_front();
        lock.unlock();
        try {
            (*pending->Call)();
        } catch (...) {
            pending->Failure = std::current_exception();
        }
        lock.lock();
        // Set under the lock and after Failure is stored, so the waiter that sees it also sees the
        // failure.
        pending->Done = true;
        s.Finished.notify_all();
    }
}

void WaitServingUi(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   const std::function<bool()>& done) {
    while (!done()) {
        if (IsUiThread()) {
            // A queued call may need the caller's lock, so it is released while they run.
            lock.unlock();
            DrainUiCalls();
            lock.lock();
            // The condition may have come true while the lock was free, with its notification
            // missed, so it is tested again before sleeping.
            if (!done()) changed.wait_for(lock, std::chrono::milliseconds(5));
        } else {
            changed.wait(lock);
        }
    }
}

}  // namespace corvanel
