#pragma once

#include <cstdint>
#include <string>

#include "audio/core/Stream.h"

namespace corvanel {

// A file stream opened by name with a 16-bit mode word:
//   0xFFFF        create (or empty) the file for reading and writing, no sharing;
//   other values  open an existing file; bits 0-1 give the access (0 read,
//                 1 write, 2 read and write), bits 4-7 the sharing granted to
//                 other openers (0/1 none, 2 read, 3 write, 4 read and write).
// Sharing is kept with advisory flock locks among the program's own openers:
// a writer granting no sharing holds an exclusive lock, a reader granting no
// sharing or a stream granting only reading holds a shared one, and a wider
// grant only checks that nobody holds the file alone.
class TAuFileStream : public THandleStream {
public:
    static constexpr std::uint16_t fmCreate = 0xFFFF;

    TAuFileStream(const std::string& fileName, std::uint16_t mode);
    // The rights value of the original interface is accepted and ignored.
    TAuFileStream(const std::string& fileName, std::uint16_t mode, std::uint32_t rights)
        : TAuFileStream(fileName, mode) { (void)rights; }
};

}  // namespace corvanel
