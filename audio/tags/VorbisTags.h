#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tags/AuTags.h"

namespace corvanel {

// The comments of Ogg Vorbis and FLAC streams, under six lower-case keys.
class TVorbisTags : public TAuTags {
public:
    TVorbisTags();

    std::string ClassName() const override { return "TVorbisTags"; }

    std::u16string Album() const { return AsWideString("album"); }
    std::u16string Artist() const { return AsWideString("artist"); }
    std::u16string Date() const { return AsWideString("date"); }
    std::u16string Genre() const { return AsWideString("genre"); }
    std::u16string Title() const { return AsWideString("title"); }
    std::u16string Track() const { return AsWideString("tracknumber"); }

    void SetAlbum(const std::u16string& v) { SetValue("album", v); }
    void SetArtist(const std::u16string& v) { SetValue("artist", v); }
    void SetDate(const std::u16string& v) { SetValue("date", v); }
    void SetGenre(const std::u16string& v) { SetValue("genre", v); }
    void SetTitle(const std::u16string& v) { SetValue("title", v); }
    void SetTrack(const std::u16string& v) { SetValue("tracknumber", v); }
};

// One comment entry split at its first "=": the name before it, the value
// (UTF-8) after it. An entry without "=" has no name and no value.
struct TVorbisComment {
    std::string_view Name;
    std::string_view Value;
};
std::optional<TVorbisComment> SplitVorbisComment(std::string_view entry);

// The entries of a comment header as FLAC's VORBIS_COMMENT block holds it
// (little-endian lengths: the vendor string, the entry count, each entry),
// viewing `block`. Stops at the first length that runs past the block,
// keeping the entries before it.
std::vector<std::string_view> VorbisCommentEntries(std::span<const std::uint8_t> block);

// How a stream's comment list fills the six keys.
enum class TVorbisCommentRule {
    // Entries in order; a later entry with the same name (in any case)
    // replaces an earlier one; keys without an entry keep their value.
    vcLastWins,
    // Per key, the first entry whose name matches it without regard to case;
    // every key is assigned, one without an entry as empty text.
    vcFirstWins,
};

// Stores the entries' values, decoded from UTF-8, under the matching keys.
// The entries are taken as they are; the caller clears the container first.
void ApplyVorbisComments(TVorbisTags& tags, std::span<const std::string_view> entries,
                         TVorbisCommentRule rule);

}  // namespace corvanel
