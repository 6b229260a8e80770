#pragma once

#include <atomic>
#include <thread>

namespace corvanel::test {

// A thread that installs itself as the program's UI thread and serves queued
// calls until destroyed, in place of a real event loop.
class TStandInUiThread {
public:
    TStandInUiThread();
    TStandInUiThread(const TStandInUiThread&) = delete;
    TStandInUiThread& operator=(const TStandInUiThread&) = delete;
    ~TStandInUiThread();

    std::thread::id Id() const { return FId; }

private:
    std::atomic<bool> Quit{false};
    std::atomic<bool> Installed{false};
    std::thread::id FId;
    std::thread Thread;
};

}  // namespace corvanel::test
