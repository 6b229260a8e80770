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

    TVorbisTags FVorbisTags;
    OggVorbis_File File{};
    // The logical bitstream ov_read reports; nothing reads it.
    int Link = -1;
    TBlockBuffer DecodeBuffer;
    // The library ran dry (or failed). Ended is left to ReadData, which sets it
    // when the window is empty, so bytes still in the window are delivered.
    bool LibraryDry = false;
};

}  // namespace corvanel
