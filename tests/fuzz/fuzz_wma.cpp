// fuzz-seeds: tests/fixtures/platform/*.wma
// fuzz-options: -malloc_limit_mb=96
//
// A WMA file of any content through whole runs of the Windows Media input,
// read over an attached stream or by name.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/WMIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TWMIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
