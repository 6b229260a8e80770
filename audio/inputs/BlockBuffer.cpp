/*
 * Hands out decoded PCM as pointers into buffers kept here. One class lends a window of a single
 * decoded block, with the window's indices held by the caller. The other calls back for blocks,
 * which arrive through Append while Fill is running, and keeps the surplus for the next request.
 */
#include "audio/inputs/BlockBuffer.h"

#include <algorithm>
#include <cstring>

namespace corvanel {

std::uint8_t* TBlockBuffer::Reserve(std::size_t bytes) {
    // The null test also makes a first request for 0 bytes allocate, so Allocated() then answers
    // true.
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
    // Unsigned subtraction would wrap on an empty window: 1 and 0 would give 4294967295 bytes
    // instead of 0.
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
    if (Size - Start < bytes) {
        // Only a remainder smaller than the request moves: a block many
        // requests long is handed out in place, never copied forward piece by piece.
        if (Start > 0) std::memmove(Data.get(), Data.get() + Start, Size - Start);
        // With Size 10, Start 8 and a request for 6, 2 bytes move to the front; a block of 8 then
        // leaves 4 carried.
        Size -= Start;
        Start = 0;
        while (Size < bytes) {
            if (!decodeMore(*this)) break;
        }
    }
    bytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, Size - Start));
    Answer = bytes;
    if (bytes == 0) return nullptr;
    const std::uint8_t* answer = Data.get() + Start;
    Start += bytes;
    return answer;
}

std::uint8_t* TCarryOverBuffer::Append(std::size_t bytes) {
    // Growing moves the storage, so pointers from earlier calls become invalid.
    if (bytes > Capacity - Size) {
        // Left uninitialised: the decoder writes every byte it asks for.
        const std::size_t capacity = std::max(Size + bytes, 2 * Capacity);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (Size > 0) std::memcpy(grown.get(), Data.get(), Size);
        Data = std::move(grown);
        Capacity = capacity;
    }
    std::uint8_t* at = Data.get() + Size;
    Size += bytes;
    return at;
}

// The allocation and Capacity stay for reuse.
void TCarryOverBuffer::Clear() {
    Size = 0;
    Start = 0;
    Answer = 0;
}

}  // namespace corvanel
