#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/FileConversion.h"
#include "audio/core/AuInput.h"
#include "audio/core/SegmentedInput.h"
#include "audio/core/WorkerPool.h"
#include "audio/core/AuFileOut.h"

namespace corvanel {

// Cores shared by the files of one command line: a file that starts when
// fewer files are left than cores takes a share of the cores no running
// file holds, so the last files of a run do not leave cores idle.
class TCoreBudget {
public:
    class TLease {
    public:
        TLease(TCoreBudget& budget, unsigned count) : Budget(budget), FCount(count) {}
        TLease(const TLease&) = delete;
        TLease& operator=(const TLease&) = delete;
        ~TLease();
        unsigned Count() const { return FCount; }
        // The threads that decode beside the caller's own, Count() - 1 of them at a time.
        TWorkerPool& Helpers() const { return Budget.Helpers(); }

    private:
        TCoreBudget& Budget;
        unsigned FCount;
    };

    explicit TCoreBudget(unsigned cores) : Cores(cores), Free(static_cast<int>(cores)) {}
    // At least one core, even when the others hold them all.
    TLease Take(std::size_t filesLeft);
    // One thread fewer than the cores, made when a file first takes more
    // than one, and kept for the files after it.
    TWorkerPool& Helpers();

private:
    std::mutex Lock;
    const unsigned Cores;
    int Free;
    std::unique_ptr<TWorkerPool> FHelpers;
};

// Files shorter than this are converted straight: cutting them saves less
// than starting the extra decoders costs.
constexpr double kSegmentingMinSeconds = 60;

// On how many cores `input`, a named input of `row`'s format, is decoded
// by `writer` when `cores` are free; 1 is a straight run. Opens the input.
unsigned SegmentsFor(const TDecoderRow& row, TAuFileIn& input, const TAuFileOut& writer, unsigned cores,
                     double minSeconds = kSegmentingMinSeconds);

// ConvertFile, on the cores `cores` holds: a file at least `minSeconds` long, of
// a format whose ranges are exact and whose length is stated, written as PCM
// into a new file, is decoded in segments side by side; anything else is
// converted straight. The outcome and the file are the same either way.
TJobReport ConvertFileOnCores(const std::string& source, TAuFileOut& writer, std::mutex& writerLock,
                              const TConversionSettings& settings, const TCoreBudget::TLease& cores,
                              double minSeconds = kSegmentingMinSeconds);

}  // namespace corvanel
