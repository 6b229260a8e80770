#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/core/LibraryBinding.h"

namespace corvanel {

// A cue sheet: the table of contents that rippers write beside an album
// image (one file holding the whole disc) or beside the files of its tracks.
// All text is UTF-8; times are CD frames of 1/75 s from the start of the
// FILE they lie in.

// REM lines as key (upper case) and value, in the sheet's order; unknown keys
// are kept as the sheet wrote them.
using TCueRemarks = std::vector<std::pair<std::string, std::string>>;

struct TCueIndex {
    int Number = 0;             // 0..99
    std::int64_t Frames = 0;    // from the start of its file
    std::size_t File = 0;       // the FILE it lies in, which may follow its track's
    int Line = 0;
};

struct TCueTrack {
    int Number = 0;  // 1..99
    std::string Type;  // AUDIO, MODE1/2352, ...
    std::string Title, Performer, Songwriter, Isrc;
    std::vector<std::string> Flags;
    std::int64_t Pregap = -1, Postgap = -1;  // frames; -1 when not given
    std::vector<TCueIndex> Indexes;          // in increasing number
    TCueRemarks Remarks;
    int Line = 0;  // of its TRACK line

    // The index of that number, or null.
    const TCueIndex* Index(int number) const;
};

struct TCueFile {
    std::string Name;  // as the sheet gives it
    std::string Type;  // WAVE, BINARY, MP3, ... (may be empty)
    std::vector<TCueTrack> Tracks;  // those whose TRACK line follows this FILE line
    int Line = 0;
};

struct TCueSheet {
    std::string Title, Performer, Songwriter, Catalog;
    TCueRemarks Remarks;
    std::vector<TCueFile> Files;
    // The text encoding the bytes were read in ("UTF-8", "UTF-16LE", "CP932", ...).
    std::string Encoding;

    // The first REM of that key (upper case), or empty.
    std::string Remark(std::string_view key) const;
    std::size_t TrackCount() const;
};

// libuchardet, which guesses the legacy encoding of text without a BOM.
// Bound by the first sheet that needs a guess (loading the binding again
// after that, as tests do, replaces it); a program without it still reads
// sheets (see CueTextToUtf8).
TLibraryBinding& UchardetLibrary();

// A cue sheet's bytes as UTF-8, and in `encoding` the encoding they were
// taken for. A BOM decides (UTF-8, UTF-16 LE or BE); otherwise a non-empty
// `explicitEncoding` (any name iconv knows) is used as given, valid UTF-8 is
// taken as it is, and anything else is what libuchardet guesses. Bytes the
// encoding cannot decode become U+FFFD. Raises EAuException for an
// encoding name iconv does not know.
std::string CueTextToUtf8(std::string_view bytes, const std::string& explicitEncoding = {},
                          std::string* encoding = nullptr);

// Parses a sheet's bytes (any encoding CueTextToUtf8 reads). Raises
// EAuException "Cue sheet line N: FAULT" for a line it cannot take, and
// "Cue sheet has no tracks" for a sheet without any.
TCueSheet ParseCueSheet(std::string_view bytes, const std::string& explicitEncoding = {});

// Frames of 1/75 s as samples at `sampleRate`.
std::int64_t CueFramesToSamples(std::int64_t frames, std::uint32_t sampleRate);

// A track's part of one FILE in samples, [First, End). Number 0 is the
// audio before the first track's INDEX 01 (a hidden track); a Continuation
// is the head of a file that belongs to the track before, which began in an
// earlier file (its gap, when each track has its own file).
struct TCueRange {
    int Number = 0;
    std::int64_t First = 0;
    std::int64_t End = 0;  // -1 when the file's length is not known
    bool Continuation = false;
    int Line = 0;  // of the track's INDEX 01; 0 for a hidden track or a continuation
};

// The ranges of FILE `file` of `sheet` in order, given the file's sample
// rate and length (-1 when not known: the last range then ends at -1). A
// track runs from its INDEX 01 to the next track's INDEX 01 in the same file,
// so the gaps (INDEX 00) are the end of the track before; the last runs to
// the file's end. Raises "Cue sheet line N: track T starts past the end of
// its file".
std::vector<TCueRange> CueTrackRanges(const TCueSheet& sheet, std::size_t file, std::uint32_t sampleRate,
                                      std::int64_t totalSamples);

// The ranges of the tracks a FLAC file's CUESHEET metadata block gives, in
// samples of the file (`totalSamples` long, -1 when not known): its offsets
// are samples already, so they are taken as they are. Gaps and the hidden
// track are as CueTrackRanges makes them; the lead-out ends the last track.
// Raises EAuException "The file's CUESHEET block is damaged" for a block
// whose lengths or order do not hold.
std::vector<TCueRange> FlacCueSheetRanges(std::span<const std::uint8_t> block, std::int64_t totalSamples);

// Where a FILE of a sheet is, on disk.
struct TCueFileLocation {
    enum TStatus {
        flNamed,          // the file the sheet names
        flOtherExtension, // the same base name with another supported extension
        flMissing,        // neither: Path is the named one
        flRefused,        // a name outside the sheet's folder: Path is empty
    };
    TStatus Status = flMissing;
    std::string Path;
};

// Finds FILE `name` of a sheet in folder `folder`. A FILE name is taken
// relative to the sheet's folder only: an absolute name, a drive name or a
// ".." component is refused, so that a sheet from elsewhere cannot make the
// program read (or later write beside) files outside the folder it came
// with. A backslash separates folders, as in sheets written on Windows.
// When the named file does not exist, the first of `extensions` (dot
// included) under which the same base name exists is taken: rippers write
// the sheet for the WAV file they then compress.
TCueFileLocation ResolveCueFile(const std::string& folder, const std::string& name,
                                const std::function<bool(const std::string&)>& exists,
                                const std::vector<std::string>& extensions);

// The track of that number in any FILE of the sheet; nullptr where none has it.
const TCueTrack* TrackNumbered(const TCueSheet& sheet, int number);

}  // namespace corvanel
