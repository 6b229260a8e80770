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
    std::unique_ptr<TOpenFile> OpenFile() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

private:
    struct TDecoderDeleter {
        void operator()(FLAC__StreamDecoder* decoder) const;
    };
    // The decoder and its decoding position while the file is open.
    struct TFile;
    friend struct TFLACCallbacks;

    // One decoding step: whether it succeeded, and the decoder state after it.
    // From the end of the stream on (4 and above: end, ogg error, seek error,
    // aborted, out of memory) the decoder makes no further progress.
    static bool Step(TFile& file, int& state);
    void OnMetadata(TFile& file, const FLAC__StreamMetadata& block);
    bool OnWrite(TFile& file, const FLAC__Frame& frame, const std::int32_t* const buffer[]);

    TVorbisTags FVorbisTags;
    std::uint32_t FSourceBits = 0;
    TMd5::TDigest FStreamMd5{};
};

}  // namespace corvanel
