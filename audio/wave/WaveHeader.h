#pragma once

// RIFF/WAVE header layouts, size patching and the append scan. Everything here
// is a pure function of its arguments (the scan reads only the stream it is
// given), so the byte layouts can be checked without running a writer.

#include <cstdint>
#include <vector>

#include "audio/core/Stream.h"

namespace corvanel {

// The WAV encodings. The writer produces wtPCM, wtExtPCM, wtDVIADPCM and,
// for a source of float samples, wtIEEEFloat and wtExtIEEEFloat;
// wtUnsupported is the append scan's answer for a file it cannot extend.
enum TWavType : std::uint8_t {
    wtUnsupported = 0,
    wtPCM = 1,
    wtDVIADPCM = 2,
    wtMSADPCM = 3,
    wtACM = 4,
    wtIEEEFloat = 5,
    wtExtPCM = 6,
    wtExtIEEEFloat = 7,
};

namespace wav {

inline constexpr std::int64_t kPcmHeaderSize = 44;
inline constexpr std::int64_t kExtPcmHeaderSize = 68;
inline constexpr std::int64_t kImaHeaderSize = 60;
// Float data is not PCM to a reader, so both float headers carry a fact chunk.
inline constexpr std::int64_t kFloatHeaderSize = 58;
inline constexpr std::int64_t kExtFloatHeaderSize = 80;
// A ds64 chunk (8 + 28 bytes) between "WAVE" and "fmt " when a file is RF64.
inline constexpr std::int64_t kDs64ChunkSize = 36;
// The largest value a 32-bit RIFF size field holds; sizes beyond it are marked
// with this value and, in RF64 files, given in full in the ds64 chunk.
inline constexpr std::uint32_t kSizeUnknown32 = 0xFFFFFFFF;

// What a header is built from: the type to write, the input's format, the IMA
// block size, and the input's Size in bytes (negative when unknown).
struct THeaderParams {
    TWavType Type = wtPCM;
    std::uint32_t SampleRate = 0;
    std::uint16_t Channels = 0;
    std::uint16_t BitsPerSample = 0;
    std::uint16_t BlockSize = 512;
    std::int64_t Size = -1;
    // Bytes the file holds behind the data chunk: its pad byte and the tag
    // chunks; the RIFF size covers them too.
    std::int64_t Trailing = 0;
};

// Where the size fields of a written or found header lie, for patching.
struct TWavLayout {
    TWavType Type = wtUnsupported;
    std::int64_t RiffOffset = 0;        // of the "RIFF" / "RF64" tag
    std::int64_t DataSizeOffset = 0;    // of the data chunk's size field
    std::int64_t DataStartOffset = 0;   // of the first data byte
    std::int64_t FactCountOffset = -1;  // of the fact sample count; -1: none
    std::int64_t Ds64Offset = -1;       // of the ds64 body; -1: a plain RIFF file
    std::uint16_t BlockAlign = 0;       // bytes per frame, or the IMA block size
    std::uint32_t SamplesPerBlock = 0;  // IMA only
};

// One little-endian field to store at a file offset.
struct TFieldWrite {
    std::int64_t Offset;
    std::uint64_t Value;
    int Width;  // 4 or 8 bytes
    bool operator==(const TFieldWrite&) const = default;
};

// True when the size fields of the layout the parameters give cannot hold
// their values, so that the file has to be written as RF64.
bool NeedsRf64(const THeaderParams& p);

// The header a new file starts with: 44, 68, 60, 58 or 80 bytes (36 more for
// RF64).
std::vector<std::uint8_t> BuildHeader(const THeaderParams& p);
// The layout of the header BuildHeader gives for the same parameters.
TWavLayout LayoutOf(const THeaderParams& p);

// The fields that make a header describe a file of the given length: data
// size, RIFF size, fact count, and for RF64 files the ds64 values. A size that
// does not fit its 32-bit field is stored as kSizeUnknown32, never wrapped.
// The fact count is `samples` when given (IMA ADPCM's last block holds
// padding, so only the writer knows how many samples are real), else what
// the whole blocks hold. `trailing` counts the bytes at the end of the file
// that follow the data (the data chunk's pad byte and any chunks behind it).
std::vector<TFieldWrite> SizePatches(const TWavLayout& layout, std::int64_t fileLength, std::int64_t samples = -1,
                                     std::int64_t trailing = 0);

// What the append scan found. Type is wtUnsupported when the file cannot be
// appended to; the other fields are meaningful only otherwise.
struct TScanResult {
    TWavType Type = wtUnsupported;
    std::uint32_t SampleRate = 0;
    std::uint16_t Channels = 0;
    std::uint16_t BitsPerSample = 0;
    TWavLayout Layout;
    std::uint32_t DataSize = 0;  // as the data chunk's header states it
};

// True when two chunk IDs match, letter case ignored: bytes that are equal or
// differ by exactly 32 match.
bool SameChunkId(const std::uint8_t* a, const char* b);

// Walks the header of an existing file from offset 0 for PCM, IMA ADPCM or
// (non-extensible) IEEE float data: RIFF, WAVE, fmt, (fact), data; the last
// two need their fact chunk. Gives up after 8192 bytes.
TScanResult ScanWavHeader(TStream& stream);

}  // namespace wav
}  // namespace corvanel
