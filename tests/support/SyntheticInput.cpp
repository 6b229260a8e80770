/*
 * Plays the part of a decoder without any file: OpenFile announces the format from the spec and
 * rewinds, ReadBlock generates bytes from Cursor on, and SeekToSample moves Cursor. Each byte
 * depends on its offset alone, so a test can work out what a read at any position should give.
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

namespace {

// Counts the close of the file it belongs to.
struct TSyntheticFile final : TAuFileIn::TOpenFile {
    explicit TSyntheticFile(std::atomic<int>& closeCalls) : CloseCalls(closeCalls) {}
    ~TSyntheticFile() override { ++CloseCalls; }
    std::atomic<int>& CloseCalls;
};

}  // namespace

std::unique_ptr<TAuFileIn::TOpenFile> TSyntheticIn::OpenFile() {
    // Counted before the failure below, so a refused open counts as an open but never as a close.
    ++OpenCalls;
    if (Spec.FailOpen) throw EAuException("Cannot open synthetic source");
    FBitsPerSample = Spec.BitsPerSample;
    FChannels = Spec.Channels;
    FSampleRate = Spec.SampleRate;
    FSize = Spec.ReportedSize == -2 ? Spec.SourceBytes : Spec.ReportedSize;
    Cursor = 0;
    FFileValid = true;
    return std::make_unique<TSyntheticFile>(CloseCalls);
}

void TSyntheticIn::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    ++ReadBlockCalls;
    if (Spec.BlockDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Spec.BlockDelayMs));
    // With the default spec and Cursor at 39500, a request for 4096 is capped at 1000 and then at
    // the 500 bytes left. A Cursor beyond the end gives 0, not a negative count.
    const std::int64_t n = std::clamp<std::int64_t>(Spec.SourceBytes - Cursor, 0, std::min(Bytes, Spec.BlockBytes));
    Block.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) Block[static_cast<std::size_t>(i)] = PatternByte(Cursor + i);
    Cursor += n;
    // Points into Block, so the bytes hold only until the next ReadBlock.
    Buffer = n > 0 ? Block.data() : nullptr;
    Bytes = static_cast<std::uint32_t>(n);
}

bool TSyntheticIn::SeekToSample(std::int64_t& SampleNo) {
    Cursor = SampleNo * FFrameBytes;
    return true;
}

}  // namespace corvanel::test
