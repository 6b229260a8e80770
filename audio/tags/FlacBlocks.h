#pragma once

// The metadata blocks at the front of a FLAC file ("fLaC", then blocks of a
// 4-byte header each: last-block flag, 7-bit type, 24-bit length), read
// without libFLAC for the blocks the decoder does not hand over (pictures,
// the cue sheet).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace corvanel {

struct TFlacBlock {
    int Type = 0;
    std::vector<std::uint8_t> Data;  // the block's bytes after its header
};

inline constexpr int kFlacPictureBlock = 6;
inline constexpr int kFlacCueSheetBlock = 5;

// The blocks of the given types, in file order. An ID3v2 tag in front of
// "fLaC" is stepped over, as libFLAC does. The walk stops at the last block,
// at a type of 127 (invalid), or at a block that runs past the end of the
// bytes, or at a wanted block that would take the kept bytes past
// maxBytes; the blocks before it are kept. No length is trusted before the
// bytes it claims are known to be there.
inline constexpr std::size_t kMaxFlacBlockBytes = std::size_t{64} << 20;
std::vector<TFlacBlock> ReadFlacMetadataBlocks(std::span<const std::uint8_t> file, std::initializer_list<int> types,
                                               std::size_t maxBytes = kMaxFlacBlockBytes);
// The same from a descriptor, read by position (its file position is not
// used or moved); what cannot be read ends the walk as the end would.
std::vector<TFlacBlock> ReadFlacMetadataBlocks(int fd, std::initializer_list<int> types,
                                               std::size_t maxBytes = kMaxFlacBlockBytes);

}  // namespace corvanel
