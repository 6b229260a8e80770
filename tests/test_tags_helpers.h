#pragma once

// Helpers shared by the tag tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/tags/AuTags.h"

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

using TExpectedValues = std::vector<std::pair<std::string, TTagValue>>;

// Every name of the container holds its listed value, or null when unlisted.
inline void ExpectOnly(const TAuTags& tags, const TExpectedValues& stored) {
    for (int i = 0; i < tags.Count(); ++i) {
        const std::string name = tags.NameAt(i);
        TTagValue expected;
        for (const auto& [key, value] : stored) {
            if (key == name) expected = value;
        }
        EXPECT_EQ(tags.Value(name), expected) << name;
    }
}

}  // namespace corvanel::test
