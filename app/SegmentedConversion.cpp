#include "app/SegmentedConversion.h"

#include <algorithm>
#include <system_error>

#include "audio/core/AuException.h"
#include "audio/core/Thread.h"

namespace corvanel {
namespace {

// What a segment asks its input for at a time: large enough that the
// writes are few, small enough that every decoder's own buffer serves it.
constexpr std::uint32_t kSegmentStepBytes = 65536;
// What the digest reads back from the sink at a time.
constexpr std::int64_t kReadBackBytes = 1 << 20;

}  // namespace

class TSegmentedInput::TOrderedDigest {
public:
    explicit TOrderedDigest(const TPcmDigest& digest) : Check(digest) {}

    // Hashes what lies without a gap before `end`: the piece just handed
    // over from memory when its turn has come, the rest read back. Unless
    // `wait`, nothing is done while another worker is hashing: what it
    // leaves is taken by the next call.
    void Advance(TSink& sink, std::int64_t end, std::int64_t offset, const std::uint8_t* data, std::uint32_t bytes,
                 bool wait) {
        std::unique_lock lock(Lock, std::defer_lock);
        if (wait) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return;
        }
        while (Hashed < end) {
            if (data != nullptr && offset == Hashed) {
                Check.Update(data, bytes);
                Hashed += bytes;
                continue;
            }
            const std::int64_t stop = data != nullptr && offset > Hashed ? std::min(end, offset) : end;
            const auto n = static_cast<std::uint32_t>(std::min(stop - Hashed, kReadBackBytes));
            Scratch.resize(static_cast<std::size_t>(kReadBackBytes));
            sink.ReadBack(Hashed, Scratch.data(), n);
            Check.Update(Scratch.data(), n);
            Hashed += n;
        }
    }

    bool Matches() {
        std::lock_guard lock(Lock);
        return Check.Matches();
    }

private:
    std::mutex Lock;
    TPcmDigestCheck Check;
    std::int64_t Hashed = 0;
    std::vector<std::uint8_t> Scratch;
};

std::vector<std::int64_t> SegmentBoundaries(std::int64_t samples, unsigned count) {
    std::vector<std::int64_t> cuts;
    for (unsigned i = 0; i <= count; ++i) cuts.push_back(samples / count * i + samples % count * i / count);
    return cuts;
}

std::vector<std::int64_t> SegmentCuts(std::int64_t samples, std::uint32_t rate, unsigned workers,
                                      std::int64_t frameSpacing) {
    const auto perCore = std::clamp<std::int64_t>(
        samples / std::max<std::int64_t>(1, static_cast<std::int64_t>(kSegmentMinSeconds * rate) * workers), 1,
        kSegmentsPerCore);
    std::vector<std::int64_t> cuts =
        SegmentBoundaries(samples, static_cast<unsigned>(std::min<std::int64_t>(workers * perCore, samples)));
    if (frameSpacing <= 1) return cuts;
    // Cuts at frame starts, so that no segment decodes a frame's head it
    // does not keep; the file's own ends stay, and cuts that meet merge.
    for (std::size_t i = 1; i + 1 < cuts.size(); ++i)
        cuts[i] = std::min((cuts[i] + frameSpacing / 2) / frameSpacing * frameSpacing, samples);
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

TSegmentedInput::TSegmentedInput(TFactory make, std::unique_ptr<TAuFileIn> first, std::vector<std::int64_t> cuts,
                                 unsigned workers)
    : Make(std::move(make)),
      First(std::move(first)),
      Cuts(std::move(cuts)),
      Workers(workers == 0 ? static_cast<unsigned>(Cuts.size() - 1) : workers) {}

TSegmentedInput::~TSegmentedInput() {
    FinishInput();
}

void TSegmentedInput::StartInput() {
    if (FActive) throw EAuException("The component is Busy");
    FActive = true;
    FPosition = 0;
    Segments.clear();
    // Opens the file: one that cannot be read fails here, as a straight run's start would.
    const std::uint32_t frameBytes = First->BitsPerSample() / 8 * First->Channels();
    const std::int64_t samples = First->TotalSamples();
    if (frameBytes == 0 || First->SampleRate() == 0) throw EAuException("Not a valid audio file");
    const bool ordered = std::adjacent_find(Cuts.begin(), Cuts.end(), std::greater_equal<>()) == Cuts.end();
    if (Cuts.size() < 2 || Cuts.front() != 0 || Cuts.back() != samples || !ordered || !First->SizeExact())
        throw EAuException("The file cannot be decoded in segments");
    FFrameBytes = static_cast<std::uint16_t>(frameBytes);
    FSize = samples * frameBytes;
    FSizeExact = true;
    const std::optional<TPcmDigest> digest = First->StoredDigest();
    Digest = digest ? std::make_unique<TOrderedDigest>(*digest) : nullptr;
    FirstFailed = Cuts.size() - 1;
    NextSegment = 0;
    for (std::size_t i = 0; i + 1 < Cuts.size(); ++i) Segments.push_back(std::make_unique<TSegment>());
}

void TSegmentedInput::FinishInput() {
    // A segment's input still open here ended by a failure or a stop.
    for (auto& segment : Segments) {
        if (segment->Input != nullptr && segment->Input->Active()) segment->Input->AbortInput();
        segment->Input = nullptr;
        segment->Own.reset();
    }
    FActive = false;
}

void TSegmentedInput::ReadBlock(const std::uint8_t*&, std::uint32_t&) {
    throw EAuException("A file decoded in segments is written piece by piece");
}

void TSegmentedInput::DecodeSegment(std::size_t index, TSink& sink, const std::function<bool()>& stopWanted) {
    TSegment& segment = *Segments[index];
    const std::int64_t frameBytes = FFrameBytes;
    const std::int64_t offset = Cuts[index] * frameBytes;
    const std::int64_t length = (Cuts[index + 1] - Cuts[index]) * frameBytes;
    std::int64_t done = 0;
    // The count a straight run would have reached when the file ran out.
    const auto endsEarly = [&] { return EndsEarlyMessage(Cuts[index] + done / frameBytes, Cuts.back()); };
    bool failed = true;
    try {
        if (index == 0) {
            segment.Input = First.get();
        } else {
            segment.Own = Make();
            segment.Own->SetFileName(First->FileName());
            segment.Input = segment.Own.get();
        }
        TAuFileIn& input = *segment.Input;
        input.SetStrictDamage(StrictDamage());
        input.SetStartSample(Cuts[index]);
        // EndSample names the segment's last sample.
        input.SetEndSample(Cuts[index + 1] - 1);
        input.BeginRead();
        if (!input.StartFailure().empty()) throw EAuException(input.StartFailure());
        if (input.FrameBytes() != frameBytes) throw EAuException("Not a valid audio file");
        // Segments after a failed one stop: the file fails at the first
        // failure in its order, and what follows it is not kept.
        while (done < length && !stopWanted() && FirstFailed.load() > index) {
            const std::uint8_t* buffer = nullptr;
            std::uint32_t bytes = kSegmentStepBytes;
            try {
                input.ReadData(buffer, bytes);
            } catch (const EAuException&) {
                // The input counts its own range; the file's count is ours.
                if (input.Ended()) throw EAuException(endsEarly());
                throw;
            }
            if (bytes == 0 || buffer == nullptr) throw EAuException(endsEarly());
            bytes = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, length - done));
            sink.Write(offset + done, buffer, bytes);
            done += bytes;
            segment.Delivered = done;
            if (Digest) Digest->Advance(sink, DeliveredWithoutGap(), offset + done - bytes, buffer, bytes, false);
            FPosition.fetch_add(bytes, std::memory_order_relaxed);
        }
        segment.Complete = done == length;
        input.EndRead();
        {
            std::lock_guard lock(ConcealedLock);
            AddConcealed(input.Concealed());
        }
        failed = false;
    } catch (const EAuException& e) {
        segment.Failure = e.what();
        segment.Reason = e.Reason();
    } catch (const std::exception& e) {
        segment.Failure = e.what();
    } catch (...) {
        segment.Failure = "Unknown failure";
    }
    if (failed) {
        segment.Complete = false;
        if (segment.Input != nullptr) segment.Input->AbortInput();
        std::size_t first = FirstFailed.load();
        while (index < first && !FirstFailed.compare_exchange_weak(first, index)) {
        }
    }
    // Only the segments being decoded hold decoders.
    if (index != 0) {
        segment.Input = nullptr;
        segment.Own.reset();
    }
}

void TSegmentedInput::Work(TSink& sink, const std::function<bool()>& stopWanted) {
    for (;;) {
        const std::size_t index = NextSegment.fetch_add(1);
        // Segments after a failed one are not started; nor is anything after a stop.
        if (index >= Segments.size() || FirstFailed.load() < index || stopWanted()) return;
        DecodeSegment(index, sink, stopWanted);
    }
}

bool TSegmentedInput::DeliverAll(TSink& sink, const std::function<bool()>& stopWanted) {
    const std::size_t count = Segments.size();
    std::vector<TThread> threads;
    // The caller is one of the workers; when the system grants fewer
    // threads than asked, fewer workers share the segments.
    for (unsigned i = 1; i < std::min<std::size_t>(Workers, count); ++i) {
        try {
            threads.emplace_back([this, &sink, &stopWanted] { Work(sink, stopWanted); });
        } catch (const std::system_error&) {
            break;
        }
    }
    Work(sink, stopWanted);
    for (TThread& thread : threads) thread.join();

    const std::size_t failed = FirstFailed;
    if (failed < count) throw EAuException(Segments[failed]->Failure, Segments[failed]->Reason);
    const bool complete = std::ranges::all_of(Segments, [](const auto& segment) { return segment->Complete.load(); });
    if (complete && Digest) {
        Digest->Advance(sink, FSize, 0, nullptr, 0, true);
        if (!Digest->Matches()) throw EAuException(kDigestMismatchMessage);
    }
    return complete;
}

std::int64_t TSegmentedInput::DeliveredWithoutGap() const {
    std::int64_t whole = 0;
    for (const auto& segment : Segments) {
        whole += segment->Delivered;
        if (!segment->Complete) break;
    }
    return whole;
}

TCoreBudget::TLease::~TLease() {
    std::lock_guard lock(Budget.Lock);
    Budget.Free += static_cast<int>(FCount);
}

TCoreBudget::TLease TCoreBudget::Take(std::size_t filesLeft) {
    std::lock_guard lock(Lock);
    const auto share = static_cast<unsigned>(std::max(1, Free / static_cast<int>(std::max<std::size_t>(filesLeft, 1))));
    Free -= static_cast<int>(share);
    return TLease(*this, share);
}

unsigned SegmentsFor(const TDecoderRow& row, TAuFileIn& input, const TWaveOut& writer, unsigned cores,
                     double minSeconds) {
    // An ADPCM encoder runs through the file in order, and an append
    // continues an old file: both stay straight runs.
    if (cores < 2 || !row.ExactRanges || writer.WavType() == wtDVIADPCM || writer.FileMode() != foRewrite) return 1;
    try {
        const std::int64_t samples = input.TotalSamples();
        if (!input.SizeExact() || samples < minSeconds * input.SampleRate()) return 1;
        return static_cast<unsigned>(std::min<std::int64_t>(cores, samples));
    } catch (const std::exception&) {
        // The straight run's start meets the same failure and reports it.
        return 1;
    }
}

TJobReport ConvertFileOnCores(const std::string& source, TWaveOut& writer, std::mutex& writerLock,
                              const TConversionSettings& settings, unsigned cores, double minSeconds) {
    const TInputMaker make = [&](const TDecoderRow& row, const std::string& name) -> std::unique_ptr<TAuInput> {
        std::unique_ptr<TAuFileIn> input = MakeFileInput(row, name);
        const unsigned count = SegmentsFor(row, *input, writer, cores, minSeconds);
        if (count < 2) return input;
        const std::int64_t samples = input->TotalSamples();
        const std::vector<std::int64_t> cuts = SegmentCuts(samples, input->SampleRate(), count, input->FrameSpacing());
        if (cuts.size() < 3) return input;
        return std::make_unique<TSegmentedInput>(row.Create, std::move(input), cuts, count);
    };
    return ConvertFile(source, writer, writerLock, settings, make);
}

}  // namespace corvanel
