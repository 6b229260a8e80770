#include "audio/inputs/BlockBuffer.h"

#include <algorithm>

namespace corvanel {

std::uint8_t* TBlockBuffer::Reserve(std::size_t bytes) {
    if (bytes > FCapacity || FData == nullptr) {
        FData.reset();
        FData = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes, 1));
        FCapacity = bytes;
    }
    return FData.get();
}

void TBlockBuffer::Release() {
    FData.reset();
    FCapacity = 0;
}

const std::uint8_t* TBlockBuffer::Take(std::uint32_t& windowStart, std::uint32_t windowEnd,
                                       std::uint32_t& bytes) const {
    const std::uint32_t available = WindowEmpty(windowStart, windowEnd) ? 0 : windowEnd - windowStart;
    bytes = std::min(bytes, available);
    if (FData == nullptr || bytes == 0) {
        bytes = 0;
        return nullptr;
    }
    const std::uint8_t* start = FData.get() + windowStart;
    windowStart += bytes;
    return start;
}

const std::uint8_t* TCarryOverBuffer::Fill(std::uint32_t& bytes, const TDecodeMore& decodeMore) {
    Block.swap(Carry);
    Carry.clear();
    while (Block.size() < bytes) {
        if (!decodeMore(*this)) {
            bytes = static_cast<std::uint32_t>(Block.size());
            break;
        }
    }
    if (Block.size() > bytes) {
        Carry.assign(Block.begin() + bytes, Block.end());
        Block.resize(bytes);
    }
    return Block.empty() ? nullptr : Block.data();
}

std::uint8_t* TCarryOverBuffer::Append(std::size_t bytes) {
    const std::size_t old = Block.size();
    Block.resize(old + bytes);
    return Block.data() + old;
}

void TCarryOverBuffer::Clear() {
    Block.clear();
    Carry.clear();
}

}  // namespace corvanel
