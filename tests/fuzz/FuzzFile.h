#pragma once

// An anonymous in-memory file holding the fuzzer's bytes, for readers that
// take a file descriptor.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace corvanel::fuzz {

class TMemFile {
public:
    TMemFile(const std::uint8_t* data, std::size_t size) : Fd(::memfd_create("fuzz", 0)) {
        if (Fd < 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(Fd, data + done, size - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::lseek(Fd, 0, SEEK_SET);
    }
    TMemFile(const TMemFile&) = delete;
    TMemFile& operator=(const TMemFile&) = delete;
    ~TMemFile() { ::close(Fd); }

    int Get() const { return Fd; }

private:
    int Fd;
};

}  // namespace corvanel::fuzz
