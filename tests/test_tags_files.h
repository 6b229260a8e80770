#pragma once

// Descriptor helpers shared by the tag tests.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace corvanel::test {

// An open descriptor, closed with the object.
class TFd {
public:
    TFd(const std::string& path, int flags) : Fd(::open(path.c_str(), flags)) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    int Get() const { return Fd; }
    std::int64_t Position() const { return ::lseek(Fd, 0, SEEK_CUR); }
    void SeekTo(std::int64_t position) const { ::lseek(Fd, position, SEEK_SET); }

private:
    int Fd;
};

}  // namespace corvanel::test
