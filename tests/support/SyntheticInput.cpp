/*
 * Feeds tests a made-up source whose bytes come from PatternByte at their position, with delays,
 * open failures and sizes set by a spec. OpenReader makes a TReader that calls back into the
 * input, so the cursor, block and call counters live in the input, which must outlive its readers.
 */
#include "tests/support/SyntheticInput.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/core/AuException.h"

namespace corvanel::test {

TSyntheticIn::TSyntheticIn(TSyntheticSpec spec) : Spec(spec) {
    FSeekable = spec.Seekable;
}

// Forwards to its input's pattern and counts its own close.
class TSyntheticIn::TReader final : public TAuReader {
public:
    explicit TReader(TSyntheticIn& input) : Input(input) { FFormat = input.OpenPattern(); }
    ~TReader() override { ++Input.CloseCalls; }
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override { Input.ReadPattern(Buffer, Bytes); }
    bool SeekToSample(std::int64_t& SampleNo) override { return Input.SeekPattern(SampleNo); }

private:
    TSyntheticIn& Input;
};

std::unique_ptr<TAuReader> TSyntheticIn::OpenReader(const TReaderSource&) {
    ++OpenCalls;
    if (Spec.FailOpen) throw EAuException("Cannot open synthetic source");
    return std::make_unique<TReader>(*this);
}

TAuFormat TSyntheticIn::OpenPattern() {
    Cursor = 0;
    TAuFormat format;
    format.BitsPerSample = Spec.BitsPerSample;
    format.Channels = Spec.Channels;
    format.SampleRate = Spec.SampleRate;
    // -2 stands for the true size; any other value is reported as it is, even where it disagrees
    // with SourceBytes.
    format.Size = Spec.ReportedSize == -2 ? Spec.SourceBytes : Spec.ReportedSize;
    format.Seekable = Spec.Seekable;
    return format;
}

void TSyntheticIn::ReadPattern(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    ++ReadBlockCalls;
    if (Spec.BlockDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Spec.BlockDelayMs));
    // With 10 source bytes, the cursor at 8 and 4 requested, 2 are given; a cursor past the end
    // clamps to 0 bytes.
    const std::int64_t n = std::clamp<std::int64_t>(Spec.SourceBytes - Cursor, 0, std::min(Bytes, Spec.BlockBytes));
    Block.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) Block[static_cast<std::size_t>(i)] = PatternByte(Cursor + i);
    Cursor += n;
    // The buffer points into Block, so the next read overwrites it.
    Buffer = n > 0 ? Block.data() : nullptr;
    Bytes = static_cast<std::uint32_t>(n);
}

bool TSyntheticIn::SeekPattern(std::int64_t& SampleNo) {
    Cursor = SampleNo * FFrameBytes;
    return true;
}

}  // namespace corvanel::test
