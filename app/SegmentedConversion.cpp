/*
 * Spreads the decoding of one long file over several cores. A lease from the shared budget fixes
 * how many cores a file may use and returns them when it is destroyed. ConvertFileOnCores gives
 * ConvertFile an input maker, which asks SegmentsFor for a count and returns either the plain
 * input or a segmented one.
 */
#include "app/SegmentedConversion.h"

#include <algorithm>

#include "audio/core/AuException.h"

namespace corvanel {

TCoreBudget::TLease::~TLease() {
    std::lock_guard lock(Budget.Lock);
    Budget.Free += static_cast<int>(FCount);
}

TCoreBudget::TLease TCoreBudget::Take(std::size_t filesLeft) {
    std::lock_guard lock(Lock);
    // With 8 cores free and 3 files left, this file gets 8 / 3 = 2, then the next 6 / 2 = 3 and
    // the last 3, if no lease ends between. The floor of 1 holds even when Free is 0, so Free can
    // go negative until leases end.
    const auto share = static_cast<unsigned>(std::max(1, Free / static_cast<int>(std::max<std::size_t>(filesLeft, 1))));
    Free -= static_cast<int>(share);
    return TLease(*this, share);
}

TWorkerPool& TCoreBudget::Helpers() {
    std::lock_guard lock(Lock);
    // Cores is unsigned, so 0 - 1 would wrap to a huge thread count.
    if (!FHelpers) FHelpers = std::make_unique<TWorkerPool>(Cores > 1 ? Cores - 1 : 0);
    return *FHelpers;
}

unsigned SegmentsFor(const TDecoderRow& row, TAuFileIn& input, const TAuFileOut& writer, unsigned cores,
                     double minSeconds) {
    if (cores < 2 || !row.ExactRanges || input.SeeksByDecoding() || !writer.PlacesPieces()) return 1;
    try {
        const std::int64_t samples = input.TotalSamples();
        if (!input.SizeExact() || samples < minSeconds * input.SampleRate()) return 1;
        return static_cast<unsigned>(std::min<std::int64_t>(cores, samples));
    } catch (const std::exception&) {
        // The straight run's start meets the same failure and reports it.
        return 1;
    }
}

TJobReport ConvertFileOnCores(const std::string& source, TAuFileOut& writer, std::mutex& writerLock,
                              const TConversionSettings& settings, const TCoreBudget::TLease& cores,
                              double minSeconds) {
    const TInputMaker make = [&](const TDecoderRow& row, const std::string& name) -> std::unique_ptr<TAuInput> {
        std::unique_ptr<TAuFileIn> input = MakeFileInput(row, name);
        // A range is decoded straight: its cuts would have to be the
        // range's, and a track is short enough as it is.
        if (settings.Ranged()) {
            ApplyRange(*input, settings);
            return input;
        }
        const unsigned count = SegmentsFor(row, *input, writer, cores.Count(), minSeconds);
        if (count < 2) return input;
        const std::int64_t samples = input->TotalSamples();
        const std::vector<std::int64_t> cuts = SegmentCuts(samples, input->SampleRate(), count, input->FrameSpacing());
        if (cuts.size() < 3) return input;
        // The input already opened moves in here, while the pool stays the budget's and is only
        // lent by pointer.
        return std::make_unique<TSegmentedInput>(row.Create, std::move(input), cuts, &cores.Helpers(), count);
    };
    return ConvertFile(source, writer, writerLock, settings, make);
}

}  // namespace corvanel
