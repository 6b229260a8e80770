#pragma once

// The IMA ADPCM (DVI) block coder of the WAV writer: 4-bit codes against a
// predictor, with the 89-entry step table and the 16-entry index table.

#include <cstdint>
#include <span>

namespace corvanel {

// The coder's state for one channel.
struct TImaChannel {
    std::int16_t Predictor = 0;
    std::uint8_t StepIndex = 0;  // 0..88
};

namespace ima {

// A block of B bytes with C channels has room for codes only when B > 4 × C;
// with two channels the codes come in 8-byte groups, so B must be a multiple
// of 8; with one channel the samples per block must fit the header's 16 bits.
// Only 1 and 2 channels are coded.
bool BlockSizeFits(std::uint16_t blockSize, std::uint32_t channels);

// Samples per block and channel: 2 × (B − 4) + 1 for one channel, B − 7 for
// two. Defined where BlockSizeFits holds.
std::uint32_t SamplesPerBlock(std::uint16_t blockSize, std::uint32_t channels);

// PCM bytes (16-bit, interleaved) one block takes from the input:
// (B − 4 × C) × 4 + 2 × C.
std::uint32_t PcmBytesPerBlock(std::uint16_t blockSize, std::uint32_t channels);

// Codes one sample against the channel's predictor and step index, updating
// both; returns the 4-bit code.
std::uint8_t EncodeSample(TImaChannel& channel, std::int32_t sample);

// Codes one block. Samples holds SamplesPerBlock frames of interleaved 16-bit
// samples, the block's first frame included; Block is BlockSize bytes and is
// filled completely. Channels holds one state per channel (1 or 2); each
// channel's predictor restarts from its first sample, its step index carries
// over from the previous block.
void EncodeImaBlock(std::span<const std::int16_t> samples, std::span<std::uint8_t> block,
                    std::span<TImaChannel> channels);

}  // namespace ima
}  // namespace corvanel
