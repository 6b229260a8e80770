#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/core/Thread.h"

namespace corvanel {

// Threads a caller keeps for work that shares out among any number of
// hands: one long file's segments, decoded side by side. The threads are
// made once, by the caller that owns the pool, and serve every file after.
class TWorkerPool {
public:
    // Starts up to `threads` threads; fewer when the system grants fewer.
    explicit TWorkerPool(unsigned threads);
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;
    // Waits for the work under way, then ends the threads.
    ~TWorkerPool();

    unsigned Size() const { return static_cast<unsigned>(Threads.size()); }

    // Runs `work` on the calling thread and, beside it, on up to `helpers`
    // of the pool's threads that are free or come free while it runs;
    // returns once every copy that started has returned. `work` must do all
    // there is when no helper comes: a busy pool then only costs speed,
    // never a wait on another caller's work.
    void Share(unsigned helpers, const std::function<void()>& work);

private:
    struct TShare;

    void Serve();

    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::shared_ptr<TShare>> Waiting;  // one entry per helper wanted
    bool Ending = false;
    std::vector<TThread> Threads;
};

}  // namespace corvanel
