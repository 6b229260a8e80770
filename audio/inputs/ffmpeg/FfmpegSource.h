#pragma once

// Demuxing and decoding of one audio stream through FFmpeg, shared by the
// WMA source of the Windows Media input and the Monkey's Audio and TTA
// modules. The container bytes always come through callbacks and only the
// named demuxers are allowed, so no file can make FFmpeg open another file
// or a URL. A container simple enough to read ourselves hands FFmpeg its
// packets through a TPacketSource instead, and FFmpeg's container library
// is not even loaded for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/core/Stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace corvanel::ff {

struct TFfmpegApi;

// A decoded frame, or the part of it that follows a seek target.
struct TFrameView {
    const AVFrame* Frame = nullptr;
    int Offset = 0;  // first sample frame to use
    int Count = 0;   // sample frames to use from Offset
    // The first frame decoded from its packet (see TFfSource::PacketHead).
    bool FirstOfPacket = false;
};

// The packets of a file's one audio stream, read by our own code.
class TPacketSource {
public:
    virtual ~TPacketSource() = default;
    // Reads the container's header: describes the stream in `parameters`
    // (codec, rate, channels, bits, the codec's extra data) and gives its
    // length in sample frames (-1 unknown). Returns 0 or an AVERROR code.
    virtual int ReadHeader(const TFfmpegApi& api, AVCodecParameters& parameters, std::int64_t& samples) = 0;
    // The next packet, its pts in samples from the stream's start: 0,
    // AVERROR_EOF after the last, or another AVERROR code.
    virtual int ReadPacket(const TFfmpegApi& api, AVPacket& packet) = 0;
    // Makes the next packet the one that holds sample frame `sample`.
    // Returns 0 or an AVERROR code.
    virtual int Seek(std::int64_t sample) = 0;
    // Passes the next packet over without reading its bytes, where the
    // container states its size and pts: 0, AVERROR_EOF after the last, or
    // another AVERROR code; AVERROR(ENOSYS) where it cannot, and the packet
    // is read instead.
    virtual int PassPacket(std::int64_t& size, std::int64_t& pts) {
        (void)size;
        (void)pts;
        return AVERROR(ENOSYS);
    }
};

class TFfSource {
public:
    TFfSource(const TFfSource&) = delete;
    TFfSource& operator=(const TFfSource&) = delete;
    ~TFfSource();

    // Opens the container read through `bytes` (which must outlive the
    // source; FFmpeg reads it from its current position on and seeks it by
    // absolute offsets), accepting only the demuxers of the comma-separated list
    // `formats`. A single name is taken as the container without probing, and
    // its header alone describes the streams (the Monkey's Audio and TTA
    // headers state everything). With several, the bytes choose among them
    // and the first packets are decoded to learn what headers leave out (an
    // MP3 stream has no header of its own). Probing and that first decoding
    // touch code all over the libraries: megabytes of memory for nothing when
    // the container is known. A caller that has recognised a container
    // whose header leaves things out names it alone with readFirstPackets:
    // no probing, but the first packets are still decoded. Returns 0 or a
    // negative AVERROR code, kErrorLibraryMissing when FFmpeg cannot be loaded.
    static int Open(TStream& bytes, const char* formats, std::unique_ptr<TFfSource>& result,
                    bool readFirstPackets = false);
    // Opens the one stream of a container we read ourselves.
    static int Open(std::unique_ptr<TPacketSource> packets, std::unique_ptr<TFfSource>& result);

    int AudioStreamCount() const { return static_cast<int>(AudioStreams.size()); }
    // The container's own tags; nullptr for a container we read ourselves.
    const AVDictionary* ContainerMetadata() const { return Format != nullptr ? Format->metadata : nullptr; }
    const AVCodecParameters& Parameters(int audioIndex) const;
    // The bits of one source sample as the container or codec states them,
    // 0 when neither does (lossy codecs).
    int SourceBits(int audioIndex) const;
    // The stream's duration in 100-nanosecond units, -1 when unknown.
    std::int64_t Duration100ns(int audioIndex) const;
    // The stream's length in sample frames as its header states it, -1 when unknown.
    std::int64_t DurationSamples(int audioIndex) const;

    // Whether a packet is intact, for a codec whose packets carry their own
    // check (FFmpeg's checks of them only log a mismatch unless told to fail
    // on every kind of damage, and run slowly).
    using TPacketCheck = bool (*)(const std::uint8_t* data, std::size_t size);

    // Opens the decoder of one audio stream; packets of every other stream
    // are dropped from then on. A packet that `check` refuses is not decoded:
    // Next answers AVERROR_INVALIDDATA for it. With `keepStartDelay` the
    // decoder hands out the samples it would drop at its start as well: a
    // decoder started in the middle of a stream must not drop those of the
    // stream's start, and the caller drops what it knows to drop. Returns 0
    // or an AVERROR code.
    int Select(int audioIndex, TPacketCheck check = nullptr, bool keepStartDelay = false);
    int Selected() const { return SelectedIndex; }
    const AVCodecContext* Decoder() const { return Codec; }

    // The next decoded frame of the selected stream: 0 and a view valid until
    // the next call, AVERROR_EOF at the end, another AVERROR when a packet
    // could not be read or decoded (the next call goes on after it).
    int Next(TFrameView& view);
    // What the container says of a packet of the selected stream.
    struct TPacketFacts {
        std::int64_t Size = 0;
        // Where it starts by its timestamp, in samples from the stream's
        // start; -1 when it has none.
        std::int64_t Start = -1;
    };
    // Reads the selected stream's next packet and passes it over undecoded,
    // so that the decoder goes on as if the stream began after it: 0,
    // AVERROR_EOF after the last, or another AVERROR code. Only before Next:
    // a decoder that has seen packets would miss this one.
    int SkipPacket(TPacketFacts& facts);
    // Positions the selected stream so that the next frame starts at sample
    // frame `sample`, counted from the stream's start. Returns 0 or an AVERROR.
    int SeekToSample(std::int64_t sample);
    // Where a frame of the selected stream starts by its timestamp, in
    // samples from the stream's start; -1 when it has none.
    std::int64_t StartOf(const TFrameView& view) const;
    // The first bytes of the packet the last frame came from, as the
    // container gave them: where a codec keeps what checks a whole packet's
    // frames.
    std::span<const std::uint8_t> PacketHead() const { return {Head.data(), HeadSize}; }

    static constexpr std::size_t kPacketHeadBytes = 16;

private:
    explicit TFfSource(const TFfmpegApi& api) : Api(api) {}
    static int Prepare(const TFfmpegApi& api, std::unique_ptr<TFfSource>& source);
    // A stream's time base, and the position of its first sample in it.
    AVRational TimeBase(int audioIndex) const;
    std::int64_t StartTime(int audioIndex) const;
    int ReadPacket();

    // A source only exists once FFmpeg is bound.
    const TFfmpegApi& Api;
    // FFmpeg's container, or our own packets with what their header said.
    AVFormatContext* Format = nullptr;
    AVIOContext* Io = nullptr;
    std::unique_ptr<TPacketSource> Packets;
    AVCodecParameters* OwnParameters = nullptr;
    std::int64_t OwnSamples = -1;
    AVCodecContext* Codec = nullptr;
    AVPacket* Packet = nullptr;
    AVFrame* Frame = nullptr;
    std::vector<int> AudioStreams;  // container stream index of each audio stream
    int SelectedIndex = -1;
    bool Draining = false;
    TPacketCheck Check = nullptr;
    std::array<std::uint8_t, kPacketHeadBytes> Head{};
    std::size_t HeadSize = 0;
    // No frame has come yet from the last packet sent.
    bool PacketFresh = false;
    // After a seek: the first wanted timestamp (stream time base); frames before it are cut.
    std::int64_t SkipUntil = AV_NOPTS_VALUE;
};

// The CRC-32 (IEEE, reflected) of `bytes` continued from `crc`, which starts
// at 0: zlib's, which most containers use.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size);

// Writes `view.Count` sample frames of an integer-sample frame as the
// interleaved little-endian PCM of a WAV file at the source depth `bits`:
// 8 (unsigned), 16, 24 or 32 bits, bits / 8 bytes a sample. Returns false
// for a sample format that is not integer or does not carry that depth.
bool FrameToPcm(const TFrameView& view, int bits, std::uint8_t* out);

}  // namespace corvanel::ff
