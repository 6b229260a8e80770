#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanel {

// Descriptor I/O for the tag readers and writers: whole transfers, retried
// when interrupted. ReadFd answers the bytes that arrived (fewer at the end
// of the file or on an error); WriteFd whether all were written.
std::size_t ReadFd(int fd, void* buffer, std::size_t count);
bool WriteFd(int fd, const void* buffer, std::size_t count);

// Random access to a file in the terms InsertAtFront needs, so that tests can
// put a file that fails at any step behind it.
class TRandomAccessFile {
public:
    TRandomAccessFile() = default;
    TRandomAccessFile(const TRandomAccessFile&) = delete;
    TRandomAccessFile& operator=(const TRandomAccessFile&) = delete;
    virtual ~TRandomAccessFile() = default;

    // -1 when it cannot be told.
    virtual std::int64_t Size() = 0;
    // Grows the file to newSize with its space reserved, so that writes
    // within it cannot run out of room.
    virtual bool Allocate(std::int64_t newSize) = 0;
    virtual bool Truncate(std::int64_t newSize) = 0;
    // All of the bytes or false (a failed write may have written a part).
    virtual bool ReadAt(std::int64_t position, std::uint8_t* data, std::size_t count) = 0;
    virtual bool WriteAt(std::int64_t position, const std::uint8_t* data, std::size_t count) = 0;
    virtual bool Sync() = 0;
};

// A descriptor, not owned. Its file position is not used or moved.
class TFdFile : public TRandomAccessFile {
public:
    explicit TFdFile(int fd) : Fd(fd) {}

    std::int64_t Size() override;
    bool Allocate(std::int64_t newSize) override;
    bool Truncate(std::int64_t newSize) override;
    bool ReadAt(std::int64_t position, std::uint8_t* data, std::size_t count) override;
    bool WriteAt(std::int64_t position, const std::uint8_t* data, std::size_t count) override;
    bool Sync() override;

private:
    int Fd;
};

// Puts head in front of the file's content, moving the content up in place.
// The move runs from the end backwards, so at every step each byte of the old
// content is either in its old place or in its new one; when a step fails the
// moved part is brought back, the file is cut to its old length, and false is
// answered with the content as it was. Memory use is one chunk.
bool InsertAtFront(TRandomAccessFile& file, std::span<const std::uint8_t> head,
                   std::size_t chunkSize = std::size_t{1} << 16);

}  // namespace corvanel
