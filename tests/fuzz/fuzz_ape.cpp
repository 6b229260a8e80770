// fuzz-seeds: tests/fixtures/platform/*.ape
// fuzz-options: -malloc_limit_mb=96
//
// A Monkey's Audio file of any content through whole runs of the Monkey's
// Audio input, read by name or from an attached stream.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/MACIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TMACIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
