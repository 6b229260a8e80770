#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/wave/WaveHeader.h"

namespace corvanel {

// The command line of corvanel-convert.
struct TConvertOptions {
    std::string OutputDir;  // empty: beside each source
    unsigned Jobs = 0;      // 0: the number of processors
    TWavType Format = wtPCM;
    std::optional<std::uint16_t> BlockSize;
    bool Recursive = false;
    std::vector<std::string> FilesFrom;  // lists of names; "-" is standard input
    bool NullSeparated = false;          // the lists separate names by NUL, not newline
    bool NoClobber = false;
    std::string ReportFile;  // empty: no JSON report
    bool Append = false;
    bool KeepPartial = false;
    bool Strict = false;  // damage a lossy decoder concealed fails the file
    bool Tags = false;    // the source's tags are written into each output
    std::string CueEncoding;  // empty: each cue sheet's encoding is detected
    bool Split = false;  // an image that carries its own cue sheet converts into its tracks
    bool Info = false;
    bool Quiet = false;
    bool Help = false;
    bool Version = false;
    bool ListFormats = false;  // hidden: for the test scripts
    bool ListLibraries = false;  // hidden: the sonames bound at run time, for packaging
    std::vector<std::string> Files;
};

struct TParseResult {
    TConvertOptions Options;
    std::string Error;  // non-empty: a usage error, exit status 2
};

// Parses as getopt_long does: short options bundle (-qj4), a short option's
// value follows it or is the next argument (-oDIR, -o DIR), a long option's
// value follows "=" or is the next argument, a long option may be shortened
// to any prefix that names it alone, options and names mix, and "--" ends the
// options. Every value is checked here, before any file is looked at.
TParseResult ParseConvertOptions(const std::vector<std::string>& args);
std::string ConvertUsage();

}  // namespace corvanel
