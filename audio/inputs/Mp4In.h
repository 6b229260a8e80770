#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/core/AuInput.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {

// M4A and MP4 files (ALAC, AAC, or any other audio FFmpeg decodes in that
// container), demuxed by FFmpeg's mov demuxer and decoded by its codecs,
// which are bound by the first file that needs them. The file's first audio
// track is delivered; its length is the one the container states (the edit
// list's, so an AAC encoder's delay and padding are not delivered).
//
// Integer samples (ALAC) come out at the depth the codec states, bit for bit;
// float samples (AAC) as 16-bit PCM rounded as FFmpeg's converter rounds,
// which is what the ffmpeg program writes. A track whose packets decode on
// their own seeks by the container's index, exactly; any other decodes again
// from the start and drops what precedes the target, so that its ranges are
// exact too.
class TMp4In : public TAuFileIn {
public:
    TMp4In() = default;

    // The depth the codec states, 0 for float samples.
    std::uint32_t SourceBitsPerSample() const { return FSourceBits; }
    // The container's iTunes-style items (title, artist, album artist, album,
    // date, track, disc, genre, comment), as the last open found them.
    const TTagList& Tags() const { return FTags; }

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;

private:
    struct TFile;

    std::uint32_t FSourceBits = 0;
    TTagList FTags;
};

}  // namespace corvanel
