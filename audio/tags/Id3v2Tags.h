#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tags/AuTags.h"

namespace corvanel {

// The frame-structured tag at the front of a file. Reads versions 2.2, 2.3
// and 2.4 from a descriptor's current position, keeping twelve text frames
// under their identifiers; writes a version 2.4 tag in front of a file.
class TId3v2Tags : public TAuTags {
public:
    // The twelve frames, in the order the writer puts them.
    enum class TFrame { Album, Artist, Genre, Title, Track, Year, Comment, Composer, Encoder,
                        Copyright, Language, Link };

    TId3v2Tags();

    std::string ClassName() const override { return "TId3v2Tags"; }

    // True when values live under the four-character identifiers of versions
    // 2.3 and 2.4, false for the three-character ones of version 2.2.
    bool LongIds() const { return FLongIds; }
    // The identifier the properties use for a frame under the current flag.
    std::string_view Id(TFrame frame) const;

    std::u16string Album() const { return AsWideString(Id(TFrame::Album)); }
    std::u16string Artist() const { return AsWideString(Id(TFrame::Artist)); }
    std::u16string Genre() const { return AsWideString(Id(TFrame::Genre)); }
    std::u16string Title() const { return AsWideString(Id(TFrame::Title)); }
    std::string Track() const { return AsString(Id(TFrame::Track)); }
    std::string Year() const { return AsString(Id(TFrame::Year)); }
    // Only what is set in memory: the comment frame is never read or written.
    std::u16string Comment() const { return AsWideString(Id(TFrame::Comment)); }
    std::u16string Composer() const { return AsWideString(Id(TFrame::Composer)); }
    std::u16string Encoder() const { return AsWideString(Id(TFrame::Encoder)); }
    std::u16string Copyright() const { return AsWideString(Id(TFrame::Copyright)); }
    std::u16string Language() const { return AsWideString(Id(TFrame::Language)); }
    std::u16string Link() const { return AsWideString(Id(TFrame::Link)); }

    void SetAlbum(const std::u16string& v) { SetValue(Id(TFrame::Album), v); }
    void SetArtist(const std::u16string& v) { SetValue(Id(TFrame::Artist), v); }
    void SetGenre(const std::u16string& v) { SetValue(Id(TFrame::Genre), v); }
    void SetTitle(const std::u16string& v) { SetValue(Id(TFrame::Title), v); }
    void SetTrack(const std::string& v) { SetValue(Id(TFrame::Track), v); }
    void SetYear(const std::string& v) { SetValue(Id(TFrame::Year), v); }
    void SetComment(const std::u16string& v) { SetValue(Id(TFrame::Comment), v); }
    void SetComposer(const std::u16string& v) { SetValue(Id(TFrame::Composer), v); }
    void SetEncoder(const std::u16string& v) { SetValue(Id(TFrame::Encoder), v); }
    void SetCopyright(const std::u16string& v) { SetValue(Id(TFrame::Copyright), v); }
    void SetLanguage(const std::u16string& v) { SetValue(Id(TFrame::Language), v); }
    void SetLink(const std::u16string& v) { SetValue(Id(TFrame::Link), v); }

    // Whether a valid tag header is at the current position, which is kept.
    bool DetectInFile(int fd) override;
    // Clears, then reads the tag at the current position; afterwards the
    // position is the end of the tag, also when frame reading stopped early.
    // Frame sizes are checked against the tag's end before anything is read.
    bool ReadFromFile(int fd) override;
    // Puts a version 2.4 tag of the values in front of the file's content
    // (a tag already there stays, behind the new one). With wideAsUtf8 wide
    // values are written as UTF-8, others as ISO-8859-1 (encoding 0), or as
    // UTF-8 when they hold a character beyond it. A failure leaves
    // the content as it was. The descriptor's position is not moved.
    bool WriteToFile(int fd, bool wideAsUtf8) override;

private:
    bool FLongIds = true;
};

// The 10-byte tag header.
struct TId3v2Header {
    static constexpr std::size_t kSize = 10;
    std::uint8_t Major = 0;
    std::uint8_t Revision = 0;
    std::uint8_t Flags = 0;
    std::uint32_t Size = 0;  // bytes after the header, footer excluded

    bool HasFooter() const { return (Flags & 0x10) != 0; }
    // Header, frames and padding, and the footer when there is one.
    std::int64_t TagLength() const { return kSize + std::int64_t{Size} + (HasFooter() ? kSize : 0); }
};
// The header when the bytes form a valid one for versions 2, 3 or 4.
std::optional<TId3v2Header> ParseId3v2Header(std::span<const std::uint8_t, TId3v2Header::kSize> bytes);

// Synchsafe integers: 28 bits in four bytes of seven bits each. Decoding
// fails when a byte has its high bit set; encoding needs a value below 2^28.
std::optional<std::uint32_t> DecodeSynchsafe(const std::uint8_t* p);
void EncodeSynchsafe(std::uint8_t* p, std::uint32_t value);

// A text frame's data (encoding byte first) as a value: narrow text for
// encoding 0 (ISO-8859-1, held as UTF-8), wide text for 1 (UTF-16 with or without a byte-order mark) and
// 3 (UTF-8); nothing for any other encoding or empty data.
std::optional<TTagValue> DecodeId3v2Text(std::span<const std::uint8_t> data);

// The version 2.4 tag the writer puts in front of a file: header, frames and
// zero padding to a multiple of 16 bytes. Nothing when a size does not fit
// in a synchsafe integer.
std::optional<std::vector<std::uint8_t>> BuildId3v2Tag(const TId3v2Tags& tags, bool wideAsUtf8);

}  // namespace corvanel
