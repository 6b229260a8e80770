// fuzz-seeds: tests/fixtures/wv-*.wv
// fuzz-options: -malloc_limit_mb=96
//
// A WavPack file of any content through whole runs of the WavPack input, read over an
// attached stream or by name (where a correction file beside it may be looked for).

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/WavPackIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TWavPackIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
