// fuzz-seeds: tests/fixtures/*.ogg
// fuzz-options: -malloc_limit_mb=96
//
// An Ogg Vorbis file of any content through whole runs of the Ogg Vorbis input,
// read over an attached stream or by name.

#include <cstddef>
#include <cstdint>

#include "audio/inputs/CodecLibraries.h"
#include "audio/inputs/VorbisIn.h"
#include "tests/fuzz/FuzzInput.h"

// libvorbisfile 1.3.7 loses a link's serial-number list (8 bytes) when its
// bisection of the links of a damaged file fails: ov_test_open answers
// OV_EREAD having freed everything else, and the same happens with the
// library's own stdio callbacks. The library is built without frame pointers,
// so only the slow unwinder sees that the block came from ov_test_open; what
// ov_test_callbacks allocates is still checked, so a record the input forgot
// to clear is still reported.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ov_test_open\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvanel::BindCodecLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::FuzzInput<corvanel::TVorbisIn>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
