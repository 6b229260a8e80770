#pragma once

// The fields a WAV file's tags can carry, found among a source's tags under
// whatever names its format gives them. Pure functions, so that the mapping
// can be checked without a file.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel {

enum class TTagField : std::size_t { Title, Artist, Album, Date, Track, Genre, Comment };
inline constexpr std::size_t kTagFieldCount = 7;

// One text per field, empty where the source has none.
using TTagFields = std::array<std::string, kTagFieldCount>;

// The field a source's key stands for (Vorbis comment, APEv2 item, ID3v2
// frame, ID3v1 or MP4 name), letter case ignored; none for any other key.
std::optional<TTagField> TagFieldOf(std::string_view key);

// The fields of a source's (key, text) pairs: the first non-empty text of
// each field wins, as a player shows the first of repeated keys. A genre
// that refers to the ID3v1 list by number, "(17)", is given by its name.
TTagFields TagFieldsOf(const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace corvanel
