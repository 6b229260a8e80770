#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace corvanel {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A seekable byte stream. Read and Write return the number of bytes moved
// (0 at the end of the data, -1 on an error of the underlying file); the
// Buffer variants raise EAuException when fewer bytes moved than asked for.
class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    // Returns the new position, or -1 when the stream cannot move there.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    virtual std::int64_t Size();
    virtual bool SetSize(std::int64_t newSize) = 0;
    // Read and Write at `offset`, from several threads at once; what they
    // leave the position at is unspecified. Seek and move under a lock of
    // the stream's own, where a stream has no positioned calls of its own.
    virtual std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t count);
    virtual std::int64_t WriteAt(std::int64_t offset, const void* buffer, std::int64_t count);
    // The data will be read from start to end: a file not in the page cache
    // then comes in with the kernel's read-ahead. Nothing for other streams.
    virtual void AdviseSequential() {}

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    // Reads until count bytes arrived or the data ended; returns what arrived.
    std::int64_t ReadFully(void* buffer, std::int64_t count);
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);

private:
    std::mutex PositionedLock;
};

// Whether a handle stream closes its descriptor: a decoder handed a
// descriptor that stays its caller's reads through a borrowed one.
enum class THandleOwnership { hoOwned, hoBorrowed };

// A stream over an operating-system file descriptor, read and moved at the
// descriptor's own file position.
class THandleStream : public TStream {
public:
    explicit THandleStream(int fd, THandleOwnership ownership = THandleOwnership::hoOwned)
        : Fd(fd), Ownership(ownership) {}
    ~THandleStream() override;

    int Handle() const { return Fd; }
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;
    bool SetSize(std::int64_t newSize) override;
    // pread and pwrite: no lock, and the descriptor's position stays.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t count) override;
    std::int64_t WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) override;
    void AdviseSequential() override;

protected:
    int Fd;

private:
    THandleOwnership Ownership;
};

// A growable in-memory stream; tests and tag writers build data in it.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> data) : Data(std::move(data)) {}

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(Data.size()); }
    bool SetSize(std::int64_t newSize) override;

    const std::vector<std::uint8_t>& Bytes() const { return Data; }

private:
    std::vector<std::uint8_t> Data;
    std::int64_t Pos = 0;
};

}  // namespace corvanel
