#include "audio/inputs/PcmPacking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "audio/core/ByteOrder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvanel::pcm {

namespace {

template <unsigned Width>
inline void Put(std::uint32_t u, std::uint8_t* out) {
    if constexpr (Width == 1) {
        out[0] = static_cast<std::uint8_t>(u + 128);
    } else if constexpr (Width == 2) {
        bytes::PutLE16(out, static_cast<std::uint16_t>(u));
    } else if constexpr (Width == 3) {
        out[0] = static_cast<std::uint8_t>(u);
        out[1] = static_cast<std::uint8_t>(u >> 8);
        out[2] = static_cast<std::uint8_t>(u >> 16);
    } else {
        bytes::PutLE32(out, u);
    }
}

// Runs `body` with the width as a compile-time constant: the width is the
// same for a whole block, and a loop specialised for it has no branch per
// sample and can be vectorised.
template <typename Body>
inline void WithWidth(unsigned width, Body body) {
    switch (width) {
        case 1: body(std::integral_constant<unsigned, 1>{}); break;
        case 2: body(std::integral_constant<unsigned, 2>{}); break;
        case 3: body(std::integral_constant<unsigned, 3>{}); break;
        default: body(std::integral_constant<unsigned, 4>{}); break;
    }
}

}  // namespace

void PackInt(std::int32_t value, unsigned width, std::uint8_t* out) {
    WithWidth(width, [&](auto w) { Put<w()>(static_cast<std::uint32_t>(value), out); });
}

void PackPlanar(const std::int32_t* const* channels, unsigned channelCount, std::size_t frames,
                unsigned width, unsigned shift, std::uint8_t* out) {
    WithWidth(width, [&](auto w) {
        constexpr unsigned W = w();
        for (std::size_t i = 0; i < frames; ++i) {
            for (unsigned k = 0; k < channelCount; ++k, out += W) {
                // Shifted as unsigned: the low bits of the value are what is kept.
                Put<W>(static_cast<std::uint32_t>(channels[k][i]) << shift, out);
            }
        }
    });
}

void PackInterleaved(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out) {
    WithWidth(width, [&](auto w) {
        constexpr unsigned W = w();
        for (std::size_t i = 0; i < count; ++i) Put<W>(static_cast<std::uint32_t>(values[i]), out + i * W);
    });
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

// The 16-bit case, which nearly every file takes, without branches so that a
// loop over it vectorises. Up to 16 bits the double product is exact, so the
// truncation corrected by one is the floor; values at or below -1 and NaN
// take the lower end, values at or above 1 the upper.
inline std::int32_t Floor16(float f) {
    const double p = f > -1.0f ? std::min(static_cast<double>(f) * 32767.0, 32767.0) : -32768.0;
    const auto v = static_cast<std::int32_t>(p);
    return v - static_cast<std::int32_t>(static_cast<double>(v) > p);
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
    if (width == 2) {
        bytes::PutLE16(out, static_cast<std::uint16_t>(Floor16(value)));
        return;
    }
    std::int32_t v;
    if (value >= 1.0f) v = 2147483647;
    else if (!(value > -1.0f)) v = -2147483647 - 1;
    else v = FloorScaled(value, 2147483647);
    if (width == 3) {
        PackInt(v >> 8, 3, out);
    } else {
        bytes::PutLE32(out, static_cast<std::uint32_t>(v));
    }
}

namespace {

#if defined(__SSE2__)
// Floor16 on eight values at once: the same exact double products, floored
// by truncation corrected by one, with the lanes at or below -1 and NaN set
// to the lower end. SSE2 is part of every x86-64 processor, so this needs no
// check of the processor at run time.
inline void Floor16x8(const float* in, std::uint8_t* out) {
    const __m128d top = _mm_set1_pd(32767.0);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128i bottom = _mm_set1_epi32(-32768);
    const auto floor2 = [&](__m128d f) {
        const __m128d p = _mm_min_pd(_mm_mul_pd(f, top), top);
        __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(p));
        t = _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, p), one));
        return _mm_cvttpd_epi32(t);  // two values in the low half
    };
    const auto four = [&](const float* at) {
        const __m128 f = _mm_loadu_ps(at);
        const __m128i inside = _mm_castps_si128(_mm_cmpgt_ps(f, _mm_set1_ps(-1.0f)));
        const __m128i v = _mm_unpacklo_epi64(floor2(_mm_cvtps_pd(f)), floor2(_mm_cvtps_pd(_mm_movehl_ps(f, f))));
        return _mm_or_si128(_mm_and_si128(inside, v), _mm_andnot_si128(inside, bottom));
    };
    // The values are already within 16 bits, so the saturating pack only narrows.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(four(in), four(in + 4)));
}
#endif

}  // namespace

void PackFloats(const float* values, std::size_t count, unsigned width, std::uint8_t* out) {
    if (width == 2) {
        std::size_t i = 0;
#if defined(__SSE2__)
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= count; i += 8) Floor16x8(values + i, out + 2 * i);
        }
#endif
        for (; i < count; ++i) bytes::PutLE16(out + 2 * i, static_cast<std::uint16_t>(Floor16(values[i])));
        return;
    }
    for (std::size_t i = 0; i < count; ++i, out += width) PackFloat(values[i], width, out);
}

namespace {

// value x Scale to the nearest, halves to even, clipped to TInt. Values far
// out of range are clipped before rounding, so that they stay on their own
// side (a rounding that overflows gives the lowest value); NaN gives the lowest.
template <typename TInt, std::int64_t Scale>
TInt RoundScaled(float value) {
    constexpr double kLow = static_cast<double>(std::numeric_limits<TInt>::min());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<TInt>::max());
    const double scaled = static_cast<double>(value) * static_cast<double>(Scale);
    if (!(scaled >= kLow)) return std::numeric_limits<TInt>::min();
    if (scaled >= kHigh) return std::numeric_limits<TInt>::max();
    return static_cast<TInt>(std::max<long long>(std::llrint(scaled), std::numeric_limits<TInt>::min()));
}

#if defined(__SSE2__)
// Eight values as RoundScaled<std::int16_t, 1 << 15> gives them: the
// processor's conversion rounds half to even as lrint does, and the pack
// saturates; the clamp before keeps huge values on their own side.
inline void Round16x8(const float* in, std::uint8_t* out) {
    const __m128 scale = _mm_set1_ps(32768.0f), top = _mm_set1_ps(65536.0f), bottom = _mm_set1_ps(-65536.0f);
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in), scale), bottom), top);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + 4), scale), bottom), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
}
#endif

}  // namespace

bool PackRoundedFloats(std::span<const float> samples, unsigned sourceChannels, unsigned outChannels,
                       unsigned firstChannel, unsigned width, std::vector<std::uint8_t>& out) {
    if (sourceChannels == 0 || firstChannel + sourceChannels > outChannels || width == 0 || width > 3) return false;
    const std::size_t frames = samples.size() / sourceChannels;
    out.assign(frames * outChannels * width, width == 1 ? 0x80 : 0);
    std::size_t f = 0;
#if defined(__SSE2__)
    // The common case, 16-bit samples as the file has its channels, eight at a time.
    if constexpr (std::endian::native == std::endian::little) {
        if (width == 2 && outChannels == sourceChannels) {
            const std::size_t count = frames * sourceChannels;
            std::size_t i = 0;
            for (; i + 8 <= count; i += 8) Round16x8(samples.data() + i, out.data() + 2 * i);
            f = i / sourceChannels;
        }
    }
#endif
    for (; f < frames; ++f) {
        for (unsigned c = 0; c < sourceChannels; ++c) {
            const float v = samples[f * sourceChannels + c];
            std::uint8_t* at = &out[(f * outChannels + firstChannel + c) * width];
            switch (width) {
                case 1:
                    *at = static_cast<std::uint8_t>(RoundScaled<std::int8_t, 1 << 7>(v) + 0x80);
                    break;
                case 2:
                    bytes::PutLE16(at, static_cast<std::uint16_t>(RoundScaled<std::int16_t, 1 << 15>(v)));
                    break;
                default:
                    PackInt(RoundScaled<std::int32_t, std::int64_t{1} << 31>(v) >> 8, 3, at);
            }
        }
    }
    return true;
}

void VorbisToWavOrder(void* samples, std::size_t frames, unsigned channels, std::size_t sampleBytes) {
    // The row for n channels names, for each WAV position, the Vorbis channel
    // that goes there. (oggdec 1.4.2 reorders 5 to 8 channels wrongly;
    // FFmpeg's decoder agrees with this table.)
    static constexpr std::uint8_t kVorbisChannelOf[9][8] = {
        {}, {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 5, 3, 4}, {0, 2, 1, 6, 5, 3, 4},
        {0, 2, 1, 7, 5, 6, 3, 4},
    };
    constexpr std::size_t kLargestSample = 8;
    if (channels < 3 || channels > 8 || channels == 4 || sampleBytes == 0 || sampleBytes > kLargestSample) return;
    const std::uint8_t* vorbisChannel = kVorbisChannelOf[channels];
    const std::size_t frameBytes = sampleBytes * channels;
    std::uint8_t frame[8 * kLargestSample];
    auto* at = static_cast<std::uint8_t*>(samples);
    for (std::size_t f = 0; f < frames; ++f, at += frameBytes) {
        std::memcpy(frame, at, frameBytes);
        for (unsigned ch = 0; ch < channels; ++ch)
            std::memcpy(at + sampleBytes * ch, frame + sampleBytes * vorbisChannel[ch], sampleBytes);
    }
}

}  // namespace corvanel::pcm
