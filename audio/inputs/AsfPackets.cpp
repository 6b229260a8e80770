#include "audio/inputs/AsfPackets.h"

#include <algorithm>
#include <climits>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/PacketReading.h"

namespace corvanel {
namespace {

// What the walk reads of the data object at a time: many small packets in
// one read.
constexpr std::size_t kWalkBytes = 1 << 16;
// Demuxers take no media object of this size or more.
constexpr std::uint32_t kLargestObject = 1u << 24;

// A field of 0, 1, 2 or 4 bytes by its two-bit length type; false where it
// runs past `end`.
bool Field(const std::uint8_t*& p, const std::uint8_t* end, unsigned type, std::uint32_t& value) {
    static constexpr int kBytes[] = {0, 1, 2, 4};
    const int n = kBytes[type & 3];
    if (end - p < n) return false;
    value = n == 0 ? 0 : n == 1 ? *p : n == 2 ? bytes::GetLE16(p) : bytes::GetLE32(p);
    p += n;
    return true;
}

// The objects of one packet of `size` bytes at `data`, `offset` into the
// file, appended to `objects`; false where it is not laid out plainly.
bool PacketObjects(const std::uint8_t* data, std::uint32_t size, std::uint64_t offset, std::uint8_t stream,
                   std::vector<TAsfObject>& objects) {
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + size;
    // Error correction flags (two bytes of data, no opaque part), length
    // type flags, property flags.
    if (size < 5 || p[0] != 0x82 || p[1] != 0 || p[2] != 0) return false;
    const unsigned lengths = p[3], properties = p[4];
    p += 5;
    std::uint32_t length = 0, sequence = 0, padding = 0;
    if (!Field(p, end, lengths >> 5, length) || !Field(p, end, lengths >> 1, sequence) ||
        !Field(p, end, lengths >> 3, padding))
        return false;
    // A stated length must be the packet's (demuxers refuse one of 0); then
    // send time and duration.
    const bool stated = ((lengths >> 5) & 3) != 0;
    if ((stated && length != size) || end - p < 6) return false;
    p += 6;
    const bool multiple = (lengths & 1) != 0;
    unsigned count = 1, payloadLengths = 0;
    if (multiple) {
        if (p == end) return false;
        count = *p & 0x3F;
        payloadLengths = *p >> 6;
        ++p;
    }
    if (count == 0 || padding > static_cast<std::uint32_t>(end - p)) return false;
    const std::uint8_t* const payloadsEnd = end - padding;
    for (unsigned i = 0; i < count; ++i) {
        if (p == payloadsEnd || (*p & 0x7F) != stream) return false;
        ++p;
        std::uint32_t number = 0, at = 0, replicated = 0, bytes = 0;
        if (!Field(p, payloadsEnd, properties >> 4, number) || !Field(p, payloadsEnd, properties >> 2, at) ||
            !Field(p, payloadsEnd, properties, replicated))
            return false;
        if (at != 0 || replicated < 8 || replicated > static_cast<std::uint32_t>(payloadsEnd - p)) return false;
        const std::uint32_t objectSize = bytes::GetLE32(p);
        const std::uint32_t time = bytes::GetLE32(p + 4);
        p += replicated;
        if (multiple) {
            if (!Field(p, payloadsEnd, payloadLengths, bytes)) return false;
        } else {
            bytes = static_cast<std::uint32_t>(payloadsEnd - p);
        }
        if (bytes == 0 || bytes != objectSize || objectSize >= kLargestObject ||
            bytes > static_cast<std::uint32_t>(payloadsEnd - p))
            return false;
        objects.push_back({offset + static_cast<std::uint64_t>(p - data), objectSize, time});
        p += bytes;
    }
    return p == payloadsEnd;
}

}  // namespace

std::optional<std::vector<TAsfObject>> WalkAsfObjects(TStream& bytes, const TAsfLayout& layout) {
    if (layout.PacketSize == 0 || layout.Packets == 0) return std::nullopt;
    const std::uint64_t perRead = std::max<std::uint64_t>(1, kWalkBytes / layout.PacketSize);
    std::vector<std::uint8_t> buffer;
    std::vector<TAsfObject> objects;
    for (std::uint64_t packet = 0; packet < layout.Packets;) {
        const std::uint64_t n = std::min(perRead, layout.Packets - packet);
        const std::uint64_t offset = layout.FirstPacket + packet * layout.PacketSize;
        buffer.resize(static_cast<std::size_t>(n * layout.PacketSize));
        if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
            !ff::ReadAt(bytes, static_cast<std::int64_t>(offset), buffer.data(), buffer.size()))
            return std::nullopt;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!PacketObjects(buffer.data() + i * layout.PacketSize, layout.PacketSize, offset + i * layout.PacketSize,
                               layout.Stream, objects))
                return std::nullopt;
        }
        packet += n;
    }
    // Stamps that go back, or leap so far that a demuxer would take them
    // for a wrapped 32-bit count, are left to FFmpeg's way with them.
    constexpr std::uint32_t kLargestLeap = 1u << 31;
    for (std::size_t i = 1; i < objects.size(); ++i)
        if (objects[i].Time < objects[i - 1].Time || objects[i].Time - objects.front().Time >= kLargestLeap)
            return std::nullopt;
    if (objects.empty()) return std::nullopt;
    return objects;
}

TAsfPackets::TAsfPackets(TStream& bytes, std::shared_ptr<const TAsfIndex> index)
    : Bytes(bytes), Index(std::move(index)), FileSize(bytes.Size()) {}

int TAsfPackets::ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) {
    const TAsfLayout& layout = Index->Layout;
    // What FFmpeg's demuxer makes of the stream's WAVEFORMATEX, field for
    // field: the decoder sets itself up from these alone.
    if (!layout.Extra.empty()) {
        const auto size = static_cast<int>(layout.Extra.size());
        auto* extra = static_cast<std::uint8_t*>(api.av_malloc(layout.Extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (extra == nullptr) return AVERROR(ENOMEM);
        std::fill_n(std::copy(layout.Extra.begin(), layout.Extra.end(), extra), AV_INPUT_BUFFER_PADDING_SIZE, 0);
        parameters.extradata = extra;
        parameters.extradata_size = size;
    }
    parameters.codec_type = AVMEDIA_TYPE_AUDIO;
    parameters.codec_id = layout.FormatTag == 0x160 ? AV_CODEC_ID_WMAV1 : AV_CODEC_ID_WMAV2;
    parameters.codec_tag = layout.FormatTag;
    parameters.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    parameters.ch_layout.nb_channels = layout.Channels;
    parameters.sample_rate = static_cast<int>(layout.SampleRate);
    parameters.bit_rate = static_cast<std::int64_t>(layout.BytesPerSecond) * 8;
    parameters.block_align = layout.BlockAlign;
    parameters.bits_per_coded_sample = layout.BitsPerSample;
    samples = -1;
    return 0;
}

std::int64_t TAsfPackets::TimeOf(const TAsfObject& object) const {
    const std::int64_t first = Index->Objects.front().Time;
    const auto rate = static_cast<__int128>(Index->Layout.SampleRate);
    // Milliseconds to samples rounded to the nearest, halves away from
    // zero, as FFmpeg rescales a demuxer's stamps.
    const __int128 ms = static_cast<__int128>(static_cast<std::int64_t>(object.Time) - first);
    const __int128 scaled = ms * rate;
    return static_cast<std::int64_t>(scaled >= 0 ? (scaled + 500) / 1000 : -((-scaled + 500) / 1000));
}

int TAsfPackets::ReadPacket(const ff::TFfmpegApi& api, AVPacket& packet) {
    if (Next >= Index->Objects.size()) return AVERROR_EOF;
    const TAsfObject& object = Index->Objects[Next++];
    const std::int64_t got = ff::ReadPacketAt(api, Bytes, FileSize, static_cast<std::int64_t>(object.Offset),
                                              object.Size, 0, packet);
    if (got < 0) return static_cast<int>(got);
    packet.pts = packet.dts = TimeOf(object);
    packet.flags |= AV_PKT_FLAG_KEY;
    return 0;
}

int TAsfPackets::PassPacket(std::int64_t& size, std::int64_t& pts) {
    if (Next >= Index->Objects.size()) return AVERROR_EOF;
    const TAsfObject& object = Index->Objects[Next++];
    size = object.Size;
    pts = TimeOf(object);
    return 0;
}

int TAsfPackets::Seek(std::int64_t sample) {
    if (sample < 0) return AVERROR(EINVAL);
    // The last object that starts at or before the sample.
    const auto& objects = Index->Objects;
    const auto after = std::partition_point(objects.begin(), objects.end(),
                                            [&](const TAsfObject& o) { return TimeOf(o) <= sample; });
    Next = after == objects.begin() ? 0 : static_cast<std::size_t>(after - objects.begin() - 1);
    return 0;
}

}  // namespace corvanel
