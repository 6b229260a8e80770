#pragma once

// WMA (ASF) files for the Windows Media input, demuxed and decoded by
// FFmpeg, and MP3 files too where libmpg123 is missing: the streams' lengths
// from the ASF header, and the samples converted by FFmpeg's converter into
// the format the input chose. Frames the decoder could not decode, or the
// container lost, come out as silence in place where the length is stated.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/WmSource.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

struct SwrContext;

namespace corvanel {
struct TAsfIndex;
}

namespace corvanel {

// The input's failure for a source that could not be opened, by its AVERROR
// code: the one place where the codes become exceptions. The system's
// reason goes with it where there is one (a code made of an errno value, or
// the loader's reason when FFmpeg could not be loaded).
EAuException OpenFailure(int averror);

// Whether FFmpeg's WMA decoder (version 1 or 2) fills bands of a stream
// with noise, decided as its initialisation decides it, from the rate, the
// channels and the bit rate alone, in the same single-precision arithmetic.
// Its noise generator runs on from frame to frame and no call sets it, so
// a decoder started later in such a stream gives other samples. True for
// anything the decoder would not open.
bool WmaNoiseCoded(int version, int sampleRate, int channels, std::int64_t bitRate);

class TWmaSource final : public TWmSource {
public:
    // Opens the file that starts at the beginning of `bytes` (which must
    // outlive the source), whose ASF header `asf` describes; without one it
    // is taken for MP3. Returns 0, or why not: an AVERROR code (one made of
    // an errno value where the system gave the reason),
    // ff::kErrorLibraryMissing when FFmpeg cannot be loaded, or
    // AVERROR_STREAM_NOT_FOUND when the file holds no audio stream.
    static int Open(TStream& bytes, const TAsfHeader& asf, std::unique_ptr<TWmaSource>& result);
    ~TWmaSource() override;

    void Start(std::size_t index, const TWmWaveFormat& format) override;
    bool Next(std::span<const std::uint8_t>& pcm) override;
    bool Restart(std::int64_t sample) override;
    void TakeConcealed(std::vector<std::int64_t>& into) override;
    bool RestartsExactly() const override { return !FirstFrames.empty(); }

    // What Restart does with the packet to begin decoding at given: delivers
    // from `sample` on, decoding with a fresh decoder from packet `packet`
    // (not past the one that holds the sample's frame), which drops nothing
    // of its own unless `decoderDrops`. Restart picks the packet by the
    // pre-roll rule (RestartPacket) and lets the decoder drop nothing; any
    // other choice shows what the rule keeps off. False when the stream
    // does not restart exactly or the file cannot be read again.
    bool RestartFrom(std::int64_t sample, std::size_t packet, bool decoderDrops = false);
    // Where a restart at `sample` begins decoding, as a packet number; -1
    // where it decodes from the file's start.
    std::int64_t RestartPacket(std::int64_t sample) const;
    // The decode in hand runs from the file's start.
    bool DecodingFromStart() const { return !Later; }
    // The codec frames before each packet of the stream, in the order the
    // container gives them, the whole count last; empty unless the stream
    // restarts exactly.
    const std::vector<std::int64_t>& PacketFrames() const { return FirstFrames; }
    // Samples in one codec frame of the started stream.
    std::int64_t FrameLength() const { return FrameSamples; }

private:
    TWmaSource(TStream& bytes, const char* formats, bool readFirstPackets, std::shared_ptr<const TAsfIndex> index);
    // The container opened from the file's start: our own packets where
    // the file is plain, else FFmpeg's demuxer of the formats named.
    int OpenDemuxer(std::unique_ptr<ff::TFfSource>& result) const;

    // Turns a decoded frame into the format; empty while the converter holds
    // everything back.
    std::span<const std::uint8_t> Convert(const ff::TFrameView& view);
    void MakeConverter(const AVFrame& frame);
    void FreeConverter();
    // A decode begins from the file's start, delivering from `rangeStart` on.
    void RestartCounts(std::int64_t rangeStart);
    // The container opened afresh from the file's start, its stream
    // `Decoding` selected; null when the file cannot be read again.
    std::unique_ptr<ff::TFfSource> Reopen(bool keepStartDelay);
    // Fills FirstFrames where the started stream restarts exactly.
    void IndexPackets();
    // Where the ASF file is whole, takes stream `index`'s length from the
    // frames its packets hold, and hands them out as PacketFrames gives them
    // (empty where the packets could not be counted). Opens the container
    // afresh after the walk. Returns 0 or an AVERROR code.
    int CountFrames(int index, const TAsfHeader& asf, TWmStream& stream, std::vector<std::int64_t>& walked);
    // A decode from the file's start, delivering from `from` on.
    bool RestartStraight(std::int64_t from);
    // The decode from a later packet met what a decode from the start
    // might treat otherwise: goes on as one, from the sample it reached.
    bool FallBack();
    // The codec frames missing before a decoded frame, by its timestamp.
    std::int64_t MissingFrames(const ff::TFrameView& view) const;
    int CodecFrame(const ff::TFrameView& view) const;
    // The next piece of SilenceLeft, past Discard; false when all of it was discarded.
    bool Silence(std::span<const std::uint8_t>& pcm);

    TStream& Bytes;
    // A plain file's packets, found when it was opened; null for any other.
    std::shared_ptr<const TAsfIndex> Index;
    std::unique_ptr<ff::TFfSource> Demuxer;
    const char* Formats;    // the demuxers the file was opened with
    bool ReadFirstPackets;  // and whether its first packets were decoded to describe it
    int Decoding = -1;      // the stream being decoded
    TWmWaveFormat Format;
    SwrContext* Resampler = nullptr;
    // The decoded format the converter was made for.
    AVChannelLayout InLayout{};
    int InFormat = -1;
    int InRate = 0;
    std::vector<std::uint8_t> Converted;
    std::vector<const std::uint8_t*> InPlanes;
    std::vector<std::uint8_t> Pcm;
    // Decoded samples still to drop before the position a restart asked for.
    std::int64_t Discard = 0;
    std::int64_t RangeStart = 0;
    // Samples FFmpeg decoded from the file's start, and where it concealed damage.
    std::int64_t Produced = 0;
    std::vector<std::int64_t> Concealed;
    // A frame that waits for the silence of those missing before it.
    ff::TFrameView HeldView;
    std::int64_t SilenceLeft = 0;  // samples of it before HeldView
    bool Undecoded = false;        // a packet failed since the last frame
    std::int64_t NextStart = -1;   // where the next frame should start, by the last one's stamp
    std::int64_t FramesSeen = 0;
    // Where a decoder may begin later in the stream and give a decode from
    // the start's very samples: one frame a block, coded without noise,
    // none borrowing bits of the next, every packet whole and stamped where
    // its frames lie, as many frames as the header states, and the first
    // frames decodable. Then each decoded frame's samples depend on it and
    // the one before alone (the overlap of their transforms).
    std::vector<std::int64_t> FirstFrames;
    std::int64_t FrameSamples = 0;
    // Each stream's frames before each of its packets as the open counted
    // them, for its start; empty where they were not counted or the stream
    // cannot restart later.
    std::vector<std::vector<std::int64_t>> Walked;
    // The decode in hand began at a later packet, with a decoder that drops
    // nothing of its own.
    bool Later = false;
};

}  // namespace corvanel
