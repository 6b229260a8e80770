#pragma once

#include <memory>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/tags/Id3v2Tags.h"

namespace corvanel {

// libsndfile, bound at program start with the entry points this input calls.
TLibraryBinding& SndfileLibrary();

// AIFF and AIFF-C files of integer PCM (8 to 32 bits, big-endian or 'sowt'
// little-endian) through libsndfile, fed by callbacks over the input's own
// stream. The length is the frame count of the COMM chunk: sound data that
// ends before it is a cut file, not a shorter one.
class TAiffIn : public TAuFileIn {
public:
    TAiffIn();

    // The file's ID3 chunk, where it has one; its NAME and AUTH chunks give
    // the title and artist where that chunk does not.
    TId3v2Tags& Tags() { return FTags; }

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    struct TFile;
    friend struct TSndfileCallbacks;

    TId3v2Tags FTags;
};

}  // namespace corvanel
