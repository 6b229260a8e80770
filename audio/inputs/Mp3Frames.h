#pragma once

// The audio frames of an MP3 file, walked from its header frame, and where a
// decode that is to deliver a given frame exactly has to begin.
//
// A fresh libmpg123 handle gives a frame the samples a decode from the
// start gives it only when three things match: the granules its output
// overlaps with were decoded too, the bit reservoir they read from was fed
// to the same handle (the library uses only bytes it has decoded itself),
// and the handle's synthesis ring stands where a decode from the start has
// it, since its float sums are taken in ring order. The ring moves a fixed
// step per frame it synthesises and comes round after 4 frames of MPEG-1 and
// 8 of MPEG-2/2.5; a fresh handle starts it where a decode from the first
// audio frame starts it.

#include <cstdint>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/Mp3Header.h"

namespace corvanel {

struct TMp3FrameIndex {
    // Every audio frame (the header frame not among them) lies right after
    // the one before with the first one's version, layer, rate and channel
    // count and without a CRC, and the file ends after the last one or in a
    // tag. Only then is a decode from a later frame sure to meet the frames
    // a decode from the start meets: any gap makes the library
    // resynchronise, which resets its reservoir.
    bool Contiguous = false;
    bool Mpeg1 = false;
    std::uint32_t SamplesPerFrame = 0;
    // Per audio frame: where it starts in the stream, how far back its main
    // data begins (bytes of the frames before), and the main data it holds.
    std::vector<std::int64_t> Offset;
    std::vector<std::uint16_t> MainDataBegin;
    std::vector<std::uint16_t> MainDataBytes;
    // Per audio frame: what the library leaves of its part2_3_length when a
    // decoder that has not read the bytes its main data begins in decodes it
    // as silence. For MPEG-2/2.5 it clears the side information from its
    // third byte on, which keeps the top bits of the first granule's length;
    // where they ask for more bits than the frame holds, the library gives
    // up on the frame and leaves the synthesis ring where it stood.
    std::vector<std::uint16_t> SilencedLength;

    std::int64_t Frames() const { return static_cast<std::int64_t>(Offset.size()); }
    // The frames after which the synthesis ring stands where it started.
    std::int64_t RingPeriod() const { return Mpeg1 ? 4 : 8; }
};

// Walks the layer III frames of the file that starts at the beginning of
// `bytes`, from the header frame InspectMp3Header found there; leaves the
// position where it was. An index that is not Contiguous may be partial.
TMp3FrameIndex IndexMp3Frames(TStream& bytes, const TMp3Header& header);

// The earliest frame a decode must take in for frame `kept` to come out
// exactly: the two granules before it, and every frame holding main data
// those and `kept` read. Not yet moved to a ring period.
std::int64_t Mp3PrerollStart(const TMp3FrameIndex& index, std::int64_t kept);

// The frames a decode that begins at frame `first` leaves out of its
// synthesis before frame `until` (frames it silences and then gives up on).
std::int64_t Mp3FramesLeftUnsynthesised(const TMp3FrameIndex& index, std::int64_t first, std::int64_t until);

// Where a decode delivering frame `kept` exactly begins: at or before the
// pre-roll's start, where the frames it synthesises before `kept` are a
// whole number of ring periods fewer than a decode from the first frame
// synthesises.
std::int64_t Mp3DecodeStart(const TMp3FrameIndex& index, std::int64_t kept);

}  // namespace corvanel
