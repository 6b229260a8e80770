#include "audio/inputs/Mp3Header.h"

#include <algorithm>
#include <cstring>

namespace corvanel {
namespace {

// The decoder's own delay, which shifts both of the encoder's cuts.
constexpr std::int64_t kDecoderDelay = 529;

// Reads up to `count` bytes at `offset`; the bytes read.
std::int64_t ReadUpTo(TStream& bytes, std::int64_t offset, std::uint8_t* buffer, std::int64_t count) {
    if (bytes.Seek(offset, TSeekOrigin::soBeginning) != offset) return 0;
    return std::max<std::int64_t>(bytes.ReadFully(buffer, count), 0);
}

// Whether four bytes are an MPEG audio layer III frame header of a known
// version, bit rate and sample rate.
bool FrameHeaderAt(const std::uint8_t* b) {
    return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && ((b[1] >> 3) & 3) != 1 && ((b[1] >> 1) & 3) == 1 &&
           (b[2] >> 4) != 15 && (b[2] >> 4) != 0 && ((b[2] >> 2) & 3) != 3;
}

}  // namespace

TMp3Header InspectMp3Header(TStream& bytes) {
    TMp3Header result;
    const std::int64_t start = bytes.Position();
    if (start < 0) return result;
    std::int64_t offset = 0;
    std::uint8_t id3[10];
    // An ID3v2 tag (and its footer) comes before the first frame.
    if (ReadUpTo(bytes, offset, id3, sizeof id3) == sizeof id3 && std::memcmp(id3, "ID3", 3) == 0 &&
        ((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80) == 0) {
        const std::int64_t size = (std::int64_t{id3[6]} << 21) | (id3[7] << 14) | (id3[8] << 7) | id3[9];
        offset += 10 + size + ((id3[5] & 0x10) != 0 ? 10 : 0);
    }
    // The header frame is the first frame: what follows the tag, or a few
    // stray bytes later.
    std::uint8_t window[4096];
    const auto got = static_cast<std::uint32_t>(ReadUpTo(bytes, offset, window, sizeof window));
    bytes.Seek(start, TSeekOrigin::soBeginning);
    std::uint32_t at = 0;
    while (at + 4 <= got && !FrameHeaderAt(window + at)) ++at;
    if (at + 4 > got) return result;
    result.FrameAt = offset + at;
    std::uint8_t frame[192] = {};
    const std::uint32_t have = std::min<std::uint32_t>(got - at, sizeof frame);
    std::memcpy(frame, window + at, have);

    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    const std::uint32_t samplesPerFrame = mpeg1 ? 1152 : 576;
    // The header sits where the side information of the frame ends.
    const std::uint32_t xing = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    auto field = [&](std::uint32_t position, std::uint32_t width) -> std::uint32_t {
        if (position + width > have) return 0;
        std::uint32_t v = 0;
        for (std::uint32_t i = 0; i < width; ++i) v = (v << 8) | frame[position + i];
        return v;
    };
    if (xing + 8 <= have && (std::memcmp(frame + xing, "Xing", 4) == 0 || std::memcmp(frame + xing, "Info", 4) == 0)) {
        const std::uint32_t flags = field(xing + 4, 4);
        std::uint32_t position = xing + 8;
        if ((flags & 1) != 0) {
            const std::uint32_t frames = field(position, 4);
            if (frames > 0 && position + 4 <= have) result.Frames = frames;
            position += 4;
        }
        if ((flags & 2) != 0) {
            const std::uint32_t size = field(position, 4);
            if (size > 0 && position + 4 <= have) result.Bytes = size;
            position += 4;
        }
        if ((flags & 4) != 0) position += 100;  // table of contents
        if ((flags & 8) != 0) position += 4;  // quality
        // The encoder's name, then the delays 21 bytes on: only encoders known
        // to store them there are believed.
        if (position + 24 <= have && (std::memcmp(frame + position, "LAME", 4) == 0 ||
                                      std::memcmp(frame + position, "Lavf", 4) == 0 ||
                                      std::memcmp(frame + position, "Lavc", 4) == 0)) {
            const std::uint32_t delays = field(position + 21, 3);
            result.HasPadding = true;
            result.StartPadding = delays >> 12;
            result.EndPadding = delays & 0xFFF;
        }
    } else if (36 + 18 <= have && std::memcmp(frame + 36, "VBRI", 4) == 0) {
        const std::uint32_t frames = field(36 + 14, 4);
        if (frames > 0) result.Frames = frames;
    }
    if (result.Frames > 0) result.SamplesPerFrame = samplesPerFrame;
    return result;
}

std::int64_t Mp3DeliveredSamples(const TMp3Header& header) {
    if (header.Frames <= 0) return -1;
    const std::int64_t all = header.Frames * header.SamplesPerFrame;
    if (!header.HasPadding) return all;
    const std::int64_t first = header.StartPadding + kDecoderDelay;
    const std::int64_t end = std::min(all, all - header.EndPadding + kDecoderDelay);
    return std::max<std::int64_t>(end - first, 0);
}

TMp3Plan PlanMp3(const TMp3Header& header, std::int64_t countedSamples, std::int64_t fileBytes) {
    TMp3Plan plan;
    const std::int64_t stated = header.Frames > 0 ? header.Frames * header.SamplesPerFrame : -1;
    // FFmpeg's test for files joined one after another: more than a
    // sixteenth beyond the bytes the header counts.
    const bool joined = header.Bytes > 0 && fileBytes > header.Bytes && fileBytes - header.Bytes > header.Bytes / 16;
    if (stated > 0 && !joined && countedSamples <= stated) {
        // The cuts libmpg123's gapless decoding makes, whose bytes a decode
        // of this program has always given.
        if (header.HasPadding) {
            plan.Cuts.Start = header.StartPadding + kDecoderDelay;
            if (header.EndPadding > kDecoderDelay) {
                plan.Cuts.DropFrom = stated - header.EndPadding + kDecoderDelay;
                plan.Cuts.DropTo = stated;
            }
        }
        plan.Length = Mp3DeliveredSamples(header);
        plan.LengthExact = true;
        return plan;
    }
    plan.Cuts.Stated = false;
    if (header.HasPadding) {
        plan.Cuts.Start = header.StartPadding + kDecoderDelay;
        if (stated > 0 && !joined && header.EndPadding > kDecoderDelay) {
            plan.Cuts.DropFrom = stated - header.EndPadding + kDecoderDelay;
            plan.Cuts.DropTo = stated;
        }
    }
    if (countedSamples < 0) return plan;
    const auto within = [&](std::int64_t from, std::int64_t to) {
        return std::max<std::int64_t>(0, std::min(to, countedSamples) - std::max(from, plan.Cuts.Start));
    };
    plan.Length = within(plan.Cuts.Start, countedSamples) - within(plan.Cuts.DropFrom, plan.Cuts.DropTo);
    return plan;
}

}  // namespace corvanel
