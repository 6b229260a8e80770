#pragma once

// Ogg pages as the Ogg Vorbis and Opus inputs need them without their
// libraries: to find where the Ogg data of a file ends.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/core/Stream.h"

namespace corvanel {

// Where the checksum sits in a page header.
constexpr std::size_t kOggChecksumOffset = 22;

// The checksum of a whole page: CRC-32, polynomial 0x04C11DB7, most
// significant bit first, starting from 0, over the page with its checksum
// field taken as zero.
std::uint32_t OggPageChecksum(const std::uint8_t* page, std::size_t bytes);

struct TOggPage {
    std::int64_t End;  // the stream offset just after the page
    bool EndOfStream;  // the page ends its logical stream
};

// The last whole page with a true checksum in [start, length) of the stream,
// found in one backward pass, or none; a read error raises EAuException. A
// chance "OggS" in noise or a page cut short is no page.
std::optional<TOggPage> LastOggPage(TStream& stream, std::int64_t start, std::int64_t length);

// Where the Ogg data of a seekable stream whose Ogg part begins at `start`
// ends, which is what a library must be shown as the stream's end: bytes
// after the last whole page (a tag, a cut page) are no part of it.
struct TOggEnd {
    // Just after the last whole page; INT64_MAX where the stream holds no
    // page near its start (left to the library to refuse) or cannot be read.
    std::int64_t End = INT64_MAX;
    // The last whole page does not end its stream: the file is cut short.
    bool NoEndPage = false;
};
// Leaves the stream at `start`.
TOggEnd FindOggEnd(TStream& stream, std::int64_t start);

}  // namespace corvanel
