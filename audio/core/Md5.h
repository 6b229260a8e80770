#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvanel {

// MD5 (RFC 1321), for the checksums files carry of their own audio. Not for
// anything that must withstand an adversary: a file's own MD5 only says
// whether its decoding went right.
class TMd5 {
public:
    using TDigest = std::array<std::uint8_t, 16>;

    void Update(const void* data, std::size_t bytes);
    // The digest of everything given so far; the object is spent afterwards.
    TDigest Final();

private:
    void Blocks(const std::uint8_t* data, std::size_t count);

    std::uint32_t State[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t Length = 0;  // bytes given
    std::uint8_t Pending[64] = {};
};

}  // namespace corvanel
