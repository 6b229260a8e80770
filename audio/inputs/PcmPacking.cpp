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

namespace {

// floor(f × scale) for |f| < 1, exactly and without extended precision. Up to
// 16 bits the product of a 24-bit mantissa and the scale is exact in a double;
// wider scales use f = m·2^(e−24) with m a 24-bit integer, so that m × scale
// fits 64 bits and an arithmetic shift floors it.
std::int32_t FloorScaled(float f, std::int64_t scale) {
    if (scale <= 32768) {
        const double p = static_cast<double>(f) * static_cast<double>(scale);
        auto v = static_cast<std::int32_t>(p);
        if (static_cast<double>(v) > p) --v;
        return v;
    }
    int e = 0;
    const float mantissa = std::frexp(f, &e);
    const auto m = static_cast<std::int64_t>(mantissa * 16777216.0f);
    const int shift = 24 - e;
    if (shift >= 63) return m < 0 ? -1 : 0;
    return static_cast<std::int32_t>((m * scale) >> shift);
}

}  // namespace

void PackFloat(float value, unsigned width, std::uint8_t* out) {
    if (width == 1) {
        std::uint8_t b;
        if (value >= 1.0f) b = 255;
        else if (!(value > -1.0f)) b = 0;  // also NaN
        else b = static_cast<std::uint8_t>(FloorScaled(value, 128) + 128);
        out[0] = b;
        return;
    }
    std::int32_t v;
    if (width == 2) {
        if (value >= 1.0f) v = 32767;
        else if (!(value > -1.0f)) v = -32768;
        else v = FloorScaled(value, 32767);
        bytes::PutLE16(out, static_cast<std::uint16_t>(v));
        return;
    }
    if (value >= 1.0f) v = 2147483647;
    else if (!(value > -1.0f)) v = -2147483647 - 1;
    else v = FloorScaled(value, 2147483647);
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
