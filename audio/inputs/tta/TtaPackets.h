#pragma once

// The TTA container, read by the module itself: a 22-byte header, a table
// of frame sizes, then the frames one after another. FFmpeg's container
// library would read it too, but would bring in forty libraries of its own
// for a format this simple.

#include <cstdint>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

namespace corvanel {

class TTtaPackets final : public ff::TPacketSource {
public:
    // `bytes` must outlive the reader; it is read from its start.
    explicit TTtaPackets(TStream& bytes) : Bytes(bytes) {}

    int ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) override;
    int ReadPacket(const ff::TFfmpegApi& api, AVPacket& packet) override;
    int Seek(std::int64_t sample) override;

    static constexpr std::size_t kHeaderBytes = 22;

private:
    TStream& Bytes;
    std::int64_t FileSize = -1;
    std::int64_t FrameLength = 0;
    // Where each frame starts, and after the last one where it ends.
    std::vector<std::int64_t> Starts;
    std::size_t Current = 0;
};

}  // namespace corvanel
