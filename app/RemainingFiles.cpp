/*
 * Keeps one process-wide count of files left and sends its text to a replaceable status sink. Jobs
 * change the count from their own threads; ChangeLock puts those changes in order, while SinkLock
 * guards just the sink.
 */
#include "app/RemainingFiles.h"

#include <atomic>
#include <mutex>

#include "audio/core/UiThread.h"

namespace corvanel {
namespace {

struct TCount {
    // Held across the status update, so that two jobs' updates reach the
    // status line in the order of their counts.
    std::mutex ChangeLock;
    std::atomic<std::int32_t> Remaining{0};
    std::mutex SinkLock;
    std::function<void(const std::string&)> Sink;
};

TCount& Count() {
    static TCount count;
    return count;
}

}  // namespace

std::int32_t RemainingFiles() {
    return Count().Remaining;
}

std::string StatusText(std::int32_t remaining) {
    if (remaining == 0) return "待機中";
    return "残りファイル数 " + std::to_string(remaining);
}

void ChangeRemainingFiles(std::int32_t delta, bool showStatus) {
    TCount& c = Count();
    std::lock_guard lock(c.ChangeLock);
    const std::int32_t next = c.Remaining + delta;
    c.Remaining = next < 0 ? 0 : next;
    if (!showStatus) return;
    // ChangeLock is still held here, so a sink must not change the count itself.
    RunOnUiThread([&c] {
        std::function<void(const std::string&)> sink;
        {
            // Copying the sink out lets it run without SinkLock, so it may replace itself through
            // SetStatusSink.
            std::lock_guard sinkLock(c.SinkLock);
            sink = c.Sink;
        }
        if (sink) sink(StatusText(c.Remaining));
    });
}

void SetStatusSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(Count().SinkLock);
    Count().Sink = std::move(sink);
}

}  // namespace corvanel
