#include "audio/inputs/Mp3Source.h"

#include <algorithm>

#include "audio/core/AuException.h"
#include "audio/inputs/Mp3Header.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel {
namespace {

// The library rounds to 16 bits itself, by the same rule as the packing of
// its floats and faster, where that is what the output delivers.
TMpg123Source::TSamples SamplesFor(const TWmWaveFormat& format, std::uint32_t sourceChannels) {
    return format.BitsPerSample == 16 && format.Channels == sourceChannels ? TMpg123Source::TSamples::Int16
                                                                           : TMpg123Source::TSamples::Float;
}

}  // namespace

TMp3Source::TMp3Source(TStream& bytes, std::unique_ptr<TMpg123Source> pass) : Bytes(bytes), Pass(std::move(pass)) {}

std::unique_ptr<TMp3Source> TMp3Source::Open(TStream& bytes) {
    const TMp3Header header = InspectMp3Header(bytes);
    // The frames are counted by a decoder that cuts nothing, and the count
    // chooses how the file is cut.
    TMp3Cuts uncut;
    uncut.Stated = false;
    std::unique_ptr<TMpg123Source> pass = TMpg123Source::Open(bytes, TMpg123Source::TSamples::Float, uncut);
    if (pass == nullptr) return nullptr;
    const std::int64_t fileBytes = bytes.Size();
    const TMp3Plan plan = PlanMp3(header, pass->CountedFrames(), fileBytes);
    pass->SetCuts(plan.Cuts);
    TWmStream stream;
    stream.SourceChannels = pass->Channels();
    stream.SampleRate = pass->SampleRate();
    // A counted length is not the file's statement: a damaged frame may
    // still decode to less.
    stream.Length = plan.Length;
    stream.LengthExact = plan.LengthExact;
    CapLength(stream, static_cast<std::uint64_t>(std::max<std::int64_t>(fileBytes, 0)));
    if (stream.Length >= 0) stream.Duration = Rescale(stream.Length, 10000000, stream.SampleRate);
    std::unique_ptr<TMp3Source> source(new TMp3Source(bytes, std::move(pass)));
    source->Cuts = plan.Cuts;
    // A restart may begin at a later frame only where the file is exactly
    // the frames its header counts, one after another: damage or a length
    // in doubt leaves every decode starting at the first frame.
    if (stream.LengthExact) {
        TMp3FrameIndex frames = IndexMp3Frames(bytes, header);
        if (frames.Contiguous && frames.Frames() == header.Frames && frames.SamplesPerFrame == header.SamplesPerFrame)
            source->Frames = std::move(frames);
    }
    source->FStreams.push_back(stream);
    return source;
}

void TMp3Source::Start(std::size_t index, const TWmWaveFormat& format) {
    const TWmStream& stream = FStreams.at(index);
    const TMpg123Source::TSamples kind = SamplesFor(format, stream.SourceChannels);
    if (Pass->Samples() != kind || PassBytes != nullptr) {
        // Opened again for the samples the chosen format wants.
        std::unique_ptr<TMpg123Source> fresh = TMpg123Source::Open(Bytes, kind, Cuts);
        if (fresh == nullptr) throw EAuException("File is not a readable WMA or MP3 file");
        Pass = std::move(fresh);
        PassBytes.reset();
    }
    Format = format;
    Discard = RangeStart = Delivered = 0;
}

bool TMp3Source::Next(std::span<const std::uint8_t>& pcm) {
    const std::uint32_t channels = FStreams.front().SourceChannels;
    for (;;) {
        const bool floats = Pass->Samples() == TMpg123Source::TSamples::Float;
        const std::size_t frameBytes = channels * (floats ? sizeof(float) : sizeof(std::int16_t));
        std::span<const std::uint8_t> samples;
        const bool more = Pass->Next(samples);
        // A pass from a later frame keeps the straight decode's values only
        // while the library takes the indexed frames one after another, to
        // the last: where it skipped data or stopped early, the rest comes
        // from a decode from the start.
        if (PassBytes != nullptr &&
            (more ? Pass->FirstFrameAt() != 0 || Pass->Jumped()
                  : Pass->DecodedSamples() < PassFrames * Frames.SamplesPerFrame)) {
            if (!RestartStraight(RangeStart + Delivered)) return false;
            continue;
        }
        if (!more) return false;
        if (Discard > 0) {
            const std::int64_t cut = std::min(Discard, static_cast<std::int64_t>(samples.size() / frameBytes));
            Discard -= cut;
            samples = samples.subspan(static_cast<std::size_t>(cut) * frameBytes);
        }
        if (samples.empty()) continue;
        Delivered += static_cast<std::int64_t>(samples.size() / frameBytes);
        if (!floats) {
            pcm = samples;
            return true;
        }
        // Channels added for a speaker configuration are silent but the
        // source's: mono feeds the centre, stereo the front pair.
        const unsigned first = Format.Channels == channels ? 0 : channels == 1 ? 2 : 0;
        if (!pcm::PackRoundedFloats({reinterpret_cast<const float*>(samples.data()), samples.size() / sizeof(float)},
                                    channels, Format.Channels, first, Format.BitsPerSample / 8, Pcm))
            throw CannotConvert(Format);
        pcm = Pcm;
        return true;
    }
}

bool TMp3Source::RestartStraight(std::int64_t from) {
    std::unique_ptr<TMpg123Source> fresh = TMpg123Source::Open(Bytes, Pass->Samples(), Cuts);
    if (fresh == nullptr) return false;
    // The old pass reads the old bytes: it goes first.
    Pass = std::move(fresh);
    PassBytes.reset();
    Discard = from;
    return true;
}

std::int64_t TMp3Source::RestartFrame(std::int64_t sample) const {
    if (!Frames.Contiguous || sample <= 0) return -1;
    const std::int64_t kept = (sample + Cuts.Start) / Frames.SamplesPerFrame;
    return kept < Frames.Frames() ? Mp3DecodeStart(Frames, kept) : -1;
}

bool TMp3Source::Restart(std::int64_t sample) {
    if (const std::int64_t first = RestartFrame(sample); first > 0 && RestartFrom(sample, first)) return true;
    RangeStart = sample;
    Delivered = 0;
    return RestartStraight(sample);
}

bool TMp3Source::RestartFrom(std::int64_t sample, std::int64_t firstFrame) {
    if (!Frames.Contiguous || sample < 0 || firstFrame < 0 || firstFrame >= Frames.Frames()) return false;
    const std::int64_t skipped = firstFrame * Frames.SamplesPerFrame;
    const std::int64_t decoded = sample + Cuts.Start;
    if (decoded < skipped) return false;
    auto bytes = std::make_unique<TStreamFrom>(Bytes, Frames.Offset[static_cast<std::size_t>(firstFrame)]);
    // All before the sample, the start's cut among it, is discarded; the
    // padding's cut moves with the frames left out.
    TMp3Cuts cuts;
    cuts.Stated = false;
    cuts.DropFrom = Cuts.DropFrom - skipped;
    cuts.DropTo = Cuts.DropTo - skipped;
    std::unique_ptr<TMpg123Source> fresh = TMpg123Source::Open(*bytes, Pass->Samples(), cuts);
    if (fresh == nullptr) return false;
    Pass = std::move(fresh);
    PassBytes = std::move(bytes);
    PassFrames = Frames.Frames() - firstFrame;
    Discard = decoded - skipped;
    RangeStart = sample;
    Delivered = 0;
    return true;
}

void TMp3Source::TakeConcealed(std::vector<std::int64_t>& into) {
    for (const std::int64_t at : Pass->Concealed())
        if (at >= RangeStart) into.push_back(at);
    Pass->Concealed().clear();
}

}  // namespace corvanel
