#pragma once

#include <memory>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/tags/VorbisTags.h"

namespace corvanel {

// libopusfile, which this input calls, and libopus beneath it, which must be
// present too (libogg's binding is the Ogg Vorbis input's OggLibrary).
TLibraryBinding& OpusLibrary();
TLibraryBinding& OpusFileLibrary();

// Ogg Opus files through libopusfile's callback-based open over the input's
// own stream: 48 kHz 16-bit PCM whatever rate the source had, with the
// header's output gain applied, the pre-skip dropped and the end trimmed to
// the last granule position, and the channels of mapping family 1 in WAV
// order. The library's floats are rounded as FFmpeg's converter rounds them
// (its own 16-bit output is dithered from a state a seek does not restore).
class TOpusIn : public TAuFileIn {
public:
    TOpusIn();

    TVorbisTags& VorbisTags() { return FVorbisTags; }

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    // The library's record of an open stream and the decoding position.
    struct TFile;
    friend struct TOpusCallbacks;

    TVorbisTags FVorbisTags;
};

}  // namespace corvanel
