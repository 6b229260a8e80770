#include "audio/tags/TagFields.h"

#include <algorithm>

#include "audio/tags/Id3v1Tags.h"

namespace corvanel {
namespace {

struct TKeyField {
    std::string_view Key;
    TTagField Field;
};

// Every format's names in one place. ID3v2.2's three-letter ids reach here
// already renamed to their later form by the ID3v2 reader; the year comes
// as TYER from 2.3 tags and TDRC from 2.4 ones, and as Year/year from APEv2
// and ID3v1.
constexpr TKeyField kKeys[] = {
    {"TITLE", TTagField::Title},         {"TIT2", TTagField::Title},
    {"ARTIST", TTagField::Artist},       {"TPE1", TTagField::Artist},
    {"ALBUM", TTagField::Album},         {"TALB", TTagField::Album},
    {"DATE", TTagField::Date},           {"YEAR", TTagField::Date},
    {"TDRC", TTagField::Date},           {"TYER", TTagField::Date},
    {"TRACKNUMBER", TTagField::Track},   {"TRACK", TTagField::Track},
    {"TRCK", TTagField::Track},          {"GENRE", TTagField::Genre},
    {"TCON", TTagField::Genre},          {"COMMENT", TTagField::Comment},
    {"COMM", TTagField::Comment},
};

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameKey(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// An ID3v2.3 genre that refers to the ID3v1 list, "(17)", as the name it
// stands for; any other text as it is.
std::string GenreText(const std::string& text) {
    if (text.size() < 3 || text.size() > 5 || text.front() != '(' || text.back() != ')') return text;
    std::size_t id = 0;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return text;
        id = id * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    if (id >= TId3v1Tags::kGenreCount) return text;
    return std::string(Id3v1GenreNames()[id]);
}

}  // namespace

std::optional<TTagField> TagFieldOf(std::string_view key) {
    for (const TKeyField& k : kKeys)
        if (SameKey(k.Key, key)) return k.Field;
    return std::nullopt;
}

TTagFields TagFieldsOf(const std::vector<std::pair<std::string, std::string>>& tags) {
    TTagFields fields;
    for (const auto& [key, text] : tags) {
        const std::optional<TTagField> field = TagFieldOf(key);
        if (!field || text.empty()) continue;
        std::string& slot = fields[static_cast<std::size_t>(*field)];
        if (slot.empty()) slot = *field == TTagField::Genre ? GenreText(text) : text;
    }
    return fields;
}

}  // namespace corvanel
