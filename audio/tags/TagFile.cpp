#include "audio/tags/TagFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvanel {
namespace {

// Runs a transfer step until count bytes moved, the data ended or an error
// other than an interruption came; answers the bytes moved.
template <typename Step>
std::size_t Repeat(std::size_t count, Step step) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Takes the content back down after the move got as far as boundary: the old
// bytes below boundary are in place, those from boundary on sit shift higher.
void MoveBack(TRandomAccessFile& file, std::int64_t boundary, std::int64_t size, std::int64_t shift,
              std::vector<std::uint8_t>& buffer) {
    for (std::int64_t at = boundary; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(buffer.size()), size - at));
        if (!file.ReadAt(at + shift, buffer.data(), n) || !file.WriteAt(at, buffer.data(), n)) break;
        at += static_cast<std::int64_t>(n);
    }
    file.Truncate(size);
    file.Sync();
}

}  // namespace

std::size_t ReadFd(int fd, void* buffer, std::size_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    return Repeat(count, [&](std::size_t done) { return ::read(fd, p + done, count - done); });
}

bool WriteFd(int fd, const void* buffer, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    return Repeat(count, [&](std::size_t done) { return ::write(fd, p + done, count - done); }) == count;
}

std::int64_t TFdFile::Size() {
    struct stat st {};
    if (::fstat(Fd, &st) != 0) return -1;
    return st.st_size;
}

bool TFdFile::Allocate(std::int64_t newSize) {
    return ::posix_fallocate(Fd, 0, newSize) == 0;
}

bool TFdFile::Truncate(std::int64_t newSize) {
    return ::ftruncate(Fd, newSize) == 0;
}

bool TFdFile::ReadAt(std::int64_t position, std::uint8_t* data, std::size_t count) {
    return Repeat(count, [&](std::size_t done) {
               return ::pread(Fd, data + done, count - done, position + static_cast<off_t>(done));
           }) == count;
}

bool TFdFile::WriteAt(std::int64_t position, const std::uint8_t* data, std::size_t count) {
    return Repeat(count, [&](std::size_t done) {
               return ::pwrite(Fd, data + done, count - done, position + static_cast<off_t>(done));
           }) == count;
}

bool TFdFile::Sync() {
    return ::fdatasync(Fd) == 0;
}

bool InsertAtFront(TRandomAccessFile& file, std::span<const std::uint8_t> head, std::size_t chunkSize) {
    const std::int64_t size = file.Size();
    if (size < 0) return false;
    const auto shift = static_cast<std::int64_t>(head.size());
    if (shift == 0) return true;
    if (!file.Allocate(size + shift)) {
        file.Truncate(size);
        return false;
    }
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(1, chunkSize));

    // Old bytes from boundary on already sit shift higher.
    std::int64_t boundary = size;
    while (boundary > 0) {
        const std::int64_t from =
            std::max<std::int64_t>(0, boundary - static_cast<std::int64_t>(buffer.size()));
        const auto n = static_cast<std::size_t>(boundary - from);
        if (!file.ReadAt(from, buffer.data(), n)) {
            MoveBack(file, boundary, size, shift, buffer);
            return false;
        }
        if (!file.WriteAt(from + shift, buffer.data(), n)) {
            // The torn write can only have hit old bytes of this chunk (the
            // rest of its range lies in the gap), and those are in the buffer.
            file.WriteAt(from, buffer.data(), n);
            MoveBack(file, boundary, size, shift, buffer);
            return false;
        }
        boundary = from;
    }
    if (!file.WriteAt(0, head.data(), head.size()) || !file.Sync()) {
        MoveBack(file, 0, size, shift, buffer);
        return false;
    }
    return true;
}

}  // namespace corvanel
