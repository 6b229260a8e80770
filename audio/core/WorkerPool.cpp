#include "audio/core/WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace corvanel {

struct TWorkerPool::TShare {
    const std::function<void()>* Work = nullptr;
    unsigned Running = 0;  // helpers inside Work
    bool Closed = false;   // the caller is done: no helper starts any more
};

TWorkerPool::TWorkerPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
        try {
            Threads.emplace_back([this] { Serve(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

TWorkerPool::~TWorkerPool() {
    {
        std::lock_guard lock(Lock);
        Ending = true;
    }
    Changed.notify_all();
    for (TThread& thread : Threads) thread.join();
}

void TWorkerPool::Serve() {
    std::unique_lock lock(Lock);
    for (;;) {
        Changed.wait(lock, [this] { return Ending || !Waiting.empty(); });
        if (Waiting.empty()) return;
        const std::shared_ptr<TShare> share = std::move(Waiting.front());
        Waiting.pop_front();
        if (share->Closed) continue;
        ++share->Running;
        lock.unlock();
        try {
            (*share->Work)();
        } catch (...) {
            // The work reports its own failures; a helper only lends its hands.
        }
        lock.lock();
        --share->Running;
        Changed.notify_all();
    }
}

void TWorkerPool::Share(unsigned helpers, const std::function<void()>& work) {
    const auto share = std::make_shared<TShare>();
    share->Work = &work;
    helpers = std::min(helpers, Size());
    if (helpers > 0) {
        {
            std::lock_guard lock(Lock);
            for (unsigned i = 0; i < helpers; ++i) Waiting.push_back(share);
        }
        Changed.notify_all();
    }
    // The caller's own failure passes on once the helpers have let go of `work`.
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    if (helpers > 0) {
        std::unique_lock lock(Lock);
        share->Closed = true;
        std::erase(Waiting, share);
        Changed.wait(lock, [&] { return share->Running == 0; });
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace corvanel
