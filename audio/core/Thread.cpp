/*
 * Starts, joins and detaches POSIX threads with a chosen stack size. The constructor hands a heap
 * copy of the body to the new thread, which runs and frees it. Started alone says whether a handle
 * still has to be joined or detached; moves pass that duty on, and join and detach end it.
 */
#include "audio/core/Thread.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace corvanel {
namespace {

// A file whose conversion could not start its threads fails with this and
// the system's reason.
constexpr const char* kStartFailure = "Cannot start a thread";

// An exception leaving the body ends the program where it was thrown, as
// one leaving a std::thread's does.
void Invoke(const std::function<void()>& body) noexcept { body(); }

void* RunBody(void* argument) {
    // Takes ownership at once, so the body and what it captured are destroyed on this thread
    // before a join can return.
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    Invoke(*body);
    return nullptr;
}

// The attributes of one start, released however the start ends.
class TThreadAttributes {
public:
    explicit TThreadAttributes(std::size_t stackSize) {
        if (const int error = ::pthread_attr_init(&Attributes))
            throw std::system_error(error, std::generic_category(), kStartFailure);
        // The destructor does not run for an object whose constructor throws, so the attributes
        // are released here by hand.
        if (const int error = ::pthread_attr_setstacksize(&Attributes, stackSize)) {
            ::pthread_attr_destroy(&Attributes);
            throw std::system_error(error, std::generic_category(), kStartFailure);
        }
    }
    TThreadAttributes(const TThreadAttributes&) = delete;
    TThreadAttributes& operator=(const TThreadAttributes&) = delete;
    ~TThreadAttributes() { ::pthread_attr_destroy(&Attributes); }

    const pthread_attr_t* Get() const { return &Attributes; }

private:
    pthread_attr_t Attributes{};
};

}  // namespace

TThread::TThread(std::function<void()> body, std::size_t stackSize) {
    const TThreadAttributes attributes(stackSize);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    if (const int error = ::pthread_create(&Handle, attributes.Get(), RunBody, owned.get()))
        throw std::system_error(error, std::generic_category(), kStartFailure);
    // The new thread owns the body from here on and may already have deleted it; release only
    // forgets the pointer. When the start fails, owned still frees it.
    owned.release();
    Started = true;
}

TThread::TThread(TThread&& other) noexcept
    : Handle(other.Handle), Started(std::exchange(other.Started, false)) {}

TThread& TThread::operator=(TThread&& other) noexcept {
    if (this != &other) {
        // Blocks until the thread held so far has ended, since overwriting its handle would lose
        // it. A failing join ends the program here, as this operator is noexcept.
        if (Started) join();
        Handle = other.Handle;
        Started = std::exchange(other.Started, false);
    }
    return *this;
}

TThread::~TThread() {
    if (Started) join();
}

void TThread::join() {
    if (!Started) throw std::system_error(EINVAL, std::generic_category(), "join of a thread not running");
    if (const int error = ::pthread_join(Handle, nullptr))
        throw std::system_error(error, std::generic_category(), "Cannot join a thread");
    // Cleared only after success, so a failed join leaves the object joinable.
    Started = false;
}

void TThread::detach() {
    if (!Started) throw std::system_error(EINVAL, std::generic_category(), "detach of a thread not running");
    ::pthread_detach(Handle);
    Started = false;
}

}  // namespace corvanel
