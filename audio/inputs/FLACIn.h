#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/tags/VorbisTags.h"

namespace corvanel {

// libFLAC, bound at program start with the stream-decoder entry points this
// input calls.
TLibraryBinding& FLACLibrary();

// FLAC files through libFLAC's stream decoder, fed by callbacks over the
// input's own stream. Decoding is pulled one FLAC frame per window refill; the
// write callback interleaves and packs the frame into the block buffer.
// Depths that are not whole bytes (12, 20 bits...) are delivered at the next
// whole-byte width with the samples in its most significant bits.
class TFLACIn : public TAuFileIn {
public:
    TFLACIn();

    // The stream information's MD5 of the audio, unless it is all zeros (an
    // encoder that did not compute one). A seek switches CheckMD5Signature
    // off: the digest holds only for a straight decode of the whole.
    std::optional<TPcmDigest> StoredDigest() override;

    TVorbisTags& VorbisTags() { return FVorbisTags; }
    // The depth the stream states, before rounding up to whole bytes.
    std::uint32_t SourceBitsPerSample() const { return FSourceBits; }

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    // The decoder over an open file and its decoding position.
    struct TFile;
    friend struct TFLACCallbacks;

    TVorbisTags FVorbisTags;
    std::uint32_t FSourceBits = 0;
    TMd5::TDigest FStreamMd5{};
};

}  // namespace corvanel
