#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/core/AuOutput.h"
#include "audio/core/Thread.h"

namespace corvanel {

// Identifies an output to the event thread; it outlives the output, so a
// record still in hand never points at freed memory.
struct TEventSenderToken {
    explicit TEventSenderToken(TAuOutput& output) : Output(&output) {}
    TAuOutput* Output;
    std::atomic<bool> Alive{true};
};

enum : std::uint8_t { ekProgress = 0, ekDone = 1, ekThreadException = 2 };

struct TOutputEventRecord {
    std::uint8_t Kind;
    std::shared_ptr<TEventSenderToken> Sender;
    TOutputEvent Handler;
    TAuThread* Worker;  // done records only
};

// The one process-wide thread that hands output events to the UI thread. It
// exists while at least one output does.
class TEventHandler {
public:
    TEventHandler();
    TEventHandler(const TEventHandler&) = delete;
    TEventHandler& operator=(const TEventHandler&) = delete;
    ~TEventHandler();

    // Outputs register on construction and unregister on destruction; the
    // thread is created with the first and ended with the last.
    static std::shared_ptr<TEventHandler> Register();
    static void Unregister(std::shared_ptr<TEventHandler>& handler);
    static int Users();
    static bool ThreadRunning();

    void PostEvent(TOutputEventRecord record);
    void PurgeSender(const TEventSenderToken* sender);
    void Mute(const TEventSenderToken* sender);
    void Unmute();
    // Drops the sender for good: nothing of it is delivered after this returns.
    void ForgetSender(const std::shared_ptr<TEventSenderToken>& sender);

private:
    void Execute();
    void PurgeLocked(const TEventSenderToken* sender);

    std::mutex QueueLock;
    std::condition_variable WakeEvent;
    std::condition_variable DeliveryEnded;
    std::deque<TOutputEventRecord> EventQueue;
    const TEventSenderToken* MutedSender = nullptr;
    const TEventSenderToken* Delivering = nullptr;
    // The worker whose parking the delivery of a done event waits for.
    TAuThread* AwaitedWorker = nullptr;
    std::thread::id DelivererThread;
    bool Terminated = false;
    TThread Thread;
};

}  // namespace corvanel
