#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/core/AuTaggedFileIn.h"
#include "audio/core/LibraryBinding.h"
#include "audio/core/PcmDigest.h"

namespace corvanel {

// libwavpack, bound at program start with the decoding entry points this
// input calls.
TLibraryBinding& WavPackLibrary();

// WavPack files through libwavpack, which reads the input's stream through
// callbacks. Integer audio of 8 to 32 bits and any number of channels is
// delivered as the file holds it, channels in the file's order; 32-bit float
// and DSD audio are refused. A hybrid file named by its path decodes
// losslessly where its correction file (the same name with "c" appended)
// lies beside it, and as its lossy part alone otherwise. Each block is
// decoded whole and checked before any of it is delivered, so damage fails
// the run at the block's first sample. The APEv2 tag at the end of the file
// is read into APEv2Tags at every open.
class TWavPackIn : public TAuTaggedFileIn {
public:
    TWavPackIn();

    // The MD5 of the audio the file stores, where it has one and the decode
    // is lossless (a hybrid file without its correction file is not). A seek
    // switches CheckMD5Signature off: the digest holds only for a straight
    // decode of the whole.
    std::optional<TPcmDigest> StoredDigest() override;

    // The depth the file states, before rounding up to whole bytes (the
    // samples fill the whole bytes as they did in the source).
    std::uint32_t SourceBitsPerSample() const { return FSourceBits; }
    // The file is hybrid, and the open reader (or the last one) reads its
    // correction file too.
    bool Hybrid() const { return FHybrid; }
    bool Corrected() const { return FCorrected; }

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    // The library's context over an open file and its decoding position.
    struct TFile;

    std::uint32_t FSourceBits = 0;
    bool FHybrid = false;
    bool FCorrected = false;
    std::optional<TPcmDigest> FDigest;
};

}  // namespace corvanel
