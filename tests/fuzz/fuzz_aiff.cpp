// fuzz-seeds: tests/fixtures/aiff-*.aif*
// fuzz-options: -malloc_limit_mb=96
//
// An AIFF or AIFF-C file of any content through whole runs of the AIFF input, read over
// an attached stream or by name.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/AiffIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TAiffIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
