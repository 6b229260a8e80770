// fuzz-seeds: tests/fuzz/seeds/fuzz_vorbis_comments/*
// fuzz-options: -malloc_limit_mb=64
//
// The comment split and both fill rules over any entries: the first byte
// picks the rule, the rest is split into entries at newlines.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "audio/tags/VorbisTags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto rule = (data[0] & 1) ? corvanel::TVorbisCommentRule::vcFirstWins
                                    : corvanel::TVorbisCommentRule::vcLastWins;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string_view> entries;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (std::string_view entry : entries) {
        const auto comment = corvanel::SplitVorbisComment(entry);
        if (comment && comment->Name.size() + 1 + comment->Value.size() != entry.size()) std::abort();
    }
    corvanel::TVorbisTags tags;
    corvanel::ApplyVorbisComments(tags, entries, rule);
    if (tags.Count() != 6) std::abort();
    (void)tags.Title();
    return 0;
}
