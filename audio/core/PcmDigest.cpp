#include "audio/core/PcmDigest.h"

#include <algorithm>
#include <cstring>

namespace corvanel {

const char* const kDigestMismatchMessage = "The decoded audio does not match the file's MD5 signature";

namespace {

// One sample as the file hashed it, in place.
void Unpack(std::uint8_t* sample, std::uint32_t width, std::uint32_t shift) {
    if (width == 1) {
        sample[0] ^= 0x80;
        return;
    }
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(sample[i]) << (8 * i);
    // Arithmetic shift of the sign-extended value; the bytes written are the
    // low ones of the two's complement form, as the file's hash has them.
    const std::int32_t full = static_cast<std::int32_t>(value << (32 - 8 * width)) >> (32 - 8 * width);
    const std::uint32_t restored = static_cast<std::uint32_t>(full >> shift);
    for (std::uint32_t i = 0; i < width; ++i) sample[i] = static_cast<std::uint8_t>(restored >> (8 * i));
}

}  // namespace

void TPcmDigestCheck::Update(const std::uint8_t* pcm, std::size_t bytes) {
    const std::uint32_t width = Digest.Width;
    if (width >= 2 && Digest.Shift == 0) {
        Md5.Update(pcm, bytes);
        return;
    }
    // Whole samples only are unpacked; a piece may end inside one. (A sample
    // is never longer than Partial, which GCC cannot see at -O3 without the
    // bound spelled out.)
    while (PartialBytes > 0 && PartialBytes < sizeof Partial && bytes > 0) {
        Partial[PartialBytes++] = *pcm++;
        --bytes;
        if (PartialBytes == width) {
            Unpack(Partial, width, Digest.Shift);
            Md5.Update(Partial, width);
            PartialBytes = 0;
        }
    }
    if (PartialBytes > 0) return;
    const std::size_t whole = bytes / width * width;
    Scratch.assign(pcm, pcm + whole);
    for (std::size_t at = 0; at < whole; at += width) Unpack(Scratch.data() + at, width, Digest.Shift);
    Md5.Update(Scratch.data(), whole);
    if (bytes > whole) std::memcpy(Partial, pcm + whole, bytes - whole);
    PartialBytes = static_cast<std::uint32_t>(bytes - whole);
}

bool TPcmDigestCheck::Matches() {
    return PartialBytes == 0 && Md5.Final() == Digest.Expected;
}

}  // namespace corvanel
