#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "audio/tags/AuTags.h"

namespace corvanel {

// The ID3v1 block: the fixed 128-byte record at the very end of a file, in its
// ID3v1.1 variant with a track number. The block's texts are ISO-8859-1;
// the values hold them as the system's narrow text (UTF-8), and a character
// beyond ISO-8859-1 is written as '?'.
class TId3v1Tags : public TAuTags {
public:
    static constexpr std::size_t kBlockSize = 128;
    static constexpr std::uint8_t kGenreCount = 148;
    static constexpr std::uint8_t kInitialGenreId = 12;  // "Other"

    TId3v1Tags();

    std::string ClassName() const override { return "TId3v1Tags"; }

    std::string Title() const { return AsString("title"); }
    // Only a text value reads as the artist; anything else reads empty.
    std::string Artist() const;
    std::string Album() const { return AsString("album"); }
    std::uint16_t Year() const { return static_cast<std::uint16_t>(AsInteger("year")); }
    std::string Comment() const { return AsString("comment"); }
    std::uint8_t Track() const { return static_cast<std::uint8_t>(AsInteger("track")); }
    // A stored genre of 148 or more reads as the initial genre.
    std::uint8_t GenreId() const;
    std::string Genre() const;

    void SetTitle(const std::string& v) { SetValue("title", v); }
    void SetArtist(const std::string& v) { SetValue("artist", v); }
    void SetAlbum(const std::string& v) { SetValue("album", v); }
    void SetYear(std::uint16_t v) { SetValue("year", v); }
    void SetComment(const std::string& v) { SetValue("comment", v); }
    void SetTrack(std::uint8_t v) { SetValue("track", v); }
    void SetGenreId(std::uint8_t v) { SetValue("genre", v); }
    // Stores the index of the first genre name equal to the trimmed text
    // without regard to case; a text that names no genre changes nothing.
    void SetGenre(std::string_view name);

    // Whether the file ends with a block; the file position is kept.
    bool DetectInFile(int fd) override;
    // Clears, then reads the block at the end of the file; the position is
    // left at the end of the file.
    bool ReadFromFile(int fd) override;
    // Appends a block built from the values (an existing block stays; the new
    // one follows it). A failed write takes the file back to its old length.
    bool WriteToFile(int fd, bool wideAsUtf8) override;
};

// The genre names by GenreId.
const std::array<std::string_view, TId3v1Tags::kGenreCount>& Id3v1GenreNames();

using TId3v1Block = std::array<std::uint8_t, TId3v1Tags::kBlockSize>;
// The block the values make.
TId3v1Block BuildId3v1Block(const TId3v1Tags& tags);
// Stores the block's fields into tags; false, storing nothing, when the block
// does not start with "TAG".
bool ParseId3v1Block(std::span<const std::uint8_t, TId3v1Tags::kBlockSize> block, TId3v1Tags& tags);

}  // namespace corvanel
