// fuzz-seeds: tests/fixtures/*.mpc tests/fixtures/tags/tagged.mpc
// fuzz-options: -malloc_limit_mb=96
//
// A Musepack file of any content through whole runs of the Musepack input,
// read over an attached stream or by name; its APEv2 tag is read on open.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/MPCIn.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TMPCIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
