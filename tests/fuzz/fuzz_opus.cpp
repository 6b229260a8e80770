// fuzz-seeds: tests/fixtures/*.opus
// fuzz-options: -malloc_limit_mb=96
//
// An Opus file of any content through whole runs of the Opus input, read over an attached
// stream or by name.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/OpusIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TOpusIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
