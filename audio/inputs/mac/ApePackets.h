#pragma once

// The Monkey's Audio container, read by the module itself: a descriptor and
// a header, a table of where each frame starts, then the frames, each handed
// to FFmpeg's decoder with the count of its blocks and the bits to skip at
// its start in front, as FFmpeg's own reader of the container hands them.
// That reader would bring in forty libraries of its own. Files from before
// version 3.98 lay the header out otherwise, and frames may start inside a
// byte; they are rare, and no encoder at hand writes them to test a reader
// of our own against, so they stay with FFmpeg's.

#include <cstdint>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

namespace corvanel {

// What ReadHeader answers for a file from before version 3.98.
inline constexpr int kErrorOlderLayout = FFERRTAG('A', 'P', 'E', '<');
// What it answers for a header whose length its frames cannot hold: a last
// frame of no blocks or of more than the others, frames beyond the audio
// data it states.
inline constexpr int kErrorLengthMismatch = FFERRTAG('A', 'P', 'E', 'L');

class TApePackets final : public ff::TPacketSource {
public:
    // `bytes` must outlive the reader; it is read from its start.
    explicit TApePackets(TStream& bytes) : Bytes(bytes) {}

    int ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) override;
    int ReadPacket(const ff::TFfmpegApi& api, AVPacket& packet) override;
    int Seek(std::int64_t sample) override;

    // The blocks of every frame but the last, once the header is read.
    std::int64_t BlocksPerFrame() const { return FrameBlocks; }
    // The same for a file from before version 3.98, which implies it by its
    // version and compression level.
    static std::int64_t OlderBlocksPerFrame(std::uint32_t version, std::uint32_t compression);

private:
    struct TFrame {
        std::int64_t Position = 0;
        std::int64_t Size = 0;   // bytes, a multiple of 4; 0 or less when the table is damaged
        std::uint32_t Skip = 0;  // bytes the decoder skips at the frame's start
        std::int64_t Held = 0;   // of Size, the bytes the file holds when it is whole (Size is rounded up)
    };

    TStream& Bytes;
    std::int64_t FileSize = -1;
    std::int64_t FrameBlocks = 0;
    std::int64_t FinalFrameBlocks = 0;
    std::vector<TFrame> Frames;
    std::size_t Current = 0;
};

}  // namespace corvanel
