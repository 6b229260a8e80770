#include "audio/inputs/WmReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <bit>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/core/ByteOrder.h"
#include "audio/inputs/ffmpeg/FfmpegApi.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "audio/inputs/Mpg123Source.h"

namespace corvanel {
namespace {

using TGuid = std::uint8_t[16];

// ASF object identities as they are stored in the file.
constexpr TGuid kAsfHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid kAsfContentEncryptionObject = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                              0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
constexpr TGuid kAsfExtendedContentEncryptionObject = {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C,
                                                      0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
constexpr TGuid kAsfFilePropertiesObject = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                           0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr std::uint64_t kAsfHeaderObjectBytes = 30;  // identity, size, object count, two reserved bytes
constexpr std::uint64_t kAsfObjectHeaderBytes = 24;  // identity, size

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

// a * b / c to the nearest, halves away from zero, for non-negative values;
// a result beyond 64 bits is the largest value. Lengths read from headers
// pass through here, so that no stated duration can overflow.
std::int64_t Rescale(std::int64_t a, std::int64_t b, std::int64_t c) {
    const __int128 product = static_cast<__int128>(a) * b;
    const __int128 result = (product + c / 2) / c;
    return result > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(result);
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

namespace {

// Reads `count` bytes at `offset` from the start of the stream; a stream may
// hand out fewer bytes than asked at a time.
bool ReadAt(TAudioStream& stream, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count) {
    std::uint64_t ignored = 0;
    if (stream.Seek(static_cast<std::int64_t>(offset), 0, &ignored) != wrOk) return false;
    for (std::uint32_t got = 0; got < count;) {
        std::uint32_t n = 0;
        if (stream.Read(buffer + got, count - got, &n) != wrOk) return false;
        got += n;
    }
    return true;
}

// Play duration, send duration and preroll of the file properties object.
constexpr std::uint64_t kAsfPlayDurationOffset = kAsfObjectHeaderBytes + 16 + 8 + 8 + 8;

}  // namespace

TAsfHeader InspectAsfHeader(TAudioStream& stream) {
    TAsfHeader result;
    std::uint64_t start = 0;
    if (stream.Seek(0, 1, &start) != wrOk) return result;
    std::uint8_t header[kAsfHeaderObjectBytes];
    if (ReadAt(stream, start, header, sizeof header) && SameGuid(header, kAsfHeaderObject)) {
        result.Present = true;
        const std::uint64_t headerSize = bytes::GetLE64(header + 16);
        const std::uint32_t objects = bytes::GetLE32(header + 24);
        std::uint64_t offset = kAsfHeaderObjectBytes;
        // Every object takes at least its own header, so the walk ends within
        // the header's size whatever the count says.
        for (std::uint32_t i = 0; i < objects; ++i) {
            std::uint8_t object[kAsfObjectHeaderBytes];
            if (offset > headerSize || headerSize - offset < kAsfObjectHeaderBytes) break;
            if (!ReadAt(stream, start + offset, object, sizeof object)) break;
            const std::uint64_t size = bytes::GetLE64(object + 16);
            if (size < kAsfObjectHeaderBytes || size > headerSize - offset) break;
            if (SameGuid(object, kAsfContentEncryptionObject) || SameGuid(object, kAsfExtendedContentEncryptionObject))
                result.Protected = true;
            std::uint8_t times[24];
            if (SameGuid(object, kAsfFilePropertiesObject) && size >= kAsfPlayDurationOffset + sizeof times &&
                ReadAt(stream, start + offset + kAsfPlayDurationOffset, times, sizeof times)) {
                const std::uint64_t play = bytes::GetLE64(times);
                const std::uint64_t prerollMs = bytes::GetLE64(times + 16);
                if (play <= static_cast<std::uint64_t>(INT64_MAX) && prerollMs <= play / 10000)
                    result.Duration = static_cast<std::int64_t>(play - prerollMs * 10000);
            }
            offset += size;
        }
    }
    stream.Seek(static_cast<std::int64_t>(start), 0, nullptr);
    return result;
}

TMp3Header InspectMp3Header(TAudioStream& stream) {
    TMp3Header result;
    std::uint64_t start = 0;
    if (stream.Seek(0, 1, &start) != wrOk) return result;
    std::uint64_t offset = start;
    std::uint8_t id3[10];
    // An ID3v2 tag (and its footer) comes before the first frame.
    if (ReadAt(stream, offset, id3, sizeof id3) && std::memcmp(id3, "ID3", 3) == 0 &&
        ((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80) == 0) {
        const std::uint64_t size = (std::uint64_t{id3[6]} << 21) | (id3[7] << 14) | (id3[8] << 7) | id3[9];
        offset += 10 + size + ((id3[5] & 0x10) != 0 ? 10 : 0);
    }
    // The header frame is the first frame: what follows the tag, or a few
    // stray bytes later.
    std::uint8_t frame[192] = {};
    std::uint8_t window[4096];
    std::uint32_t got = 0;
    if (stream.Seek(static_cast<std::int64_t>(offset), 0, nullptr) != wrOk ||
        stream.Read(window, sizeof window, &got) != wrOk) {
        stream.Seek(static_cast<std::int64_t>(start), 0, nullptr);
        return result;
    }
    std::uint32_t at = 0;
    for (; at + 4 <= got; ++at) {
        const std::uint8_t b1 = window[at + 1], b2 = window[at + 2];
        if (window[at] == 0xFF && (b1 & 0xE0) == 0xE0 && ((b1 >> 3) & 3) != 1 && ((b1 >> 1) & 3) == 1 &&
            (b2 >> 4) != 15 && (b2 >> 4) != 0 && ((b2 >> 2) & 3) != 3)
            break;
    }
    if (at + 4 > got) {
        stream.Seek(static_cast<std::int64_t>(start), 0, nullptr);
        return result;
    }
    const std::uint32_t have = std::min<std::uint32_t>(got - at, sizeof frame);
    std::memcpy(frame, window + at, have);
    stream.Seek(static_cast<std::int64_t>(start), 0, nullptr);

    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    const std::uint32_t samplesPerFrame = mpeg1 ? 1152 : 576;
    // The header sits where the side information of the frame ends.
    const std::uint32_t xing = 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    auto field = [&](std::uint32_t position, std::uint32_t width) -> std::uint32_t {
        if (position + width > have) return 0;
        std::uint32_t v = 0;
        for (std::uint32_t i = 0; i < width; ++i) v = (v << 8) | frame[position + i];
        return v;
    };
    if (xing + 8 <= have && (std::memcmp(frame + xing, "Xing", 4) == 0 || std::memcmp(frame + xing, "Info", 4) == 0)) {
        const std::uint32_t flags = field(xing + 4, 4);
        std::uint32_t position = xing + 8;
        if ((flags & 1) != 0) {
            const std::uint32_t frames = field(position, 4);
            if (frames > 0 && position + 4 <= have) result.Frames = frames;
            position += 4;
        }
        if ((flags & 2) != 0) {
            const std::uint32_t bytes = field(position, 4);
            if (bytes > 0 && position + 4 <= have) result.Bytes = bytes;
            position += 4;
        }
        if ((flags & 4) != 0) position += 100;  // table of contents
        if ((flags & 8) != 0) position += 4;  // quality
        // The encoder's name, then the delays 21 bytes on: only encoders known
        // to store them there are believed.
        if (position + 24 <= have && (std::memcmp(frame + position, "LAME", 4) == 0 ||
                                      std::memcmp(frame + position, "Lavf", 4) == 0 ||
                                      std::memcmp(frame + position, "Lavc", 4) == 0)) {
            const std::uint32_t delays = field(position + 21, 3);
            result.HasPadding = true;
            result.StartPadding = delays >> 12;
            result.EndPadding = delays & 0xFFF;
        }
    } else if (36 + 18 <= have && std::memcmp(frame + 36, "VBRI", 4) == 0) {
        const std::uint32_t frames = field(36 + 14, 4);
        if (frames > 0) result.Frames = frames;
    }
    if (result.Frames > 0) result.SamplesPerFrame = samplesPerFrame;
    return result;
}

std::int64_t Mp3DeliveredSamples(const TMp3Header& header) {
    if (header.Frames <= 0) return -1;
    const std::int64_t all = header.Frames * header.SamplesPerFrame;
    if (!header.HasPadding) return all;
    constexpr std::int64_t kDecoderDelay = 529;
    const std::int64_t first = header.StartPadding + kDecoderDelay;
    const std::int64_t end = std::min(all, all - header.EndPadding + kDecoderDelay);
    return std::max<std::int64_t>(end - first, 0);
}

TMp3Plan PlanMp3(const TMp3Header& header, std::int64_t countedSamples, std::int64_t fileBytes) {
    TMp3Plan plan;
    const std::int64_t stated = header.Frames > 0 ? header.Frames * header.SamplesPerFrame : -1;
    // FFmpeg's test for files joined one after another: more than a
    // sixteenth beyond the bytes the header counts.
    const bool joined = header.Bytes > 0 && fileBytes > header.Bytes && fileBytes - header.Bytes > header.Bytes / 16;
    if (stated > 0 && !joined && countedSamples <= stated) {
        plan.Length = Mp3DeliveredSamples(header);
        plan.LengthExact = true;
        return plan;
    }
    plan.Cuts.Gapless = false;
    if (header.HasPadding) {
        constexpr std::int64_t kDecoderDelay = 529;
        plan.Cuts.Start = header.StartPadding + kDecoderDelay;
        if (stated > 0 && !joined && header.EndPadding > kDecoderDelay) {
            plan.Cuts.DropFrom = stated - header.EndPadding + kDecoderDelay;
            plan.Cuts.DropTo = stated;
        }
    }
    if (countedSamples < 0) return plan;
    const auto within = [&](std::int64_t from, std::int64_t to) {
        return std::max<std::int64_t>(0, std::min(to, countedSamples) - std::max(from, plan.Cuts.Start));
    };
    plan.Length = within(plan.Cuts.Start, countedSamples) - within(plan.Cuts.DropFrom, plan.Cuts.DropTo);
    return plan;
}

std::uint32_t WmaFrameLength(std::uint32_t sampleRate, int version) {
    if (sampleRate <= 16000) return 512;
    if (sampleRate <= 22050 || (sampleRate <= 32000 && version == 1)) return 1024;
    return 2048;
}

std::int64_t WmaDeliveredSamples(std::int64_t duration, std::uint32_t sampleRate, std::uint32_t frameLength) {
    if (duration <= 0 || sampleRate == 0 || frameLength == 0) return 0;
    // The duration is cut to the millisecond: up to a millisecond of samples
    // belongs to the last frame.
    const __int128 cut = static_cast<__int128>(duration / 10000) * sampleRate / 1000;
    const std::int64_t samples = cut > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(cut);
    const std::int64_t frames = samples / frameLength + (samples % frameLength != 0 ? 1 : 0);
    return std::max<std::int64_t>(frames - 1, 0) * frameLength;
}

std::vector<TWmWaveFormat> OfferedFormats(std::uint32_t sourceChannels, std::uint32_t sampleRate,
                                          std::uint32_t sourceBits, bool discrete, std::uint32_t speakers,
                                          bool mixable) {
    std::vector<std::uint32_t> channels = {mixable ? std::min<std::uint32_t>(sourceChannels, 2) : sourceChannels};
    if (discrete) channels.push_back(sourceChannels);
    if (mixable && SpeakerCount(speakers) != 0) channels.push_back(SpeakerCount(speakers));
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
    constexpr std::uint64_t kUnitsPerByte = 40000;
    const std::uint64_t longest =
        fileBytes > UINT64_MAX / kUnitsPerByte ? UINT64_MAX : fileBytes * kUnitsPerByte;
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
    bool Mixable = true;
    std::int64_t Length = -1;  // sample frames delivered, -1 when unknown
    bool LengthExact = false;

    std::vector<TWmWaveFormat> Offered() const {
        return OfferedFormats(SourceChannels, SampleRate, SourceBits, Discrete, Speakers, Mixable);
    }
    // The format before one is chosen: 16-bit PCM, at most two channels
    // unless discrete output is on or the channels cannot be mixed.
    TWmWaveFormat Native() const {
        return {static_cast<std::uint16_t>(Discrete || !Mixable ? SourceChannels
                                                                : std::min<std::uint32_t>(SourceChannels, 2)),
                SampleRate, 16};
    }
};

namespace {

// The samples an output delivers, and whether the file states them: the
// header's count less what the decoder drops, so that a writer announcing it
// never pads the end with silence the file does not hold.
template <typename TOut>
void StatedLength(TOut& output, const AVCodecParameters& p, const TAsfHeader& asf, const TMp3Header& mp3,
                  const ff::TFfSource& demuxer, int index) {
    const std::uint32_t rate = output.SampleRate;
    if (asf.Present && asf.Duration >= 0) {
        const int version = p.codec_id == AV_CODEC_ID_WMAV1 ? 1 : p.codec_id == AV_CODEC_ID_WMAV2 ? 2 : 0;
        if (version != 0) {
            output.Length = WmaDeliveredSamples(asf.Duration, rate, WmaFrameLength(rate, version));
            output.LengthExact = true;
            return;
        }
        output.Length = Rescale(asf.Duration, rate, 10000000);
        // Uncompressed audio has no delay; the millisecond of the header
        // names its sample only where a millisecond is a whole number of them.
        output.LengthExact = p.codec_id >= AV_CODEC_ID_PCM_S16LE && p.codec_id < AV_CODEC_ID_ADPCM_IMA_QT &&
                             rate % 1000 == 0;
        return;
    }
    if (!asf.Present && mp3.Frames > 0) {
        output.Length = Mp3DeliveredSamples(mp3);
        output.LengthExact = true;
        return;
    }
    // Estimated from the bit rate: the decoder delivers whole frames, so the
    // estimate is taken up to the next one rather than cut short of it.
    const std::int64_t duration = demuxer.Duration100ns(index);
    if (duration < 0) return;
    const std::int64_t samples = Rescale(duration, rate, 10000000);
    const std::int64_t frame = p.frame_size > 0 ? p.frame_size : 1;
    output.Length = (samples + frame - 1) / frame * frame;
}

// A damaged header must not announce hours of audio that a writer would
// then fill with silence: a length longer than the file can hold is an
// estimate cut to that.
template <typename TOut>
void CapLength(TOut& output, std::uint64_t fileBytes) {
    if (output.Length <= 0) return;
    const std::uint64_t ms = PlausibleDuration(UINT64_MAX, fileBytes) / 10000;
    const std::uint64_t longest = ms > UINT64_MAX / 1000000 ? UINT64_MAX : ms * output.SampleRate / 1000;
    if (static_cast<std::uint64_t>(output.Length) > longest) {
        output.Length = static_cast<std::int64_t>(std::min<std::uint64_t>(longest, INT64_MAX));
        output.LengthExact = false;
    }
}

template <typename TOut>
void FindLengthOf(TOut& output, const AVCodecParameters& p, const TAsfHeader& asf, const TMp3Header& mp3,
                  const ff::TFfSource& demuxer, int index, std::uint64_t fileBytes) {
    StatedLength(output, p, asf, mp3, demuxer, index);
    CapLength(output, fileBytes);
}

// value x Scale to the nearest, halves to even, clipped to TInt. Values far
// out of range are clipped before rounding, so that they stay on their own
// side (a rounding that overflows gives the lowest value); NaN gives the lowest.
template <typename TInt, std::int64_t Scale>
TInt RoundScaled(float value) {
    constexpr double kLow = static_cast<double>(std::numeric_limits<TInt>::min());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<TInt>::max());
    const double scaled = static_cast<double>(value) * static_cast<double>(Scale);
    if (!(scaled >= kLow)) return std::numeric_limits<TInt>::min();
    if (scaled >= kHigh) return std::numeric_limits<TInt>::max();
    return static_cast<TInt>(std::max<long long>(std::llrint(scaled), std::numeric_limits<TInt>::min()));
}

// Eight values as RoundScaled<std::int16_t, 1 << 15> gives them: the
// processor's conversion rounds half to even as lrint does, and the pack
// saturates; the clamp before keeps huge values on their own side.
#if defined(__SSE2__)
void Round16x8(const float* in, std::uint8_t* out) {
    const __m128 scale = _mm_set1_ps(32768.0f), top = _mm_set1_ps(65536.0f), bottom = _mm_set1_ps(-65536.0f);
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in), scale), bottom), top);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + 4), scale), bottom), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
}
#endif

}  // namespace

std::vector<std::uint8_t> PackDecodedFloats(std::span<const float> samples, std::uint32_t sourceChannels,
                                            const TWmWaveFormat& format) {
    const std::uint32_t outChannels = format.Channels;
    if (sourceChannels == 0 || outChannels == 0) return {};
    const std::size_t frames = samples.size() / sourceChannels;
    const unsigned width = format.BitsPerSample / 8;
    std::vector<std::uint8_t> pcm(frames * outChannels * width, width == 1 ? 0x80 : 0);
    // Where each source channel lands among the output's.
    const std::uint32_t first = outChannels == sourceChannels ? 0 : sourceChannels == 1 ? 2 : 0;
    if (first + sourceChannels > outChannels) return {};
    std::size_t f = 0;
#if defined(__SSE2__)
    // The common case, 16-bit samples as the file has its channels, eight at a time.
    if constexpr (std::endian::native == std::endian::little) {
        if (width == 2 && outChannels == sourceChannels) {
            const std::size_t count = frames * sourceChannels;
            std::size_t i = 0;
            for (; i + 8 <= count; i += 8) Round16x8(samples.data() + i, pcm.data() + 2 * i);
            f = i / sourceChannels;
        }
    }
#endif
    for (; f < frames; ++f) {
        for (std::uint32_t c = 0; c < sourceChannels; ++c) {
            const float v = samples[f * sourceChannels + c];
            std::uint8_t* out = &pcm[(f * outChannels + first + c) * width];
            switch (width) {
                case 1:
                    *out = static_cast<std::uint8_t>(RoundScaled<std::int8_t, 1 << 7>(v) + 0x80);
                    break;
                case 2:
                    bytes::PutLE16(out, static_cast<std::uint16_t>(RoundScaled<std::int16_t, 1 << 15>(v)));
                    break;
                default: {
                    const auto s32 = static_cast<std::uint32_t>(RoundScaled<std::int32_t, std::int64_t{1} << 31>(v));
                    out[0] = static_cast<std::uint8_t>(s32 >> 8);
                    out[1] = static_cast<std::uint8_t>(s32 >> 16);
                    out[2] = static_cast<std::uint8_t>(s32 >> 24);
                }
            }
        }
    }
    return pcm;
}

// The adapter as FFmpeg reads it, from the position the file starts at;
// read-only.
struct TWmSyncReader::TBytes : TStream {
    TBytes(TAudioStream& stream, std::uint64_t base) : Stream(stream), Base(base) {}

    std::int64_t Read(void* buffer, std::int64_t count) override {
        std::uint32_t read = 0;
        Stream.Read(buffer, static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, UINT32_MAX)), &read);
        return read;
    }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        std::uint64_t position = 0;
        if (origin == TSeekOrigin::soCurrent) {
            if (Stream.Seek(offset, 1, &position) != wrOk) return -1;
        } else {
            const std::int64_t from = origin == TSeekOrigin::soBeginning ? 0 : Size();
            if (from < 0 || from + offset < 0 ||
                Stream.Seek(static_cast<std::int64_t>(Base) + from + offset, 0, &position) != wrOk)
                return -1;
        }
        return position >= Base ? static_cast<std::int64_t>(position - Base) : -1;
    }
    std::int64_t Size() override {
        TAudioStreamStat status;
        Stream.Stat(status);
        return status.Size >= Base ? static_cast<std::int64_t>(status.Size - Base) : -1;
    }
    bool SetSize(std::int64_t) override { return false; }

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
    const TMp3Header mp3 = asf.Present ? TMp3Header{} : InspectMp3Header(*stream);
    Protected = asf.Protected;
    auto bytes = std::make_unique<TBytes>(*stream, base);
    // Anything but ASF is MP3 to this reader; libmpg123 decodes it without
    // bringing FFmpeg into memory.
    if (!asf.Present && Mpg123Library().Loaded()) {
        const TWmResult r = OpenMp3(std::move(bytes), mp3);
        if (r == wrOk) Source = std::move(stream);
        return r;
    }
    std::unique_ptr<ff::TFfSource> demuxer;
    FFmpegTried = true;
    // An ASF header describes its streams. An MP3 stream whose first frame
    // counts the frames is one beyond doubt: probing it against every
    // demuxer FFmpeg has would only bring their code into memory. Anything
    // else is probed, so that a file that is no MP3 either is refused rather
    // than decoded as noise.
    Formats = asf.Present ? "asf" : mp3.Frames > 0 ? "mp3" : "asf,mp3";
    ReadFirstPackets = !asf.Present;
    if (ff::TFfSource::Open(*bytes, Formats, demuxer, ReadFirstPackets) < 0 ||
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
        const AVCodecParameters& p = demuxer->Parameters(i);
        output.Mixable = p.ch_layout.order == AV_CHANNEL_ORDER_NATIVE || p.ch_layout.nb_channels <= 8;
        FindLengthOf(output, p, asf, mp3, *demuxer, i, static_cast<std::uint64_t>(std::max<std::int64_t>(bytes->Size(), 0)));
        Outputs.push_back(output);
    }
    Source = std::move(stream);
    Bytes = std::move(bytes);
    Demuxer = std::move(demuxer);
    return wrOk;
}

TWmResult TWmSyncReader::OpenMp3(std::unique_ptr<TBytes> bytes, const TMp3Header& mp3) {
    // The frames are counted by a decoder that cuts nothing, and the count
    // chooses how the file is cut; that decoder is kept when it fits.
    TMp3Cuts uncut;
    uncut.Gapless = false;
    std::unique_ptr<TMpg123Source> source = TMpg123Source::Open(*bytes, TMpg123Source::TSamples::Float, uncut);
    if (source == nullptr) return wrFailed;
    const TMp3Plan plan = PlanMp3(mp3, source->CountedFrames(), bytes->Size());
    if (plan.Cuts != source->Cuts()) {
        source = TMpg123Source::Open(*bytes, TMpg123Source::TSamples::Float, plan.Cuts);
        if (source == nullptr) return wrFailed;
    }
    TOutput output;
    output.SourceChannels = source->Channels();
    output.SampleRate = source->SampleRate();
    output.SourceBits = 16;
    // A counted length is not the file's statement: a damaged frame may
    // still decode to less.
    output.Length = plan.Length;
    output.LengthExact = plan.LengthExact;
    CapLength(output, static_cast<std::uint64_t>(std::max<std::int64_t>(bytes->Size(), 0)));
    Outputs.push_back(output);
    Bytes = std::move(bytes);
    Mp3 = std::move(source);
    return wrOk;
}

namespace {

// The library rounds to 16 bits itself, by the same rule as the reader's
// floats and faster, where that is what the output delivers.
TMpg123Source::TSamples Mp3SamplesFor(const TWmWaveFormat& format, std::uint32_t sourceChannels) {
    return format.BitsPerSample == 16 && format.Channels == sourceChannels ? TMpg123Source::TSamples::Int16
                                                                           : TMpg123Source::TSamples::Float;
}

}  // namespace

TWmResult TWmSyncReader::NextMp3Sample(const TOutput& output, std::unique_ptr<TWmBuffer>& sample) {
    const bool floats = Mp3->Samples() == TMpg123Source::TSamples::Float;
    // A format chosen after decoding began that the samples in hand cannot give.
    if (!floats && Mp3SamplesFor(output.Format, output.SourceChannels) != TMpg123Source::TSamples::Int16)
        return wrCannotConvert;
    const std::size_t frameBytes = output.SourceChannels * (floats ? sizeof(float) : sizeof(std::int16_t));
    for (;;) {
        std::span<const std::uint8_t> samples;
        if (!Mp3->Next(samples)) return wrNoMoreSamples;
        if (Discard > 0) {
            const std::int64_t cut = std::min(Discard, static_cast<std::int64_t>(samples.size() / frameBytes));
            Discard -= cut;
            samples = samples.subspan(static_cast<std::size_t>(cut) * frameBytes);
        }
        if (samples.empty()) continue;
        if (!floats) {
            sample = std::make_unique<TWmBuffer>(std::vector<std::uint8_t>(samples.begin(), samples.end()));
            return wrOk;
        }
        std::vector<std::uint8_t> pcm = PackDecodedFloats(
            {reinterpret_cast<const float*>(samples.data()), samples.size() / sizeof(float)}, output.SourceChannels,
            output.Format);
        if (pcm.empty()) return wrCannotConvert;
        sample = std::make_unique<TWmBuffer>(std::move(pcm));
        return wrOk;
    }
}

TWmSyncReader::TOutput* TWmSyncReader::OutputAt(std::uint32_t output) {
    return output < Outputs.size() ? &Outputs[output] : nullptr;
}

TWmResult TWmSyncReader::GetOutputCount(std::uint32_t& count) {
    if (!Opened()) return wrFailed;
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
    if (!Opened()) return wrInvalidArgument;
    if (streamNumber != 0) {
        const TOutput* o = OutputAt(streamNumber - 1u);
        if (o == nullptr || o->Length < 0) return wrInvalidArgument;
        if (name == "LengthSamples") {
            type = TWmAttrType::atQword;
            value = static_cast<std::uint64_t>(o->Length);
            return wrOk;
        }
        if (name == "LengthExact") {
            type = TWmAttrType::atBool;
            value = o->LengthExact ? 1 : 0;
            return wrOk;
        }
        return wrInvalidArgument;
    }
    if (name != "Duration") return wrInvalidArgument;
    // The length of what is delivered, where it is known.
    std::int64_t duration = -1;
    for (const TOutput& o : Outputs) {
        duration = std::max(duration, o.Length >= 0 ? Rescale(o.Length, 10000000, o.SampleRate)
                                      : Demuxer != nullptr ? Demuxer->Duration100ns(o.AudioIndex)
                                                           : -1);
    }
    if (duration < 0) return wrFailed;
    type = TWmAttrType::atQword;
    value = PlausibleDuration(static_cast<std::uint64_t>(duration), static_cast<std::uint64_t>(std::max<std::int64_t>(Bytes->Size(), 0)));
    return wrOk;
}

TWmResult TWmSyncReader::StartDecoding(TOutput& output) {
    FreeConverter();
    Decoding = -1;
    RestartCounts(0);
    if (Demuxer != nullptr && Demuxer->Select(output.AudioIndex) < 0) return wrFailed;
    if (!output.FormatChosen) {
        output.Format = output.Native();
        output.FormatChosen = true;
    }
    if (Mp3 != nullptr && Mp3->Samples() != Mp3SamplesFor(output.Format, output.SourceChannels)) {
        // Opened again for the samples the chosen format wants.
        std::unique_ptr<TMpg123Source> fresh =
            TMpg123Source::Open(*Bytes, Mp3SamplesFor(output.Format, output.SourceChannels), Mp3->Cuts());
        if (fresh == nullptr) return wrFailed;
        Mp3 = std::move(fresh);
    }
    Decoding = output.AudioIndex;
    return wrOk;
}

TWmResult TWmSyncReader::GetNextSample(std::uint16_t streamNumber, std::unique_ptr<TWmBuffer>& sample) {
    sample.reset();
    if (!Opened() || streamNumber == 0) return wrInvalidArgument;
    TOutput* output = OutputAt(streamNumber - 1u);
    if (output == nullptr) return wrInvalidArgument;
    if (Decoding != output->AudioIndex && StartDecoding(*output) != wrOk) return wrFailed;
    if (Protected) return wrProtectedContent;
    if (Mp3 != nullptr) return NextMp3Sample(*output, sample);
    for (;;) {
        ff::TFrameView view;
        if (SilenceLeft > 0) {
            if (Silence(*output, sample)) return wrOk;
            continue;
        }
        if (HeldView.Frame != nullptr) {
            view = std::exchange(HeldView, {});
        } else {
            const int r = Demuxer->Next(view);
            if (r == AVERROR_EOF) return wrNoMoreSamples;
            // A packet that does not decode is passed over, as players do.
            if (r < 0) {
                Undecoded = true;
                continue;
            }
            // Its frames, or those the container lost, come out as silence
            // where the next frame's timestamp shows them missing, so that
            // the rest keeps its place and the stated length.
            const std::int64_t lost = MissingFrames(*output, view);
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
        const TWmResult converted = Convert(*output, view, sample);
        if (converted != wrOk) return converted;
        if (sample != nullptr) return wrOk;
    }
}

// The converter for frames like `frame`. Layouts the file leaves open are
// taken as FFmpeg's default for their count where it has one of up to eight
// channels (the layouts WAVE files assume); wider ones only keep their
// channels as they are.
TWmResult TWmSyncReader::MakeConverter(const TOutput& output, const AVFrame& frame) {
    const ff::TFfmpegApi& av = ff::Av();
    av.swr_free(&Resampler);
    av.av_channel_layout_uninit(&InLayout);
    InFormat = -1;
    const int inChannels = frame.ch_layout.nb_channels;
    AVChannelLayout in{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && inChannels <= 8)
        av.av_channel_layout_default(&in, inChannels);
    else if (av.av_channel_layout_copy(&in, &frame.ch_layout) < 0)
        return wrCannotConvert;
    AVChannelLayout out{};
    if (output.Format.Channels == static_cast<std::uint32_t>(inChannels)) {
        av.av_channel_layout_copy(&out, &in);
    } else {
        av.av_channel_layout_default(&out, output.Format.Channels);
    }
    int r = av.swr_alloc_set_opts2(&Resampler, &out, SampleFormatFor(output.Format.BitsPerSample),
                                   static_cast<int>(output.Format.SamplesPerSec), &in,
                                   static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    av.av_channel_layout_uninit(&out);
    av.av_channel_layout_uninit(&in);
    if (r >= 0) r = av.swr_init(Resampler);
    if (r < 0) {
        av.swr_free(&Resampler);
        return wrCannotConvert;
    }
    // Compared with the frame's own layout, so that the test in Convert stays
    // true while nothing changes.
    if (av.av_channel_layout_copy(&InLayout, &frame.ch_layout) < 0) {
        av.swr_free(&Resampler);
        return wrCannotConvert;
    }
    InFormat = frame.format;
    InRate = frame.sample_rate;
    return wrOk;
}

TWmResult TWmSyncReader::Convert(const TOutput& output, const ff::TFrameView& view,
                                 std::unique_ptr<TWmBuffer>& sample) {
    const ff::TFfmpegApi& av = ff::Av();
    const AVFrame* frame = view.Frame;
    const AVSampleFormat outFormat = SampleFormatFor(output.Format.BitsPerSample);
    if (Resampler == nullptr || InFormat != frame->format || InRate != frame->sample_rate ||
        av.av_channel_layout_compare(&InLayout, &frame->ch_layout) != 0) {
        const TWmResult r = MakeConverter(output, *frame);
        if (r != wrOk) return r;
    }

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
    if (room < 0) return wrCannotConvert;
    const int outBytes = av.av_get_bytes_per_sample(outFormat);
    Converted.resize(static_cast<std::size_t>(room) * output.Format.Channels * outBytes);
    std::uint8_t* out[1] = {Converted.data()};
    const int got = av.swr_convert(Resampler, out, room, InPlanes.data(), view.Count);
    if (got < 0) return wrCannotConvert;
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
    if (!Opened() || duration != 0 || Outputs.empty()) return wrInvalidArgument;
    if (Decoding < 0 && StartDecoding(Outputs.front()) != wrOk) return wrFailed;
    const TOutput& output = Outputs[static_cast<std::size_t>(Decoding)];
    const std::int64_t sample = Rescale(static_cast<std::int64_t>(start), output.SampleRate, 10000000);
    if (Mp3 != nullptr) {
        // A fresh pass from the start, as below: only that is proven to give
        // the straight decode's values; libmpg123's own seek starts decoding
        // a few frames before the target instead.
        std::unique_ptr<TMpg123Source> fresh = TMpg123Source::Open(*Bytes, Mp3->Samples(), Mp3->Cuts());
        if (fresh == nullptr) return wrFailed;
        Mp3 = std::move(fresh);
        RestartCounts(sample);
        return wrOk;
    }
    // Timestamps cannot place a sample here: MP3 seeks through a table of
    // byte positions, ASF stamps packets to the millisecond, and decoders drop
    // their delay only at the start. So the decoder starts from the start and
    // the samples before the target are decoded and dropped.
    // The container is opened afresh: a flushed decoder, or a demuxer moved
    // back, does not drop its start delay as the first open did.
    std::unique_ptr<ff::TFfSource> fresh;
    if (Bytes->Seek(0, TSeekOrigin::soBeginning) != 0 || ff::TFfSource::Open(*Bytes, Formats, fresh, ReadFirstPackets) < 0 ||
        fresh->AudioStreamCount() != Demuxer->AudioStreamCount() || fresh->Select(Decoding) < 0)
        return wrFailed;
    Demuxer = std::move(fresh);
    FreeConverter();
    RestartCounts(sample);
    return wrOk;
}

void TWmSyncReader::RestartCounts(std::int64_t rangeStart) {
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
int TWmSyncReader::CodecFrame(const ff::TFrameView& view) const {
    const int stated = Demuxer->Decoder()->frame_size;
    return stated > 0 ? stated : view.Frame->nb_samples;
}

std::int64_t TWmSyncReader::MissingFrames(const TOutput& output, const ff::TFrameView& view) const {
    const int frame = CodecFrame(view);
    const std::int64_t start = Demuxer->StartOf(view);
    // The first frame out is short of the one the decoder holds back, so the
    // second is no measure; stamps in milliseconds are off by a few samples.
    // Silence only keeps a stated length: it never runs past it, whatever a
    // damaged stamp says.
    if (frame <= 0 || start < 0 || NextStart < 0 || FramesSeen < 2 || !output.LengthExact) return 0;
    // A gap of more frames than minutes of audio hold is a damaged stamp.
    constexpr std::int64_t kMostFrames = 1 << 16;
    const std::int64_t room = std::max<std::int64_t>(0, output.Length - Produced - view.Count) / frame;
    return std::clamp<std::int64_t>((start - NextStart + frame / 2) / frame, 0, std::min(room, kMostFrames));
}

bool TWmSyncReader::Silence(const TOutput& output, std::unique_ptr<TWmBuffer>& sample) {
    // Handed out a piece at a time, however long the gap.
    constexpr std::int64_t kSilencePiece = 16384;
    std::int64_t count = std::min(SilenceLeft, kSilencePiece);
    SilenceLeft -= count;
    Produced += count;
    const std::int64_t cut = std::min(Discard, count);
    Discard -= cut;
    count -= cut;
    if (count <= 0) return false;
    const std::size_t width = output.Format.BitsPerSample / 8;
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(count) * output.Format.Channels * width, width == 1 ? 0x80 : 0);
    sample = std::make_unique<TWmBuffer>(std::move(pcm));
    return true;
}

void TWmSyncReader::TakeConcealed(std::vector<std::int64_t>& into) {
    if (Mp3 != nullptr) {
        for (const std::int64_t at : Mp3->Concealed())
            if (at >= RangeStart) into.push_back(at);
        Mp3->Concealed().clear();
    }
    into.insert(into.end(), Concealed.begin(), Concealed.end());
    Concealed.clear();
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
    Discard = 0;
    Demuxer.reset();
    Mp3.reset();
    Bytes.reset();
    Source.reset();
    Outputs.clear();
    Protected = false;
    FFmpegTried = false;
    return wrOk;
}

}  // namespace corvanel
