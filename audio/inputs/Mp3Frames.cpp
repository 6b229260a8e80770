#include "audio/inputs/Mp3Frames.h"

#include <algorithm>
#include <cstring>

namespace corvanel {
namespace {

// A layer III frame header, as far as the walk needs it.
struct TFrameHead {
    std::uint32_t Version = 0;  // the header's two bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    std::uint32_t RateIndex = 0;
    bool Mono = false;
    std::uint32_t Size = 0;      // of the whole frame
    std::uint32_t SideInfo = 0;  // where the side information starts, after the header and its CRC
    std::uint32_t SideBytes = 0;
    bool Crc = false;
};

constexpr std::uint16_t kMpeg1Rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::uint16_t kMpeg2Rates[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr std::uint32_t kSampleRates[] = {44100, 48000, 32000};

// Free format (bit rate 0) is refused: its frame sizes are not in the header.
bool ParseHead(const std::uint8_t* b, TFrameHead& head) {
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    const std::uint32_t version = (b[1] >> 3) & 3;
    const std::uint32_t bitrate = b[2] >> 4;
    const std::uint32_t rate = (b[2] >> 2) & 3;
    if (version == 1 || ((b[1] >> 1) & 3) != 1 || bitrate == 0 || bitrate == 15 || rate == 3) return false;
    const bool mpeg1 = version == 3;
    head.Version = version;
    head.RateIndex = rate;
    head.Mono = (b[3] >> 6) == 3;
    const std::uint32_t sampleRate = kSampleRates[rate] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const std::uint32_t kbps = (mpeg1 ? kMpeg1Rates : kMpeg2Rates)[bitrate - 1];
    head.Size = (mpeg1 ? 144000 : 72000) * kbps / sampleRate + ((b[2] >> 1) & 1);
    head.Crc = (b[1] & 1) == 0;
    head.SideInfo = head.Crc ? 6 : 4;
    head.SideBytes = mpeg1 ? (head.Mono ? 17 : 32) : (head.Mono ? 9 : 17);
    return head.Size >= head.SideInfo + head.SideBytes;
}

// The stream read forward through a window of its own, so that a walk over
// thousands of frames costs a few large reads.
class TWindow {
public:
    explicit TWindow(TStream& bytes) : Bytes(bytes), Buffer(65536) {}

    // The `count` bytes at `offset`, or null when the stream holds fewer.
    const std::uint8_t* At(std::int64_t offset, std::uint32_t count) {
        if (offset < Base || offset + count > Base + Fill) {
            Base = offset;
            Fill = 0;
            if (Bytes.Seek(offset, TSeekOrigin::soBeginning) != offset) return nullptr;
            Fill = std::max<std::int64_t>(Bytes.ReadFully(Buffer.data(), static_cast<std::int64_t>(Buffer.size())), 0);
        }
        return offset + count <= Base + Fill ? Buffer.data() + (offset - Base) : nullptr;
    }

private:
    TStream& Bytes;
    std::vector<std::uint8_t> Buffer;
    std::int64_t Base = 0;
    std::int64_t Fill = 0;
};

bool TagAt(TWindow& window, std::int64_t offset) {
    if (const std::uint8_t* b = window.At(offset, 8); b != nullptr && std::memcmp(b, "APETAGEX", 8) == 0) return true;
    const std::uint8_t* b = window.At(offset, 3);
    return b != nullptr && (std::memcmp(b, "TAG", 3) == 0 || std::memcmp(b, "ID3", 3) == 0);
}

}  // namespace

TMp3FrameIndex IndexMp3Frames(TStream& bytes, const TMp3Header& header) {
    TMp3FrameIndex index;
    const std::int64_t start = bytes.Position();
    const std::int64_t size = bytes.Size();
    if (start < 0 || size <= 0 || header.FrameAt < 0) return index;
    TWindow window(bytes);
    TFrameHead first;
    const std::uint8_t* b = window.At(header.FrameAt, 4);
    if (b != nullptr && ParseHead(b, first)) {
        // Only a Xing or Info frame is known to be skipped by the library
        // rather than decoded as audio.
        const std::uint8_t* tag = window.At(header.FrameAt + first.SideInfo + first.SideBytes, 4);
        const bool info = tag != nullptr && (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0);
        index.Mpeg1 = first.Version == 3;
        index.SamplesPerFrame = index.Mpeg1 ? 1152 : 576;
        std::int64_t at = header.FrameAt + first.Size;
        for (;;) {
            if (at == size || TagAt(window, at)) {
                index.Contiguous = info;
                break;
            }
            TFrameHead head;
            b = window.At(at, 4);
            if (b == nullptr || !ParseHead(b, head) || head.Version != first.Version ||
                head.RateIndex != first.RateIndex || head.Mono != first.Mono || head.Crc || at + head.Size > size)
                break;
            const std::uint8_t* side = window.At(at + head.SideInfo, 2);
            if (side == nullptr) break;
            index.Offset.push_back(at);
            index.MainDataBegin.push_back(static_cast<std::uint16_t>(index.Mpeg1 ? (side[0] << 1) | (side[1] >> 7) : side[0]));
            index.MainDataBytes.push_back(static_cast<std::uint16_t>(head.Size - head.SideInfo - head.SideBytes));
            // MPEG-2/2.5: 8 bits of main_data_begin, 1 or 2 private bits, then
            // the length; MPEG-1 has its second byte cleared too.
            index.SilencedLength.push_back(
                static_cast<std::uint16_t>(index.Mpeg1 ? 0 : head.Mono ? (side[1] & 0x7F) << 5 : (side[1] & 0x3F) << 6));
            at += head.Size;
        }
    }
    bytes.Seek(start, TSeekOrigin::soBeginning);
    return index;
}

std::int64_t Mp3PrerollStart(const TMp3FrameIndex& index, std::int64_t kept) {
    if (index.Frames() == 0) return 0;
    kept = std::clamp<std::int64_t>(kept, 0, index.Frames() - 1);
    // The earliest frame whose main data frame j reads.
    const auto reach = [&](std::int64_t j) {
        std::int64_t need = index.MainDataBegin[static_cast<std::size_t>(j)];
        while (need > 0 && j > 0) need -= index.MainDataBytes[static_cast<std::size_t>(--j)];
        return j;
    };
    // A frame's first granule overlaps the granule before it, whose
    // subband samples the synthesis window still holds with the one before
    // that: one frame back for MPEG-1, two for MPEG-2/2.5 (a granule each).
    const std::int64_t exact = std::max<std::int64_t>(0, kept - (index.Mpeg1 ? 1 : 2));
    std::int64_t start = exact;
    for (std::int64_t j = exact; j <= kept; ++j) start = std::min(start, reach(j));
    return start;
}

std::int64_t Mp3FramesLeftUnsynthesised(const TMp3FrameIndex& index, std::int64_t first, std::int64_t until) {
    // The library's count of the main data it has read, as it keeps it.
    const std::int64_t cap = index.Mpeg1 ? 511 : 255;
    std::int64_t reservoir = 0, left = 0;
    for (std::int64_t j = std::max<std::int64_t>(first, 0); j < until && j < index.Frames(); ++j) {
        const auto at = static_cast<std::size_t>(j);
        const std::int64_t main = index.MainDataBytes[at];
        if (index.MainDataBegin[at] > reservoir && index.SilencedLength[at] > (main + reservoir) * 8) ++left;
        reservoir = std::min(cap, reservoir + main);
    }
    return left;
}

std::int64_t Mp3DecodeStart(const TMp3FrameIndex& index, std::int64_t kept) {
    // Frames from the first on are all synthesised: a decode from there is
    // the straight one.
    const std::int64_t period = index.RingPeriod();
    for (std::int64_t start = Mp3PrerollStart(index, kept); start > 0; --start) {
        if ((start + Mp3FramesLeftUnsynthesised(index, start, kept)) % period == 0) return start;
    }
    return 0;
}

}  // namespace corvanel
