/*
 * Walks a FLAC stream's metadata chain and copies out the blocks of the wanted types. The two
 * public overloads supply only a size and a positioned read, one over memory and one over a
 * descriptor; a shared loop does the parsing. It hops from header to header and reads a payload
 * only for a wanted block. Malformed or unreadable input gives a shorter, possibly empty list, not
 * an error.
 */
#include "audio/tags/FlacBlocks.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/core/ByteOrder.h"
#include "audio/tags/Id3v2Tags.h"
#include "audio/tags/TagFile.h"

namespace corvanel {
namespace {

constexpr int kInvalidBlockType = 127;

// Reads `count` bytes at `position` into `out`; false when they are not all there.
using TReadAt = std::function<bool(std::uint64_t position, std::uint8_t* out, std::size_t count)>;

std::vector<TFlacBlock> Walk(std::uint64_t size, const TReadAt& readAt, std::initializer_list<int> types,
                             std::size_t maxBytes) {
    std::vector<TFlacBlock> blocks;
    std::size_t kept = 0;
    std::uint64_t at = 0;
    std::array<std::uint8_t, TId3v2Header::kSize> id3{};
    if (size >= id3.size() && readAt(0, id3.data(), id3.size())) {
        if (const auto header = ParseId3v2Header(id3)) at = static_cast<std::uint64_t>(header->TagLength());
    }
    std::array<std::uint8_t, 4> head{};
    // The tag's claimed length may exceed the size, so at > size must be tested before the
    // unsigned subtraction, which would otherwise wrap.
    if (at > size || size - at < 4 || !readAt(at, head.data(), 4) || std::memcmp(head.data(), "fLaC", 4) != 0)
        return blocks;
    at += 4;
    for (bool last = false; !last;) {
        if (size - at < 4 || !readAt(at, head.data(), 4)) break;
        at += 4;
        // For example, the header 86 00 01 00 sets the last flag and gives type 6 and length 256.
        last = (head[0] & 0x80) != 0;
        const int type = head[0] & 0x7F;
        const std::uint32_t length = bytes::GetBE24(head.data() + 1);
        // Keeps at <= size after the step below, so size - at cannot wrap on the next pass.
        if (type == kInvalidBlockType || length > size - at) break;
        if (std::find(types.begin(), types.end(), type) != types.end()) {
            // kept never exceeds maxBytes, so this difference cannot wrap, as a test on kept +
            // length could.
            if (length > maxBytes - kept) break;
            kept += length;
            TFlacBlock block{type, std::vector<std::uint8_t>(length)};
            if (length > 0 && !readAt(at, block.Data.data(), length)) break;
            blocks.push_back(std::move(block));
        }
        at += length;
    }
    return blocks;
}

}  // namespace

std::vector<TFlacBlock> ReadFlacMetadataBlocks(std::span<const std::uint8_t> file, std::initializer_list<int> types,
                                               std::size_t maxBytes) {
    return Walk(file.size(),
                [&](std::uint64_t position, std::uint8_t* out, std::size_t count) {
                    // Comparing against the remainder avoids the overflow that position + count
                    // could have.
                    if (position > file.size() || file.size() - position < count) return false;
                    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(position), count, out);
                    return true;
                },
                types, maxBytes);
}

std::vector<TFlacBlock> ReadFlacMetadataBlocks(int fd, std::initializer_list<int> types, std::size_t maxBytes) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return {};
    return Walk(static_cast<std::uint64_t>(st.st_size),
                [fd](std::uint64_t position, std::uint8_t* out, std::size_t count) {
                    // ReadAt takes a signed offset, so a larger position is refused before the
                    // cast.
                    return position <= static_cast<std::uint64_t>(INT64_MAX) &&
                           TFdFile(fd).ReadAt(static_cast<std::int64_t>(position), out, count);
                },
                types, maxBytes);
}

}  // namespace corvanel
