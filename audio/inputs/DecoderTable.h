#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/core/AuInput.h"
#include "audio/core/LibraryBinding.h"
#include "audio/tags/CoverArt.h"

namespace corvanel {

// A file's tags as text, in the order the file holds them; a key the file
// does not carry is absent.
using TTagList = std::vector<std::pair<std::string, std::string>>;

// One row of the decoder table: everything the program knows about a format.
// The codec libraries bound at start-up, the command line's help text and
// --info, and the test scripts (through `corvanel-convert --list-formats`)
// all read it, so a new format is its input's files plus one row.
struct TDecoderRow {
    using TFactory = std::function<std::unique_ptr<TAuFileIn>()>;
    using TLibrary = TLibraryBinding& (*)();
    // Reads the tags of `fileName`, whose input `opened` has read its header.
    using TTagReader = std::function<TTagList(TAuFileIn& opened, const std::string& fileName)>;
    // Reads the front cover the tags of `fileName` hold; raises
    // EAuException when the file cannot be opened.
    using TCoverReader = std::function<std::optional<TCoverArt>(const std::string& fileName)>;

    // A row that only selects an input (tests, synthetic inputs).
    TDecoderRow(std::string extension, TFactory create);
    TDecoderRow(std::string name, std::vector<std::string> extensions, TFactory create,
                std::vector<TLibrary> libraries, TTagReader tags, bool exactRanges = false,
                TCoverReader cover = {});

    std::string Name;
    // Dot included, ASCII, the text after a name's last dot; matched ignoring
    // case. The first is the format's usual one.
    std::vector<std::string> Extensions;
    // Raises EAuException when the input's codec library is missing.
    TFactory Create;
    // The libraries the input binds by file name, bound once at start-up.
    std::vector<TLibrary> Libraries;
    // Empty when the format carries no tags the program reads.
    TTagReader Tags;
    // Empty when the format's tags hold no picture the program reads.
    TCoverReader Cover;
    // A run over any StartSample..EndSample range gives exactly those samples
    // of a straight decode, bit for bit, and reaching the range's start costs
    // little, so a long file may be decoded in segments side by side
    // (tests/test_segmented.cpp holds the proof for every row that says so).
    // Musepack ranges are exact too, but only by decoding everything before
    // them: its last segment would cost a straight run.
    // A row may hold files of both kinds (ALAC and AAC in M4A; MP3 files
    // whose header frame counts every frame, and the others; WMA files
    // coded without noise, and with it): a reader that seeks by decoding
    // says so (TAuFormat::SeeksByDecoding), and its file is converted
    // straight (tests/test_mp3_segments.cpp and tests/test_wma_segments.cpp
    // prove the MP3 and WMA rules).
    bool ExactRanges = false;
};

// The rows, in the order in which they are tried.
const std::vector<TDecoderRow>& StandardDecoderTable();

// The row whose extension ends `name`, or null.
const TDecoderRow* FindDecoder(const std::vector<TDecoderRow>& table, std::string_view name);

// Every library of the table's rows, once each, in the rows' order.
std::vector<TDecoderRow::TLibrary> LibrariesOf(const std::vector<TDecoderRow>& table);

}  // namespace corvanel
