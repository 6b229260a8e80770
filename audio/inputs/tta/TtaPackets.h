#pragma once

// The TTA container, read by the module itself: a 22-byte header, a table
// of frame sizes, then the frames one after another, each its coded samples
// and their CRC-32.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/core/Stream.h"

namespace corvanel {

struct TTtaHeader {
    std::uint16_t Format = 0;  // 1 plain, 2 encrypted
    std::uint16_t Channels = 0;
    std::uint16_t Bits = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t Length = 0;  // sample frames
};

class TTtaPackets final {
public:
    // `bytes` must outlive the reader; it is read from its start.
    explicit TTtaPackets(TStream& bytes) : Bytes(bytes) {}

    // Reads the header and the frame table, stepping over ID3v2 tags in
    // front. False when they are not a TTA file's or a CRC of theirs fails.
    bool ReadHeader(TTtaHeader& header);

    std::size_t FrameCount() const { return Starts.empty() ? 0 : Starts.size() - 1; }
    // Sample frames of every frame but the last.
    std::int64_t FrameLength() const { return Length; }
    // Sample frames of frame `index`.
    std::int64_t FrameSamples(std::size_t index) const;

    // Reads frame `index` whole into `to`, resized to its size and `padding`
    // zero bytes after. False when the file ends inside it or a read fails
    // (the stream says which); a frame no real file has the size of ends
    // the file as well.
    bool ReadFrame(std::size_t index, std::vector<std::uint8_t>& to, std::size_t padding);
    // Bytes of frame `index`, its CRC included.
    std::int64_t FrameBytes(std::size_t index) const { return Starts[index + 1] - Starts[index]; }

    static constexpr std::size_t kHeaderBytes = 22;

private:
    TStream& Bytes;
    std::int64_t FileSize = -1;
    std::int64_t Length = 0;
    std::int64_t TotalSamples = 0;
    // Where each frame starts, and after the last one where it ends.
    std::vector<std::int64_t> Starts;
};

}  // namespace corvanel
