#include "audio/inputs/tta/TtaPackets.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/PacketReading.h"
#include "audio/inputs/tta/TtaApi.h"

namespace corvanel {
namespace {

// No real file comes near this many frames (over three months of audio),
// and a damaged header must not size the table by gigabytes.
constexpr std::int64_t kMaxFrames = std::int64_t{1} << 23;
// Nor does any frame come near this size.
constexpr std::int64_t kMaxFrameBytes = std::int64_t{32} << 20;

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(0, data, size));
}

}  // namespace

bool TTtaPackets::ReadHeader(TTtaHeader& header) {
    FileSize = Bytes.Size();
    const std::int64_t at = ff::LeadingTagsLength(Bytes);
    std::uint8_t head[kHeaderBytes];
    if (!ff::ReadAt(Bytes, at, head, kHeaderBytes)) return false;
    const std::uint32_t rate = bytes::GetLE32(head + 10);
    const std::uint32_t length = bytes::GetLE32(head + 14);
    if (std::memcmp(head, "TTA1", 4) != 0 || rate == 0 || rate > 1000000 || length == 0 ||
        Crc32(head, 18) != bytes::GetLE32(head + 18))
        return false;
    Length = TtaFrameLength(rate);
    TotalSamples = length;
    const std::int64_t frames = (length + Length - 1) / Length;
    const std::int64_t tableAt = at + static_cast<std::int64_t>(kHeaderBytes);
    const std::int64_t tableBytes = frames * 4;
    if (frames > kMaxFrames || (FileSize >= 0 && tableAt + tableBytes + 4 > FileSize)) return false;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(tableBytes) + 4);
    if (!ff::ReadAt(Bytes, tableAt, table.data(), table.size())) return false;
    if (Crc32(table.data(), static_cast<std::size_t>(tableBytes)) != bytes::GetLE32(table.data() + tableBytes))
        return false;
    Starts.assign(1, tableAt + tableBytes + 4);
    for (std::int64_t i = 0; i < frames; ++i) Starts.push_back(Starts.back() + bytes::GetLE32(table.data() + 4 * i));
    header.Format = bytes::GetLE16(head + 4);
    header.Channels = bytes::GetLE16(head + 6);
    header.Bits = bytes::GetLE16(head + 8);
    header.SampleRate = rate;
    header.Length = length;
    return true;
}

std::int64_t TTtaPackets::FrameSamples(std::size_t index) const {
    return index + 1 < FrameCount() ? Length : TotalSamples - Length * static_cast<std::int64_t>(index);
}

bool TTtaPackets::ReadFrame(std::size_t index, std::vector<std::uint8_t>& to, std::size_t padding) {
    if (index >= FrameCount()) return false;
    const std::int64_t start = Starts[index];
    const std::int64_t size = FrameBytes(index);
    if (size <= 0 || size > kMaxFrameBytes) return false;
    // Of a frame the file ends inside, nothing is read: the buffer is never
    // sized by more than the file holds.
    if (FileSize >= 0 && size > FileSize - start) return false;
    to.resize(static_cast<std::size_t>(size) + padding);
    std::fill(to.end() - static_cast<std::ptrdiff_t>(padding), to.end(), std::uint8_t{0});
    return ff::ReadAt(Bytes, start, to.data(), static_cast<std::size_t>(size));
}

}  // namespace corvanel
