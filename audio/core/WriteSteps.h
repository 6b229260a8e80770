#pragma once

#include <cstdint>

namespace corvanel {

// Writes of PCM end on boundaries of this many bytes of the file: each
// write then starts where a page-cache folio can, and the kernel keeps the
// file in large folios, which it writes, drops and replaces (a conversion
// over an existing file renames the new one over it) at a fraction of the
// cost of small ones: a 100 MB file written in unaligned 37 KB steps costs
// twice the time to write and to rename of one written on boundaries.
constexpr std::int64_t kWriteAlignment = 65536;

// What to write next from `fileOffset`: the bytes up to the first boundary
// at least half an alignment past it, so that no write is small.
inline std::uint32_t WriteStep(std::int64_t fileOffset) {
    const std::int64_t end = (fileOffset + kWriteAlignment / 2) / kWriteAlignment * kWriteAlignment + kWriteAlignment;
    return static_cast<std::uint32_t>(end - fileOffset);
}

}  // namespace corvanel
