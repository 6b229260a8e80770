#pragma once

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <cstdint>
#include <memory>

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

    TVorbisTags& VorbisTags() { return FVorbisTags; }

protected:
    std::unique_ptr<TOpenFile> OpenFile() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

private:
    // The library's record of the open stream and the decoding position.
    struct TFile;
    friend struct TVorbisCallbacks;

    // The failure of an open the library refused with `code`: the system's
    // reason where a read failed, else the code's meaning.
    EAuException OpenFailure(const TFile& file, int code) const;
    // Finds where the Ogg data of a seekable stream ends (see TFile::OggEnd).
    void FindOggEnd(TFile& file);
    // Answers whether the link ov_read has just reported has the format the
    // run started with; remembers the sample where it first has not.
    bool LinkKeepsFormat(TFile& file, std::int64_t sampleNo);

    TVorbisTags FVorbisTags;
    TBlockBuffer DecodeBuffer;
};

}  // namespace corvanel
