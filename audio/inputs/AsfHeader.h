#pragma once

// What a WMA file's ASF header says before FFmpeg is loaded (its tags among
// it), and the number of samples a WMA stream of a stated duration decodes to.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/core/Stream.h"

namespace corvanel {

// Whether the file that starts at the beginning of `bytes` has an ASF
// header, and whether it holds a content-encryption object.
struct TAsfHeader {
    bool Present = false;
    bool Protected = false;
    // The file properties' play duration less the preroll, in 100-nanosecond
    // units (muxers write whole milliseconds); -1 when absent.
    std::int64_t Duration = -1;
    // The data object holds every packet it counts, each of the one size
    // the file properties give: the file is whole (though a packet may
    // still be damaged inside). False for a broadcast file, whose counts
    // are left open.
    bool DataWhole = false;
};
// Reads only the headers of the header's objects, and leaves the position
// where it was.
TAsfHeader InspectAsfHeader(TStream& bytes);

// What the header says of a file plain enough for our own packet reader:
// one stream, WMA version 1 or 2 audio, every packet of the one size the
// file properties give and all of them within the data object and the
// file, nothing scrambled, encrypted or extended in its payloads. Any other
// file is left to FFmpeg's demuxer, which knows every variant.
struct TAsfLayout {
    std::uint64_t FirstPacket = 0;  // where the data object's packets start
    std::uint32_t PacketSize = 0;
    std::uint64_t Packets = 0;
    // The file properties' preroll, as the packets' presentation times
    // count it (milliseconds, its low 32 bits as demuxers read it).
    std::uint32_t PrerollMs = 0;
    std::uint8_t Stream = 0;  // the audio stream's number, 1 to 127
    // The stream's WAVEFORMATEX, and the codec's extra data after it.
    std::uint16_t FormatTag = 0;
    std::uint16_t Channels = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t BytesPerSecond = 0;
    std::uint16_t BlockAlign = 0;
    std::uint16_t BitsPerSample = 0;
    std::vector<std::uint8_t> Extra;
};
// Leaves the position where it was.
std::optional<TAsfLayout> ReadAsfLayout(TStream& bytes);

// The texts of the header's content description objects, as (key, UTF-8
// text): title, artist, comment, album, date, tracknumber and genre (the
// zero-based WM/Track counted from one where no WM/TrackNumber is given).
// Every length is checked against its object; a length that runs past it
// ends that object's texts.
std::vector<std::pair<std::string, std::string>> ReadAsfTags(TStream& bytes);

// The samples of a WMA (version 1 or 2) stream of `frameLength`-sample
// frames whose header lasts `duration` (100-nanosecond units, written to the
// millisecond). The packets hold whole frames; the decoder holds the first
// one back to overlap it with the next and never delivers it. Only the
// header's word: a muxer that rounds the millisecond up states a frame more
// where that passes a frame's end, so a whole file's packets count better.
std::int64_t WmaDeliveredSamples(std::int64_t duration, std::uint32_t sampleRate, std::uint32_t frameLength);

// The frame length of WMA versions 1 and 2 at a sample rate.
std::uint32_t WmaFrameLength(std::uint32_t sampleRate, int version);

}  // namespace corvanel
