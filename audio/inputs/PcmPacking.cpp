#include "audio/inputs/PcmPacking.h"

#include <cmath>

#include "audio/core/ByteOrder.h"

namespace corvanel::pcm {

void PackInt(std::int32_t value, unsigned width, std::uint8_t* out) {
    const auto u = static_cast<std::uint32_t>(value);
    switch (width) {
        case 1:
            out[0] = static_cast<std::uint8_t>(u + 128);
            break;
        case 2:
            bytes::PutLE16(out, static_cast<std::uint16_t>(u));
            break;
        case 3:
            out[0] = static_cast<std::uint8_t>(u);
            out[1] = static_cast<std::uint8_t>(u >> 8);
            out[2] = static_cast<std::uint8_t>(u >> 16);
            break;
        default:
            bytes::PutLE32(out, u);
            break;
    }
}

void PackPlanar(const std::int32_t* const* channels, unsigned channelCount, std::size_t frames,
                unsigned width, unsigned shift, std::uint8_t* out) {
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned k = 0; k < channelCount; ++k) {
            // Shift as unsigned: a left shift of a negative value is not defined before C++20's wording.
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(channels[k][i]) << shift);
            PackInt(v, width, out);
            out += width;
        }
    }
}

void PackInterleaved(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i, out += width) PackInt(values[i], width, out);
}

void PackFloat(float value, unsigned width, std::uint8_t* out) {
    const long double f = value;
    if (width == 1) {
        std::uint8_t b;
        if (f >= 1.0L) b = 255;
        else if (!(f > -1.0L)) b = 0;  // also NaN
        else b = static_cast<std::uint8_t>(static_cast<std::int32_t>(std::floor(f * 128.0L)) + 128);
        out[0] = b;
        return;
    }
    std::int32_t v;
    if (width == 2) {
        if (f >= 1.0L) v = 32767;
        else if (!(f > -1.0L)) v = -32768;
        else v = static_cast<std::int32_t>(std::floor(f * 32767.0L));
        bytes::PutLE16(out, static_cast<std::uint16_t>(v));
        return;
    }
    if (f >= 1.0L) v = 2147483647;
    else if (!(f > -1.0L)) v = -2147483647 - 1;
    else v = static_cast<std::int32_t>(std::floor(f * 2147483647.0L));
    if (width == 3) {
        PackInt(v >> 8, 3, out);
    } else {
        bytes::PutLE32(out, static_cast<std::uint32_t>(v));
    }
}

void PackFloats(const float* values, std::size_t count, unsigned width, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i, out += width) PackFloat(values[i], width, out);
}

}  // namespace corvanel::pcm
