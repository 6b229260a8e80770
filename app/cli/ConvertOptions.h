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
    bool Append = false;
    bool KeepPartial = false;
    bool Info = false;
    bool Quiet = false;
    bool Help = false;
    bool Version = false;
    bool ListFormats = false;  // hidden: for the test scripts
    std::vector<std::string> Files;
};

struct TParseResult {
    TConvertOptions Options;
    std::string Error;  // non-empty: a usage error, exit status 2
};

TParseResult ParseConvertOptions(const std::vector<std::string>& args);
std::string ConvertUsage();

}  // namespace corvanel
