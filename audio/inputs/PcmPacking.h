#pragma once

// Turning decoded samples into the PCM bytes inputs deliver: interleaved
// frames, little-endian, signed two's complement except 8-bit samples, which
// are unsigned with 128 as silence (the layout of a WAVE data chunk).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvanel::pcm {

// The PCM depth a source depth is delivered at: the next whole-byte width.
// Below 8 gives 8, above 32 gives 32 (12 -> 16, 20 -> 24, 25 -> 32).
constexpr std::uint32_t WholeByteBits(std::uint32_t bits) {
    if (bits <= 8) return 8;
    if (bits >= 32) return 32;
    return (bits + 7) / 8 * 8;
}

// Bytes one sample of a whole-byte depth takes (1 to 4).
constexpr unsigned SampleBytes(std::uint32_t bits) {
    return WholeByteBits(bits) / 8;
}

// Packs one signed value into `width` (1 to 4) little-endian bytes: 8-bit
// samples get 128 added (wrapping within the byte), wider ones keep the low
// bits of the value.
void PackInt(std::int32_t value, unsigned width, std::uint8_t* out);

// Interleaves per-channel sample arrays (frames values each) into PCM frames.
// Every value is shifted left by `shift` first, which places a source depth
// narrower than the sample (12 bits in 16, 20 in 24) in its most significant
// bits, the usual practice for WAV.
void PackPlanar(const std::int32_t* const* channels, unsigned channelCount, std::size_t frames,
                unsigned width, unsigned shift, std::uint8_t* out);

// Packs `count` already interleaved values, as PackInt does each.
void PackInterleaved(const std::int32_t* values, std::size_t count, unsigned width, std::uint8_t* out);

// Converts one float of nominal range -1.0 .. +1.0 into a `width` byte sample,
// clipping at the ends: f >= 1.0 gives the largest value, f <= -1.0 or NaN the
// smallest. In between the value is floor(f * scale) with the scale of the
// width: 128 for 8 bits (then +128), 32767 for 16 bits, and 2147483647 for 24
// and 32 bits, of which 24-bit samples keep bits 8 to 31. The products are
// formed in extended precision so that they are exact.
void PackFloat(float value, unsigned width, std::uint8_t* out);

// PackFloat over `count` values.
void PackFloats(const float* values, std::size_t count, unsigned width, std::uint8_t* out);

// Interleaved floats of `sourceChannels` channels as `width` byte samples (1
// to 3) in frames of `outChannels`, the source's from `firstChannel` on and
// the others silent, into `out` (resized to hold them). Rounded as FFmpeg's
// converter rounds them, not floored as PackFloat does: to the nearest value
// of the scale 2^7, 2^15 or 2^31, halves to even, clipped, NaN to the
// lowest; 24-bit samples are the top three bytes of the 32-bit one. So a
// decoder that hands out floats delivers the PCM FFmpeg would. False, and
// nothing packed, when the source's channels do not fit from firstChannel.
bool PackRoundedFloats(std::span<const float> samples, unsigned sourceChannels, unsigned outChannels,
                       unsigned firstChannel, unsigned width, std::vector<std::uint8_t>& out);

// Vorbis I lays out 3 to 8 channels otherwise than WAV does (centre second,
// LFE last), and Opus's mapping family 1 follows it. Reorders `frames` whole
// frames of `channels` samples of `sampleBytes` bytes each into WAV order,
// in place; other channel counts (1, 2 and 4 agree) are left as they are.
void VorbisToWavOrder(void* samples, std::size_t frames, unsigned channels, std::size_t sampleBytes);

}  // namespace corvanel::pcm
