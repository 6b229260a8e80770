/*
 * Codes 16-bit samples into blocks that open with a 4-byte header per channel and go on with 4-bit
 * codes. The block coder puts a channel's first sample and step index into the header, then hands
 * each later sample to the sample coder, which updates the state the next sample is measured
 * against. A channel's samples must therefore be coded in order.
 */
#include "audio/wave/ImaAdpcm.h"

#include <algorithm>
#include <array>

namespace corvanel::ima {
namespace {

constexpr std::array<std::int32_t, 89> kStepTable = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr std::array<std::int32_t, 16> kIndexTable = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

void PutCode(std::span<std::uint8_t> block, std::size_t byte, std::uint32_t n, std::uint8_t code) {
    // Even codes take the low half of a byte, odd ones the high half, and the other half is kept.
    // An even code above 15 would spill into its neighbour.
    if (n % 2 == 0)
        block[byte] = static_cast<std::uint8_t>((block[byte] & 0xF0) | code);
    else
        block[byte] = static_cast<std::uint8_t>((block[byte] & 0x0F) | (code << 4));
}

void PutBlockHeader(std::span<std::uint8_t> block, std::size_t at, const TImaChannel& channel) {
    const auto first = static_cast<std::uint16_t>(channel.Predictor);
    block[at] = static_cast<std::uint8_t>(first);
    block[at + 1] = static_cast<std::uint8_t>(first >> 8);
    block[at + 2] = channel.StepIndex;
    block[at + 3] = 0;
}

}  // namespace

bool BlockSizeFits(std::uint16_t blockSize, std::uint32_t channels) {
    // 32768 bytes give 2 × 32764 + 1 = 65529 samples, which fits 16 bits; the next multiple of 4
    // would give 65537.
    if (channels == 1) return blockSize > 4 && blockSize % 4 == 0 && blockSize <= 32768;
    if (channels == 2) return blockSize > 8 && blockSize % 8 == 0;
    return false;
}

std::uint32_t SamplesPerBlock(std::uint16_t blockSize, std::uint32_t channels) {
    return channels == 2 ? blockSize - 7u : 2u * (blockSize - 4u) + 1u;
}

std::uint32_t PcmBytesPerBlock(std::uint16_t blockSize, std::uint32_t channels) {
    return SamplesPerBlock(blockSize, channels) * 2u * channels;
}

std::uint8_t EncodeSample(TImaChannel& channel, std::int32_t sample) {
    const std::int32_t step = kStepTable[channel.StepIndex];
    std::int32_t diff = sample - channel.Predictor;
    std::uint8_t code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    // With step 7, predictor 0 and sample 10, 10 ≥ 7 sets bit 4 and leaves 3, then 3 ≥ 7 / 2 = 3
    // sets bit 2 and leaves 0: the code is 6.
    if (diff >= step) {
        code |= 4;
        diff -= step;
    }
    if (diff >= step / 2) {
        code |= 2;
        diff -= step / 2;
    }
    if (diff >= step / 4) code |= 1;

    // Rebuilds the difference from the code alone, as a decoder does, so that coding errors do not
    // pile up. Code 6 at step 7 gives 0 + 7 + 3 = 10, and the step index rises by 6.
    std::int32_t delta = step / 8;
    if (code & 4) delta += step;
    if (code & 2) delta += step / 2;
    if (code & 1) delta += step / 4;
    const std::int32_t predicted = (code & 8) ? channel.Predictor - delta : channel.Predictor + delta;
    // The lower bound is -32767, not -32768: the coder keeps its estimate
    // symmetric, whatever the block's first sample was.
    channel.Predictor = static_cast<std::int16_t>(std::clamp(predicted, -32767, 32767));
    channel.StepIndex = static_cast<std::uint8_t>(std::clamp(channel.StepIndex + kIndexTable[code], 0, 88));
    return code;
}

void EncodeImaBlock(std::span<const std::int16_t> samples, std::span<std::uint8_t> block,
                    std::span<TImaChannel> channels) {
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    const auto blockSize = static_cast<std::uint16_t>(block.size());
    if (channels.size() == 2) {
        const std::uint32_t codes = SamplesPerBlock(blockSize, 2) - 1;
        // The headers come before the codes because coding changes the step index they record.
        for (std::size_t c = 0; c < 2; ++c) {
            channels[c].Predictor = samples[c];
            PutBlockHeader(block, 4 * c, channels[c]);
        }
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::uint32_t n = 0; n < codes; ++n) {
                const std::uint8_t code = EncodeSample(channels[c], samples[2 * (n + 1) + c]);
                // Each 8-byte group holds eight codes of channel 0 in four bytes, then eight of
                // channel 1. For n = 10 and c = 1 the byte is 8 + 8 + 1 + 4 = 21.
                PutCode(block, 8 + (n / 8) * 8 + (n / 2) % 4 + 4 * c, n, code);
            }
        }
        return;
    }
    const std::uint32_t codes = SamplesPerBlock(blockSize, 1) - 1;
    channels[0].Predictor = samples[0];
    PutBlockHeader(block, 0, channels[0]);
    for (std::uint32_t n = 0; n < codes; ++n) PutCode(block, 4 + n / 2, n, EncodeSample(channels[0], samples[n + 1]));
}

}  // namespace corvanel::ima
