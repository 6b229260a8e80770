/*
 * Moves bytes to and from a file descriptor or a growable memory buffer behind one seekable
 * interface. The base class builds the size query, the positioned transfers and the all-or-throw
 * transfers out of the virtual Read, Write and Seek. The descriptor stream replaces the positioned
 * calls with the kernel's own, while the memory stream keeps the locked seek-then-move versions.
 * Plain Read, Write and Seek take no lock, so their callers must keep them apart.
 */
#include "audio/core/Stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "audio/core/AuException.h"

namespace corvanel {

std::int64_t TStream::Size() {
    const std::int64_t here = Position();
    const std::int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(here, TSeekOrigin::soBeginning);
    return end;
}

std::int64_t TStream::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) {
    // Held over both steps, so that another positioned call cannot move the position between the
    // seek and the read. The count may still come back short, as from Read.
    std::lock_guard lock(PositionedLock);
    if (Seek(offset, TSeekOrigin::soBeginning) != offset) return -1;
    return Read(buffer, count);
}

std::int64_t TStream::WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) {
    std::lock_guard lock(PositionedLock);
    if (Seek(offset, TSeekOrigin::soBeginning) != offset) return -1;
    return Write(buffer, count);
}

std::int64_t TStream::ReadFully(void* buffer, std::int64_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t n = Read(p + done, count - done);
        // An error ends the loop just as the end of the data does: the caller sees the bytes that
        // arrived, not the -1.
        if (n <= 0) break;
        done += n;
    }
    return done;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    if (ReadFully(buffer, count) != count) throw EAuException("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t n = Write(p + done, count - done);
        // Zero counts as a failure too, since retrying it could loop for ever. Bytes written
        // before the throw stay in the stream.
        if (n <= 0) throw EAuException("Stream write error");
        done += n;
    }
}

THandleStream::~THandleStream() {
    if (Fd >= 0 && Ownership == THandleOwnership::hoOwned) ::close(Fd);
}

std::int64_t THandleStream::Read(void* buffer, std::int64_t count) {
    // A negative count would become a huge size in the cast below.
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::read(Fd, buffer, static_cast<std::size_t>(count));
        // Only a call that a signal interrupted is tried again; any other error returns as -1 with
        // errno still set.
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::int64_t THandleStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::write(Fd, buffer, static_cast<std::size_t>(count));
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::int64_t THandleStream::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::pread(Fd, buffer, static_cast<std::size_t>(count), offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::int64_t THandleStream::WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::pwrite(Fd, buffer, static_cast<std::size_t>(count), offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Offset 0 with length 0 covers the whole file. The result is dropped because this is only a hint
// and reads work without it.
void THandleStream::AdviseSequential() {
    ::posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    return ::lseek(Fd, offset, whence);
}

// Finds the end by moving the descriptor there and back, so nothing else may use its position
// meanwhile.
std::int64_t THandleStream::Size() {
    const off_t here = ::lseek(Fd, 0, SEEK_CUR);
    const off_t end = ::lseek(Fd, 0, SEEK_END);
    ::lseek(Fd, here, SEEK_SET);
    return end;
}

bool THandleStream::SetSize(std::int64_t newSize) {
    return ::ftruncate(Fd, newSize) == 0;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(Data.size());
    // Seek may have left Pos beyond the end; that reads as the end of the data.
    if (count <= 0 || Pos >= size) return 0;
    const std::int64_t n = std::min(count, size - Pos);
    std::memcpy(buffer, Data.data() + Pos, static_cast<std::size_t>(n));
    Pos += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    // Growing also fills a gap left by seeking past the end: with 4 bytes held and Pos at 10,
    // writing 2 makes the size 12 and bytes 4 to 9 zero.
    if (Pos + count > static_cast<std::int64_t>(Data.size())) Data.resize(static_cast<std::size_t>(Pos + count));
    std::memcpy(Data.data() + Pos, buffer, static_cast<std::size_t>(count));
    Pos += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                              : origin == TSeekOrigin::soCurrent ? Pos
                                                                 : static_cast<std::int64_t>(Data.size());
    // Tested before Pos changes, so a refused seek leaves the position alone. With 10 bytes held,
    // -3 from the end gives 7 and -11 is refused.
    if (base + offset < 0) return -1;
    Pos = base + offset;
    return Pos;
}

bool TMemoryStream::SetSize(std::int64_t newSize) {
    if (newSize < 0) return false;
    Data.resize(static_cast<std::size_t>(newSize));
    // Without this a later Write would grow the data back over the part just cut off.
    if (Pos > newSize) Pos = newSize;
    return true;
}

}  // namespace corvanel
