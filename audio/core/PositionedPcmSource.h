#pragma once

#include <cstdint>
#include <functional>

namespace corvanel {

// A source that hands its PCM over in pieces, each with its byte offset in
// the data, from several threads at once: one long file decoded on several
// cores. An input that is also one of these says so through its
// PositionedSource, and a writer that can place pieces writes each at its
// place in the file instead of reading the input in order. Its Size must be
// the exact length of the data.
class TPositionedPcmSource {
public:
    // Where the pieces go: the data of the file being written.
    class TSink {
    public:
        virtual ~TSink() = default;
        // Writes a piece at its offset in the data; from several threads at once.
        virtual void Write(std::int64_t offset, const std::uint8_t* data, std::uint32_t bytes) = 0;
        // Reads back bytes written before, for checks that need the data in
        // its order (a digest of the whole); from any thread.
        virtual void ReadBack(std::int64_t offset, std::uint8_t* data, std::uint32_t bytes) = 0;
        // Where offset 0 of the data lies in the file, which writes are
        // aligned to.
        virtual std::int64_t FileOffset() const { return 0; }
    };

    virtual ~TPositionedPcmSource() = default;
    // Hands every piece to `sink` and returns true once all were; false when
    // `stopWanted` ended it first. Raises the failure that ended it.
    virtual bool DeliverAll(TSink& sink, const std::function<bool()>& stopWanted) = 0;
    // The bytes from the start of the data that arrived without a gap, also
    // after a failure.
    virtual std::int64_t DeliveredWithoutGap() const = 0;
};

}  // namespace corvanel
