#include "audio/core/SegmentedInput.h"

#include <algorithm>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/WriteSteps.h"

namespace corvanel {
namespace {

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
                                 TWorkerPool* pool, unsigned workers)
    : Make(std::move(make)),
      First(std::move(first)),
      Pool(pool),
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
        if (const EAuException* failure = input.StartError()) throw *failure;
        if (input.FrameBytes() != frameBytes) throw EAuException("Not a valid audio file");
        // A decoder that hands over a frame at a time (an MP3 frame is 4.6 KB)
        // would cost a write each: its blocks are gathered into steps first.
        // What is gathered goes out before a failure is raised, so that the
        // segment has delivered all it decoded, as a straight run has.
        std::vector<std::uint8_t> gathered;
        const auto deliver = [&](const std::uint8_t* buffer, std::uint32_t bytes) {
            sink.Write(offset + done, buffer, bytes);
            done += bytes;
            segment.Delivered = done;
            if (Digest) Digest->Advance(sink, DeliveredWithoutGap(), offset + done - bytes, buffer, bytes, false);
        };
        const auto flush = [&] {
            if (gathered.empty()) return;
            deliver(gathered.data(), static_cast<std::uint32_t>(gathered.size()));
            gathered.clear();
        };
        // Segments after a failed one stop: the file fails at the first
        // failure in its order, and what follows it is not kept. Each write
        // ends on a boundary of the file (WriteStep), the segment's last
        // where the segment does.
        std::uint32_t step = 0;
        while (done + static_cast<std::int64_t>(gathered.size()) < length && !stopWanted() &&
               FirstFailed.load() > index) {
            const std::uint8_t* buffer = nullptr;
            if (gathered.empty()) step = WriteStep(sink.FileOffset() + offset + done);
            std::uint32_t bytes = step - static_cast<std::uint32_t>(gathered.size());
            try {
                input.ReadData(buffer, bytes);
            } catch (const EAuException&) {
                flush();
                // The input counts its own range; the file's count is ours.
                if (input.Ended()) throw EAuException(endsEarly());
                throw;
            }
            if (bytes == 0 || buffer == nullptr) {
                flush();
                throw EAuException(endsEarly());
            }
            const std::int64_t left = length - done - static_cast<std::int64_t>(gathered.size());
            bytes = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, left));
            // The progress counts what is decoded, gathered or not.
            FPosition.fetch_add(bytes, std::memory_order_relaxed);
            if (gathered.empty() && (bytes == step || static_cast<std::int64_t>(bytes) == left)) {
                deliver(buffer, bytes);
                continue;
            }
            gathered.insert(gathered.end(), buffer, buffer + bytes);
            if (gathered.size() >= step || static_cast<std::int64_t>(bytes) == left) flush();
        }
        flush();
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
    const std::function<void()> work = [&] { Work(sink, stopWanted); };
    const auto helpers = static_cast<unsigned>(std::clamp<std::size_t>(Workers, 1, std::max<std::size_t>(count, 1)) - 1);
    if (Pool != nullptr && helpers > 0) {
        Pool->Share(helpers, work);
    } else {
        work();
    }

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

}  // namespace corvanel
