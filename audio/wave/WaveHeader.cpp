/*
 * Builds WAV headers for PCM, float and IMA ADPCM data, works out where their size fields lie, and
 * finds such fields in an existing file. BuildHeader and LayoutOf take the same parameters and
 * must agree to the byte, since SizePatches later gives new values for the offsets in the layout.
 * Both ask NeedsRf64 whether 64-bit sizes go into a ds64 chunk, which moves everything after the
 * first 12 bytes. ScanWavHeader fills the same kind of layout from a stream, so that SizePatches
 * can serve a file being appended to.
 */
#include "audio/wave/WaveHeader.h"

#include <algorithm>
#include <array>
#include <limits>

#include "audio/core/ByteOrder.h"
#include "audio/core/Rounding.h"
#include "audio/wave/ImaAdpcm.h"

namespace corvanel::wav {
namespace {

constexpr std::uint16_t kTagPcm = 0x0001;
constexpr std::uint16_t kTagFloat = 0x0003;
constexpr std::uint16_t kTagIma = 0x0011;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// The PCM sub-format GUID of the extensible format, in file byte order.
constexpr std::array<std::uint8_t, 16> kPcmSubFormat = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The IEEE float sub-format: the PCM one with the float format tag in front.
constexpr std::array<std::uint8_t, 16> kFloatSubFormat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Holds an oversized value at 0xFFFFFFFF, where a plain cast would wrap to a small, plausible
// size.
std::uint32_t Saturated32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min(value, kMax32));
}

// Every codec read here lays out 8 channels as 7.1 with side channels, not
// with the back-centre pair.
std::uint32_t ChannelMask(std::uint16_t channels) {
    // Each bit names a speaker: 0x3F is the six of 5.1, and 0x63F adds the side pair, 0x200 and
    // 0x400. A count not listed gets 0, which assigns no speakers.
    switch (channels) {
        case 1: return 0x1;
        case 2: return 0x3;
        case 6: return 0x3F;
        case 8: return 0x63F;
        default: return 0;
    }
}

// Header length up to the first data byte, without ds64. It has to equal what BuildHeader writes
// for the type: for plain PCM 12 bytes of RIFF and WAVE, 24 of fmt and 8 of data header, 44
// together.
std::int64_t PlainHeaderSize(TWavType type) {
    switch (type) {
        case wtExtPCM: return kExtPcmHeaderSize;
        case wtDVIADPCM: return kImaHeaderSize;
        case wtIEEEFloat: return kFloatHeaderSize;
        case wtExtIEEEFloat: return kExtFloatHeaderSize;
        default: return kPcmHeaderSize;
    }
}

std::uint16_t FrameBytes(const THeaderParams& p) {
    // 24-bit stereo gives 3 × 2 = 6. A depth below 8 bits gives 0, which is tested for before
    // dividing.
    return static_cast<std::uint16_t>((p.BitsPerSample / 8) * p.Channels);
}

std::uint32_t ImaSamplesPerBlockOf(const THeaderParams& p) {
    // 0 marks a block size the coder cannot use; code that divides by the result checks for it
    // first.
    return ima::BlockSizeFits(p.BlockSize, p.Channels) ? ima::SamplesPerBlock(p.BlockSize, p.Channels) : 0;
}

// Samples per channel an IMA file holds for a known input Size.
std::uint64_t ImaSampleCount(const THeaderParams& p) {
    // Size counts the PCM input, not the coded output: 400000 bytes of 16-bit stereo are 100000
    // samples per channel.
    const std::int64_t bytesPerSample = p.BitsPerSample / 8;
    if (p.Size < 0 || bytesPerSample == 0 || p.Channels == 0) return 0;
    return static_cast<std::uint64_t>(p.Size / bytesPerSample / p.Channels);
}

// The 64-bit values a header announces before any data is written.
struct TAnnounced {
    std::uint64_t Riff = 0;
    std::uint64_t Data = 0;
    std::uint64_t Samples = 0;
};

TAnnounced Announced(const THeaderParams& p, bool rf64) {
    // The RIFF size also covers ds64 and what follows the data; a negative Trailing counts as
    // nothing.
    const std::uint64_t extra =
        (rf64 ? kDs64ChunkSize : 0) + static_cast<std::uint64_t>(std::max<std::int64_t>(p.Trailing, 0));
    TAnnounced a;
    if (p.Type == wtDVIADPCM) {
        // With 1024-byte mono blocks of 2041 samples, 9000 samples are 4.41 blocks and announce 4
        // × 1024 = 4096 data bytes, though five blocks get written.
        const std::uint32_t spb = ImaSamplesPerBlockOf(p);
        a.Samples = ImaSampleCount(p);
        // The block count is estimated by rounding; the blocks really written
        // (one more than whole blocks, the last padded with silence) are
        // described when the file is finished.
        a.Data = spb == 0 ? 0
                          : static_cast<std::uint64_t>(DivRoundHalfEven(static_cast<std::int64_t>(a.Samples), spb)) *
                                p.BlockSize;
        a.Riff = a.Data + (kImaHeaderSize - 8) + extra;
    } else {
        const std::uint16_t frame = FrameBytes(p);
        // Size is not negative here, as BuildHeader calls this only for a known size; the cast
        // would otherwise wrap.
        a.Data = static_cast<std::uint64_t>(p.Size);
        // A RIFF size leaves out its own ID and size field, hence the 8: 1000 bytes of plain PCM
        // announce 1000 + 36 = 1036.
        a.Riff = a.Data + static_cast<std::uint64_t>(PlainHeaderSize(p.Type) - 8) + extra;
        a.Samples = frame == 0 ? 0 : a.Data / frame;
    }
    return a;
}

}  // namespace

bool NeedsRf64(const THeaderParams& p) {
    // A stream of unknown length starts as plain RIFF and stays so: its layout has no ds64 chunk
    // for SizePatches to fill, and sizes past 32 bits are held at the maximum.
    if (p.Size < 0) return false;
    const auto trailing = static_cast<std::uint64_t>(std::max<std::int64_t>(p.Trailing, 0));
    // The RIFF size is never smaller than the data size or the sample count, so testing it alone
    // covers all three.
    if (p.Type != wtDVIADPCM)
        return static_cast<std::uint64_t>(p.Size) + static_cast<std::uint64_t>(PlainHeaderSize(p.Type) - 8) + trailing >
               kMax32;
    const std::uint32_t spb = ImaSamplesPerBlockOf(p);
    if (spb == 0) return false;
    // What the finished file will hold: whole blocks plus the closing one.
    const std::uint64_t blocks = ImaSampleCount(p) / spb + 1;
    // Both limits count: a mono block packs about two samples into a byte, so the sample count can
    // pass 32 bits while the byte size still fits.
    return blocks * p.BlockSize + (kImaHeaderSize - 8) + trailing > kMax32 || blocks * spb > kMax32;
}

TWavLayout LayoutOf(const THeaderParams& p) {
    const bool rf64 = NeedsRf64(p);
    const std::int64_t shift = rf64 ? kDs64ChunkSize : 0;
    const std::int64_t headerSize = PlainHeaderSize(p.Type) + shift;
    TWavLayout layout;
    layout.Type = p.Type;
    layout.RiffOffset = 0;
    layout.DataStartOffset = headerSize;
    // The data chunk's size is the last field of the header.
    layout.DataSizeOffset = headerSize - 4;
    // 12 bytes of RF64 and WAVE, then 8 of ds64 ID and size, put the first 64-bit value at 20.
    layout.Ds64Offset = rf64 ? 20 : -1;
    if (p.Type == wtDVIADPCM) {
        // RIFF and WAVE take 12 bytes, fmt 28 and the fact ID and size 8, which makes 48.
        layout.FactCountOffset = 48 + shift;
        layout.BlockAlign = p.BlockSize;
        layout.SamplesPerBlock = ImaSamplesPerBlockOf(p);
    } else {
        layout.BlockAlign = FrameBytes(p);
        // The fact chunk lies just before the data chunk's header.
        if (p.Type == wtIEEEFloat || p.Type == wtExtIEEEFloat) layout.FactCountOffset = headerSize - 12;
    }
    return layout;
}

std::vector<std::uint8_t> BuildHeader(const THeaderParams& p) {
    const bool rf64 = NeedsRf64(p);
    const bool known = p.Size >= 0;
    // With an unknown size the 32-bit size and count fields hold 0xFFFFFFFF until SizePatches
    // supplies real values.
    const TAnnounced a = known ? Announced(p, rf64) : TAnnounced{kMax32, kMax32, kMax32};
    // In an RF64 file the 32-bit fields say "see ds64".
    auto field = [&](std::uint64_t value) { return rf64 ? kSizeUnknown32 : Saturated32(value); };

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(kExtFloatHeaderSize + kDs64ChunkSize));
    bytes::ByteWriter w(out);
    if (rf64) {
        w.Tag("RF64").LE32(kSizeUnknown32).Tag("WAVE");
        // The 28 bytes are three 64-bit values and a 32-bit table length of 0. SizePatches relies
        // on this order of RIFF size, data size and sample count.
        w.Tag("ds64").LE32(28).LE64(a.Riff).LE64(a.Data).LE64(a.Samples).LE32(0);
    } else {
        w.Tag("RIFF").LE32(field(a.Riff)).Tag("WAVE");
    }

    const std::uint16_t frame = FrameBytes(p);
    switch (p.Type) {
        case wtDVIADPCM: {
            const std::uint32_t spb = ImaSamplesPerBlockOf(p);
            // Dividing first rounds down to whole blocks: 44100 / 2041 = 21 blocks of 1024 bytes
            // give 21504.
            const std::uint32_t bytesPerSecond = spb == 0 ? 0 : (p.SampleRate / spb) * p.BlockSize;
            w.Tag("fmt ").LE32(20).LE16(kTagIma).LE16(p.Channels).LE32(p.SampleRate).LE32(bytesPerSecond);
            // 4 bits per sample, then 2 bytes of extension, which hold the samples per block.
            w.LE16(p.BlockSize).LE16(4).LE16(2).LE16(static_cast<std::uint16_t>(spb));
            w.Tag("fact").LE32(4).LE32(field(a.Samples));
            break;
        }
        case wtExtPCM:
            w.Tag("fmt ").LE32(40).LE16(kTagExtensible).LE16(p.Channels).LE32(p.SampleRate);
            w.LE32(p.SampleRate * frame).LE16(frame).LE16(p.BitsPerSample);
            // The 22 extension bytes are 2 for the valid bits, 4 for the mask and 16 for the GUID;
            // with the 16 basic bytes and the 2 of this count they fill the 40.
            w.LE16(22).LE16(p.BitsPerSample).LE32(ChannelMask(p.Channels)).Raw(kPcmSubFormat);
            break;
        case wtIEEEFloat:
            // A format other than PCM states the size of its (empty) extension.
            w.Tag("fmt ").LE32(18).LE16(kTagFloat).LE16(p.Channels).LE32(p.SampleRate);
            w.LE32(p.SampleRate * frame).LE16(frame).LE16(p.BitsPerSample).LE16(0);
            w.Tag("fact").LE32(4).LE32(field(a.Samples));
            break;
        case wtExtIEEEFloat:
            w.Tag("fmt ").LE32(40).LE16(kTagExtensible).LE16(p.Channels).LE32(p.SampleRate);
            w.LE32(p.SampleRate * frame).LE16(frame).LE16(p.BitsPerSample);
            w.LE16(22).LE16(p.BitsPerSample).LE32(ChannelMask(p.Channels)).Raw(kFloatSubFormat);
            w.Tag("fact").LE32(4).LE32(field(a.Samples));
            break;
        // Falls back to plain PCM for the same types as PlainHeaderSize, so that header and
        // offsets stay in step.
        default:
            w.Tag("fmt ").LE32(16).LE16(kTagPcm).LE16(p.Channels).LE32(p.SampleRate);
            w.LE32(p.SampleRate * frame).LE16(frame).LE16(p.BitsPerSample);
            break;
    }
    w.Tag("data").LE32(field(a.Data));
    return out;
}

std::vector<TFieldWrite> SizePatches(const TWavLayout& layout, std::int64_t fileLength, std::int64_t knownSamples,
                                     std::int64_t trailing) {
    // A file shorter than its header gives 0 instead of a wrapped size. Behind a 44-byte header, a
    // file of 1044 bytes holds 1000 of data.
    const auto dataSize = static_cast<std::uint64_t>(
        std::max<std::int64_t>(fileLength - std::max<std::int64_t>(trailing, 0) - layout.DataStartOffset, 0));
    const auto riffSize = static_cast<std::uint64_t>(std::max<std::int64_t>(fileLength - layout.RiffOffset - 8, 0));
    std::uint64_t samples = 0;
    // A negative count means unknown, and the count is derived from the data; for IMA it then
    // covers whole blocks, including silence that pads the last one.
    if (knownSamples >= 0) {
        samples = static_cast<std::uint64_t>(knownSamples);
    } else if (layout.BlockAlign != 0) {
        samples = dataSize / layout.BlockAlign;
        if (layout.Type == wtDVIADPCM) samples *= layout.SamplesPerBlock;
    }

    std::vector<TFieldWrite> out;
    const bool rf64 = layout.Ds64Offset >= 0;
    auto field = [&](std::uint64_t value) -> std::uint64_t { return rf64 ? kSizeUnknown32 : Saturated32(value); };
    out.push_back({layout.DataSizeOffset, field(dataSize), 4});
    if (layout.FactCountOffset >= 0) out.push_back({layout.FactCountOffset, field(samples), 4});
    out.push_back({layout.RiffOffset + 4, field(riffSize), 4});
    if (rf64) {
        out.push_back({layout.Ds64Offset, riffSize, 8});
        out.push_back({layout.Ds64Offset + 8, dataSize, 8});
        out.push_back({layout.Ds64Offset + 16, samples, 8});
    }
    return out;
}

bool SameChunkId(const std::uint8_t* a, const char* b) {
    for (int i = 0; i < 4; ++i) {
        // Upper and lower case ASCII letters differ by 32, so "riff" equals "RIFF". Only the
        // difference is tested, so the space in "fmt " also matches a zero byte.
        const int d = static_cast<int>(a[i]) - static_cast<int>(static_cast<std::uint8_t>(b[i]));
        if (d != 0 && d != 32 && d != -32) return false;
    }
    return true;
}

namespace {

// The scan's reading side: a 4-byte window over the stream and the count of
// bytes consumed (read or skipped) from offset 0.
class TScanner {
public:
    explicit TScanner(TStream& stream) : Stream(stream), End(stream.Size()) {
        Stream.Seek(0, TSeekOrigin::soBeginning);
    }

    std::array<std::uint8_t, 4> Window{};
    std::int64_t Consumed = 0;

    bool Read(std::uint8_t* to, std::int64_t count) {
        const std::int64_t got = Stream.ReadFully(to, count);
        // A short read still counts, so that Consumed stays the stream position, on which Skip and
        // the layout's offsets depend.
        Consumed += got;
        return got == count;
    }
    bool ReadWindow() { return Read(Window.data(), 4); }
    bool ReadLE32(std::uint32_t& value) {
        std::array<std::uint8_t, 4> b{};
        if (!Read(b.data(), 4)) return false;
        value = bytes::GetLE32(b.data());
        return true;
    }
    // Moves the window on by one byte.
    bool Slide() {
        // Moving by single bytes finds an ID at any offset, not just at multiples of four.
        std::rotate(Window.begin(), Window.begin() + 1, Window.end());
        return Read(&Window[3], 1);
    }
    bool Skip(std::uint32_t count) {
        Consumed += count;
        return Stream.Seek(Consumed, TSeekOrigin::soBeginning) == Consumed;
    }
    // Skips the chunk whose ID is in the window and reads the next ID.
    bool SkipChunk() {
        std::uint32_t size = 0;
        return ReadLE32(size) && Skip(size) && ReadWindow();
    }
    // Bounds the search at 8192 bytes. Skipped bytes count too, so a 10000-byte chunk ahead of the
    // data chunk ends the scan.
    bool Exhausted() const { return Consumed >= 8192 || Consumed >= End; }

private:
    TStream& Stream;
    std::int64_t End;
};

// The ID awaited next. States only move forward, and PCM passes over Fact.
enum class TScanState { Riff, Wave, Fmt, Fact, Data };

}  // namespace

TScanResult ScanWavHeader(TStream& stream) {
    TScanner s(stream);
    TScanResult found;
    // Returned on failure in place of found, so that half-filled fields do not reach the caller.
    TScanResult unsupported;
    TWavLayout& layout = found.Layout;
    if (!s.ReadWindow()) return unsupported;

    TScanState state = TScanState::Riff;
    for (;;) {
        bool ok = true;
        switch (state) {
            case TScanState::Riff:
                if (SameChunkId(s.Window.data(), "RIFF")) {
                    // The window is already consumed, so the ID began 4 bytes back. Other bytes
                    // may come before it: with 10 of them the offset is 10.
                    layout.RiffOffset = s.Consumed - 4;
                    // The search for "WAVE" starts behind the RIFF size:
                    // a tag found inside it would be overwritten when the
                    // size is patched after appending.
                    std::uint32_t riffSize = 0;
                    ok = s.ReadLE32(riffSize) && s.ReadWindow();
                    state = TScanState::Wave;
                } else {
                    ok = s.Slide();
                }
                break;
            case TScanState::Wave:
                if (SameChunkId(s.Window.data(), "WAVE")) {
                    ok = s.ReadWindow();
                    state = TScanState::Fmt;
                } else {
                    ok = s.Slide();
                }
                break;
            case TScanState::Fmt: {
                if (!SameChunkId(s.Window.data(), "fmt ")) {
                    ok = s.SkipChunk();
                    break;
                }
                // The size has to be checked before 16 is subtracted from it below, as the
                // unsigned result would wrap for a shorter chunk.
                std::uint32_t size = 0;
                std::array<std::uint8_t, 16> body{};
                // Every field used lies in the first 16 bytes; a shorter
                // chunk cannot describe the data.
                if (!s.ReadLE32(size) || size < body.size() || !s.Read(body.data(), body.size()) ||
                    !s.Skip(size - static_cast<std::uint32_t>(body.size())))
                    return unsupported;
                // The extensible tag is refused like the unlisted ones, so files with the
                // extensible headers BuildHeader writes do not scan.
                const std::uint16_t tag = bytes::GetLE16(body.data());
                if (tag == kTagPcm)
                    found.Type = wtPCM;
                else if (tag == kTagIma)
                    found.Type = wtDVIADPCM;
                else if (tag == kTagFloat)
                    found.Type = wtIEEEFloat;
                else
                    return unsupported;
                found.Channels = bytes::GetLE16(body.data() + 2);
                found.SampleRate = bytes::GetLE32(body.data() + 4);
                // Bytes 8 to 11, the byte rate, are passed over.
                layout.BlockAlign = bytes::GetLE16(body.data() + 12);
                found.BitsPerSample = bytes::GetLE16(body.data() + 14);
                ok = s.ReadWindow();
                // A float file without a fact chunk would keep a count
                // that no longer matches its data.
                state = found.Type == wtPCM ? TScanState::Data : TScanState::Fact;
                break;
            }
            case TScanState::Fact:
                if (SameChunkId(s.Window.data(), "fact")) {
                    std::uint32_t size = 0;
                    // A body too short for the sample count leaves nowhere
                    // to patch it without overwriting the next chunk.
                    if (!s.ReadLE32(size) || size < 4) return unsupported;
                    // The chunk's size has just been consumed, so this is where its body, and with
                    // it the count, begins.
                    layout.FactCountOffset = s.Consumed;
                    ok = s.Skip(size) && s.ReadWindow();
                    state = TScanState::Data;
                } else {
                    // A data chunk met here is skipped like others, so fact has to come before
                    // data.
                    ok = s.SkipChunk();
                }
                break;
            case TScanState::Data:
                if (SameChunkId(s.Window.data(), "data")) {
                    // The offsets are taken around the read: before it for the size field to
                    // patch, after it for the first data byte.
                    layout.DataSizeOffset = s.Consumed;
                    if (!s.ReadLE32(found.DataSize)) return unsupported;
                    layout.DataStartOffset = s.Consumed;
                    layout.Type = found.Type;
                    // SamplesPerBlock is defined only where BlockSizeFits holds; for other block
                    // sizes the layout keeps its initial value.
                    if (found.Type == wtDVIADPCM && ima::BlockSizeFits(layout.BlockAlign, found.Channels))
                        layout.SamplesPerBlock = ima::SamplesPerBlock(layout.BlockAlign, found.Channels);
                    return found;
                }
                ok = s.SkipChunk();
                break;
        }
        if (!ok || s.Exhausted()) return unsupported;
    }
}

}  // namespace corvanel::wav
