#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvanel {

// The count of names still to be handled by all of the window's jobs, and
// the status line that shows it. The count and its lock live here alone.
std::int32_t RemainingFiles();
std::string StatusText(std::int32_t remaining);
// Adds `delta` (never below 0) and, when `showStatus`, passes the new text to
// the sink on the UI thread (see UiThread.h) before returning, so that the
// status line sees every count in order.
void ChangeRemainingFiles(std::int32_t delta, bool showStatus);
// The program's status line; called on the UI thread.
void SetStatusSink(std::function<void(const std::string&)> sink);

}  // namespace corvanel
