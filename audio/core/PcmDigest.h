#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/core/Md5.h"

namespace corvanel {

// The failure of a file whose decoded audio differs from the MD5 it carries.
extern const char* const kDigestMismatchMessage;

// The MD5 a file keeps of its own audio, and how the samples it hashed
// differ from the PCM this program delivers: the same little-endian,
// interleaved samples of whole bytes, but 8-bit ones signed where WAV keeps
// them unsigned, and depths that are not whole bytes (12, 20 bits) as
// their own values where the program shifts them to the top of the bytes.
struct TPcmDigest {
    TMd5::TDigest Expected{};
    std::uint32_t Width = 2;  // bytes a sample
    std::uint32_t Shift = 0;  // bits the delivered samples were moved up by
};

// Hashes delivered PCM, in order, as the file hashed it.
class TPcmDigestCheck {
public:
    explicit TPcmDigestCheck(const TPcmDigest& digest) : Digest(digest) {}

    void Update(const std::uint8_t* pcm, std::size_t bytes);
    // Whether everything given matches the file's digest; spends the check.
    bool Matches();

private:
    TPcmDigest Digest;
    TMd5 Md5;
    std::vector<std::uint8_t> Scratch;
    // The bytes of a sample split between two pieces.
    std::uint8_t Partial[4] = {};
    std::uint32_t PartialBytes = 0;
};

}  // namespace corvanel
