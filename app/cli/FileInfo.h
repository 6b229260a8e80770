#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "app/FileConversion.h"

namespace corvanel {

// Prints a file's format and the tags its input read, one key=value a line.
// `blankLineFirst` separates it from the file before. Keys and values that
// hold control characters are quoted as report lines quote names. A name
// that is not a readable file of a supported type prints nothing and answers
// what became of it, in the words a conversion would use. A cue sheet
// (.cue) prints its tracks, timed by the images its FILE lines name.
std::optional<TJobReport> PrintFileInfo(const std::string& name, std::FILE* out, bool blankLineFirst);
// Prints the decoder table for the test scripts: a format a line, its name
// then its extensions, separated by tabs.
void PrintFormats(std::FILE* out);

}  // namespace corvanel
