#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvanel {

// How work reaches the program's user-interface thread. The program installs
// a wake function on that thread; RunOnUiThread then queues a call, wakes the
// UI thread, and waits until the UI thread has run it from DrainUiCalls.
// Until something is installed (tests, command-line tools) a call runs on the
// calling thread.
void InstallUiThread(std::function<void()> wake);
// Runs what is queued and makes later calls run on their own threads again.
void UninstallUiThread();
bool IsUiThread();
void RunOnUiThread(const std::function<void()>& call);
// Runs every queued call; the program calls it on the UI thread when woken,
// and while the UI thread itself waits for workers that may be queueing.
void DrainUiCalls();
// Waits on `changed` under `lock` until `done()`. On the UI thread it keeps
// running queued calls meanwhile, since what it waits for may itself be
// waiting for one of them; `changed` cannot tell it that a call came, so
// there it looks again every few milliseconds.
void WaitServingUi(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                   const std::function<bool()>& done);

}  // namespace corvanel
