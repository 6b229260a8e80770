#pragma once

// Ogg pages as the Ogg Vorbis input needs them without the library: to find
// where the Ogg data of a file ends.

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

}  // namespace corvanel
