#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <memory>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/inputs/BlockBuffer.h"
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
    ~TFLACIn() override;

    // Handed to the decoder when the file is opened; a seek switches it off
    // (the digest can only be checked over a straight decode).
    bool CheckMD5Signature() const { return FCheckMD5Signature; }
    void SetCheckMD5Signature(bool value) { FCheckMD5Signature = value; }

    TVorbisTags& VorbisTags() { return FVorbisTags; }
    // The depth the stream states, before rounding up to whole bytes.
    std::uint32_t SourceBitsPerSample() const { return FSourceBits; }

protected:
    void OpenInputFile() override;
    void CloseInputFile() override;
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

private:
    struct TDecoderDeleter {
        void operator()(FLAC__StreamDecoder* decoder) const;
    };
    friend struct TFLACCallbacks;

    void ReleaseAll();
    // One decoding step: whether it succeeded, and the decoder state after it.
    // From the end of the stream on (4 and above: end, ogg error, seek error,
    // aborted, out of memory) the decoder makes no further progress.
    bool Step(int& state);
    void OnMetadata(const FLAC__StreamMetadata& block);
    bool OnWrite(const FLAC__Frame& frame, const std::int32_t* const buffer[]);

    TVorbisTags FVorbisTags;
    bool FCheckMD5Signature = false;
    std::unique_ptr<FLAC__StreamDecoder, TDecoderDeleter> Decoder;
    // While the decoder is open its callbacks are the only ones moving the
    // stream, so they keep its position and length here: libFLAC asks for
    // both around every read, and asking the system each time cost several
    // calls per frame.
    std::int64_t StreamPosition = 0;
    std::int64_t StreamEnd = 0;
    bool MetadataDone = false;
    TBlockBuffer Block;
    std::uint32_t BlockByteCount = 0;
    // A seek left the frame holding its target in the block buffer.
    bool SeekFramePending = false;
    // The stream's length as its stream information states it, 0 when it
    // does not (a run's range changes SampleCount, not this).
    std::int64_t StreamSamples = 0;
    // Samples still to drop when the library could not seek and decoding
    // starts again from the beginning; the first kept frame begins at
    // BlockFirstByte.
    std::int64_t SkipSamples = 0;
    std::uint32_t BlockFirstByte = 0;
    // The last step took a metadata block or dropped a whole frame: no
    // data, but not the end either.
    bool StepAdvanced = false;
    // A seek to the sample just past the last one: nothing is left.
    bool AtEnd = false;
    std::uint32_t FSourceBits = 0;
};

}  // namespace corvanel
