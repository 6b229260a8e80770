/*
 * Turns a TTA stream into packets of one frame each for FFmpeg's decoder. ReadHeader has to come
 * first: it checks the header and the table of sizes and turns the sizes into absolute offsets in
 * Starts. ReadPacket then serves the frame Current stands at, while Seek only moves Current and
 * leaves the stream alone.
 */
#include "audio/inputs/tta/TtaPackets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/PacketReading.h"
#include "audio/inputs/tta/TtaApi.h"

namespace corvanel {
namespace {

// No real file comes near this many frames (over three months of audio),
// and a damaged header must not size the table by gigabytes.
constexpr std::int64_t kMaxFrames = std::int64_t{1} << 23;
// Nor does any frame come near this size.
constexpr std::int64_t kMaxFrameBytes = std::int64_t{32} << 20;

}  // namespace

int TTtaPackets::ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) {
    FileSize = Bytes.Size();
    const std::int64_t at = ff::LeadingTagsLength(Bytes);
    std::uint8_t header[kHeaderBytes];
    if (!ff::ReadAt(Bytes, at, header, kHeaderBytes)) return AVERROR_INVALIDDATA;
    const std::uint32_t rate = bytes::GetLE32(header + 10);
    const std::uint32_t length = bytes::GetLE32(header + 14);
    if (std::memcmp(header, "TTA1", 4) != 0 || rate == 0 || rate > 1000000 || length == 0 ||
        ff::Crc32(0, header, 18) != bytes::GetLE32(header + 18))
        return AVERROR_INVALIDDATA;
    FrameLength = TtaFrameLength(rate);
    // Rounds up so that a shorter last frame counts: at 44100 Hz a frame holds 46080 samples, and
    // 100000 samples make (100000 + 46079) / 46080 = 3 frames.
    const std::int64_t frames = (length + FrameLength - 1) / FrameLength;
    const std::int64_t tableAt = at + static_cast<std::int64_t>(kHeaderBytes);
    const std::int64_t tableBytes = frames * 4;
    // Both limits come before the allocation they bound; the extra 4 bytes are the table's CRC.
    // With a negative FileSize, it is left to the read below to find the file too short.
    if (frames > kMaxFrames || (FileSize >= 0 && tableAt + tableBytes + 4 > FileSize)) return AVERROR_INVALIDDATA;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(tableBytes) + 4);
    if (!ff::ReadAt(Bytes, tableAt, table.data(), table.size())) return AVERROR_INVALIDDATA;
    if (ff::Crc32(0, table.data(), static_cast<std::size_t>(tableBytes)) != bytes::GetLE32(table.data() + tableBytes))
        return AVERROR_INVALIDDATA;
    // Holds one entry more than there are frames: with the header at 0 and sizes 100 and 200, the
    // entries are 34, 134 and 334.
    Starts.assign(1, tableAt + tableBytes + 4);
    for (std::int64_t i = 0; i < frames; ++i)
        Starts.push_back(Starts.back() + bytes::GetLE32(table.data() + 4 * i));
    Current = 0;

    // The decoder reads the header again from its extra data.
    auto* extra = static_cast<std::uint8_t*>(api.av_malloc(kHeaderBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra == nullptr) return AVERROR(ENOMEM);
    std::memset(extra, 0, kHeaderBytes + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(extra, header, kHeaderBytes);
    // The parameters own the block from here on, and FFmpeg releases it with its own allocator,
    // hence av_malloc.
    parameters.extradata = extra;
    parameters.extradata_size = static_cast<int>(kHeaderBytes);
    parameters.codec_type = AVMEDIA_TYPE_AUDIO;
    parameters.codec_id = AV_CODEC_ID_TTA;
    parameters.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    parameters.ch_layout.nb_channels = bytes::GetLE16(header + 6);
    parameters.sample_rate = static_cast<int>(rate);
    parameters.bits_per_coded_sample = bytes::GetLE16(header + 8);
    samples = length;
    return 0;
}

int TTtaPackets::ReadPacket(const ff::TFfmpegApi& api, AVPacket& packet) {
    // Adding to Current, rather than subtracting from the size, lets an empty Starts end here too.
    if (Current + 1 >= Starts.size()) return AVERROR_EOF;
    const std::int64_t start = Starts[Current];
    const std::int64_t size = Starts[Current + 1] - start;
    if (size > kMaxFrameBytes) return AVERROR_INVALIDDATA;
    const std::int64_t got = ff::ReadPacketAt(api, Bytes, FileSize, start, size, 0, packet);
    if (got < 0) return static_cast<int>(got);
    // The file ends inside the frame: no damage, an early end.
    if (got < size) {
        api.av_packet_unref(&packet);
        return AVERROR_EOF;
    }
    packet.pts = packet.dts = static_cast<std::int64_t>(Current) * FrameLength;
    packet.duration = FrameLength;
    // Advances only after success, so a failed read leaves the same frame next.
    ++Current;
    return 0;
}

int TTtaPackets::Seek(std::int64_t sample) {
    // Without a header FrameLength is still 0 and could not divide.
    if (sample < 0 || Starts.size() < 2) return AVERROR(EINVAL);
    // Picks the frame holding the sample, or the last one: with 3 frames of 46080, sample 100000
    // gives 2, and 200000 gives 4, cut to 2.
    Current = static_cast<std::size_t>(std::min<std::int64_t>(sample / FrameLength, Starts.size() - 2));
    return 0;
}

}  // namespace corvanel
