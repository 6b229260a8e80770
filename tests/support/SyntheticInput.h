#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/core/AuInput.h"

namespace corvanel::test {

// The byte the synthetic source holds at a given offset: a pattern that does
// not repeat within a frame or a block, so any shift or loss shows.
inline std::uint8_t PatternByte(std::int64_t offset) {
    return static_cast<std::uint8_t>(offset * 131 + (offset >> 8) * 7 + 3);
}

struct TSyntheticSpec {
    std::uint32_t BitsPerSample = 16;
    std::uint32_t Channels = 2;
    std::uint32_t SampleRate = 44100;
    std::int64_t SourceBytes = 40000;  // what the decoder really yields
    std::int64_t ReportedSize = -2;    // the Size it announces; -2: SourceBytes
    std::uint32_t BlockBytes = 1000;   // the most one ReadBlock hands out
    bool FailOpen = false;
    bool Seekable = true;
    int BlockDelayMs = 0;              // makes runs slow enough to stop
};

// How often the synthetic decoder was opened, closed and read. A base placed
// before the input, so that it outlives the close in the input's destructor.
struct TSyntheticCalls {
    std::atomic<int> OpenCalls{0};
    std::atomic<int> CloseCalls{0};
    std::atomic<int> ReadBlockCalls{0};
};

// A decoder over PatternByte, with the failure modes tests need.
class TSyntheticIn : public TSyntheticCalls, public TAuFileIn {
public:
    explicit TSyntheticIn(TSyntheticSpec spec = {});

    const TSyntheticSpec Spec;

protected:
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override;
    // What the reader of an open source does, for tests to spoil: a read
    // from the cursor, a seek moving it, and the open (the reader's format).
    virtual void ReadPattern(const std::uint8_t*& Buffer, std::uint32_t& Bytes);
    virtual bool SeekPattern(std::int64_t& SampleNo);
    virtual TAuFormat OpenPattern();

private:
    class TReader;

    std::int64_t Cursor = 0;
    std::vector<std::uint8_t> Block;
};

}  // namespace corvanel::test
