#pragma once

// MP3 files for the Windows Media input, decoded by libmpg123 (which must be
// loaded): the file's length from its Xing/Info/VBRI header or its counted
// frames, and its samples in the format the input chose.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/inputs/Mp3Frames.h"
#include "audio/inputs/Mpg123Source.h"
#include "audio/inputs/WmSource.h"

namespace corvanel {

class TMp3Source final : public TWmSource {
public:
    // Null when libmpg123 finds no MPEG audio frame in `bytes`, which must
    // outlive the source and are read from their start.
    static std::unique_ptr<TMp3Source> Open(TStream& bytes);

    void Start(std::size_t index, const TWmWaveFormat& format) override;
    bool Next(std::span<const std::uint8_t>& pcm) override;
    bool Restart(std::int64_t sample) override;
    void TakeConcealed(std::vector<std::int64_t>& into) override;
    bool RestartsExactly() const override { return Frames.Contiguous; }

    // What Restart does with the frame to begin decoding at given: delivers
    // from `sample` on, decoding from audio frame `firstFrame` (not past the
    // sample's own). Restart picks the frame by the pre-roll and ring rules
    // (Mp3DecodeStart); any other frame shows what those rules keep off.
    bool RestartFrom(std::int64_t sample, std::int64_t firstFrame);
    // The pass in hand decodes from the file's first frame.
    bool DecodingFromStart() const { return PassBytes == nullptr; }
    // Where a restart at `sample` begins decoding; -1 where it decodes from
    // the start for want of an exact frame index.
    std::int64_t RestartFrame(std::int64_t sample) const;

private:
    TMp3Source(TStream& bytes, std::unique_ptr<TMpg123Source> pass);

    // A fresh pass from the file's start, delivering from sample `from`.
    bool RestartStraight(std::int64_t from);

    TStream& Bytes;
    // The file's frames, where a restart may begin at a later one.
    TMp3FrameIndex Frames;
    TMp3Cuts Cuts;
    // The bytes from the frame a restart began at, read by the pass in hand;
    // null for a pass over the whole file. Declared before the pass, which
    // goes first.
    std::unique_ptr<TStream> PassBytes;
    // The decoding pass in hand: a seek starts a new one, since only a fresh
    // handle fed from a chosen frame is proven to give the straight decode's
    // values (libmpg123's own seek does not).
    std::unique_ptr<TMpg123Source> Pass;
    TWmWaveFormat Format;
    // Samples still to drop before the position a restart asked for, that
    // position, and the samples delivered since.
    std::int64_t Discard = 0;
    std::int64_t RangeStart = 0;
    std::int64_t Delivered = 0;
    // The frames a pass from a later frame must decode before its end.
    std::int64_t PassFrames = 0;
    std::vector<std::uint8_t> Pcm;
};

}  // namespace corvanel
