/*
 * Turns the comment list of an Ogg Vorbis or FLAC stream into values under six fixed keys.
 * VorbisCommentEntries cuts a raw block into text views; ApplyVorbisComments splits each entry at
 * its "=" and stores the values whose names match a key, converted to UTF-16. The views point into
 * the caller's block, so that memory has to stay alive until the values are stored.
 */
#include "audio/tags/VorbisTags.h"

#include <array>

#include "audio/core/ByteOrder.h"
#include "audio/core/TextCodec.h"

namespace corvanel {
namespace {

// The keys in the order the first-wins rule assigns them.
constexpr std::array<std::string_view, 6> kKeys = {"title", "artist", "album",
                                                   "date", "genre", "tracknumber"};

}  // namespace

TVorbisTags::TVorbisTags() {
    for (std::string_view key : kKeys) AddTag(key, TTagValue{});
}

std::optional<TVorbisComment> SplitVorbisComment(std::string_view entry) {
    // Only the first "=" splits, so "title=a=b" gives the value "a=b"; "=x" gives an empty name,
    // which matches no key.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return TVorbisComment{entry.substr(0, eq), entry.substr(eq + 1)};
}

void ApplyVorbisComments(TVorbisTags& tags, std::span<const std::string_view> entries,
                         TVorbisCommentRule rule) {
    if (rule == TVorbisCommentRule::vcLastWins) {
        for (std::string_view entry : entries) {
            const auto comment = SplitVorbisComment(entry);
            if (!comment) continue;
            for (std::string_view key : kKeys) {
                if (CompareTextNoCase(comment->Name, key) == 0) {
                    tags.SetValue(key, Utf8ToUtf16(comment->Value));
                    break;
                }
            }
        }
        return;
    }
    for (std::string_view key : kKeys) {
        std::string_view value;
        for (std::string_view entry : entries) {
            const auto comment = SplitVorbisComment(entry);
            if (comment && CompareTextNoCase(comment->Name, key) == 0) {
                value = comment->Value;
                break;
            }
        }
        tags.SetValue(key, Utf8ToUtf16(value));
    }
}

std::vector<std::string_view> VorbisCommentEntries(std::span<const std::uint8_t> block) {
    std::vector<std::string_view> entries;
    std::size_t at = 0;
    // A length, and what it measures, both within the block.
    const auto take = [&](std::string_view& text) {
        // The offset never passes the block's end, so the subtraction cannot wrap; comparing with
        // what remains, instead of adding size to the offset, keeps a huge length from
        // overflowing.
        if (block.size() - at < 4) return false;
        const std::uint32_t size = bytes::GetLE32(block.data() + at);
        at += 4;
        if (block.size() - at < size) return false;
        text = {reinterpret_cast<const char*>(block.data() + at), size};
        at += size;
        return true;
    };
    std::string_view vendor;
    if (!take(vendor) || block.size() - at < 4) return entries;
    std::uint32_t count = bytes::GetLE32(block.data() + at);
    at += 4;
    // The stated count only limits the loop: a count of 1000 over three complete entries yields
    // three.
    for (std::string_view entry; count > 0 && take(entry); --count) entries.push_back(entry);
    return entries;
}

}  // namespace corvanel
