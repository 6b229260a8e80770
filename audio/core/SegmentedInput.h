#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/core/AuInput.h"
#include "audio/core/PositionedPcmSource.h"
#include "audio/core/WorkerPool.h"

namespace corvanel {

// Where a file of `samples` samples is cut into `count` segments of nearly
// equal length: count + 1 sample numbers, from 0 to `samples`.
std::vector<std::int64_t> SegmentBoundaries(std::int64_t samples, unsigned count);

// One file decoded on several cores. Segment i holds the samples from
// cuts[i] up to cuts[i + 1] and is decoded by an input of its own over the
// same file, through the inputs' StartSample/EndSample range; each piece is
// handed to the writer with its offset, so the file fills in place with no
// copy held back. `workers` threads (the writer's own among them) take
// the segments in the file's order, each the next one free as it finishes
// the last: parts of a file differ in how hard they are to decode, and with
// more segments than workers none waits long on another at the end. The
// first input's stored digest of the audio, where it checks one, is checked
// over the whole as a straight run checks it.
//
// It fails as a straight run of the file would: the first failing segment
// in the file's order is the failure, the segments before it decode to
// their end and those after it stop, so what lies before the first gap is
// what a straight run had delivered when it failed; a file that ends early
// is reported with the counts of the whole file.
class TSegmentedInput : public TAuInput, public TPositionedPcmSource {
public:
    using TFactory = std::function<std::unique_ptr<TAuFileIn>()>;

    // `first` is an input of the file, named and perhaps opened already; it
    // decodes the first segment and says what the file is. `make` gives
    // the inputs of the others. The cuts run from 0 to the file's sample
    // count, each after the one before. The caller's thread decodes, with
    // up to `workers` - 1 of `pool`'s threads beside it (none without a pool).
    TSegmentedInput(TFactory make, std::unique_ptr<TAuFileIn> first, std::vector<std::int64_t> cuts,
                    TWorkerPool* pool = nullptr, unsigned workers = 0);
    ~TSegmentedInput() override;

    std::uint32_t BitsPerSample() override { return First->BitsPerSample(); }
    std::uint32_t Channels() override { return First->Channels(); }
    std::uint32_t SampleRate() override { return First->SampleRate(); }
    bool FloatSamples() override { return First->FloatSamples(); }

    TPositionedPcmSource* PositionedSource() override { return this; }
    bool DeliverAll(TSink& sink, const std::function<bool()>& stopWanted) override;
    std::int64_t DeliveredWithoutGap() const override;

    std::size_t SegmentCount() const { return Cuts.size() - 1; }

protected:
    void StartInput() override;
    void FinishInput() override;
    // The data comes through DeliverAll only.
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;

private:
    struct TSegment {
        TAuFileIn* Input = nullptr;       // First for the first segment
        std::unique_ptr<TAuFileIn> Own;   // the others' own inputs, made when their decoding starts
        std::atomic<std::int64_t> Delivered{0};  // bytes handed to the sink
        std::atomic<bool> Complete{false};
        std::string Failure;
        std::string Reason;
    };

    void DecodeSegment(std::size_t index, TSink& sink, const std::function<bool()>& stopWanted);
    // One worker: takes segments in order until none is left, one failed before the next, or a stop came.
    void Work(TSink& sink, const std::function<bool()>& stopWanted);

    // The file's own digest of its audio, checked over the pieces in the
    // file's order: a piece whose turn it is is hashed as it is handed over,
    // and what arrived ahead of its turn is read back from the sink once the
    // gap before it has closed. Hashing goes on while the segments decode,
    // by whichever worker finds it can; none waits for another to hash.
    class TOrderedDigest;
    std::unique_ptr<TOrderedDigest> Digest;

    TFactory Make;
    std::unique_ptr<TAuFileIn> First;
    TWorkerPool* const Pool;
    const std::vector<std::int64_t> Cuts;
    const unsigned Workers;
    std::vector<std::unique_ptr<TSegment>> Segments;
    std::atomic<std::size_t> NextSegment{0};
    // Segments finishing side by side add what their decoders concealed.
    std::mutex ConcealedLock;
    // The first segment, in the file's order, that failed; SegmentCount() when none.
    std::atomic<std::size_t> FirstFailed{0};
};

// Segments no shorter than this, where a file is long enough for several
// per core: each costs an input opened and a seek, and for some formats the
// decoding of a frame's samples before its cut.
constexpr double kSegmentMinSeconds = 15;
// At most this many segments per core: enough that the cores end together.
constexpr unsigned kSegmentsPerCore = 4;

// Where a file of `samples` samples at `rate` is cut for `workers` cores:
// into a multiple of the workers' count, so that the segments share out
// evenly, each cut moved to the nearest frame start of a file whose frames
// lie `frameSpacing` samples apart.
std::vector<std::int64_t> SegmentCuts(std::int64_t samples, std::uint32_t rate, unsigned workers,
                                      std::int64_t frameSpacing = 1);

}  // namespace corvanel
