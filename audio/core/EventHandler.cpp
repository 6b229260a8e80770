#include "audio/core/EventHandler.h"

#include <algorithm>

#include "audio/core/UiThread.h"

namespace corvanel {
namespace {

struct Registry {
    std::mutex Lock;
    std::shared_ptr<TEventHandler> Handler;
    int Users = 0;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

TEventHandler::TEventHandler() : Thread([this] { Execute(); }) {}

TEventHandler::~TEventHandler() {
    {
        std::lock_guard lock(QueueLock);
        Terminated = true;
    }
    WakeEvent.notify_all();
    if (Thread.joinable()) Thread.join();
}

std::shared_ptr<TEventHandler> TEventHandler::Register() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.Lock);
    if (!r.Handler) r.Handler = std::make_shared<TEventHandler>();
    ++r.Users;
    return r.Handler;
}

void TEventHandler::Unregister(std::shared_ptr<TEventHandler>& handler) {
    if (!handler) return;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.Lock);
    handler.reset();
    // The last user ends the thread here, under the lock, so that a new output
    // registering at the same time waits and then gets a fresh thread.
    if (--r.Users == 0) r.Handler.reset();
}

int TEventHandler::Users() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.Lock);
    return r.Users;
}

bool TEventHandler::ThreadRunning() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.Lock);
    return r.Handler != nullptr;
}

void TEventHandler::PostEvent(TOutputEventRecord record) {
    {
        std::lock_guard lock(QueueLock);
        if (record.Sender.get() == MutedSender) return;
        EventQueue.push_back(std::move(record));
    }
    WakeEvent.notify_one();
}

void TEventHandler::PurgeLocked(const TEventSenderToken* sender) {
    std::erase_if(EventQueue, [sender](const TOutputEventRecord& r) { return r.Sender.get() == sender; });
}

void TEventHandler::PurgeSender(const TEventSenderToken* sender) {
    std::lock_guard lock(QueueLock);
    PurgeLocked(sender);
}

void TEventHandler::Mute(const TEventSenderToken* sender) {
    std::lock_guard lock(QueueLock);
    MutedSender = sender;
}

void TEventHandler::Unmute() {
    std::lock_guard lock(QueueLock);
    MutedSender = nullptr;
}

void TEventHandler::ForgetSender(const std::shared_ptr<TEventSenderToken>& sender) {
    std::unique_lock lock(QueueLock);
    sender->Alive = false;
    PurgeLocked(sender.get());
    // A done event of this sender may be waiting for its worker to park.
    if (Delivering == sender.get() && AwaitedWorker != nullptr) {
        TAuThread* worker = AwaitedWorker;
        lock.unlock();
        worker->Nudge();
        lock.lock();
    }
    // A handler of this sender may be running right now on another thread;
    // wait for it, unless it is this thread's own caller. On the UI thread the
    // event thread may itself be waiting for us to run its call, so keep those
    // calls flowing while waiting.
    WaitServingUi(lock, DeliveryEnded, [&] {
        return Delivering != sender.get() || DelivererThread == std::this_thread::get_id();
    });
}

void TEventHandler::Execute() {
    std::unique_lock lock(QueueLock);
    while (!Terminated) {
        WakeEvent.wait(lock, [this] { return Terminated || !EventQueue.empty(); });
        if (Terminated) break;
        TOutputEventRecord record = std::move(EventQueue.front());
        EventQueue.pop_front();
        TEventSenderToken* sender = record.Sender.get();
        Delivering = sender;
        if (record.Kind == ekDone) AwaitedWorker = record.Worker;
        lock.unlock();

        if (record.Kind == ekDone) {
            // Deliver a done event only once its worker is parked, so that the
            // handler may start the next run (or once the sender is forgotten);
            // drop what queued up behind it.
            record.Worker->WaitParkedWhile(sender->Alive);
            std::lock_guard guard(QueueLock);
            AwaitedWorker = nullptr;
            PurgeLocked(sender);
        }
        if (sender->Alive && record.Handler) {
            RunOnUiThread([&] {
                {
                    std::lock_guard inner(QueueLock);
                    DelivererThread = std::this_thread::get_id();
                }
                try {
                    if (sender->Alive) record.Handler(*sender->Output);
                } catch (...) {
                    // A handler's failure is its own; delivery goes on.
                }
                std::lock_guard inner(QueueLock);
                DelivererThread = std::thread::id();
            });
        }

        lock.lock();
        Delivering = nullptr;
        DeliveryEnded.notify_all();
    }
}

}  // namespace corvanel
