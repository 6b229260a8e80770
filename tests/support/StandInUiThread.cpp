/*
 * Runs a small loop on its own thread that serves queued UI calls about every millisecond. The
 * constructor waits for the installation, so calls made after it find a UI thread.
 */
#include "tests/support/StandInUiThread.h"

#include <chrono>

#include "audio/core/UiThread.h"

namespace corvanel::test {

TStandInUiThread::TStandInUiThread()
    : Thread([this] {
          InstallUiThread({});
          Installed = true;
          while (!Quit) {
              DrainUiCalls();
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          UninstallUiThread();
      }) {
    FId = Thread.get_id();
    while (!Installed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TStandInUiThread::~TStandInUiThread() {
    // The loop has to see this first, or the join would never return.
    Quit = true;
    Thread.join();
}

}  // namespace corvanel::test
