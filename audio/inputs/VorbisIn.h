#pragma once

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <cstdint>
#include <memory>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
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
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    // The library's record of an open stream and the decoding position.
    struct TFile;
    friend struct TVorbisCallbacks;

    TVorbisTags FVorbisTags;
};

}  // namespace corvanel
