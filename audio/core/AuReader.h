#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/core/Stream.h"

namespace corvanel {

// What a reader learnt of its source while opening it.
struct TAuFormat {
    std::uint32_t BitsPerSample = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t Channels = 0;
    // Bytes of PCM the whole source yields; -1 when unknown.
    std::int64_t Size = 0;
    // Size is the source's own statement of its length, not an estimate.
    bool SizeExact = false;
    bool Seekable = true;
    // The spacing of the source's frames in samples, where a run that starts
    // inside a frame must decode the frame's samples before its start (1
    // where that costs too little to matter).
    std::int64_t FrameSpacing = 1;
    // The reader reaches a sample only by decoding all before it: its ranges
    // are exact, but a range far into the source costs a straight run up to
    // it (an M4A file's AAC track, where the same row's ALAC seeks by index).
    bool SeeksByDecoding = false;
    // The samples are 32-bit IEEE floats (little-endian, as a WAVE data
    // chunk holds them), not integers: BitsPerSample is then 32.
    bool Float = false;

    std::uint32_t FrameBytes() const { return (BitsPerSample / 8) * Channels; }
};

// Where a reader reads: the stream a caller attached to its input, or else
// the file its input names (UTF-8 bytes, used as they are).
struct TReaderSource {
    TStream* Attached = nullptr;
    std::string FileName;
};

// One open source: constructing a reader opens the file and reads its
// header, destroying it closes it. The stream belongs to this base, so it
// outlives every library handle a format's reader declares over it and is
// released only after them, whatever the reader holds or forgets.
//
// Readers are made by their input (TAuFileIn::OpenReader) and called by it,
// under its DataLock, only while a run is open. The input's base destroys
// its reader, possibly after the input's own members are gone, so a
// reader's destructor releases what the reader holds and nothing else.
class TAuReader {
public:
    TAuReader(const TAuReader&) = delete;
    TAuReader& operator=(const TAuReader&) = delete;
    // An attached stream is left at its start again, for the next reader.
    virtual ~TAuReader();

    const TAuFormat& Format() const { return FFormat; }

    // At most Bytes bytes of PCM from the reader's own buffer, 0 when the
    // source is exhausted; blocks need not end on a frame boundary.
    virtual void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) = 0;
    // Makes the next ReadBlock deliver from frame SampleNo; may move SampleNo
    // to the frame actually reached. False when it cannot.
    virtual bool SeekToSample(std::int64_t& SampleNo) = 0;

protected:
    // Opens the named file with `mode` (TAuFileStream's mode words), or
    // takes the attached stream; raises "Cannot open file NAME: REASON".
    TAuReader(const TReaderSource& source, std::uint16_t mode);
    // A source that reads no stream (PCM made in memory).
    TAuReader() = default;

    TStream& Stream() const { return *FStream; }
    // Up to `count` bytes of the stream at `offset`, fewer only where the
    // file ends (none where the offset cannot be reached); raises with the
    // system's reason where a read is refused.
    std::int64_t ReadAt(std::int64_t offset, std::uint8_t* buffer, std::int64_t count);
    bool StreamAttached() const { return FOwnStream == nullptr; }
    const std::string& FileName() const { return FFileName; }

    TAuFormat FFormat;

private:
    std::unique_ptr<TStream> FOwnStream;
    TStream* FStream = nullptr;
    std::string FFileName;
};

}  // namespace corvanel
