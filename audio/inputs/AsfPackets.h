#pragma once

// The packets of a plain WMA file (see TAsfLayout), read by our own code:
// its media objects found once by a walk over the data object, then handed
// to FFmpeg's decoder one by one, or from any one on, without FFmpeg's
// container library. A file whose packets hold anything else (fragments of
// objects, other streams, compressed payloads, damage) is not plain and
// stays with FFmpeg's demuxer.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

namespace corvanel {

// One media object of the audio stream: where its bytes lie, and its
// presentation time as stored (milliseconds, the preroll included).
struct TAsfObject {
    std::uint64_t Offset = 0;
    std::uint32_t Size = 0;
    std::uint32_t Time = 0;
};

struct TAsfIndex {
    TAsfLayout Layout;
    std::vector<TAsfObject> Objects;
};

// Walks every packet of the data object; empty unless each one is laid out
// plainly: error correction bytes 0x82 0 0, the packet's stated length the
// file's packet size, and payloads of the audio stream only, each a whole
// media object (offset 0, its length the object's size), its replicated
// data giving size and time, the payloads and the padding filling the packet
// exactly; the times never going back. A demuxer then makes of the file the
// packets this gives.
std::optional<std::vector<TAsfObject>> WalkAsfObjects(TStream& bytes, const TAsfLayout& layout);

// The index's objects as packets, their timestamps in samples from the
// first object's time.
class TAsfPackets final : public ff::TPacketSource {
public:
    // `bytes` must outlive the source; the index is shared by every source
    // opened over the same file.
    TAsfPackets(TStream& bytes, std::shared_ptr<const TAsfIndex> index);

    int ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) override;
    int ReadPacket(const ff::TFfmpegApi& api, AVPacket& packet) override;
    int PassPacket(std::int64_t& size, std::int64_t& pts) override;
    int Seek(std::int64_t sample) override;

private:
    std::int64_t TimeOf(const TAsfObject& object) const;

    TStream& Bytes;
    std::shared_ptr<const TAsfIndex> Index;
    std::int64_t FileSize = -1;
    std::size_t Next = 0;
};

}  // namespace corvanel
