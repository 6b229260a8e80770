// fuzz-seeds: tests/fixtures/tags/* tests/fixtures/platform/wmav2*.wma tests/fixtures/m4a-aac-1ch-48k.m4a
// fuzz-options: -malloc_limit_mb=96
//
// The pure tag parsers the WAV tag chunks are filled from, over any bytes:
// the pictures of FLAC, ID3v2, APEv2 and MP4 tags, FLAC's comment block and
// the ASF header's texts. No crash, over-read or unbounded allocation, and a
// picture found is never larger than the bytes it came from.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/tags/CoverArt.h"
#include "audio/tags/FlacBlocks.h"
#include "audio/tags/VorbisTags.h"

namespace {

void Check(const std::optional<corvanel::TCoverArt>& cover, std::size_t size) {
    if (cover && cover->Data.size() > size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    Check(corvanel::Id3v2Cover(bytes), size);
    Check(corvanel::APEv2Cover(bytes), size);
    Check(corvanel::Mp4Cover(bytes), size);
    const std::vector<corvanel::TFlacBlock> blocks =
        corvanel::ReadFlacMetadataBlocks(bytes, {corvanel::kFlacPictureBlock, 4});
    Check(corvanel::FlacPictureCover(blocks), size);
    for (const corvanel::TFlacBlock& block : blocks) {
        for (const std::string_view entry : corvanel::VorbisCommentEntries(block.Data))
            if (entry.size() > block.Data.size()) std::abort();
    }
    for (const std::string_view entry : corvanel::VorbisCommentEntries(bytes))
        if (entry.size() > size) std::abort();
    corvanel::TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    (void)corvanel::ReadAsfTags(stream);
    return 0;
}
