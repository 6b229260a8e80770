// fuzz-seeds: tests/fixtures/tags/tagged.mpc
// fuzz-options: -malloc_limit_mb=64
//
// ReadAPEv2Tag over any stream: no crash, over-read or unbounded allocation,
// and the position it leaves is inside the stream.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/tags/APEv2Tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvanel::TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    corvanel::TAPEv2Tags tags;
    corvanel::ReadAPEv2Tag(stream, tags);
    const std::int64_t position = stream.Position();
    if (position < 0 || position > static_cast<std::int64_t>(size)) std::abort();
    for (int i = 0; i < tags.Count(); ++i) (void)tags.AsWideString(tags.NameAt(i));
    return 0;
}
