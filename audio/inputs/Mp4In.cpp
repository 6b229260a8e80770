#include "audio/inputs/Mp4In.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/PcmPacking.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

namespace corvanel {
namespace {

// Reading, while other programs may read and write the file.
constexpr std::uint16_t kOpenMode = TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyNone;
// FFmpeg's mov demuxer, named alone: the bytes are not probed against every
// demuxer FFmpeg has, which would bring all of their code into memory.
constexpr const char* kDemuxer = "mov";
// Depth of the PCM float samples are delivered at, as the ffmpeg program
// writes them by default.
constexpr std::uint32_t kFloatBits = 16;

// The input's stream as FFmpeg reads it, keeping the system's reason for a
// read it refused: FFmpeg only learns that the read failed.
class TReasonKeepingStream final : public TStream {
public:
    explicit TReasonKeepingStream(TStream& inner) : Inner(inner) {}

    std::int64_t Read(void* buffer, std::int64_t count) override {
        errno = 0;
        const std::int64_t n = Inner.Read(buffer, count);
        if (n < 0 && Error == 0) Error = errno != 0 ? errno : EIO;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return Inner.Seek(offset, origin); }
    std::int64_t Size() override { return Inner.Size(); }
    bool SetSize(std::int64_t) override { return false; }

    int Error = 0;

private:
    TStream& Inner;
};

EAuException OpenFailure(int averror) {
    if (averror == ff::kErrorLibraryMissing) return EAuException(ff::LibraryMissingText, ff::LoaderReason());
    // AVERROR(e) is -e; FFmpeg's own codes are tags far below.
    constexpr int kLargestErrno = 4095;
    return EAuException("File is not a readable M4A or MP4 file",
                        averror < 0 && averror >= -kLargestErrno ? SystemReason(-averror) : std::string());
}

bool IsFloat(int format) {
    switch (format) {
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return true;
        default:
            return false;
    }
}

// The depth an integer sample format carries: the codec's own statement
// where it makes one (ALAC's 20 and 24 bits travel in 32-bit samples).
std::uint32_t IntegerBits(const AVCodecContext& codec) {
    if (codec.bits_per_raw_sample > 0) return static_cast<std::uint32_t>(codec.bits_per_raw_sample);
    switch (codec.sample_fmt) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            return 8;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            return 16;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            return 32;
        default:
            return 0;
    }
}

// Whether a box at the top of the file runs past the file's end: a file cut
// short, as opposed to one whose last packet is damaged (both end the track
// after a packet that did not decode).
bool CutShort(TStream& bytes) {
    const std::int64_t size = bytes.Size();
    if (size < 0) return false;
    constexpr int kMostBoxes = 4096;
    std::int64_t at = 0;
    for (int i = 0; i < kMostBoxes && size - at >= 8; ++i) {
        std::uint8_t head[16];
        if (bytes.ReadAt(at, head, 8) != 8) return false;
        const auto be = [&](int from, int count) {
            std::uint64_t v = 0;
            for (int b = 0; b < count; ++b) v = v << 8 | head[from + b];
            return v;
        };
        std::uint64_t length = be(0, 4);
        if (length == 1) {
            if (bytes.ReadAt(at + 8, head + 8, 8) != 8) return false;
            length = be(8, 8);
        }
        // 0 runs to the end of the file; less than a box header is no box,
        // which the demuxer judges.
        if (length < 8) return false;
        if (length > static_cast<std::uint64_t>(size - at)) return true;
        at += static_cast<std::int64_t>(length);
    }
    return false;
}

// The container's iTunes-style items as FFmpeg's mov demuxer names them, in
// this order.
TTagList ContainerTags(const ff::TFfSource& demuxer) {
    static constexpr const char* kKeys[] = {"title", "artist", "album_artist", "album", "date",
                                            "track", "disc",   "genre",        "comment"};
    TTagList tags;
    for (const char* key : kKeys) {
        const AVDictionaryEntry* entry = ff::Av().av_dict_get(demuxer.ContainerMetadata(), key, nullptr, 0);
        if (entry != nullptr && entry->value != nullptr && entry->value[0] != '\0') tags.emplace_back(key, entry->value);
    }
    return tags;
}

}  // namespace

struct TMp4In::TFile final : TAuReader {
    explicit TFile(const TReaderSource& source);

    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override;
    bool SeekToSample(std::int64_t& SampleNo) override;

    // Opens the container afresh over Bytes, its first audio track selected.
    std::unique_ptr<ff::TFfSource> OpenTrack();
    // The next frame's samples into the window; false at the end of the track.
    bool Decode();
    // A frame of a track whose every packet is one frame (ALAC) that does not
    // start where the last one ended, or holds other than the samples its
    // packet stands for: the codec has no check of its own, and a damaged
    // header decodes to a frame of another length.
    bool Misplaced(const ff::TFrameView& view) const;
    void Pack(const ff::TFrameView& view);

    TReasonKeepingStream Bytes;
    std::unique_ptr<ff::TFfSource> Demuxer;
    // The sample format decoded frames come in, as the first one came.
    int SampleFormat = AV_SAMPLE_FMT_NONE;
    bool FloatSamples = false;
    // The depth the codec states, 0 for float samples.
    std::uint32_t SourceBits = 0;
    // The track's packets decode on their own (ALAC), so the container's
    // index places a seek exactly; any other track is decoded again from its
    // start, since a decoder that starts in the middle (AAC's overlapping
    // windows, its noise generator) delivers other samples than a straight run.
    bool IndexSeeks = false;
    std::int64_t StatedSamples = -1;
    // The first frame, decoded at the open to learn the format, until the
    // first read takes it.
    ff::TFrameView Held;
    // Samples decoded since the track's start, and those still to drop
    // before the position a seek asked for.
    std::int64_t Produced = 0;
    std::int64_t Discard = 0;
    // A seek to the track's very end: nothing is left.
    bool AtEnd = false;
    // Where a packet failed to decode, -1 while none did: the first sample
    // not delivered as the file has it. Damage fails the run as soon as
    // decoding goes on past it, or at the end of the track; only a file cut
    // short (Truncated) ends there instead, which its stated length tells.
    std::int64_t DamagedAt = -1;
    bool Truncated = false;
    std::vector<float> Floats;
    std::vector<std::uint8_t> Pcm;
    std::uint32_t WindowStart = 0;
    std::uint32_t WindowEnd = 0;
};

std::unique_ptr<TAuReader> TMp4In::OpenReader(const TReaderSource& source) {
    FSourceBits = 0;
    FTags.clear();
    auto file = std::make_unique<TFile>(source);
    FSourceBits = file->SourceBits;
    FTags = ContainerTags(*file->Demuxer);
    return file;
}

std::unique_ptr<ff::TFfSource> TMp4In::TFile::OpenTrack() {
    std::unique_ptr<ff::TFfSource> demuxer;
    const int r = ff::TFfSource::Open(Bytes, kDemuxer, demuxer);
    if (Bytes.Error != 0) throw EAuException::ReadFailed(FileName(), Bytes.Error);
    if (r < 0) throw OpenFailure(r);
    if (demuxer->AudioStreamCount() == 0) throw EAuException("The file holds no audio track");
    if (demuxer->Select(0) < 0) throw EAuException("The file's audio track is in a codec that cannot be decoded");
    return demuxer;
}

TMp4In::TFile::TFile(const TReaderSource& source) : TAuReader(source, kOpenMode), Bytes(Stream()) {
    Truncated = CutShort(Stream());
    if (Stream().Seek(0, TSeekOrigin::soBeginning) != 0) throw OpenFailure(AVERROR_INVALIDDATA);
    Demuxer = OpenTrack();
    const AVCodecContext& codec = *Demuxer->Decoder();
    IndexSeeks = codec.codec_id == AV_CODEC_ID_ALAC;
    FFormat.SeeksByDecoding = !IndexSeeks;
    // The header may understate what the decoder makes of the track (an AAC
    // stream that signals its doubled rate or its second channel only in
    // its data), so the first frame says what the track delivers.
    std::uint32_t rate = static_cast<std::uint32_t>(codec.sample_rate);
    std::uint32_t channels = static_cast<std::uint32_t>(codec.ch_layout.nb_channels);
    SampleFormat = codec.sample_fmt;
    const int first = Demuxer->Next(Held);
    if (Bytes.Error != 0) throw EAuException::ReadFailed(FileName(), Bytes.Error);
    if (first == 0) {
        rate = static_cast<std::uint32_t>(Held.Frame->sample_rate);
        channels = static_cast<std::uint32_t>(Held.Frame->ch_layout.nb_channels);
        SampleFormat = Held.Frame->format;
    } else {
        Held = {};
        if (first != AVERROR_EOF) DamagedAt = 0;
    }
    FloatSamples = IsFloat(SampleFormat);
    SourceBits = FloatSamples ? 0 : IntegerBits(codec);
    if (!FloatSamples && SourceBits == 0) throw EAuException("The audio track's sample format is not supported");
    const std::uint32_t bits = FloatSamples ? kFloatBits : pcm::WholeByteBits(SourceBits);

    FFormat.SampleRate = rate;
    FFormat.Channels = channels;
    FFormat.BitsPerSample = bits;
    // The container's length is the edit list's where there is one: an
    // AAC encoder's delay is dropped by the decoder, its padding by this
    // length. ALAC tracks state their every sample.
    StatedSamples = Demuxer->DurationSamples(0);
    const int headerRate = Demuxer->Parameters(0).sample_rate;
    if (StatedSamples > 0 && headerRate > 0 && static_cast<std::uint32_t>(headerRate) != rate)
        StatedSamples = StatedSamples * rate / static_cast<std::uint32_t>(headerRate);
    FFormat.Size = StatedSamples > 0 ? StatedSamples * FFormat.FrameBytes() : -1;
    FFormat.SizeExact = StatedSamples > 0;
    FFormat.Seekable = true;
    FFormat.FrameSpacing = std::max(Demuxer->Parameters(0).frame_size, 1);
}

void TMp4In::TFile::Pack(const ff::TFrameView& view) {
    const std::size_t channels = FFormat.Channels;
    const std::size_t count = static_cast<std::size_t>(view.Count);
    if (!FloatSamples) {
        Pcm.resize(count * FFormat.FrameBytes());
        if (!ff::FrameToPcm(view, static_cast<int>(FFormat.BitsPerSample), Pcm.data()))
            throw EAuException("The audio track's sample format is not supported");
        return;
    }
    const AVFrame& f = *view.Frame;
    const bool planar = f.format == AV_SAMPLE_FMT_FLTP || f.format == AV_SAMPLE_FMT_DBLP;
    const bool doubles = f.format == AV_SAMPLE_FMT_DBL || f.format == AV_SAMPLE_FMT_DBLP;
    Floats.resize(count * channels);
    const auto at = [&](std::size_t channel, std::size_t i) -> float {
        const std::size_t plane = planar ? channel : 0;
        const std::size_t index = planar ? view.Offset + i : (view.Offset + i) * channels + channel;
        return doubles ? static_cast<float>(reinterpret_cast<const double*>(f.extended_data[plane])[index])
                       : reinterpret_cast<const float*>(f.extended_data[plane])[index];
    };
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < channels; ++c) Floats[i * channels + c] = at(c, i);
    }
    const auto n = static_cast<unsigned>(channels);
    if (!pcm::PackRoundedFloats(Floats, n, n, 0, kFloatBits / 8, Pcm))
        throw EAuException("The audio track's sample format is not supported");
}

bool TMp4In::TFile::Decode() {
    for (;;) {
        ff::TFrameView view;
        int r = 0;
        if (Held.Frame != nullptr) {
            view = std::exchange(Held, {});
        } else if (Demuxer == nullptr) {
            return false;
        } else {
            r = Demuxer->Next(view);
        }
        if (Bytes.Error != 0) throw EAuException::ReadFailed(FileName(), Bytes.Error);
        if (r == AVERROR_EOF) {
            if (DamagedAt >= 0 && !Truncated) throw EAuException::Damaged(DamagedAt);
            // A packet of a whole file that gave no frame at all (an ALAC
            // packet whose first element reads as its end).
            if (IndexSeeks && !Truncated && StatedSamples > 0 && Produced < StatedSamples)
                throw EAuException::Damaged(Produced);
            return false;
        }
        if (r < 0) {
            if (DamagedAt < 0) DamagedAt = Produced;
            continue;
        }
        if (DamagedAt >= 0) throw EAuException::Damaged(DamagedAt);
        const AVFrame& f = *view.Frame;
        if (f.format != SampleFormat || static_cast<std::uint32_t>(f.sample_rate) != FFormat.SampleRate ||
            static_cast<std::uint32_t>(f.ch_layout.nb_channels) != FFormat.Channels)
            throw EAuException("The audio track changes its format at sample " + std::to_string(Produced));
        if (IndexSeeks && Misplaced(view)) throw EAuException::Damaged(Produced);
        Produced += view.Count;
        if (Discard > 0) {
            const int cut = static_cast<int>(std::min<std::int64_t>(Discard, view.Count));
            Discard -= cut;
            view.Offset += cut;
            view.Count -= cut;
            if (view.Count == 0) continue;
        }
        Pack(view);
        WindowStart = 0;
        WindowEnd = static_cast<std::uint32_t>(Pcm.size());
        return true;
    }
}

bool TMp4In::TFile::Misplaced(const ff::TFrameView& view) const {
    const AVFrame& f = *view.Frame;
    const std::int64_t start = Demuxer->StartOf(view);
    if (start >= 0 && start != Produced) return true;
    // A frame a seek cut is not whole.
    if (view.Offset != 0 || f.pkt_duration <= 0) return false;
    const AVRational sample{1, f.sample_rate};
    return ff::Av().av_rescale_q(f.pkt_duration, Demuxer->Decoder()->pkt_timebase, sample) != f.nb_samples;
}

void TMp4In::TFile::ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
    Buffer = nullptr;
    if (WindowStart >= WindowEnd && (AtEnd || !Decode())) {
        Bytes = 0;
        return;
    }
    // Whole sample frames where the request holds one; a smaller request gets
    // what it asks for, so that it does not read as the end of the data.
    const std::uint32_t frameBytes = FFormat.FrameBytes();
    std::uint32_t count = std::min(Bytes, WindowEnd - WindowStart);
    if (frameBytes > 0 && count >= frameBytes) count -= count % frameBytes;
    Buffer = Pcm.data() + WindowStart;
    WindowStart += count;
    Bytes = count;
}

bool TMp4In::TFile::SeekToSample(std::int64_t& SampleNo) {
    WindowStart = 0;
    WindowEnd = 0;
    Held = {};
    AtEnd = false;
    // What lay on the way is no damage of the run from here.
    DamagedAt = -1;
    if (SampleNo < 0 || (StatedSamples > 0 && SampleNo > StatedSamples)) return false;
    if (SampleNo == StatedSamples) {
        AtEnd = true;
        return true;
    }
    if (IndexSeeks && Demuxer != nullptr && Demuxer->SeekToSample(SampleNo) >= 0) {
        Produced = SampleNo;
        Discard = 0;
        return true;
    }
    // A decoder moved back does not drop its start delay as a fresh open
    // does, so the container is opened again.
    // Where that fails, the track delivers nothing more.
    std::unique_ptr<ff::TFfSource> fresh;
    try {
        if (Bytes.Seek(0, TSeekOrigin::soBeginning) == 0) fresh = OpenTrack();
    } catch (const EAuException&) {
    }
    Demuxer = std::move(fresh);
    if (Demuxer == nullptr) return false;
    Produced = 0;
    Discard = SampleNo;
    return true;
}

}  // namespace corvanel
