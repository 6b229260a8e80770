// fuzz-seeds: tests/fixtures/tags/tagged-lame.mp3 tests/fixtures/tags/tagged-id3v2.mp3
// fuzz-options: -malloc_limit_mb=64
//
// An ID3v2 tag read from a file of any content: no crash, over-read or
// allocation sized by the file. A tag of versions 2.3 or 2.4 that was read is
// written in front of the file and read back: the file must still hold its
// old content behind the new tag, and the values must come back.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/tags/Id3v2Tags.h"
#include "tests/fuzz/FuzzFile.h"

namespace {

using TFrame = corvanel::TId3v2Tags::TFrame;
constexpr std::array<TFrame, 11> kWritten = {TFrame::Album,    TFrame::Artist,   TFrame::Genre,
                                             TFrame::Title,    TFrame::Track,    TFrame::Year,
                                             TFrame::Composer, TFrame::Encoder,  TFrame::Copyright,
                                             TFrame::Language, TFrame::Link};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::fuzz::TMemFile file(data, size);
    corvanel::TId3v2Tags tags;
    const bool detected = tags.DetectInFile(file.Get());
    if (::lseek(file.Get(), 0, SEEK_CUR) != 0) std::abort();
    const bool read = tags.ReadFromFile(file.Get());
    if (detected != read) std::abort();
    if (!read || !tags.LongIds()) return 0;

    if (!tags.WriteToFile(file.Get(), size % 2 == 0)) std::abort();
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) std::abort();
    std::vector<std::uint8_t> after(static_cast<std::size_t>(st.st_size));
    if (::pread(file.Get(), after.data(), after.size(), 0) != st.st_size) std::abort();
    ::lseek(file.Get(), 0, SEEK_SET);
    corvanel::TId3v2Tags back;
    if (!back.ReadFromFile(file.Get())) std::abort();
    const off_t tagEnd = ::lseek(file.Get(), 0, SEEK_CUR);
    if (tagEnd < 0 || static_cast<std::size_t>(st.st_size) != tagEnd + size ||
        std::memcmp(after.data() + tagEnd, data, size) != 0) {
        std::abort();
    }
    for (TFrame frame : kWritten) {
        if (back.AsString(back.Id(frame)) != tags.AsString(tags.Id(frame))) std::abort();
    }
    return 0;
}
