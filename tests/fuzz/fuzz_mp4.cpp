// fuzz-seeds: tests/fixtures/m4a-*.m4a tests/fixtures/m4a-*.mp4
// fuzz-options: -malloc_limit_mb=96
//
// An MP4 file of any content through whole runs of the M4A input, read over an attached
// stream or by name.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/Mp4In.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TMp4In>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
