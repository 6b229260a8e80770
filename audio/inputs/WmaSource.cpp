#include "audio/inputs/WmaSource.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "audio/inputs/AsfPackets.h"
#include "audio/inputs/Mp3Header.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"

namespace corvanel {
namespace {

// The codec version of a WMA stream, 0 for any other codec.
int WmaVersion(const AVCodecParameters& p) {
    return p.codec_id == AV_CODEC_ID_WMAV1 ? 1 : p.codec_id == AV_CODEC_ID_WMAV2 ? 2 : 0;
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

// The coding flags of a WMA stream's extra data, 0 where it has none.
constexpr int kBitReservoir = 0x0002, kVariableBlocks = 0x0004;
int CodingFlags(const AVCodecParameters& p) {
    const int version = WmaVersion(p);
    const std::uint8_t* extra = p.extradata;
    if (version == 1 && p.extradata_size >= 4) return extra[2] | extra[3] << 8;
    if (version == 2 && p.extradata_size >= 6) return extra[4] | extra[5] << 8;
    return 0;
}

// The selected stream's packets, walked through undecoded, each counted as
// the frames of its blocks. The walk stops at the first packet that holds
// part of a block or is stamped more than a quarter of a frame away from
// where the count puts its frames: stamps to the millisecond are that near
// for every frame length, so a packet the container lost on the way shows.
struct TPacketWalk {
    // The frames before each packet, the whole count last.
    std::vector<std::int64_t> First;
    // Every packet was in place, and the walk reached the stream's end.
    bool InPlace = false;
};

TPacketWalk WalkPackets(ff::TFfSource& demuxer, std::int64_t frame, std::int64_t block) {
    TPacketWalk walk;
    std::int64_t frames = 0, origin = -1;
    bool inPlace = true;
    ff::TFfSource::TPacketFacts facts;
    int r = 0;
    while (inPlace && (r = demuxer.SkipPacket(facts)) == 0) {
        if (origin < 0) origin = facts.Start;
        inPlace = facts.Size > 0 && facts.Size % block == 0 && facts.Start >= 0 &&
                  std::abs(facts.Start - origin - frames * frame) < frame / 4;
        walk.First.push_back(frames);
        frames += facts.Size / block;
    }
    walk.First.push_back(frames);
    walk.InPlace = inPlace && r == AVERROR_EOF;
    return walk;
}

// The samples a stream delivers, and whether the file states them: the
// header's count less what the decoder drops, so that a writer announcing it
// never pads the end with silence the file does not hold.
void StatedLength(TWmStream& stream, const AVCodecParameters& p, const TAsfHeader& asf, const TMp3Header& mp3,
                  const ff::TFfSource& demuxer, int index) {
    const std::uint32_t rate = stream.SampleRate;
    if (asf.Present && asf.Duration >= 0) {
        if (const int version = WmaVersion(p); version != 0) {
            stream.Length = WmaDeliveredSamples(asf.Duration, rate, WmaFrameLength(rate, version));
            stream.LengthExact = true;
            return;
        }
        stream.Length = Rescale(asf.Duration, rate, 10000000);
        // Uncompressed audio has no delay; the millisecond of the header
        // names its sample only where a millisecond is a whole number of them.
        stream.LengthExact = p.codec_id >= AV_CODEC_ID_PCM_S16LE && p.codec_id < AV_CODEC_ID_ADPCM_IMA_QT &&
                             rate % 1000 == 0;
        return;
    }
    if (!asf.Present && mp3.Frames > 0) {
        stream.Length = Mp3DeliveredSamples(mp3);
        stream.LengthExact = true;
        return;
    }
    // Estimated from the bit rate: the decoder delivers whole frames, so the
    // estimate is taken up to the next one rather than cut short of it.
    const std::int64_t duration = demuxer.Duration100ns(index);
    if (duration < 0) return;
    const std::int64_t samples = Rescale(duration, rate, 10000000);
    const std::int64_t frame = p.frame_size > 0 ? p.frame_size : 1;
    stream.Length = (samples + frame - 1) / frame * frame;
}

// Whether a stream, by its header, may be decoded from a later packet with
// the very samples of a decode from the start. The decoder reads its coding
// flags where it reads them: a stream that borrows bits from the next
// packet (a frame then begins in one packet and ends in another) or varies
// its block lengths (a block may then reuse the previous frame's scale
// factors, and a transform leave part of the overlap to older frames) is
// taken as one that does not, though it may.
bool RestartsByHeader(const AVCodecParameters& p, const TWmStream& stream) {
    const int version = WmaVersion(p);
    if (version == 0 || !stream.LengthExact || stream.Length <= 0 || p.block_align <= 0) return false;
    if ((CodingFlags(p) & (kBitReservoir | kVariableBlocks)) != 0) return false;
    return !WmaNoiseCoded(version, p.sample_rate, p.ch_layout.nb_channels, p.bit_rate);
}

// A decode from the start only learns from the stamps that frames went
// missing once two frames have come out: a frame among the first ones that
// does not decode moves every later sample. The first frames out (with the
// two the decoder drops before them, more than those few) must decode
// before a decoder may start later.
constexpr int kCheckedFrames = 6;
// A restart this near the start decodes from it, for as little.
constexpr std::int64_t kFewestFramesPassed = 8;

}  // namespace

bool WmaNoiseCoded(int version, int sampleRate, int channels, std::int64_t bitRate) {
    constexpr int kLargestRate = 50000;
    if ((version != 1 && version != 2) || sampleRate <= 0 || sampleRate > kLargestRate || channels <= 0 ||
        channels > 2 || bitRate <= 0)
        return true;
    // Version 2 takes the nearest rate of its tables at or below the rate.
    int tableRate = sampleRate;
    if (version == 2) {
        for (const int rate : {44100, 22050, 16000, 11025, 8000}) {
            if (sampleRate >= rate) {
                tableRate = rate;
                break;
            }
        }
    }
    // Bits a sample, in the decoder's own float and double steps.
    const float bps = static_cast<float>(bitRate) / static_cast<float>(channels * sampleRate);
    const float bps1 = channels == 2 ? static_cast<float>(bps * 1.6) : bps;
    if (tableRate == 44100) return !(bps1 >= 0.61);
    if (tableRate == 22050) return !(bps1 >= 1.16);
    if (tableRate == 8000) return !(bps > 0.75);
    return true;
}

EAuException OpenFailure(int averror) {
    if (averror == ff::kErrorLibraryMissing) return EAuException(ff::LibraryMissingText, ff::LoaderReason());
    // AVERROR(e) is -e; FFmpeg's own codes are tags far below.
    constexpr int kLargestErrno = 4095;
    return EAuException("File is not a readable WMA or MP3 file",
                        averror < 0 && averror >= -kLargestErrno ? SystemReason(-averror) : std::string());
}

TWmaSource::TWmaSource(TStream& bytes, const char* formats, bool readFirstPackets,
                       std::shared_ptr<const TAsfIndex> index)
    : Bytes(bytes), Index(std::move(index)), Formats(formats), ReadFirstPackets(readFirstPackets) {}

int TWmaSource::OpenDemuxer(std::unique_ptr<ff::TFfSource>& result) const {
    if (Index != nullptr) return ff::TFfSource::Open(std::make_unique<TAsfPackets>(Bytes, Index), result);
    if (Bytes.Seek(0, TSeekOrigin::soBeginning) != 0) return AVERROR(EIO);
    return ff::TFfSource::Open(Bytes, Formats, result, ReadFirstPackets);
}

int TWmaSource::Open(TStream& bytes, const TAsfHeader& asf, std::unique_ptr<TWmaSource>& result) {
    result.reset();
    const TMp3Header mp3 = asf.Present ? TMp3Header{} : InspectMp3Header(bytes);
    // An ASF header describes its streams. An MP3 stream whose first frame
    // counts the frames is one beyond doubt: probing it against every
    // demuxer FFmpeg has would only bring their code into memory. Anything
    // else is probed, so that a file that is no MP3 either is refused rather
    // than decoded as noise.
    const char* formats = asf.Present ? "asf" : mp3.Frames > 0 ? "mp3" : "asf,mp3";
    const bool readFirstPackets = !asf.Present;
    // A plain file's packets are ours to read: FFmpeg's container library
    // stays unloaded, and a decoder can start at any packet at once.
    std::shared_ptr<const TAsfIndex> index;
    if (asf.Present && !asf.Protected) {
        if (std::optional<TAsfLayout> layout = ReadAsfLayout(bytes)) {
            if (std::optional<std::vector<TAsfObject>> objects = WalkAsfObjects(bytes, *layout))
                index = std::make_shared<const TAsfIndex>(TAsfIndex{std::move(*layout), std::move(*objects)});
        }
    }
    std::unique_ptr<TWmaSource> source(new TWmaSource(bytes, formats, readFirstPackets, std::move(index)));
    if (const int r = source->OpenDemuxer(source->Demuxer); r < 0) return r;
    if (source->Demuxer->AudioStreamCount() == 0) return AVERROR_STREAM_NOT_FOUND;
    const auto fileBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes.Size(), 0));
    for (int i = 0; i < source->Demuxer->AudioStreamCount(); ++i) {
        TWmStream stream;
        {
            const ff::TFfSource& d = *source->Demuxer;
            const AVCodecParameters& p = d.Parameters(i);
            stream.SourceChannels = static_cast<std::uint32_t>(p.ch_layout.nb_channels);
            stream.SampleRate = static_cast<std::uint32_t>(p.sample_rate);
            if (const int bits = d.SourceBits(i); bits > 0) stream.SourceBits = static_cast<std::uint32_t>(bits);
            stream.Mixable = p.ch_layout.order == AV_CHANNEL_ORDER_NATIVE || p.ch_layout.nb_channels <= 8;
            StatedLength(stream, p, asf, mp3, d, i);
        }
        // The walk over the packets leaves a container opened afresh.
        std::vector<std::int64_t> walked;
        if (const int r = source->CountFrames(i, asf, stream, walked); r < 0) return r;
        const ff::TFfSource& d = *source->Demuxer;
        CapLength(stream, fileBytes);
        stream.Duration = stream.Length >= 0 ? Rescale(stream.Length, 10000000, stream.SampleRate) : d.Duration100ns(i);
        // Kept for the stream's start where it may restart later, so that
        // the packets are walked once.
        if (!RestartsByHeader(d.Parameters(i), stream)) walked.clear();
        source->FStreams.push_back(stream);
        source->Walked.push_back(std::move(walked));
    }
    result = std::move(source);
    return 0;
}

int TWmaSource::CountFrames(int index, const TAsfHeader& asf, TWmStream& stream, std::vector<std::int64_t>& walked) {
    const AVCodecParameters& p = Demuxer->Parameters(index);
    const int version = WmaVersion(p);
    // A frame may end in the packet after the one it begins in where bits
    // are borrowed: its blocks count no frames. A file that lacks packets
    // keeps the header's count, so that it is reported cut by it.
    if (version == 0 || !asf.DataWhole || asf.Duration < 0 || p.block_align <= 0 ||
        (CodingFlags(p) & kBitReservoir) != 0 || Demuxer->Select(index) < 0)
        return 0;
    const std::int64_t frame = WmaFrameLength(stream.SampleRate, version);
    TPacketWalk walk = WalkPackets(*Demuxer, frame, p.block_align);
    std::unique_ptr<ff::TFfSource> fresh;
    if (const int r = OpenDemuxer(fresh); r < 0) return r;
    if (fresh->AudioStreamCount() != Demuxer->AudioStreamCount()) return AVERROR(EIO);
    Demuxer = std::move(fresh);
    // The header's duration is only near the frames' (muxers round it
    // either way, or state the source's own length): a whole file's frames
    // in place are what it holds, less the one the decoder holds back.
    const std::int64_t frames = walk.First.back();
    if (!walk.InPlace || frames <= 0) return 0;
    stream.Length = (frames - 1) * frame;
    stream.LengthExact = true;
    walked = std::move(walk.First);
    return 0;
}

// A source that never decoded holds nothing of the converter's, so nothing
// here calls FFmpeg for nothing.
TWmaSource::~TWmaSource() {
    FreeConverter();
    if (InLayout.nb_channels != 0) ff::Av().av_channel_layout_uninit(&InLayout);
}

void TWmaSource::FreeConverter() {
    if (Resampler != nullptr) ff::Av().swr_free(&Resampler);
}

void TWmaSource::Start(std::size_t index, const TWmWaveFormat& format) {
    FreeConverter();
    Decoding = -1;
    RestartCounts(0);
    Later = false;
    FirstFrames.clear();
    if (const int r = Demuxer->Select(static_cast<int>(index)); r < 0) throw OpenFailure(r);
    Format = format;
    Decoding = static_cast<int>(index);
    IndexPackets();
}

std::unique_ptr<ff::TFfSource> TWmaSource::Reopen(bool keepStartDelay) {
    std::unique_ptr<ff::TFfSource> fresh;
    if (Decoding < 0 || OpenDemuxer(fresh) < 0 ||
        fresh->AudioStreamCount() != Demuxer->AudioStreamCount() ||
        fresh->Select(Decoding, nullptr, keepStartDelay) < 0)
        return nullptr;
    return fresh;
}

// The packets are walked through undecoded. Each must hold whole blocks
// (a block a frame: a part of one fails to decode) and be stamped within a
// quarter of a frame of where its frames lie, so that a decode from the
// start, which places frames by their stamps, never finds a gap and places
// every frame where the count does; the count must be the stated length's
// (the open's own count where the file was whole).
void TWmaSource::IndexPackets() {
    const AVCodecParameters& p = Demuxer->Parameters(Decoding);
    const TWmStream& stream = FStreams[static_cast<std::size_t>(Decoding)];
    std::vector<std::int64_t> first = std::move(Walked[static_cast<std::size_t>(Decoding)]);
    if (!RestartsByHeader(p, stream)) return;
    const std::int64_t frame = WmaFrameLength(stream.SampleRate, WmaVersion(p));
    bool exact = !first.empty();
    if (!exact) {
        TPacketWalk walk = WalkPackets(*Demuxer, frame, p.block_align);
        // The walk took the container past the header: a decode needs it anew.
        Demuxer = Reopen(false);
        if (Demuxer == nullptr) throw OpenFailure(AVERROR(EIO));
        exact = walk.InPlace;
        first = std::move(walk.First);
    }
    const std::int64_t frames = first.back();
    exact = exact && frames > 1 && (frames - 1) * frame == stream.Length;
    std::unique_ptr<ff::TFfSource> check = exact ? Reopen(false) : nullptr;
    for (int seen = 0; check != nullptr && seen < kCheckedFrames; ++seen) {
        ff::TFrameView view;
        const int r = check->Next(view);
        if (r == AVERROR_EOF) break;
        if (r < 0 || view.Count != frame) check.reset();
    }
    exact = exact && check != nullptr;
    check.reset();
    if (!exact) return;
    FirstFrames = std::move(first);
    FrameSamples = frame;
}

bool TWmaSource::Next(std::span<const std::uint8_t>& pcm) {
    for (;;) {
        ff::TFrameView view;
        if (SilenceLeft > 0) {
            if (Silence(pcm)) return true;
            continue;
        }
        if (HeldView.Frame != nullptr) {
            view = std::exchange(HeldView, {});
        } else {
            const int r = Demuxer->Next(view);
            if (r == AVERROR_EOF) return false;
            // Damage is met as a decode from the start meets it.
            if (Later && (r < 0 || view.Count != FrameSamples)) {
                if (!FallBack()) return false;
                continue;
            }
            // A packet that does not decode is passed over, as players do.
            if (r < 0) {
                Undecoded = true;
                continue;
            }
            // Its frames, or those the container lost, come out as silence
            // where the next frame's timestamp shows them missing, so that
            // the rest keeps its place and the stated length.
            const std::int64_t lost = MissingFrames(view);
            if (lost > 0 || Undecoded) {
                if (Produced >= RangeStart)
                    Concealed.insert(Concealed.end(), static_cast<std::size_t>(std::max<std::int64_t>(lost, 1)), Produced);
                Undecoded = false;
            }
            if (lost > 0) {
                HeldView = view;
                SilenceLeft = lost * CodecFrame(view);
                continue;
            }
        }
        Produced += view.Count;
        NextStart = Demuxer->StartOf(view);
        if (NextStart >= 0) NextStart += view.Count;
        ++FramesSeen;
        if (Discard > 0) {
            const std::int64_t cut = std::min<std::int64_t>(Discard, view.Count);
            Discard -= cut;
            view.Offset += static_cast<int>(cut);
            view.Count -= static_cast<int>(cut);
            if (view.Count == 0) continue;
        }
        pcm = Convert(view);
        if (!pcm.empty()) return true;
    }
}

// The converter for frames like `frame`. Layouts the file leaves open are
// taken as FFmpeg's default for their count where it has one of up to eight
// channels (the layouts WAVE files assume); wider ones only keep their
// channels as they are.
void TWmaSource::MakeConverter(const AVFrame& frame) {
    const ff::TFfmpegApi& av = ff::Av();
    av.swr_free(&Resampler);
    av.av_channel_layout_uninit(&InLayout);
    InFormat = -1;
    const int inChannels = frame.ch_layout.nb_channels;
    AVChannelLayout in{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && inChannels <= 8)
        av.av_channel_layout_default(&in, inChannels);
    else if (av.av_channel_layout_copy(&in, &frame.ch_layout) < 0)
        throw CannotConvert(Format);
    AVChannelLayout out{};
    if (Format.Channels == static_cast<std::uint32_t>(inChannels)) {
        av.av_channel_layout_copy(&out, &in);
    } else {
        av.av_channel_layout_default(&out, Format.Channels);
    }
    int r = av.swr_alloc_set_opts2(&Resampler, &out, SampleFormatFor(Format.BitsPerSample),
                                   static_cast<int>(Format.SamplesPerSec), &in,
                                   static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av.av_channel_layout_uninit(&out);
    av.av_channel_layout_uninit(&in);
    if (r >= 0) r = av.swr_init(Resampler);
    // Compared with the frame's own layout, so that the test in Convert stays
    // true while nothing changes.
    if (r < 0 || av.av_channel_layout_copy(&InLayout, &frame.ch_layout) < 0) {
        av.swr_free(&Resampler);
        throw CannotConvert(Format);
    }
    InFormat = frame.format;
    InRate = frame.sample_rate;
}

std::span<const std::uint8_t> TWmaSource::Convert(const ff::TFrameView& view) {
    const ff::TFfmpegApi& av = ff::Av();
    const AVFrame* frame = view.Frame;
    const AVSampleFormat outFormat = SampleFormatFor(Format.BitsPerSample);
    if (Resampler == nullptr || InFormat != frame->format || InRate != frame->sample_rate ||
        av.av_channel_layout_compare(&InLayout, &frame->ch_layout) != 0)
        MakeConverter(*frame);

    const auto inFormat = static_cast<AVSampleFormat>(frame->format);
    const int inChannels = frame->ch_layout.nb_channels;
    const int sampleBytes = av.av_get_bytes_per_sample(inFormat);
    const bool planar = av.av_sample_fmt_is_planar(inFormat) != 0;
    // One plane per channel when planar: extended_data holds them all, past
    // the frame's fixed eight.
    InPlanes.assign(planar ? static_cast<std::size_t>(inChannels) : 1, nullptr);
    for (std::size_t c = 0; c < InPlanes.size(); ++c)
        InPlanes[c] = frame->extended_data[c] +
                      static_cast<std::size_t>(view.Offset) * sampleBytes * (planar ? 1 : inChannels);

    const int room = av.swr_get_out_samples(Resampler, view.Count);
    if (room < 0) throw CannotConvert(Format);
    const int outBytes = av.av_get_bytes_per_sample(outFormat);
    Converted.resize(static_cast<std::size_t>(room) * Format.Channels * outBytes);
    std::uint8_t* out[1] = {Converted.data()};
    const int got = av.swr_convert(Resampler, out, room, InPlanes.data(), view.Count);
    if (got < 0) throw CannotConvert(Format);

    const std::size_t values = static_cast<std::size_t>(got) * Format.Channels;
    if (Format.BitsPerSample != 24) return {Converted.data(), values * outBytes};
    Pcm.resize(values * 3);
    for (std::size_t i = 0; i < values; ++i) std::memcpy(&Pcm[i * 3], &Converted[i * 4 + 1], 3);
    return Pcm;
}

bool TWmaSource::Restart(std::int64_t sample) {
    const std::int64_t packet = RestartPacket(sample);
    if (packet >= 0 && RestartFrom(sample, static_cast<std::size_t>(packet))) return true;
    return RestartStraight(sample);
}

bool TWmaSource::RestartStraight(std::int64_t from) {
    // Timestamps cannot place a sample here: MP3 seeks through a table of
    // byte positions, ASF stamps packets to the millisecond, and decoders drop
    // their delay only at the start. So the decoder starts from the start and
    // the samples before the target are decoded and dropped.
    // The container is opened afresh: a flushed decoder, or a demuxer moved
    // back, does not drop its start delay as the first open did.
    std::unique_ptr<ff::TFfSource> fresh = Reopen(false);
    if (fresh == nullptr) return false;
    Demuxer = std::move(fresh);
    FreeConverter();
    RestartCounts(from);
    Later = false;
    return true;
}

std::int64_t TWmaSource::RestartPacket(std::int64_t sample) const {
    if (FirstFrames.size() < 2 || sample <= 0) return -1;
    // A fresh decoder's first frame overlaps one it never saw; its second is
    // whole. So it begins at the latest packet whose first frame is at most
    // the one before the sample's (a decode from the start drops two frames:
    // delivered sample s lies in decoded frame s / frame + 2).
    const std::int64_t latest = sample / FrameSamples + 1;
    const auto after = std::upper_bound(FirstFrames.begin(), FirstFrames.end() - 1, latest);
    const std::int64_t packet = (after - FirstFrames.begin()) - 1;
    return FirstFrames[static_cast<std::size_t>(packet)] < kFewestFramesPassed ? -1 : packet;
}

bool TWmaSource::RestartFrom(std::int64_t sample, std::size_t packet, bool decoderDrops) {
    if (FirstFrames.empty() || packet + 1 >= FirstFrames.size() || sample < 0) return false;
    std::unique_ptr<ff::TFfSource> fresh = Reopen(!decoderDrops);
    if (fresh == nullptr) return false;
    ff::TFfSource::TPacketFacts facts;
    for (std::size_t i = 0; i < packet; ++i)
        if (fresh->SkipPacket(facts) != 0) return false;
    Demuxer = std::move(fresh);
    FreeConverter();
    RestartCounts(sample);
    Later = true;
    // Its first frame out lies where a decode from the start delivers its
    // frame two before the packet's first.
    Produced = (FirstFrames[packet] - 2) * FrameSamples;
    Discard = sample - Produced;
    return true;
}

bool TWmaSource::FallBack() {
    // The next sample owed: the range's first while it still drops, else
    // the one after those decoded.
    return RestartStraight(Produced + Discard);
}

void TWmaSource::RestartCounts(std::int64_t rangeStart) {
    Discard = rangeStart;
    RangeStart = rangeStart;
    Produced = 0;
    Concealed.clear();
    HeldView = {};
    SilenceLeft = 0;
    Undecoded = false;
    NextStart = -1;
    FramesSeen = 0;
}

// The samples of one codec frame: what the decoder states, else what the
// frame in hand holds (WMA states nothing; a packet decodes to one frame).
int TWmaSource::CodecFrame(const ff::TFrameView& view) const {
    const int stated = Demuxer->Decoder()->frame_size;
    return stated > 0 ? stated : view.Frame->nb_samples;
}

std::int64_t TWmaSource::MissingFrames(const ff::TFrameView& view) const {
    const TWmStream& stream = FStreams[static_cast<std::size_t>(Decoding)];
    const int frame = CodecFrame(view);
    const std::int64_t start = Demuxer->StartOf(view);
    // The first frame out is short of the one the decoder holds back, so the
    // second is no measure; stamps in milliseconds are off by a few samples.
    // Silence only keeps a stated length: it never runs past it, whatever a
    // damaged stamp says.
    // A decode from a later packet was proven to find no gap.
    if (Later || frame <= 0 || start < 0 || NextStart < 0 || FramesSeen < 2 || !stream.LengthExact) return 0;
    // A gap of more frames than minutes of audio hold is a damaged stamp.
    constexpr std::int64_t kMostFrames = 1 << 16;
    const std::int64_t room = std::max<std::int64_t>(0, stream.Length - Produced - view.Count) / frame;
    return std::clamp<std::int64_t>((start - NextStart + frame / 2) / frame, 0, std::min(room, kMostFrames));
}

bool TWmaSource::Silence(std::span<const std::uint8_t>& pcm) {
    // Handed out a piece at a time, however long the gap.
    constexpr std::int64_t kSilencePiece = 16384;
    std::int64_t count = std::min(SilenceLeft, kSilencePiece);
    SilenceLeft -= count;
    Produced += count;
    const std::int64_t cut = std::min(Discard, count);
    Discard -= cut;
    count -= cut;
    if (count <= 0) return false;
    const std::size_t width = Format.BitsPerSample / 8;
    Pcm.assign(static_cast<std::size_t>(count) * Format.Channels * width, width == 1 ? 0x80 : 0);
    pcm = Pcm;
    return true;
}

void TWmaSource::TakeConcealed(std::vector<std::int64_t>& into) {
    into.insert(into.end(), Concealed.begin(), Concealed.end());
    Concealed.clear();
}

}  // namespace corvanel
