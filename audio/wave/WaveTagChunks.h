#pragma once

// The chunks that carry a source's tags behind the data chunk of a WAV file:
// a LIST chunk of type INFO and an "id3 " chunk holding an ID3v2.4 tag. Pure
// functions of the fields, as the header builders are, so that the layouts
// can be checked without a writer; any text gives a well-formed chunk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/tags/CoverArt.h"
#include "audio/tags/TagFields.h"

namespace corvanel::wav {

// A text longer than this is left out: a tag is for a player's display, and
// no size field of either chunk can be pushed past its limit by what is left.
inline constexpr std::size_t kMaxTagTextBytes = 1 << 20;

// The LIST/INFO chunk of the non-empty fields (INAM, IART, IPRD, ICRD, ITRK,
// IGNR, ICMT), each a NUL-terminated UTF-8 string padded to an even length;
// empty when no field has a text.
std::vector<std::uint8_t> BuildInfoChunk(const TTagFields& fields);

// The "id3 " chunk of an ID3v2.4 tag with a UTF-8 frame per non-empty field
// (TIT2, TPE1, TALB, TDRC, TRCK, TCON, and COMM in language "eng" with an
// empty description), padded to an even length; empty when no field has a text.
std::vector<std::uint8_t> BuildId3Chunk(const TTagFields& fields);
// The same with the cover behind the text frames as an APIC frame (ISO-8859-1
// MIME type, picture type 3, empty description, the image's bytes). A cover
// of no bytes or more than kMaxCoverBytes is left out, and a MIME type that
// is not printable ASCII is replaced by the one the image's bytes show.
std::vector<std::uint8_t> BuildId3Chunk(const TTagFields& fields, const std::optional<TCoverArt>& cover);

// What follows the data chunk: the INFO chunk, then the "id3 " chunk.
std::vector<std::uint8_t> BuildTagChunks(const TTagFields& fields);
std::vector<std::uint8_t> BuildTagChunks(const TTagFields& fields, const std::optional<TCoverArt>& cover);

}  // namespace corvanel::wav
