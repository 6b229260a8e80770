// fuzz-seeds: tests/fixtures/tags/tagged-id3v2.mp3
// fuzz-options: -malloc_limit_mb=64
//
// The ID3v1 block read from a file of any content; a block that was found
// must survive being written and read again.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "audio/tags/Id3v1Tags.h"
#include "tests/fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::TMemFile file(data, size);
    corvanel::TId3v1Tags tags;
    const bool detected = tags.DetectInFile(file.Get());
    if (::lseek(file.Get(), 0, SEEK_CUR) != 0) std::abort();
    const bool read = tags.ReadFromFile(file.Get());
    if (detected != read) std::abort();
    (void)tags.Genre();
    if (!read) return 0;

    // Trimmed fields within their sizes are written as they were read.
    const corvanel::TId3v1Block block = corvanel::BuildId3v1Block(tags);
    corvanel::TId3v1Tags again;
    if (!corvanel::ParseId3v1Block(block, again)) std::abort();
    if (again.Title() != tags.Title() || again.Artist() != tags.Artist() || again.Album() != tags.Album() ||
        again.GenreId() != tags.GenreId()) {
        std::abort();
    }
    return 0;
}
