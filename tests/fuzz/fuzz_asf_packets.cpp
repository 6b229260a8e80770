// fuzz-seeds: tests/fixtures/platform/wmav2*.wma
// fuzz-options: -malloc_limit_mb=96
//
// Our own ASF packet reader over any bytes: the header's layout, then the
// walk over every packet, then the packets handed out by their facts and
// after seeks. No crash or over-read, and what it finds lies within the
// bytes: the packets within the file, each media object within the packets
// and after the one before it, the stamps never going back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/AsfPackets.h"

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanel;
    TMemoryStream stream(std::vector<std::uint8_t>(data, data + size));
    std::optional<TAsfLayout> layout = ReadAsfLayout(stream);
    if (stream.Position() != 0) Finding("the layout moved the stream");
    if (!layout) return 0;
    if (layout->PacketSize == 0 || layout->Packets == 0 || layout->FirstPacket > size ||
        layout->Packets > (size - layout->FirstPacket) / layout->PacketSize)
        Finding("the layout's packets lie outside the bytes");
    std::optional<std::vector<TAsfObject>> objects = WalkAsfObjects(stream, *layout);
    if (!objects) return 0;
    if (objects->empty()) Finding("a walk found no object");
    const std::uint64_t packetsEnd = layout->FirstPacket + layout->Packets * layout->PacketSize;
    std::uint64_t end = layout->FirstPacket;
    for (std::size_t i = 0; i < objects->size(); ++i) {
        const TAsfObject& o = (*objects)[i];
        if (o.Size == 0 || o.Offset + o.Size > size || o.Offset + o.Size > packetsEnd)
            Finding("an object lies outside the bytes");
        if (o.Offset < end) Finding("an object's offset does not increase past the one before it");
        if (i > 0 && o.Time < (*objects)[i - 1].Time) Finding("an object's time goes back");
        end = o.Offset + o.Size;
    }

    // The facts alone: no FFmpeg call is needed to pass packets or seek.
    const std::size_t count = objects->size();
    auto index = std::make_shared<const TAsfIndex>(TAsfIndex{std::move(*layout), std::move(*objects)});
    TAsfPackets packets(stream, index);
    std::int64_t last = -1, sizeOf = 0, pts = 0;
    std::size_t passed = 0;
    while (packets.PassPacket(sizeOf, pts) == 0) {
        if (passed >= count) Finding("more packets passed than objects found");
        if (sizeOf != index->Objects[passed].Size) Finding("a passed packet's size is not its object's");
        if (pts < last || (passed == 0 && pts != 0)) Finding("a passed packet's stamp goes back");
        last = pts;
        ++passed;
    }
    if (passed != count) Finding("fewer packets passed than objects found");
    // A seek lands on the last packet at or before the sample.
    for (const std::int64_t sample : {std::int64_t{0}, last / 2, last, last + 1}) {
        if (packets.Seek(sample) != 0) Finding("a seek within the stream failed");
        if (packets.PassPacket(sizeOf, pts) != 0 || pts > sample) Finding("a seek passed its sample");
    }
    return 0;
}
