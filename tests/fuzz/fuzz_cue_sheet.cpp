// fuzz-seeds: tests/fuzz/seeds/fuzz_cue_sheet/*
// fuzz-options: -malloc_limit_mb=64
//
// A cue sheet of any text, and a FLAC CUESHEET block of any bytes, timed
// against a file of any length: a failure is an EAuException, and every
// range a sheet gives lies in order within its file.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/tags/CueSheet.h"

namespace {

void CheckRanges(const std::vector<corvanel::TCueRange>& ranges, std::int64_t total) {
    std::int64_t last = 0;
    for (const corvanel::TCueRange& range : ranges) {
        if (range.First < last || (range.End >= 0 && range.End < range.First)) std::abort();
        if (total >= 0 && range.End > total) std::abort();
        last = range.First;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first bytes choose the parser and the file's length in seconds
    // (none for 0), the rest is the sheet.
    const bool block = (data[0] & 1) != 0;
    const std::int64_t total = data[1] == 0 ? -1 : std::int64_t{data[1]} * 44100;
    const std::uint32_t rate = (data[0] & 2) != 0 ? 44100 : 22050;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    try {
        if (block) {
            CheckRanges(corvanel::FlacCueSheetRanges(rest, total), total);
        } else {
            const corvanel::TCueSheet sheet = corvanel::ParseCueSheet(
                std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), "UTF-8");
            for (std::size_t f = 0; f < sheet.Files.size(); ++f)
                CheckRanges(corvanel::CueTrackRanges(sheet, f, rate, total), total);
        }
    } catch (const corvanel::EAuException&) {
    }
    return 0;
}
