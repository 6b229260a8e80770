#pragma once

// The decoding of one TTA frame: adaptive Rice codes, then per channel an
// adaptive filter and a fixed first-order predictor, then the channels
// decorrelated. Every frame starts afresh, so frames decode independently
// (which is what lets a seek or a segment start at any of them).

#include <cstddef>
#include <cstdint>

namespace corvanel::tta {

// Bytes the decoder may read past a frame's coded samples, whatever they
// hold: the buffer a frame is decoded from must have them after its end.
// No bit of them is ever used; they let the bit reader take eight bytes at a
// time without testing for the end at each.
inline constexpr std::size_t kFramePadding = 16;

// The most channels a TTA file may have.
inline constexpr unsigned kMaxChannels = 16;

// One frame to decode: `Samples` sample frames from the `Size` bytes of
// coded samples at `Data` (a frame without its CRC, kFramePadding readable
// bytes after them), into Samples * channels interleaved values at `Out`.
struct TFrame {
    const std::uint8_t* Data = nullptr;
    std::size_t Size = 0;
    std::size_t Samples = 0;
    std::int32_t* Out = nullptr;
};

// Decodes a frame of `channels` channels (1 to kMaxChannels) of
// `sampleBytes` bytes (1 to 3: 8, 16 or 24 bits). False when its codes do
// not fit its bytes or cannot be an encoder's: the frame is damaged, and
// its values are garbage of no consequence. A damaged frame whose codes
// happen to fit decodes to values that are garbage but defined.
bool DecodeFrame(const TFrame& frame, unsigned channels, unsigned sampleBytes);

}  // namespace corvanel::tta
