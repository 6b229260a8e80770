#pragma once

#include <cstdint>
#include <string>

#include "audio/core/Stream.h"

namespace corvanel {

// A file stream opened by name with a 16-bit mode word: fmCreate, or one
// access value combined with one sharing value. fmCreate creates (or empties)
// the file for reading and writing and grants no sharing; any other word
// opens an existing file.
// Sharing is kept with advisory flock locks among the program's own openers:
// a writer granting no sharing holds an exclusive lock, a reader granting no
// sharing or a stream granting only reading holds a shared one, and a wider
// grant only checks that nobody holds the file alone.
class TAuFileStream : public THandleStream {
public:
    static constexpr std::uint16_t fmCreate = 0xFFFF;
    // Access (bits 0-1).
    static constexpr std::uint16_t fmOpenRead = 0x0000;
    static constexpr std::uint16_t fmOpenWrite = 0x0001;
    static constexpr std::uint16_t fmOpenReadWrite = 0x0002;
    static constexpr std::uint16_t fmAccessMask = 0x0003;
    // What other openers are granted (bits 4-7; 0 counts as exclusive).
    static constexpr std::uint16_t fmShareExclusive = 0x0010;
    static constexpr std::uint16_t fmShareDenyWrite = 0x0020;  // others may read
    static constexpr std::uint16_t fmShareDenyRead = 0x0030;   // others may write
    static constexpr std::uint16_t fmShareDenyNone = 0x0040;   // others may read and write
    static constexpr std::uint16_t fmShareMask = 0x00F0;

    TAuFileStream(const std::string& fileName, std::uint16_t mode);
    // The rights value of the original interface is accepted and ignored.
    TAuFileStream(const std::string& fileName, std::uint16_t mode, std::uint32_t rights)
        : TAuFileStream(fileName, mode) { (void)rights; }
};

}  // namespace corvanel
