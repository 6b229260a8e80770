#include "audio/inputs/WaveIn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/ByteOrder.h"
#include "audio/inputs/BlockBuffer.h"

namespace corvanel {
namespace {

// Reading, while others may read and write the file.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;
// Bytes read from the data chunk per block.
constexpr std::uint32_t kBlockBytes = 1 << 16;

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The size fields an RF64 file leaves to its ds64 chunk.
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;

}  // namespace

struct TWaveIn::TFile final : TAuReader {
    explicit TFile(const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

    void TakeFormat(const std::uint8_t* fmt, std::uint32_t size);

    std::int64_t DataOffset = -1;
    std::int64_t DataFrames = 0;
    // The next frame ReadBlock delivers.
    std::int64_t NextFrame = 0;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
    TBlockBuffer Block;
};

TWaveIn::TWaveIn() : TAuFileIn("File for input is not opened!") {}

std::unique_ptr<TAuReader> TWaveIn::OpenReader(const TReaderSource& source) {
    return std::make_unique<TFile>(source);
}

void TWaveIn::TFile::TakeFormat(const std::uint8_t* fmt, std::uint32_t size) {
    if (size < 16) throw EAuException("Not a valid audio file");
    std::uint16_t tag = bytes::GetLE16(fmt);
    const std::uint16_t channels = bytes::GetLE16(fmt + 2);
    const std::uint32_t rate = bytes::GetLE32(fmt + 4);
    const std::uint16_t blockAlign = bytes::GetLE16(fmt + 12);
    const std::uint16_t bits = bytes::GetLE16(fmt + 14);
    if (tag == kTagExtensible) {
        // The sub-format GUID begins with the plain format's tag; its valid
        // bits may be fewer than the container's, which the samples keep.
        if (size < 40) throw EAuException("Not a valid audio file");
        tag = bytes::GetLE16(fmt + 24);
    }
    if (channels == 0 || rate == 0) throw EAuException("Not a valid audio file");
    const bool isFloat = tag == kTagFloat;
    if (!(tag == kTagPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) && !(isFloat && bits == 32))
        throw EAuException("This WAV encoding is not supported");
    if (blockAlign != channels * (bits / 8)) throw EAuException("Not a valid audio file");
    FFormat.BitsPerSample = bits;
    FFormat.Channels = channels;
    FFormat.SampleRate = rate;
    FFormat.Float = isFloat;
}

TWaveIn::TFile::TFile(const TReaderSource& source) : TAuReader(source, kOpenMode) {
    std::uint8_t header[12];
    if (ReadAt(0, header, 12) != 12 || !(bytes::HasId(header, "RIFF") || bytes::HasId(header, "RF64")) ||
        !bytes::HasId(header + 8, "WAVE"))
        throw EAuException("Not a valid audio file");
    const bool rf64 = bytes::HasId(header, "RF64");
    const std::int64_t end = Stream().Size();
    std::int64_t ds64Data = -1;
    bool haveFormat = false;
    std::int64_t dataSize = 0;
    bool sizeStated = true;
    for (std::int64_t at = 12; at + 8 <= end;) {
        std::uint8_t chunk[8];
        if (ReadAt(at, chunk, 8) != 8) break;
        const std::uint32_t size = bytes::GetLE32(chunk + 4);
        if (bytes::HasId(chunk, "ds64") && rf64 && size >= 24) {
            std::uint8_t ds64[24];
            if (ReadAt(at + 8, ds64, 24) != 24) break;
            ds64Data = static_cast<std::int64_t>(bytes::GetLE64(ds64 + 8) & 0x7fffffffffffffffULL);
        } else if (bytes::HasId(chunk, "fmt ") && !haveFormat) {
            std::uint8_t fmt[40] = {};
            const std::uint32_t wanted = std::min<std::uint32_t>(size, sizeof fmt);
            if (ReadAt(at + 8, fmt, wanted) != wanted) break;
            TakeFormat(fmt, size);
            haveFormat = true;
        } else if (bytes::HasId(chunk, "data")) {
            // The audio is all a reader needs: what follows it is not looked at.
            DataOffset = at + 8;
            dataSize = rf64 && size == kSizeInDs64 && ds64Data >= 0 ? ds64Data : std::int64_t{size};
            // A writer that could not go back to its header (one writing to
            // a pipe) leaves the size unknown: the data runs to the end.
            sizeStated = !(size == kSizeInDs64 && (!rf64 || ds64Data < 0));
            if (!sizeStated) dataSize = end - DataOffset;
            break;
        }
        at += 8 + std::int64_t{size} + (size & 1);
    }
    if (!haveFormat) throw EAuException("Not a valid audio file");
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    if (DataOffset < 0) throw EAuException("Not a valid audio file");
    // The data chunk states the length; a file cut short of it fails as cut.
    DataFrames = dataSize / frameBytes;
    FFormat.Size = DataFrames * frameBytes;
    FFormat.SizeExact = sizeStated;
    FFormat.Seekable = true;
    FFormat.FrameSpacing = 1;
    Stream().Seek(DataOffset, TSeekOrigin::soBeginning);
}

void TWaveIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    Buffer = nullptr;
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    if (TBlockBuffer::WindowEmpty(WindowStart, WindowEnd)) {
        WindowStart = 0;
        WindowEnd = 0;
        const std::int64_t frames = std::min<std::int64_t>(kBlockBytes / frameBytes, DataFrames - NextFrame);
        if (frames <= 0) {
            Bytes = 0;
            return;
        }
        const std::int64_t wanted = frames * frameBytes;
        std::uint8_t* block = Block.Reserve(static_cast<std::size_t>(wanted));
        const std::int64_t got = ReadAt(DataOffset + NextFrame * frameBytes, block, wanted);
        // What the file holds short of the stated length is the end of the
        // run, which the input reports as a cut file.
        const std::int64_t whole = got / frameBytes;
        if (whole == 0) {
            DataFrames = NextFrame;
            Bytes = 0;
            return;
        }
        NextFrame += whole;
        WindowEnd = static_cast<std::uint32_t>(whole * frameBytes);
    }
    std::uint32_t count = Bytes;
    if (count >= frameBytes) count -= count % frameBytes;
    Buffer = Block.Take(WindowStart, WindowEnd, count);
    Bytes = count;
}

bool TWaveIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    WindowStart = 0;
    WindowEnd = 0;
    if (SampleNo < 0 || SampleNo > DataFrames) return false;
    NextFrame = SampleNo;
    return true;
}

}  // namespace corvanel
