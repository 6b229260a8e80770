#include "audio/inputs/WmReader.h"

#include <algorithm>
#include <cstring>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

namespace corvanel {
namespace {

using TGuid = std::uint8_t[16];

// ASF object identities as they are stored in the file.
constexpr TGuid AsfHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid AsfContentEncryptionObject = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                              0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
constexpr TGuid AsfExtendedContentEncryptionObject = {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C,
                                                      0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
constexpr std::uint64_t AsfHeaderObjectBytes = 30;  // identity, size, object count, two reserved bytes
constexpr std::uint64_t AsfObjectHeaderBytes = 24;  // identity, size

bool SameGuid(const std::uint8_t* a, const TGuid& b) {
    return std::memcmp(a, b, sizeof(TGuid)) == 0;
}

std::uint32_t SpeakerCount(std::uint32_t speakers) {
    return (speakers == 6 || speakers == 8) ? speakers : 0;
}

AVSampleFormat SampleFormatFor(std::uint16_t bits) {
    switch (bits) {
        case 8:
            return AV_SAMPLE_FMT_U8;
        case 16:
            return AV_SAMPLE_FMT_S16;
        default:
            return AV_SAMPLE_FMT_S32;  // 24-bit samples are its top three bytes
    }
}

}  // namespace

// ---- TAudioStream -------------------------------------------------------------

TWmResult TAudioStream::Read(void* buffer, std::uint32_t count, std::uint32_t* read) {
    const std::int64_t n = Stream.Read(buffer, count);
    const auto moved = static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0));
    if (read != nullptr) *read = moved;
    return moved > 0 ? wrOk : wrFailed;
}

TWmResult TAudioStream::Write(const void* buffer, std::uint32_t count, std::uint32_t* written) {
    const std::int64_t n = Stream.Write(buffer, count);
    const auto moved = static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0));
    if (written != nullptr) *written = moved;
    return moved > 0 ? wrOk : wrFailed;
}

TWmResult TAudioStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) {
    const TSeekOrigin from = origin == 1 ? TSeekOrigin::soCurrent
                             : origin == 2 ? TSeekOrigin::soEnd
                                           : TSeekOrigin::soBeginning;
    const std::int64_t position = Stream.Seek(offset, from);
    if (newPosition != nullptr) *newPosition = static_cast<std::uint64_t>(position);
    return position < 0 ? wrFailed : wrOk;
}

TWmResult TAudioStream::SetSize(std::uint64_t size) {
    return Stream.Seek(static_cast<std::int64_t>(size), TSeekOrigin::soBeginning) < 0 ? wrFailed : wrOk;
}

TWmResult TAudioStream::Stat(TAudioStreamStat& status) {
    status = {};
    status.Size = static_cast<std::uint64_t>(std::max<std::int64_t>(Stream.Size(), 0));
    return wrOk;
}

// ---- header inspection and offered formats -------------------------------------

TAsfHeader InspectAsfHeader(TAudioStream& stream) {
    TAsfHeader result;
    std::uint64_t start = 0;
    if (stream.Seek(0, 1, &start) != wrOk) return result;
    auto readAt = [&](std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count) {
        std::uint32_t got = 0;
        std::uint64_t ignored = 0;
        if (stream.Seek(static_cast<std::int64_t>(start + offset), 0, &ignored) != wrOk) return false;
        // A stream may hand out fewer bytes than asked at a time.
        while (got < count) {
            std::uint32_t n = 0;
            if (stream.Read(buffer + got, count - got, &n) != wrOk) return false;
            got += n;
        }
        return true;
    };
    bool found = false;
    std::uint8_t header[AsfHeaderObjectBytes];
    if (readAt(0, header, sizeof header) && SameGuid(header, AsfHeaderObject)) {
        result.Present = true;
        const std::uint64_t headerSize = bytes::GetLE64(header + 16);
        const std::uint32_t objects = bytes::GetLE32(header + 24);
        std::uint64_t offset = AsfHeaderObjectBytes;
        // Every object takes at least its own header, so the walk ends within
        // the header's size whatever the count says.
        for (std::uint32_t i = 0; i < objects && !found; ++i) {
            std::uint8_t object[AsfObjectHeaderBytes];
            if (offset > headerSize || headerSize - offset < AsfObjectHeaderBytes) break;
            if (!readAt(offset, object, sizeof object)) break;
            found = SameGuid(object, AsfContentEncryptionObject) || SameGuid(object, AsfExtendedContentEncryptionObject);
            const std::uint64_t size = bytes::GetLE64(object + 16);
            if (size < AsfObjectHeaderBytes || size > headerSize - offset) break;
            offset += size;
        }
    }
    stream.Seek(static_cast<std::int64_t>(start), 0, nullptr);
    result.Protected = found;
    return result;
}

std::vector<TWmWaveFormat> OfferedFormats(std::uint32_t sourceChannels, std::uint32_t sampleRate,
                                          std::uint32_t sourceBits, bool discrete, std::uint32_t speakers) {
    std::vector<std::uint32_t> channels = {std::min<std::uint32_t>(sourceChannels, 2)};
    if (discrete) channels.push_back(sourceChannels);
    if (SpeakerCount(speakers) != 0) channels.push_back(SpeakerCount(speakers));
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    std::vector<std::uint16_t> depths = {8, 16};
    if (sourceBits > 16) depths.push_back(24);
    std::vector<TWmWaveFormat> formats;
    for (std::uint32_t c : channels) {
        for (std::uint16_t bits : depths)
            formats.push_back({static_cast<std::uint16_t>(c), sampleRate, bits});
    }
    return formats;
}

std::uint64_t PlausibleDuration(std::uint64_t duration, std::uint64_t fileBytes) {
    // 2 kbit/s: 4 ms per byte, 40 000 units of 100 ns.
    constexpr std::uint64_t UnitsPerByte = 40000;
    const std::uint64_t longest =
        fileBytes > UINT64_MAX / UnitsPerByte ? UINT64_MAX : fileBytes * UnitsPerByte;
    return std::min(duration, longest);
}

// ---- TWmSyncReader ------------------------------------------------------------

struct TWmSyncReader::TOutput {
    int AudioIndex = 0;
    std::uint32_t SourceChannels = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t SourceBits = 0;
    bool Discrete = false;
    std::uint32_t Speakers = 0;
    TWmWaveFormat Format;  // what the output delivers
    bool FormatChosen = false;

    std::vector<TWmWaveFormat> Offered() const {
        return OfferedFormats(SourceChannels, SampleRate, SourceBits, Discrete, Speakers);
    }
    // The format before one is chosen: 16-bit PCM, at most two channels
    // unless discrete output is on.
    TWmWaveFormat Native() const {
        return {static_cast<std::uint16_t>(Discrete ? SourceChannels : std::min<std::uint32_t>(SourceChannels, 2)),
                SampleRate, 16};
    }
};

// The adapter as FFmpeg reads it, from the position the file starts at.
struct TWmSyncReader::TBytes : ff::TByteSource {
    TBytes(TAudioStream& stream, std::uint64_t base) : Stream(stream), Base(base) {}

    int Read(std::uint8_t* buffer, int count) override {
        std::uint32_t read = 0;
        Stream.Read(buffer, static_cast<std::uint32_t>(count), &read);
        return static_cast<int>(read);
    }
    std::int64_t SeekTo(std::int64_t offset) override {
        std::uint64_t position = 0;
        if (offset < 0 || Stream.Seek(static_cast<std::int64_t>(Base) + offset, 0, &position) != wrOk) return -1;
        return static_cast<std::int64_t>(position - Base);
    }
    std::int64_t Size() override {
        TAudioStreamStat status;
        Stream.Stat(status);
        return status.Size >= Base ? static_cast<std::int64_t>(status.Size - Base) : -1;
    }

    TAudioStream& Stream;
    const std::uint64_t Base;
};

TWmSyncReader::TWmSyncReader() = default;

TWmSyncReader::~TWmSyncReader() {
    Close();
}

TWmResult TWmSyncReader::Create(std::unique_ptr<TWmSyncReader>& reader) {
    reader.reset(new TWmSyncReader());
    return wrOk;
}

TWmResult TWmSyncReader::OpenStream(std::shared_ptr<TAudioStream> stream) {
    Close();
    if (stream == nullptr) return wrInvalidArgument;
    std::uint64_t base = 0;
    if (stream->Seek(0, 1, &base) != wrOk) return wrFailed;
    const TAsfHeader asf = InspectAsfHeader(*stream);
    Protected = asf.Protected;
    auto bytes = std::make_unique<TBytes>(*stream, base);
    std::unique_ptr<ff::TFfSource> demuxer;
    // An ASF header describes its streams; anything else is probed, so that
    // a file that is no MP3 either is refused rather than decoded as noise.
    if (ff::TFfSource::Open(*bytes, asf.Present ? "asf" : "asf,mp3", demuxer) < 0 ||
        demuxer->AudioStreamCount() == 0)
        return wrFailed;
    for (int i = 0; i < demuxer->AudioStreamCount(); ++i) {
        TOutput output;
        output.AudioIndex = i;
        output.SourceChannels = static_cast<std::uint32_t>(demuxer->Parameters(i).ch_layout.nb_channels);
        output.SampleRate = static_cast<std::uint32_t>(demuxer->Parameters(i).sample_rate);
        // Lossy codecs state no depth; they are offered as 16-bit sources.
        const int bits = demuxer->SourceBits(i);
        output.SourceBits = bits > 0 ? static_cast<std::uint32_t>(bits) : 16;
        Outputs.push_back(output);
    }
    Source = std::move(stream);
    Bytes = std::move(bytes);
    Demuxer = std::move(demuxer);
    return wrOk;
}

TWmSyncReader::TOutput* TWmSyncReader::OutputAt(std::uint32_t output) {
    return output < Outputs.size() ? &Outputs[output] : nullptr;
}

TWmResult TWmSyncReader::GetOutputCount(std::uint32_t& count) {
    if (Demuxer == nullptr) return wrFailed;
    count = static_cast<std::uint32_t>(Outputs.size());
    return wrOk;
}

TWmResult TWmSyncReader::GetOutputProps(std::uint32_t output, TWmMediaType& type) {
    const TOutput* o = OutputAt(output);
    if (o == nullptr) return wrInvalidArgument;
    type = {TWmMajorType::mtAudio, TWmFormatType::ftWaveFormatEx, o->FormatChosen ? o->Format : o->Native()};
    return wrOk;
}

TWmResult TWmSyncReader::SetOutputSetting(std::uint32_t output, std::string_view name, TWmAttrType type,
                                          std::uint32_t value) {
    TOutput* o = OutputAt(output);
    if (o == nullptr) return wrInvalidArgument;
    if (name == "EnableDiscreteOutput" && type == TWmAttrType::atBool) {
        o->Discrete = value != 0;
        return wrOk;
    }
    if (name == "SpeakerConfig" && type == TWmAttrType::atDword) {
        o->Speakers = value;
        return wrOk;
    }
    return wrInvalidArgument;
}

TWmResult TWmSyncReader::GetOutputFormatCount(std::uint32_t output, std::uint32_t& count) {
    const TOutput* o = OutputAt(output);
    if (o == nullptr) return wrInvalidArgument;
    count = static_cast<std::uint32_t>(o->Offered().size());
    return wrOk;
}

TWmResult TWmSyncReader::GetOutputFormat(std::uint32_t output, std::uint32_t format, TWmMediaType& type) {
    const TOutput* o = OutputAt(output);
    if (o == nullptr) return wrInvalidArgument;
    const std::vector<TWmWaveFormat> offered = o->Offered();
    if (format >= offered.size()) return wrInvalidArgument;
    type = {TWmMajorType::mtAudio, TWmFormatType::ftWaveFormatEx, offered[format]};
    return wrOk;
}

TWmResult TWmSyncReader::SetOutputProps(std::uint32_t output, const TWmMediaType& type) {
    TOutput* o = OutputAt(output);
    if (o == nullptr || type.MajorType != TWmMajorType::mtAudio || type.FormatType != TWmFormatType::ftWaveFormatEx)
        return wrInvalidArgument;
    const std::vector<TWmWaveFormat> offered = o->Offered();
    if (std::find(offered.begin(), offered.end(), type.Wave) == offered.end()) return wrInvalidArgument;
    o->Format = type.Wave;
    o->FormatChosen = true;
    // A new format needs a new converter.
    if (Decoding == static_cast<int>(output)) FreeConverter();
    return wrOk;
}

TWmResult TWmSyncReader::GetStreamNumberForOutput(std::uint32_t output, std::uint16_t& streamNumber) {
    if (OutputAt(output) == nullptr) return wrInvalidArgument;
    streamNumber = static_cast<std::uint16_t>(output + 1);
    return wrOk;
}

TWmResult TWmSyncReader::SetReadStreamSamples(std::uint16_t streamNumber, bool compressed) {
    if (streamNumber == 0 || OutputAt(streamNumber - 1u) == nullptr || compressed) return wrInvalidArgument;
    return Protected ? wrProtectedContent : wrOk;
}

TWmResult TWmSyncReader::GetAttributeByName(std::uint16_t streamNumber, std::string_view name, TWmAttrType& type,
                                            std::uint64_t& value) {
    if (Demuxer == nullptr || streamNumber != 0 || name != "Duration") return wrInvalidArgument;
    std::int64_t duration = -1;
    for (int i = 0; i < Demuxer->AudioStreamCount(); ++i) duration = std::max(duration, Demuxer->Duration100ns(i));
    if (duration < 0) return wrFailed;
    type = TWmAttrType::atQword;
    value = PlausibleDuration(static_cast<std::uint64_t>(duration), static_cast<std::uint64_t>(std::max<std::int64_t>(Bytes->Size(), 0)));
    return wrOk;
}

TWmResult TWmSyncReader::StartDecoding(TOutput& output) {
    FreeConverter();
    Decoding = -1;
    if (Demuxer->Select(output.AudioIndex, false) < 0) return wrFailed;
    Decoding = output.AudioIndex;
    if (!output.FormatChosen) {
        output.Format = output.Native();
        output.FormatChosen = true;
    }
    return wrOk;
}

TWmResult TWmSyncReader::GetNextSample(std::uint16_t streamNumber, std::unique_ptr<TWmBuffer>& sample) {
    sample.reset();
    if (Demuxer == nullptr || streamNumber == 0) return wrInvalidArgument;
    TOutput* output = OutputAt(streamNumber - 1u);
    if (output == nullptr) return wrInvalidArgument;
    if (Decoding != output->AudioIndex && StartDecoding(*output) != wrOk) return wrFailed;
    if (Protected) return wrProtectedContent;
    for (;;) {
        ff::TFrameView view;
        const int r = Demuxer->Next(view);
        if (r == AVERROR_EOF) return wrNoMoreSamples;
        // A packet that does not decode is passed over, as players do.
        if (r < 0) continue;
        if (Convert(*output, view, sample) != wrOk) return wrFailed;
        if (sample != nullptr) return wrOk;
    }
}

TWmResult TWmSyncReader::Convert(const TOutput& output, const ff::TFrameView& view,
                                 std::unique_ptr<TWmBuffer>& sample) {
    const ff::TFfmpegApi& av = ff::Av();
    const AVFrame* frame = view.Frame;
    const AVSampleFormat outFormat = SampleFormatFor(output.Format.BitsPerSample);
    if (Resampler == nullptr || InFormat != frame->format || InRate != frame->sample_rate ||
        av.av_channel_layout_compare(&InLayout, &frame->ch_layout) != 0) {
        av.swr_free(&Resampler);
        av.av_channel_layout_uninit(&InLayout);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av.av_channel_layout_default(&InLayout, frame->ch_layout.nb_channels);
        else if (av.av_channel_layout_copy(&InLayout, &frame->ch_layout) < 0)
            return wrFailed;
        AVChannelLayout outLayout;
        av.av_channel_layout_default(&outLayout, output.Format.Channels);
        const int r = av.swr_alloc_set_opts2(&Resampler, &outLayout, outFormat, static_cast<int>(output.Format.SamplesPerSec),
                                          &InLayout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                          nullptr);
        av.av_channel_layout_uninit(&outLayout);
        if (r < 0 || av.swr_init(Resampler) < 0) {
            av.swr_free(&Resampler);
            return wrFailed;
        }
        // Compared with the frame's own layout, so that the test above stays true
        // while nothing changes.
        av.av_channel_layout_uninit(&InLayout);
        av.av_channel_layout_copy(&InLayout, &frame->ch_layout);
        InFormat = frame->format;
        InRate = frame->sample_rate;
    }

    const auto inFormat = static_cast<AVSampleFormat>(frame->format);
    const int inChannels = frame->ch_layout.nb_channels;
    const int sampleBytes = av.av_get_bytes_per_sample(inFormat);
    const std::uint8_t* in[AV_NUM_DATA_POINTERS] = {};
    const bool planar = av.av_sample_fmt_is_planar(inFormat) != 0;
    for (int c = 0; c < (planar ? inChannels : 1) && c < AV_NUM_DATA_POINTERS; ++c)
        in[c] = frame->extended_data[c] + static_cast<std::size_t>(view.Offset) * sampleBytes * (planar ? 1 : inChannels);

    const int room = av.swr_get_out_samples(Resampler, view.Count);
    if (room < 0) return wrFailed;
    const int outBytes = av.av_get_bytes_per_sample(outFormat);
    Converted.resize(static_cast<std::size_t>(room) * output.Format.Channels * outBytes);
    std::uint8_t* out[1] = {Converted.data()};
    const int got = av.swr_convert(Resampler, out, room, in, view.Count);
    if (got < 0) return wrFailed;
    if (got == 0) return wrOk;

    const std::size_t values = static_cast<std::size_t>(got) * output.Format.Channels;
    std::vector<std::uint8_t> pcm;
    if (output.Format.BitsPerSample == 24) {
        pcm.resize(values * 3);
        for (std::size_t i = 0; i < values; ++i) std::memcpy(&pcm[i * 3], &Converted[i * 4 + 1], 3);
    } else {
        pcm.assign(Converted.begin(), Converted.begin() + static_cast<std::ptrdiff_t>(values * outBytes));
    }
    sample = std::make_unique<TWmBuffer>(std::move(pcm));
    return wrOk;
}

TWmResult TWmSyncReader::SetRange(std::uint64_t start, std::int64_t duration) {
    if (Demuxer == nullptr || duration != 0 || Outputs.empty()) return wrInvalidArgument;
    if (Decoding < 0 && StartDecoding(Outputs.front()) != wrOk) return wrFailed;
    const TOutput& output = Outputs[static_cast<std::size_t>(Decoding)];
    const std::int64_t sample = ff::Av().av_rescale(static_cast<std::int64_t>(start), output.SampleRate, 10000000);
    if (Demuxer->SeekToSample(sample) < 0) return wrFailed;
    FreeConverter();
    return wrOk;
}

// A reader that never decoded holds nothing of FFmpeg's and may exist where
// the libraries are missing, so nothing here calls them for nothing.
void TWmSyncReader::FreeConverter() {
    if (Resampler != nullptr) ff::Av().swr_free(&Resampler);
}

TWmResult TWmSyncReader::Close() {
    FreeConverter();
    if (InLayout.nb_channels != 0) ff::Av().av_channel_layout_uninit(&InLayout);
    Decoding = -1;
    Demuxer.reset();
    Bytes.reset();
    Source.reset();
    Outputs.clear();
    Protected = false;
    return wrOk;
}

}  // namespace corvanel
