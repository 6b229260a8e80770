#include "audio/inputs/tta/TtaPackets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"

namespace corvanel {
namespace {

// An ID3v2 tag in front of the header: its whole length, 0 when there is none.
std::int64_t Id3v2Length(const std::uint8_t* head) {
    if (std::memcmp(head, "ID3", 3) != 0 || head[3] == 0xFF || head[4] == 0xFF) return 0;
    std::int64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if ((head[i] & 0x80) != 0) return 0;
        size = (size << 7) | head[i];
    }
    const bool footer = (head[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

// No real file comes near this many frames (over three months of audio),
// and a damaged header must not size the table by gigabytes.
constexpr std::int64_t kMaxFrames = std::int64_t{1} << 23;
// Nor does any frame come near this size.
constexpr std::int64_t kMaxFrameBytes = std::int64_t{32} << 20;

}  // namespace

bool TTtaPackets::ReadAt(std::int64_t offset, void* to, std::size_t count) {
    if (Bytes.Seek(offset, TSeekOrigin::soBeginning) != offset) return false;
    return Bytes.ReadFully(to, static_cast<std::int64_t>(count)) == static_cast<std::int64_t>(count);
}

int TTtaPackets::ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) {
    FileSize = Bytes.Size();
    std::int64_t at = 0;
    std::uint8_t header[kHeaderBytes];
    // Tags may come first, one after another.
    for (;;) {
        if (!ReadAt(at, header, kHeaderBytes)) return AVERROR_INVALIDDATA;
        const std::int64_t tag = Id3v2Length(header);
        if (tag == 0) break;
        at += tag;
    }
    const std::uint32_t rate = bytes::GetLE32(header + 10);
    const std::uint32_t length = bytes::GetLE32(header + 14);
    if (std::memcmp(header, "TTA1", 4) != 0 || rate == 0 || rate > 1000000 || length == 0 ||
        ff::Crc32(0, header, 18) != bytes::GetLE32(header + 18))
        return AVERROR_INVALIDDATA;
    FrameLength = std::int64_t{rate} * 256 / 245;
    const std::int64_t frames = (length + FrameLength - 1) / FrameLength;
    const std::int64_t tableAt = at + static_cast<std::int64_t>(kHeaderBytes);
    const std::int64_t tableBytes = frames * 4;
    if (frames > kMaxFrames || (FileSize >= 0 && tableAt + tableBytes + 4 > FileSize)) return AVERROR_INVALIDDATA;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(tableBytes) + 4);
    if (!ReadAt(tableAt, table.data(), table.size())) return AVERROR_INVALIDDATA;
    if (ff::Crc32(0, table.data(), static_cast<std::size_t>(tableBytes)) != bytes::GetLE32(table.data() + tableBytes))
        return AVERROR_INVALIDDATA;
    Starts.assign(1, tableAt + tableBytes + 4);
    for (std::int64_t i = 0; i < frames; ++i)
        Starts.push_back(Starts.back() + bytes::GetLE32(table.data() + 4 * i));
    Current = 0;

    // The decoder reads the header again from its extra data.
    auto* extra = static_cast<std::uint8_t*>(api.av_malloc(kHeaderBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra == nullptr) return AVERROR(ENOMEM);
    std::memset(extra, 0, kHeaderBytes + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(extra, header, kHeaderBytes);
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
    if (Current + 1 >= Starts.size()) return AVERROR_EOF;
    const std::int64_t start = Starts[Current];
    std::int64_t size = Starts[Current + 1] - start;
    // A file cut inside a frame gives what is there of it, which its check refuses.
    if (FileSize >= 0) size = std::min(size, FileSize - start);
    if (size <= 0) return AVERROR_EOF;
    if (size > kMaxFrameBytes) return AVERROR_INVALIDDATA;
    const int r = api.av_new_packet(&packet, static_cast<int>(size));
    if (r < 0) return r;
    std::int64_t got = 0;
    if (Bytes.Seek(start, TSeekOrigin::soBeginning) == start) got = Bytes.ReadFully(packet.data, size);
    if (got <= 0) {
        api.av_packet_unref(&packet);
        return AVERROR_EOF;
    }
    if (got < size) api.av_shrink_packet(&packet, static_cast<int>(got));
    packet.pts = packet.dts = static_cast<std::int64_t>(Current) * FrameLength;
    packet.duration = FrameLength;
    ++Current;
    return 0;
}

int TTtaPackets::Seek(std::int64_t sample) {
    if (sample < 0 || Starts.size() < 2) return AVERROR(EINVAL);
    Current = static_cast<std::size_t>(std::min<std::int64_t>(sample / FrameLength, Starts.size() - 2));
    return 0;
}

}  // namespace corvanel
