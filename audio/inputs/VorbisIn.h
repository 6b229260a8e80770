#pragma once

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <cstdint>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/tags/VorbisTags.h"

namespace corvanel {

// The four libraries an Ogg Vorbis input needs. Only libvorbisfile is called;
// libogg and libvorbis lie beneath it, and libvorbisenc must be present too.
TLibraryBinding& OggLibrary();
TLibraryBinding& VorbisLibrary();
TLibraryBinding& VorbisEncLibrary();
TLibraryBinding& VorbisFileLibrary();

// Ogg Vorbis files through libvorbisfile's callback-based open over the input's
// own stream, decoded into 16-bit signed little-endian PCM whatever the source.
class TVorbisIn : public TAuFileIn {
public:
    // Bytes one window refill asks the library for.
    static constexpr std::uint32_t kDecodeBufferBytes = 12288;

    TVorbisIn();
    ~TVorbisIn() override;

    TVorbisTags& VorbisTags() { return FVorbisTags; }

protected:
    void OpenInputFile() override;
    void CloseInputFile() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

private:
    friend struct TVorbisCallbacks;

    // Finds where the Ogg data of a seekable stream ends (see OggEnd).
    void FindOggEnd();
    // Answers whether the link ov_read has just reported has the format the
    // run started with; remembers the sample where it first has not.
    bool LinkKeepsFormat(std::int64_t sampleNo);

    TVorbisTags FVorbisTags;
    OggVorbis_File File{};
    // The logical bitstream ov_read reports, and the last one whose format
    // was checked against the run's.
    int Link = -1;
    int CheckedLink = -1;
    TBlockBuffer DecodeBuffer;
    // The library ran dry (or failed). Ended is left to ReadData, which sets it
    // when the window is empty, so bytes still in the window are delivered.
    bool LibraryDry = false;
    // The stream position the callbacks keep, and the end they present to
    // the library: just after the last whole Ogg page of a seekable stream,
    // so that whatever follows it (a preallocated file's zeros) is never
    // searched; INT64_MAX when not known.
    std::int64_t OggPos = 0;
    std::int64_t OggEnd = INT64_MAX;
    // A seekable stream whose last page is not an end-of-stream page was cut
    // short: its length is unknown and its run fails where the data ends.
    bool NoEndPage = false;
    // The sample at which a later link changes the rate or channel count;
    // -1 while none has.
    std::int64_t FormatChangeAt = -1;
};

}  // namespace corvanel
