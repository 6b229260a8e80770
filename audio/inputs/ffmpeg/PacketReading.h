#pragma once

// What the containers we read ourselves have in common.

#include <cstddef>
#include <cstdint>

#include "audio/core/Stream.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace corvanel::ff {

// Reads exactly `count` bytes at `offset`; false when they are not all there.
bool ReadAt(TStream& bytes, std::int64_t offset, void* to, std::size_t count);

// The length of the ID3v2 tags at the start of a file, one after another,
// which FFmpeg's readers pass over before a container's header; 0 when none.
std::int64_t LeadingTagsLength(TStream& bytes);

struct TFfmpegApi;

// Makes `packet` of the `size` bytes at `position` of a file of `fileSize`
// bytes (-1 unknown), behind `prefix` bytes left for the caller to fill; of
// a frame the file ends inside, what the file holds, which the frame's check
// then refuses. Returns the bytes read, AVERROR_EOF when there were none (the
// packet then holds nothing), or another AVERROR code.
std::int64_t ReadPacketAt(const TFfmpegApi& api, TStream& bytes, std::int64_t fileSize, std::int64_t position,
                          std::int64_t size, int prefix, AVPacket& packet);

}  // namespace corvanel::ff
