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
    // chooses how the file is cut; that decoder is kept when it fits.
    TMp3Cuts uncut;
    uncut.Gapless = false;
    std::unique_ptr<TMpg123Source> pass = TMpg123Source::Open(bytes, TMpg123Source::TSamples::Float, uncut);
    if (pass == nullptr) return nullptr;
    const std::int64_t fileBytes = bytes.Size();
    const TMp3Plan plan = PlanMp3(header, pass->CountedFrames(), fileBytes);
    if (plan.Cuts != pass->Cuts()) {
        pass = TMpg123Source::Open(bytes, TMpg123Source::TSamples::Float, plan.Cuts);
        if (pass == nullptr) return nullptr;
    }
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
    source->FStreams.push_back(stream);
    return source;
}

void TMp3Source::Start(std::size_t index, const TWmWaveFormat& format) {
    const TWmStream& stream = FStreams.at(index);
    const TMpg123Source::TSamples kind = SamplesFor(format, stream.SourceChannels);
    if (Pass->Samples() != kind) {
        // Opened again for the samples the chosen format wants.
        std::unique_ptr<TMpg123Source> fresh = TMpg123Source::Open(Bytes, kind, Pass->Cuts());
        if (fresh == nullptr) throw EAuException("File is not a readable WMA or MP3 file");
        Pass = std::move(fresh);
    }
    Format = format;
    Discard = RangeStart = 0;
}

bool TMp3Source::Next(std::span<const std::uint8_t>& pcm) {
    const std::uint32_t channels = FStreams.front().SourceChannels;
    const bool floats = Pass->Samples() == TMpg123Source::TSamples::Float;
    const std::size_t frameBytes = channels * (floats ? sizeof(float) : sizeof(std::int16_t));
    for (;;) {
        std::span<const std::uint8_t> samples;
        if (!Pass->Next(samples)) return false;
        if (Discard > 0) {
            const std::int64_t cut = std::min(Discard, static_cast<std::int64_t>(samples.size() / frameBytes));
            Discard -= cut;
            samples = samples.subspan(static_cast<std::size_t>(cut) * frameBytes);
        }
        if (samples.empty()) continue;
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

bool TMp3Source::Restart(std::int64_t sample) {
    std::unique_ptr<TMpg123Source> fresh = TMpg123Source::Open(Bytes, Pass->Samples(), Pass->Cuts());
    if (fresh == nullptr) return false;
    Pass = std::move(fresh);
    Discard = RangeStart = sample;
    return true;
}

void TMp3Source::TakeConcealed(std::vector<std::int64_t>& into) {
    for (const std::int64_t at : Pass->Concealed())
        if (at >= RangeStart) into.push_back(at);
    Pass->Concealed().clear();
}

}  // namespace corvanel
