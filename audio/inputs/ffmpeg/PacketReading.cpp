/*
 * Reads byte ranges at absolute offsets of a stream, measures the tags in front of a container and
 * fills FFmpeg packets with frame data. Each read seeks first, so it does not depend on where an
 * earlier one left the stream.
 */
#include "audio/inputs/ffmpeg/PacketReading.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "audio/inputs/ffmpeg/FfmpegApi.h"

namespace corvanel::ff {

bool ReadAt(TStream& bytes, std::int64_t offset, void* to, std::size_t count) {
    if (offset < 0 || bytes.Seek(offset, TSeekOrigin::soBeginning) != offset) return false;
    return bytes.ReadFully(to, static_cast<std::int64_t>(count)) == static_cast<std::int64_t>(count);
}

std::int64_t LeadingTagsLength(TStream& bytes) {
    std::int64_t at = 0;
    for (;;) {
        std::uint8_t head[10];
        if (!ReadAt(bytes, at, head, sizeof head) || std::memcmp(head, "ID3", 3) != 0 || head[3] == 0xFF ||
            head[4] == 0xFF)
            return at;
        std::int64_t size = 0;
        for (int i = 6; i < 10; ++i) {
            if ((head[i] & 0x80) != 0) return at;
            // Each size byte carries seven bits, highest first: 00 00 02 01 gives 2 * 128 + 1 =
            // 257, so without a footer the next tag is looked for 267 bytes on.
            size = (size << 7) | head[i];
        }
        // Only version 4 has a footer, flagged in the header.
        const bool footer = head[3] == 4 && (head[5] & 0x10) != 0;
        at += 10 + size + (footer ? 10 : 0);
    }
}

std::int64_t ReadPacketAt(const TFfmpegApi& api, TStream& bytes, std::int64_t fileSize, std::int64_t position,
                          std::int64_t size, int prefix, AVPacket& packet) {
    if (fileSize >= 0) size = std::min(size, fileSize - position);
    if (size <= 0 || position < 0) return AVERROR_EOF;
    // Keeps the sum with the prefix inside an int.
    if (size > INT_MAX - prefix) return AVERROR_INVALIDDATA;
    const int r = api.av_new_packet(&packet, static_cast<int>(size) + prefix);
    if (r < 0) return r;
    std::int64_t got = 0;
    // A failed seek leaves got at 0 and so ends as AVERROR_EOF.
    if (bytes.Seek(position, TSeekOrigin::soBeginning) == position) got = bytes.ReadFully(packet.data + prefix, size);
    if (got <= 0) {
        api.av_packet_unref(&packet);
        return AVERROR_EOF;
    }
    if (got < size) api.av_shrink_packet(&packet, static_cast<int>(got) + prefix);
    return got;
}

}  // namespace corvanel::ff
