#include "audio/inputs/mac/ApePackets.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/PacketReading.h"

namespace corvanel {
namespace {

// The versions FFmpeg's decoder reads.
constexpr std::uint32_t kMinVersion = 3800;
constexpr std::uint32_t kMaxVersion = 3990;

// No real file comes near this many frames (months of audio), and a damaged
// header must not size the tables by gigabytes.
constexpr std::uint32_t kMaxFrames = 1u << 23;
// Nor this many blocks in a frame (the encoder's largest is 73728 x 16):
// with the frame count, lengths stay far inside 64 bits.
constexpr std::uint32_t kMaxFrameBlocks = 1u << 24;

// In front of each frame's bytes: its block count and the bits to skip.
constexpr int kPacketPrefixBytes = 8;

}  // namespace

int TApePackets::ReadHeader(const ff::TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) {
    using bytes::GetLE16;
    using bytes::GetLE32;
    FileSize = Bytes.Size();
    const std::int64_t junk = ff::LeadingTagsLength(Bytes);
    std::uint8_t magic[6];
    if (!ff::ReadAt(Bytes, junk, magic, sizeof magic) || std::memcmp(magic, "MAC ", 4) != 0)
        return AVERROR_INVALIDDATA;
    const std::uint32_t version = GetLE16(magic + 4);
    if (version < kMinVersion || version > kMaxVersion) return AVERROR_PATCHWELCOME;

    if (version < 3980) return kErrorOlderLayout;

    // A descriptor, then the header.
    std::uint8_t d[46];
    if (!ff::ReadAt(Bytes, junk + 6, d, sizeof d)) return AVERROR_INVALIDDATA;
    const std::uint32_t descriptorBytes = GetLE32(d + 2);
    const std::uint32_t headerBytes = GetLE32(d + 6);
    const std::uint32_t seekTableBytes = GetLE32(d + 10);
    const std::uint32_t wavHeaderBytes = GetLE32(d + 14);
    const std::int64_t frameDataBytes = std::int64_t{GetLE32(d + 22)} << 32 | GetLE32(d + 18);
    const std::int64_t tailBytes = GetLE32(d + 26);
    // A longer descriptor than this one is a later version's.
    const std::int64_t headerAt = junk + std::max<std::int64_t>(descriptorBytes, 52);
    std::uint8_t h[24];
    if (!ff::ReadAt(Bytes, headerAt, h, sizeof h)) return AVERROR_INVALIDDATA;
    const std::uint16_t compression = GetLE16(h);
    const std::uint16_t flags = GetLE16(h + 2);
    FrameBlocks = GetLE32(h + 4);
    FinalFrameBlocks = GetLE32(h + 8);
    const std::uint32_t frames = GetLE32(h + 12);
    const std::uint16_t bits = GetLE16(h + 16);
    const std::uint16_t channels = GetLE16(h + 18);
    const std::uint32_t rate = GetLE32(h + 20);
    const std::int64_t tableAt = headerAt + 24;
    const std::int64_t firstFrame =
        junk + std::int64_t{descriptorBytes} + headerBytes + seekTableBytes + wavHeaderBytes;
    if (frames == 0 || frames > kMaxFrames || seekTableBytes / 4 < frames || FrameBlocks == 0 ||
        FrameBlocks > kMaxFrameBlocks)
        return AVERROR_INVALIDDATA;
    // FFmpeg's reader refuses these too ("Invalid sample count"); cut short,
    // the file would pass for a shorter one.
    if (FinalFrameBlocks == 0 || FinalFrameBlocks > FrameBlocks) return kErrorLengthMismatch;
    // Where the audio data ends, as the descriptor states it; 0 when it does not.
    const std::int64_t dataEnd = frameDataBytes > 0 && frameDataBytes < (std::int64_t{1} << 40) ? firstFrame + frameDataBytes : 0;

    std::vector<std::uint8_t> table(std::size_t{frames} * 4);
    if (!ff::ReadAt(Bytes, tableAt, table.data(), table.size())) return AVERROR_INVALIDDATA;
    Frames.assign(frames, TFrame{});
    Frames[0].Position = firstFrame;
    for (std::uint32_t i = 1; i < frames; ++i) {
        Frames[i].Position = GetLE32(table.data() + 4 * i) + junk;
        Frames[i - 1].Size = Frames[i].Position - Frames[i - 1].Position;
        Frames[i].Skip = static_cast<std::uint32_t>((Frames[i].Position - Frames[0].Position) & 3);
        // Frames out of order, or beyond the audio data, are frames the
        // header counts and the data does not hold.
        if (dataEnd > 0 && (Frames[i - 1].Size <= 0 || Frames[i].Position >= dataEnd)) return kErrorLengthMismatch;
    }
    // The last frame runs to the end of the audio data, or else to the tail
    // stored after it, in whole words.
    std::int64_t finalSize = 0;
    if (dataEnd > 0) {
        finalSize = dataEnd - Frames.back().Position;
    } else if (FileSize > 0) {
        finalSize = FileSize - Frames.back().Position - tailBytes;
        finalSize -= finalSize & 3;
    }
    if (finalSize <= 0) finalSize = FinalFrameBlocks * 8;
    Frames.back().Size = finalSize;
    // Frames are read from the word they start in.
    for (TFrame& frame : Frames) {
        frame.Position -= frame.Skip;
        frame.Size += frame.Skip;
        if (frame.Size > INT_MAX - 3) return AVERROR_INVALIDDATA;
        frame.Held = frame.Size;
        frame.Size = (frame.Size + 3) & ~std::int64_t{3};
    }
    Current = 0;

    // The decoder learns the version, compression and flags from its extra data.
    constexpr int kExtraBytes = 6;
    auto* extra = static_cast<std::uint8_t*>(api.av_malloc(kExtraBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extra == nullptr) return AVERROR(ENOMEM);
    std::memset(extra, 0, kExtraBytes + AV_INPUT_BUFFER_PADDING_SIZE);
    bytes::PutLE16(extra, static_cast<std::uint16_t>(version));
    bytes::PutLE16(extra + 2, compression);
    bytes::PutLE16(extra + 4, flags);
    parameters.extradata = extra;
    parameters.extradata_size = kExtraBytes;
    parameters.codec_type = AVMEDIA_TYPE_AUDIO;
    parameters.codec_id = AV_CODEC_ID_APE;
    parameters.codec_tag = MKTAG('A', 'P', 'E', ' ');
    parameters.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    parameters.ch_layout.nb_channels = channels;
    parameters.sample_rate = static_cast<int>(rate);
    parameters.bits_per_coded_sample = bits;
    samples = (std::int64_t{frames} - 1) * FrameBlocks + FinalFrameBlocks;
    return 0;
}

int TApePackets::ReadPacket(const ff::TFfmpegApi& api, AVPacket& packet) {
    if (Current >= Frames.size()) return AVERROR_EOF;
    const TFrame& frame = Frames[Current];
    const std::int64_t blocks = Current + 1 == Frames.size() ? FinalFrameBlocks : FrameBlocks;
    if (frame.Size <= 0 || frame.Size > INT_MAX - kPacketPrefixBytes) {
        ++Current;
        return AVERROR(EIO);
    }
    const std::int64_t got =
        ff::ReadPacketAt(api, Bytes, FileSize, frame.Position, frame.Size, kPacketPrefixBytes, packet);
    if (got < 0) return static_cast<int>(got);
    // The file ends inside the frame: no damage, an early end.
    if (got < frame.Held) {
        api.av_packet_unref(&packet);
        Current = Frames.size();
        return AVERROR_EOF;
    }
    bytes::PutLE32(packet.data, static_cast<std::uint32_t>(blocks));
    bytes::PutLE32(packet.data + 4, frame.Skip);
    packet.pts = packet.dts = static_cast<std::int64_t>(Current) * FrameBlocks;
    ++Current;
    return 0;
}

std::int64_t TApePackets::OlderBlocksPerFrame(std::uint32_t version, std::uint32_t compression) {
    if (version >= 3950) return 73728 * 4;
    if (version >= 3900 || (version >= 3800 && compression >= 4000)) return 73728;
    return 9216;
}

int TApePackets::Seek(std::int64_t sample) {
    if (sample < 0 || Frames.empty() || FrameBlocks <= 0) return AVERROR(EINVAL);
    Current = static_cast<std::size_t>(std::min<std::int64_t>(sample / FrameBlocks, Frames.size() - 1));
    return 0;
}

}  // namespace corvanel
