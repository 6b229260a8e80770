#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/core/AuFileOut.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {

// What happened to one name, for front ends that report per file.
struct TJobReport {
    enum Kind { jrConverted, jrMissing, jrFolder, jrUnsupported, jrFailed, jrInterrupted };
    Kind Outcome;
    std::string Source;
    std::string Destination;
    std::string Message;
};

// A failure's message with the system's reason after it, when there is one.
std::string FailureText(const std::string& message, const std::string& reason);

// Where and how one file is converted.
struct TConversionSettings {
    const std::vector<TDecoderRow>* Decoders = &StandardDecoderTable();
    std::string OutputFolder;
    // The command line checks its folder once; the window's may come and go.
    bool OutputFolderSettled = false;
    // Asked while the file runs; true stops it (and so it leaves nothing).
    std::function<bool()> StopWanted;
    // Damage a lossy decoder concealed fails the file instead of being noted.
    bool StrictDamage = false;
    // The source's tags are written into the output (LIST/INFO and "id3 "
    // chunks behind its data); a writer other than TWaveOut takes none.
    bool WriteTags = false;
    // Non-empty: the output's name, in place of the source's name with
    // ".wav" in the output folder (a track of an album image).
    std::string Destination{};
    // Only samples [RangeFirst, RangeEnd) of the source are converted;
    // RangeEnd -1 runs to the source's end.
    std::int64_t RangeFirst = 0;
    std::int64_t RangeEnd = -1;
    // With WriteTags, the tags written in place of the source's own (those
    // a cue sheet gives a track).
    std::optional<TTagList> Tags{};
    // Samples [First, End) of further files (End -1: to the file's end),
    // which follow the source's range in the same output: a track that
    // begins in one file of an album and ends in the next.
    struct TPart {
        std::string Source;
        std::int64_t First = 0;
        std::int64_t End = -1;
    };
    std::vector<TPart> FollowingParts{};

    bool Ranged() const { return RangeFirst > 0 || RangeEnd >= 0 || !FollowingParts.empty(); }
};

// The note on a converted file whose decoder concealed damage:
// "damaged: 2 frames concealed near 0:41.3"; empty when it concealed none.
std::string ConcealmentNote(const TConcealment& concealed);

// The row's input of `source`, as a conversion reads it: checking the
// digest the file keeps of its audio, where it keeps one.
std::unique_ptr<TAuFileIn> MakeFileInput(const TDecoderRow& row, const std::string& source);

// Sets samples [first, end) as the input's next run (end -1: to the end).
void ApplyRange(TAuStreamedInput& input, std::int64_t first, std::int64_t end);
// Sets the settings' range, where they have one, as the input's next run.
void ApplyRange(TAuStreamedInput& input, const TConversionSettings& settings);

// Makes the input a conversion reads `source` through; by default
// MakeFileInput's with the settings' range applied. A maker of its own
// applies the range itself.
using TInputMaker = std::function<std::unique_ptr<TAuInput>(const TDecoderRow& row, const std::string& source)>;

// Converts one file through `writer`, which must be idle, and says what
// became of it. The window's jobs and the command line both convert through
// this. `writerLock` is held whenever the writer's input or run changes, so
// that another thread holding it may stop the writer or read its progress.
// Raises EAuException when the file's input cannot be made (its codec
// library is missing); nothing was written then.
TJobReport ConvertFile(const std::string& source, TAuFileOut& writer, std::mutex& writerLock,
                       const TConversionSettings& settings, const TInputMaker& makeInput = {});

}  // namespace corvanel
