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
    if (Data.size() - Start < bytes) {
        // Only a remainder smaller than the request moves: a block many
        // requests long is handed out in place, never copied forward piece by piece.
        Data.erase(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(Start));
        Start = 0;
        while (Data.size() < bytes) {
            if (!decodeMore(*this)) break;
        }
    }
    bytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, Data.size() - Start));
    Answer = bytes;
    if (bytes == 0) return nullptr;
    const std::uint8_t* answer = Data.data() + Start;
    Start += bytes;
    return answer;
}

std::uint8_t* TCarryOverBuffer::Append(std::size_t bytes) {
    const std::size_t old = Data.size();
    Data.resize(old + bytes);
    return Data.data() + old;
}

void TCarryOverBuffer::Clear() {
    Data.clear();
    Start = 0;
    Answer = 0;
}

}  // namespace corvanel
