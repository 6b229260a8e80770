#pragma once

// What an MP3 file's first frame says of its length (a Xing, Info or VBRI
// header, a LAME extension), and how a decode cuts the samples of its frames.

#include <cstdint>

#include "audio/core/Stream.h"
#include "audio/inputs/Mpg123Source.h"

namespace corvanel {

// What the first MPEG audio frame of an MP3 file (after an ID3v2 tag) says
// about the file's length in a Xing, Info or VBRI header, and the encoder
// delay and padding in a LAME extension.
struct TMp3Header {
    std::int64_t Frames = -1;  // frames after the header frame, -1 when not stated
    std::uint32_t SamplesPerFrame = 0;
    bool HasPadding = false;
    std::uint32_t StartPadding = 0;
    std::uint32_t EndPadding = 0;
    std::int64_t Bytes = -1;  // of the file, as the header states them; -1 when not stated
    std::int64_t FrameAt = -1;  // where the header frame starts; -1 when there is none
};

// Reads the header of the file that starts at the beginning of `bytes`;
// leaves the position where it was.
TMp3Header InspectMp3Header(TStream& bytes);

// The samples a decoder delivers from an MP3 header's statement: all of its
// frames, less the encoder delay and padding when the LAME extension gives
// them. The decoder's own delay (529 samples) shifts both cuts, so padding
// shorter than it cuts nothing at the end.
std::int64_t Mp3DeliveredSamples(const TMp3Header& header);

// How a decode of an MP3 file cuts the samples of its frames, and what it
// then delivers (-1 unknown), given the samples its frames hold as counted
// (-1 when they could not be) and the file's size. Every frame is decoded
// and cut as FFmpeg cuts it: the delay at the start when a LAME header gives
// it, and the padding where the stated count puts it. A frame count that the
// frames match is the file's statement, and frames missing from it are a
// file that ends early. Otherwise (no count; more frames than it states, as
// in files joined one after another; a byte count the file far exceeds) the
// padding is cut only where a count puts it in a file not joined, and the
// length is counted, not stated.
struct TMp3Plan {
    TMp3Cuts Cuts;
    std::int64_t Length = -1;
    bool LengthExact = false;
};
TMp3Plan PlanMp3(const TMp3Header& header, std::int64_t countedSamples, std::int64_t fileBytes);

}  // namespace corvanel
