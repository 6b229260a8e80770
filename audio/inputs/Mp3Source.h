#pragma once

// MP3 files for the Windows Media input, decoded by libmpg123 (which must be
// loaded): the file's length from its Xing/Info/VBRI header or its counted
// frames, and its samples in the format the input chose.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

private:
    TMp3Source(TStream& bytes, std::unique_ptr<TMpg123Source> pass);

    TStream& Bytes;
    // The decoding pass in hand: a seek starts a new one, since only a pass
    // from the start is proven to give the straight decode's values
    // (libmpg123's own seek starts decoding a few frames before the target).
    std::unique_ptr<TMpg123Source> Pass;
    TWmWaveFormat Format;
    // Samples still to drop before the position a restart asked for, and that position.
    std::int64_t Discard = 0;
    std::int64_t RangeStart = 0;
    std::vector<std::uint8_t> Pcm;
};

}  // namespace corvanel
