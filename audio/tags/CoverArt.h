#pragma once

// The front cover a source's tags hold, found by pure parsers of each tag
// format's picture: a FLAC PICTURE block, an ID3v2 APIC (or version 2.2 PIC)
// frame, an APEv2 binary item, an MP4 "covr" item. Every length is checked
// against the bytes there; a picture that lies about its size is no picture.
// Each format prefers a picture of type 3 (front cover), else takes its first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/tags/FlacBlocks.h"

namespace corvanel {

struct TCoverArt {
    std::string Mime;  // "image/png", "image/jpeg", ...; empty when unknown
    std::vector<std::uint8_t> Data;

    bool operator==(const TCoverArt&) const = default;
};

// A larger picture is left out whole: the WAV file's ID3v2 tag is for a
// player's display, and a picture cut short would be a broken one.
inline constexpr std::size_t kMaxCoverBytes = std::size_t{16} << 20;

// The MIME type the image's first bytes show (PNG, JPEG, GIF, BMP, WebP), or empty.
std::string SniffImageMime(std::span<const std::uint8_t> data);

// From the data of FLAC PICTURE blocks (type 6).
std::optional<TCoverArt> FlacPictureCover(const std::vector<TFlacBlock>& blocks);
// From a whole ID3v2 tag, its 10-byte header first (versions 2.2 to 2.4,
// unsynchronisation undone; compressed or encrypted frames are passed over).
std::optional<TCoverArt> Id3v2Cover(std::span<const std::uint8_t> tag);
// From bytes that end with an APEv2 tag's footer: the item "Cover Art
// (Front)", else the first binary "Cover Art (...)" item; the value is a
// file name, a NUL, then the image.
std::optional<TCoverArt> APEv2Cover(std::span<const std::uint8_t> tail);
// From the body of an MP4 "moov" atom: the first image of
// udta/meta/ilst/covr.
std::optional<TCoverArt> Mp4Cover(std::span<const std::uint8_t> moov);

// The same from files, read by position through a descriptor (its file
// position is neither used nor moved); nothing when the file has no such
// tag, cannot be read, or holds a tag too large to hold a picture we keep.
std::optional<TCoverArt> ReadFlacCover(int fd);
// The ID3v2 tag at the start of the file.
std::optional<TCoverArt> ReadId3v2Cover(int fd);
// The APEv2 tag at the end of the file, or before an ID3v1 block there.
std::optional<TCoverArt> ReadAPEv2Cover(int fd);
std::optional<TCoverArt> ReadMp4Cover(int fd);

}  // namespace corvanel
