#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace corvanel {

// The stack our threads get. A std::thread takes the stack limit's size,
// 8 MiB of address space each; under an address-space limit (ulimit -v) a
// dozen such stacks left too little for the libraries' own allocations,
// which libvorbis does not check. Every format converts alike on 128 KiB
// stacks, so 1 MiB leaves a wide margin. Sanitizers enlarge every frame
// (clang says so only through __has_feature), so their builds get more.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANEL_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(CORVANEL_SANITIZED_STACKS)
inline constexpr std::size_t kThreadStackSize = std::size_t{8} << 20;
#else
inline constexpr std::size_t kThreadStackSize = std::size_t{1} << 20;
#endif

// A thread started with an explicit stack size, in place of a std::thread:
// its members are named as std::thread's so that it replaces one where it
// stands. Unlike a std::thread it joins when destroyed while still joinable.
// Starting fails as std::thread's does, with a std::system_error (EAGAIN
// when the system grants no more threads or memory for the stack).
class TThread {
public:
    TThread() noexcept = default;
    explicit TThread(std::function<void()> body, std::size_t stackSize = kThreadStackSize);
    TThread(TThread&& other) noexcept;
    TThread& operator=(TThread&& other) noexcept;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    ~TThread();

    bool joinable() const noexcept { return Started; }
    void join();
    void detach();
    pthread_t native_handle() const noexcept { return Handle; }

private:
    pthread_t Handle{};
    bool Started = false;
};

}  // namespace corvanel
