#pragma once

// The buffers from which decoder inputs hand out PCM: ReadBlock answers with a
// pointer into the input's own memory instead of a copy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace corvanel {

// A decoder's own output buffer. It grows to the largest block decoded and
// never shrinks until released, so after the first blocks a decoder allocates
// nothing more. The window indices live in the input (WindowStart and
// WindowEnd); here they count bytes from 0, and the window [Start, End) is
// empty when Start >= End, which is also how StartInput's 1 and 0 read.
class TBlockBuffer {
public:
    TBlockBuffer() = default;
    TBlockBuffer(const TBlockBuffer&) = delete;
    TBlockBuffer& operator=(const TBlockBuffer&) = delete;

    // Room for `bytes`; when the buffer grows its old contents are not kept.
    std::uint8_t* Reserve(std::size_t bytes);
    std::uint8_t* Data() { return FData.get(); }
    const std::uint8_t* Data() const { return FData.get(); }
    std::size_t Capacity() const { return FCapacity; }
    bool Allocated() const { return FData != nullptr; }
    void Release();

    static bool WindowEmpty(std::uint32_t windowStart, std::uint32_t windowEnd) {
        return windowStart >= windowEnd;
    }
    // Hands out at most `bytes` bytes of the window: cuts `bytes` to what the
    // window holds, returns where they start and advances windowStart past them.
    const std::uint8_t* Take(std::uint32_t& windowStart, std::uint32_t windowEnd, std::uint32_t& bytes) const;

private:
    std::unique_ptr<std::uint8_t[]> FData;
    std::size_t FCapacity = 0;
};

// For decoders that produce whole codec blocks larger than a request: the
// bytes decoded beyond the request are carried to the next one, so no decoded
// byte is lost or decoded twice.
class TCarryOverBuffer {
public:
    TCarryOverBuffer() = default;
    TCarryOverBuffer(const TCarryOverBuffer&) = delete;
    TCarryOverBuffer& operator=(const TCarryOverBuffer&) = delete;

    // Decodes one more block into the buffer through Append; answers false when
    // the source has nothing more (or failed), which ends the filling.
    using TDecodeMore = std::function<bool(TCarryOverBuffer&)>;

    // Builds the answer to a request of `bytes`: the carried bytes first, then
    // blocks from decodeMore until at least `bytes` are there. When the source
    // ends first, `bytes` is cut to what there is (0 when nothing). Bytes past
    // the request are carried over. The pointer stays valid until the next
    // Fill, Clear or ClearBlock.
    const std::uint8_t* Fill(std::uint32_t& bytes, const TDecodeMore& decodeMore);

    // Grows the block being built by `bytes` bytes, which the caller must all
    // write; returns where they start.
    std::uint8_t* Append(std::size_t bytes);

    std::size_t BlockLength() const { return Answer; }
    std::size_t CarriedLength() const { return Size - Start; }
    // Forgets the last answer (what a decoder does when it closes its file).
    void ClearBlock() { Answer = 0; }
    // Forgets the last answer and the carried bytes, so that a later run
    // cannot start with bytes of an earlier one.
    void Clear();

private:
    // Data holds Size bytes, of which those before Start were handed out;
    // the last answer's length is Answer.
    std::unique_ptr<std::uint8_t[]> Data;
    std::size_t Size = 0;
    std::size_t Capacity = 0;
    std::size_t Start = 0;
    std::size_t Answer = 0;
};

}  // namespace corvanel
