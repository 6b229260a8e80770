#include "audio/inputs/WMIn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/core/Rounding.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/Mp3Source.h"
#include "audio/inputs/Mpg123Source.h"
#include "audio/inputs/WmaSource.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"

namespace corvanel {
namespace {

// Reading, while other programs may read and write the file.
constexpr std::uint16_t kReadSharingAll = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;
// Where the reader is given the stream again when it cannot open it at its start.
constexpr std::int64_t kRetryOffset = 30;

// The bytes of `samples` sample frames; a count no file could hold (the
// rate and channels come from a header too) saturates instead of wrapping.
std::int64_t PcmBytes(std::int64_t samples, std::uint32_t channels, std::uint32_t bitsPerSample) {
    const __int128 bytes = static_cast<__int128>(samples) * channels * (bitsPerSample / 8);
    return bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

bool Qualifies(int request, const TWmWaveFormat& target, const TWmWaveFormat& w, const TWmSelection& selection) {
    if (request == 0)
        return w.Channels == target.Channels && w.SamplesPerSec == target.SamplesPerSec &&
               w.BitsPerSample >= selection.BitsPerSample;
    if (request > 0) return w.Channels == static_cast<std::uint32_t>(request);
    return w.Channels >= selection.Channels && w.SamplesPerSec >= selection.SampleRate &&
           w.BitsPerSample >= selection.BitsPerSample;
}

}  // namespace

int ChannelRequest(TChannelsNumber channels) {
    switch (channels) {
        case TChannelsNumber::cnMaxAvailable:
            return -1;
        case TChannelsNumber::cn5dot1:
            return 6;
        case TChannelsNumber::cn7dot1:
            return 8;
        default:
            return 0;
    }
}

int WalkOutputFormats(int request, const TWmWaveFormat& native, std::uint32_t output,
                      const std::vector<TWmWaveFormat>& formats, TWmSelection& selection) {
    int chosen = -1;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        if (!Qualifies(request, native, formats[i], selection)) continue;
        const TWmWaveFormat& w = formats[i];
        // The channels and rate are recorded with the format that has them, so
        // the selection always describes one format of one output.
        selection.Channels = w.Channels;
        selection.SampleRate = w.SamplesPerSec;
        selection.BitsPerSample = w.BitsPerSample;
        selection.HasAudio = true;
        selection.OutputNumber = output;
        chosen = static_cast<int>(i);
    }
    return chosen;
}

std::vector<TWmWaveFormat> OfferedFormats(std::uint32_t sourceChannels, std::uint32_t sampleRate,
                                          std::uint32_t sourceBits, bool discrete, std::uint32_t speakers,
                                          bool mixable) {
    const std::uint32_t speakerCount = speakers == 6 || speakers == 8 ? speakers : 0;
    std::vector<std::uint32_t> channels = {mixable ? std::min<std::uint32_t>(sourceChannels, 2) : sourceChannels};
    if (discrete) channels.push_back(sourceChannels);
    if (mixable && speakerCount != 0) channels.push_back(speakerCount);
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    std::vector<std::uint16_t> depths = {8, 16};
    if (sourceBits > 16) depths.push_back(24);
    std::vector<TWmWaveFormat> formats;
    for (std::uint32_t c : channels) {
        for (std::uint16_t bits : depths) formats.push_back({static_cast<std::uint16_t>(c), sampleRate, bits});
    }
    return formats;
}

TWmLength WmLength(std::uint64_t duration, std::uint32_t sampleRate, std::uint32_t channels,
                   std::uint32_t bitsPerSample) {
    TWmLength length;
    const std::int64_t hundredths =
        DivRoundHalfEven(static_cast<std::int64_t>(std::min<std::uint64_t>(duration, std::numeric_limits<std::int64_t>::max())), 100000);
    length.DurationCs = static_cast<std::int32_t>(std::min<std::int64_t>(hundredths, std::numeric_limits<std::int32_t>::max()));
    // DurationCs / 100 x SampleRate, truncated; in integers so that no binary
    // fraction (234.57 is none) loses the last frame.
    length.SampleCount = static_cast<std::int64_t>(length.DurationCs) * sampleRate / 100;
    length.Size = PcmBytes(length.SampleCount, channels, bitsPerSample);
    return length;
}

// ---- TWMIn --------------------------------------------------------------------

struct TWMIn::TFile final : TAuReader {
    // Opens the source and starts it in the format the input's settings pick.
    TFile(TWMIn& input, const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

    // Opens the source of the file that starts `base` bytes into the stream:
    // 0, or why not (an AVERROR code).
    int OpenSource(std::int64_t base);

    // The run's size and position, the settings, and where concealment is
    // reported stay the input's.
    TWMIn& Input;
    // The file's bytes from where it starts; the source reads them, so it
    // is declared after them and goes first.
    std::unique_ptr<TStreamFrom> Bytes;
    std::unique_ptr<TWmSource> Source;
    bool Protected = false;
    std::int32_t DurationCs = 0;
    // The file's own frame count, which a run's sample range does not change.
    std::int64_t SampleCount = 0;
    // What the source handed out that the input has not passed on yet.
    std::span<const std::uint8_t> Pending;
    // Where the source concealed damage, taken after each read.
    std::vector<std::int64_t> ConcealedAt;
};

int TWMIn::TFile::OpenSource(std::int64_t base) {
    Source.reset();
    Bytes = std::make_unique<TStreamFrom>(Stream(), base);
    if (base < 0 || Bytes->Seek(0, TSeekOrigin::soBeginning) != 0) return AVERROR_INVALIDDATA;
    const TAsfHeader asf = InspectAsfHeader(*Bytes);
    Protected = asf.Protected;
    // Anything but ASF is MP3 here; libmpg123 decodes it without bringing
    // FFmpeg into memory.
    if (!asf.Present && Mpg123Library().Loaded()) {
        Source = TMp3Source::Open(*Bytes);
        return Source != nullptr ? 0 : AVERROR_INVALIDDATA;
    }
    std::unique_ptr<TWmaSource> wma;
    const int r = TWmaSource::Open(*Bytes, asf, wma);
    Source = std::move(wma);
    return r;
}

void TWMIn::SetHighPrecision(bool value) {
    if (FActive || FOutputChannels != TChannelsNumber::cnMonoOrStereo) return;
    FHighPrecision = value;
    ReopenReader();
}

void TWMIn::SetOutputChannels(TChannelsNumber value) {
    if (FActive) return;
    if (value != TChannelsNumber::cnMonoOrStereo) FHighPrecision = true;
    FOutputChannels = value;
    ReopenReader();
}

std::unique_ptr<TAuReader> TWMIn::OpenReader(const TReaderSource& source) {
    FDurationCs = 0;
    auto file = std::make_unique<TFile>(*this, source);
    FDurationCs = file->DurationCs;
    return file;
}

TWMIn::TFile::TFile(TWMIn& input, const TReaderSource& source) : TAuReader(source, kReadSharingAll), Input(input) {
    // A file that does not open where the stream stands is tried again a
    // little further in. Said at once, so that a run over such a file ends
    // with the reason instead of an empty result; the first failure is told
    // where it says more than that the file is unreadable (FFmpeg that could
    // not be loaded for an ASF header, a reason of the system's).
    if (const int first = OpenSource(Stream().Position()); first < 0) {
        if (const int again = OpenSource(kRetryOffset); again < 0)
            throw OpenFailure(first != AVERROR_INVALIDDATA ? first : again);
    }
    TWmSource& decoder = *Source;

    // Each stream offers its formats; the walk over them all picks the one delivered.
    const int request = ChannelRequest(Input.FOutputChannels);
    const bool highPrecision = Input.FHighPrecision;
    const std::uint32_t speakers = request > 2 ? static_cast<std::uint32_t>(request) : 0;
    TWmSelection selection;
    for (std::uint32_t i = 0; i < decoder.Streams().size(); ++i) {
        const TWmStream& s = decoder.Streams()[i];
        // The format before one is chosen: 16-bit PCM, at most two channels
        // unless discrete output is on or the channels cannot be mixed.
        const TWmWaveFormat native{static_cast<std::uint16_t>(highPrecision || !s.Mixable
                                                                  ? s.SourceChannels
                                                                  : std::min<std::uint32_t>(s.SourceChannels, 2)),
                                   s.SampleRate, 16};
        WalkOutputFormats(request, native, i,
                          OfferedFormats(s.SourceChannels, s.SampleRate, s.SourceBits, highPrecision, speakers, s.Mixable),
                          selection);
    }
    if (Protected && selection.HasAudio) throw EAuException("File is protected");
    // Nothing to read: a run would report an empty file as converted.
    if (!selection.HasAudio) throw EAuException("File has no audio stream in a format this input delivers");
    const TWmWaveFormat format{static_cast<std::uint16_t>(selection.Channels), selection.SampleRate,
                               static_cast<std::uint16_t>(selection.BitsPerSample)};
    decoder.Start(selection.OutputNumber, format);

    // The length of what is delivered, where it is known.
    std::int64_t duration = -1;
    for (const TWmStream& s : decoder.Streams()) duration = std::max(duration, s.Duration);
    const auto fileBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(Bytes->Size(), 0));
    TWmLength length = WmLength(duration < 0 ? 0 : PlausibleDuration(static_cast<std::uint64_t>(duration), fileBytes),
                                format.SamplesPerSec, format.Channels, format.BitsPerSample);
    // The source's count is exact where the hundredths of the duration are
    // not: a writer announcing it pads nothing and cuts nothing.
    const TWmStream& chosen = decoder.Streams()[selection.OutputNumber];
    if (chosen.Length >= 0) {
        length.SampleCount = chosen.Length;
        length.Size = PcmBytes(length.SampleCount, format.Channels, format.BitsPerSample);
    }
    DurationCs = length.DurationCs;
    SampleCount = length.SampleCount;
    FFormat.Channels = format.Channels;
    FFormat.BitsPerSample = format.BitsPerSample;
    FFormat.SampleRate = format.SamplesPerSec;
    FFormat.Size = length.Size;
    FFormat.SizeExact = chosen.LengthExact && length.Size > 0;
    FFormat.Seekable = true;
    FFormat.SeeksByDecoding = !decoder.RestartsExactly();
}

void TWMIn::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    // A run's range ends before the source does.
    const std::int64_t size = Input.FSize;
    const std::int64_t position = Input.FPosition;
    if (size > 0 && size - position < Bytes) Bytes = static_cast<std::uint32_t>(std::max<std::int64_t>(0, size - position));
    if (Pending.empty() && !Source->Next(Pending)) Pending = {};
    Bytes = static_cast<std::uint32_t>(std::min<std::size_t>(Bytes, Pending.size()));
    Buffer = Bytes > 0 ? Pending.data() : nullptr;
    Pending = Pending.subspan(Bytes);
    ConcealedAt.clear();
    Source->TakeConcealed(ConcealedAt);
    for (const std::int64_t at : ConcealedAt) Input.NoteConcealed(at);
}

bool TWMIn::TFile::SeekToSample(std::int64_t& SampleNo) {
    if (!Input.FActive || SampleCount <= 0) return false;
    if (SampleNo < 0 || FFormat.SampleRate == 0) return false;
    // Audio from before the new position is never delivered after it.
    Pending = {};
    return Source->Restart(SampleNo);
}

TMP3In::TMP3In() {
    Mpg123Library().RequireLoaded();
}

}  // namespace corvanel
