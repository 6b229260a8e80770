/*
 * Reads the header of an ASF file for signs of encryption and for the play time, and works out
 * sample counts for WMA audio. The inspection walks the objects inside the header by their stored
 * sizes and stops at the first one that does not fit, keeping what it found until then. The two
 * WMA functions are plain arithmetic: the frame length that one returns has the form the other
 * takes, together with a duration in units of 100 nanoseconds.
 */
#include "audio/inputs/AsfHeader.h"

#include <algorithm>
#include <cstring>

#include "audio/core/ByteOrder.h"

namespace corvanel {
namespace {

using TGuid = std::uint8_t[16];

// ASF object identities as they are stored in the file.
constexpr TGuid kAsfHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid kAsfContentEncryptionObject = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                              0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
constexpr TGuid kAsfExtendedContentEncryptionObject = {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C,
                                                      0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
constexpr TGuid kAsfFilePropertiesObject = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr std::uint64_t kAsfHeaderObjectBytes = 30;  // identity, size, object count, two reserved bytes
constexpr std::uint64_t kAsfObjectHeaderBytes = 24;  // identity, size
// Play duration, send duration and preroll of the file properties object.
constexpr std::uint64_t kAsfPlayDurationOffset = kAsfObjectHeaderBytes + 16 + 8 + 8 + 8;

bool SameGuid(const std::uint8_t* a, const TGuid& b) {
    return std::memcmp(a, b, sizeof(TGuid)) == 0;
}

bool ReadAt(TStream& bytes, std::uint64_t offset, std::uint8_t* buffer, std::int64_t count) {
    // An offset beyond the signed range would turn negative in the cast, so it is capped first.
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
    return bytes.Seek(at, TSeekOrigin::soBeginning) == at && bytes.ReadFully(buffer, count) == count;
}

}  // namespace

TAsfHeader InspectAsfHeader(TStream& bytes) {
    TAsfHeader result;
    const std::int64_t start = bytes.Position();
    // A stream that cannot tell its position could not be put back afterwards, so it is left
    // unread.
    if (start < 0) return result;
    std::uint8_t header[kAsfHeaderObjectBytes];
    if (ReadAt(bytes, 0, header, sizeof header) && SameGuid(header, kAsfHeaderObject)) {
        result.Present = true;
        const std::uint64_t headerSize = bytes::GetLE64(header + 16);
        const std::uint32_t objects = bytes::GetLE32(header + 24);
        std::uint64_t offset = kAsfHeaderObjectBytes;
        // Every object takes at least its own header, so the walk ends within
        // the header's size whatever the count says.
        for (std::uint32_t i = 0; i < objects; ++i) {
            std::uint8_t object[kAsfObjectHeaderBytes];
            // The first test keeps the unsigned subtraction in the second from wrapping round.
            if (offset > headerSize || headerSize - offset < kAsfObjectHeaderBytes) break;
            if (!ReadAt(bytes, offset, object, sizeof object)) break;
            const std::uint64_t size = bytes::GetLE64(object + 16);
            // A size of 0 would read the same object again on each round. With a header of 100
            // bytes and an object at 30, a size above 70 runs past the end and stops the walk.
            if (size < kAsfObjectHeaderBytes || size > headerSize - offset) break;
            // The walk goes on after a match, because the file properties may come later.
            if (SameGuid(object, kAsfContentEncryptionObject) || SameGuid(object, kAsfExtendedContentEncryptionObject))
                result.Protected = true;
            std::uint8_t times[24];
            // The three 8-byte times start 64 bytes into the object, so it must hold at least 88
            // bytes.
            if (SameGuid(object, kAsfFilePropertiesObject) && size >= kAsfPlayDurationOffset + sizeof times &&
                ReadAt(bytes, offset + kAsfPlayDurationOffset, times, sizeof times)) {
                const std::uint64_t play = bytes::GetLE64(times);
                const std::uint64_t prerollMs = bytes::GetLE64(times + 16);
                // The play duration counts 100-nanosecond units and includes the preroll, which is
                // in milliseconds. The comparison divides rather than multiplies, so a huge
                // preroll cannot overflow, and the difference cannot fall below zero. A play value
                // of 50000000 with a preroll of 3000 leaves 20000000, which is two seconds.
                if (play <= static_cast<std::uint64_t>(INT64_MAX) && prerollMs <= play / 10000)
                    result.Duration = static_cast<std::int64_t>(play - prerollMs * 10000);
            }
            offset += size;
        }
    }
    // Puts the caller's position back whether or not a header was found.
    bytes.Seek(start, TSeekOrigin::soBeginning);
    return result;
}

// The limits are inclusive and tested from the lowest up. The version matters only above 22050 and
// up to 32000 Hz: 32000 gives 1024 for version 1 and 2048 for the others.
std::uint32_t WmaFrameLength(std::uint32_t sampleRate, int version) {
    if (sampleRate <= 16000) return 512;
    if (sampleRate <= 22050 || (sampleRate <= 32000 && version == 1)) return 1024;
    return 2048;
}

// Rounds the samples up to whole frames and then leaves one frame out. One second, 10000000 units,
// at 44100 Hz with frames of 2048 is 44100 samples, or 22 frames once rounded up, so the result is
// 21 times 2048, or 43008. A single frame or less gives 0.
std::int64_t WmaDeliveredSamples(std::int64_t duration, std::uint32_t sampleRate, std::uint32_t frameLength) {
    if (duration <= 0 || sampleRate == 0 || frameLength == 0) return 0;
    // The duration is cut to the millisecond: up to a millisecond of samples
    // belongs to the last frame.
    const __int128 cut = static_cast<__int128>(duration / 10000) * sampleRate / 1000;
    // The product is formed in 128 bits because a long duration times the rate can exceed 64; the
    // result is capped here before it is narrowed.
    const std::int64_t samples = cut > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(cut);
    const std::int64_t frames = samples / frameLength + (samples % frameLength != 0 ? 1 : 0);
    return std::max<std::int64_t>(frames - 1, 0) * frameLength;
}

}  // namespace corvanel
