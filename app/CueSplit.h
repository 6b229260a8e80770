#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/FileConversion.h"
#include "audio/inputs/DecoderTable.h"

namespace corvanel {

// A name ending in ".cue", letter case ignored.
bool IsCueSheet(const std::string& name);

// A sheet's bytes; raises EAuException when it cannot be read or is far
// larger than any sheet.
std::string ReadCueBytes(const std::string& name);

// The formats an album image may have: those of `decoders`, and the WAV
// file a ripper wrote the sheet for, which is no source on its own.
std::shared_ptr<const std::vector<TDecoderRow>> ImageDecoders(const std::vector<TDecoderRow>& decoders);

// The extensions an image a sheet names may have.
std::vector<std::string> ImageExtensions(const std::vector<TDecoderRow>& decoders = StandardDecoderTable());

// The output name of a track: "03 - Title.wav", "03.wav" without a title.
// Bytes a file name cannot hold ("/", NUL, control characters) become "_",
// and a name longer than 255 bytes loses the end of its title, on a UTF-8
// character's boundary.
std::string TrackFileName(int number, const std::string& title);

// One track of a sheet, to be converted from its image.
struct TCueTrackJob {
    int Number = 0;
    std::string Image;         // the image's path
    std::int64_t First = 0;    // samples [First, End) of the image
    std::int64_t End = -1;     // -1: to the image's end
    std::int64_t ImageSamples = -1;
    // Its parts in the images after Image: the head of the next file, when
    // each track has a file of its own and the next one starts with a gap.
    std::vector<TConversionSettings::TPart> FollowingParts;
    std::string FileName;      // below the output folder
    TTagList Tags;             // the sheet's fields for the track
    std::string Failure;       // non-empty: the track fails without a run
    // What its report line notes: "album.wav read as album.flac" where the
    // file the sheet names was missing and its base name was found.
    std::string Note;
    // The formats the images are decoded by.
    std::shared_ptr<const std::vector<TDecoderRow>> Decoders;
};

// `settings` with what converts `track` into `destination`: its ranges, its
// images' formats and, when tags are written, the sheet's.
TConversionSettings TrackSettings(TConversionSettings settings, const TCueTrackJob& track,
                                  const std::string& destination);

// What a sheet converts into.
struct TCuePlan {
    std::string Failure;  // non-empty: the sheet fails as a whole, and nothing is converted
    std::vector<TCueTrackJob> Tracks;
    std::vector<std::string> Images;  // the images found, converted through the sheet
};

// Reads sheet `name`, finds its images and times its tracks by them.
// `encoding` non-empty: the sheet's text encoding, as iconv names it.
// `decoders` are the formats the images are decoded by, so that a job with
// a table of its own opens each image as it will convert it.
TCuePlan PlanCueSplit(const std::string& name, const std::string& encoding,
                      const std::vector<TDecoderRow>& decoders = StandardDecoderTable());

// What an image that carries its own cue sheet converts into with --split:
// a sheet in a CUESHEET or Cuesheet tag (its FILE names are not looked at),
// or else a FLAC file's CUESHEET block. Nothing for an image without one,
// which converts whole; a failed plan for a sheet that cannot be followed.
std::optional<TCuePlan> PlanEmbeddedSplit(const std::string& image,
                                          const std::vector<TDecoderRow>& decoders = StandardDecoderTable());

}  // namespace corvanel
