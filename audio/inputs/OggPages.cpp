#include "audio/inputs/OggPages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"

namespace corvanel {
namespace {

// A page: "OggS", version 0, flags, granule position (8 bytes), serial
// number (4), sequence number (4), checksum (4), segment count, the segment
// table and the body its entries add up to.
constexpr std::int64_t kPageHeaderBytes = 27;
constexpr std::uint8_t kEndOfStreamFlag = 0x04;
constexpr std::int64_t kScanChunk = 1 << 20;

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}();

// The whole page with a true checksum that starts at `at` and ends by `limit`, if there is one.
std::optional<TOggPage> PageAt(TStream& stream, std::int64_t at, std::int64_t limit, std::vector<std::uint8_t>& page) {
    if (limit - at < kPageHeaderBytes || stream.Seek(at, TSeekOrigin::soBeginning) != at) return std::nullopt;
    page.resize(kPageHeaderBytes);
    if (stream.ReadFully(page.data(), kPageHeaderBytes) != kPageHeaderBytes) return std::nullopt;
    if (std::memcmp(page.data(), "OggS", 4) != 0 || page[4] != 0) return std::nullopt;
    const std::uint8_t segments = page[26];
    page.resize(kPageHeaderBytes + segments);
    if (stream.ReadFully(page.data() + kPageHeaderBytes, segments) != segments) return std::nullopt;
    const std::int64_t head = kPageHeaderBytes + segments;
    std::int64_t size = head;
    for (std::size_t i = 0; i < segments; ++i) size += page[kPageHeaderBytes + i];
    if (size > limit - at) return std::nullopt;
    page.resize(static_cast<std::size_t>(size));
    if (stream.ReadFully(page.data() + head, size - head) != size - head) return std::nullopt;
    if (OggPageChecksum(page.data(), page.size()) != bytes::GetLE32(page.data() + kOggChecksumOffset))
        return std::nullopt;
    return TOggPage{at + size, (page[5] & kEndOfStreamFlag) != 0};
}

}  // namespace

std::uint32_t OggPageChecksum(const std::uint8_t* page, std::size_t bytes) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint8_t byte = i >= kOggChecksumOffset && i < kOggChecksumOffset + 4 ? 0 : page[i];
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

std::optional<TOggPage> LastOggPage(TStream& stream, std::int64_t start, std::int64_t length) {
    std::vector<std::uint8_t> chunk;
    std::vector<std::uint8_t> page;
    for (std::int64_t pos = length; pos > start;) {
        const std::int64_t from = std::max(start, pos - kScanChunk);
        // Three bytes past the chunk, so that a page starting at its very end is seen.
        const std::int64_t to = std::min(length, pos + 3);
        chunk.resize(static_cast<std::size_t>(to - from));
        if (stream.Seek(from, TSeekOrigin::soBeginning) != from ||
            stream.ReadFully(chunk.data(), to - from) != to - from)
            throw EAuException("Stream read error");
        // Page starts before pos, the highest first.
        for (std::size_t end = static_cast<std::size_t>(pos - from); end > 0;) {
            const void* hit = memrchr(chunk.data(), 'O', end);
            if (hit == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - chunk.data());
            if (at + 4 <= chunk.size() && std::memcmp(chunk.data() + at, "OggS", 4) == 0) {
                if (auto found = PageAt(stream, from + static_cast<std::int64_t>(at), length, page)) return found;
            }
            end = at;
        }
        pos = from;
    }
    return std::nullopt;
}

TOggEnd FindOggEnd(TStream& stream, std::int64_t start) {
    // The libraries look this far for the first page.
    constexpr std::int64_t kFirstPageSpan = 65536;
    TOggEnd found;
    try {
        const std::int64_t length = stream.Size();
        if (start >= 0 && length > start) {
            std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(length - start, kFirstPageSpan + 4)));
            const std::int64_t got = stream.ReadFully(head.data(), static_cast<std::int64_t>(head.size()));
            const std::string_view text(reinterpret_cast<const char*>(head.data()),
                                        static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
            if (text.find("OggS") != std::string_view::npos) {
                const std::optional<TOggPage> last = LastOggPage(stream, start, length);
                // Without a whole page there is nothing for the library to find.
                found.End = last ? last->End : start;
                found.NoEndPage = last && !last->EndOfStream;
            }
        }
    } catch (...) {
        // The library then reads the stream as it is.
        found = {};
    }
    try {
        stream.Seek(start, TSeekOrigin::soBeginning);
    } catch (...) {
    }
    return found;
}

}  // namespace corvanel
