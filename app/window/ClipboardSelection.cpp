/*
 * Collects a descriptor's bytes piece by piece, waiting with poll before each read so that one
 * deadline bounds the whole transfer.
 */
#include "app/window/ClipboardSelection.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace corvanel {

bool ReadUntilEnd(int fd, std::string& bytes, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        // Rounded up: 0.3 ms left still waits 1 ms, where truncation would give 0 and end early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return false;
        // End of data, even if nothing was read.
        if (got == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace corvanel
