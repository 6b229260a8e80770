// fuzz-seeds: tests/fixtures/platform/*.mp3 tests/fixtures/tags/*.mp3 tests/fuzz/seeds/fuzz_mp3/*
// fuzz-options: -malloc_limit_mb=96
//
// An MP3 file of any content through whole runs of the MP3 input, read over an
// attached stream or by name.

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
    corvanel::fuzz::FuzzInput<corvanel::TMP3In>(data, size, corvanel::fuzz::TSource::Either);
    return 0;
}
