// fuzz-seeds: tests/fixtures/platform/src*.wav
// fuzz-options: -malloc_limit_mb=96
//
// A WAV album image of any content through whole runs of the WAV input, read
// over an attached stream or by name.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/WaveIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TWaveIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
