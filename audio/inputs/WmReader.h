#pragma once

// The Windows Media layer: a synchronous reader of WMA (ASF) and MP3 files
// with the operations the Windows Media input relies on, decoding through
// FFmpeg. Calls answer a result code (wrOk, or the reason they failed) as the
// platform's reader does; outputs are the file's audio streams, and their
// stream numbers count from 1.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/Mpg123Source.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

struct SwrContext;

namespace corvanel {

using TWmResult = std::uint32_t;
inline constexpr TWmResult wrOk = 0;
inline constexpr TWmResult wrFailed = 0xFFFFFFFF;
inline constexpr TWmResult wrInvalidArgument = 1;
inline constexpr TWmResult wrNoMoreSamples = 2;
inline constexpr TWmResult wrProtectedContent = 0xC00D0BBD;
// The decoded audio could not be turned into the output's format.
inline constexpr TWmResult wrCannotConvert = 3;

// The status record of TAudioStream::Stat: only the size is filled.
struct TAudioStreamStat {
    std::uint64_t Size = 0;
    std::uint32_t LocksSupported = 0;
};

// The input's stream as the reader sees it. Reference-counted (it lives as
// long as a shared_ptr to it); the stream underneath is used, not owned.
class TAudioStream {
public:
    explicit TAudioStream(TStream& stream) : Stream(stream) {}
    TAudioStream(const TAudioStream&) = delete;
    TAudioStream& operator=(const TAudioStream&) = delete;

    // wrOk when at least one byte moved, wrFailed when none; the count moved
    // is stored when a place is given.
    TWmResult Read(void* buffer, std::uint32_t count, std::uint32_t* read);
    TWmResult Write(const void* buffer, std::uint32_t count, std::uint32_t* written);
    // origin 0, 1, 2: from the start, the current position, the end.
    TWmResult Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition);
    // Moves the position to `size`; the length of the stream is not changed.
    TWmResult SetSize(std::uint64_t size);
    TWmResult Stat(TAudioStreamStat& status);

private:
    TStream& Stream;
};

enum class TWmMajorType { mtAudio, mtOther };
enum class TWmFormatType { ftWaveFormatEx, ftOther };

// The part of a WAVEFORMATEX the input reads; the format tag is always PCM.
struct TWmWaveFormat {
    std::uint16_t Channels = 0;
    std::uint32_t SamplesPerSec = 0;
    std::uint16_t BitsPerSample = 0;
    bool operator==(const TWmWaveFormat&) const = default;
};

struct TWmMediaType {
    TWmMajorType MajorType = TWmMajorType::mtOther;
    TWmFormatType FormatType = TWmFormatType::ftOther;
    TWmWaveFormat Wave;
};

enum class TWmAttrType : std::uint32_t { atDword = 0, atBool = 3, atQword = 4 };

// One delivered sample: a buffer of interleaved PCM in the output's format.
class TWmBuffer {
public:
    explicit TWmBuffer(std::vector<std::uint8_t> data) : Data(std::move(data)) {}
    void GetBufferAndLength(const std::uint8_t*& buffer, std::uint32_t& length) const {
        buffer = Data.data();
        length = static_cast<std::uint32_t>(Data.size());
    }

private:
    std::vector<std::uint8_t> Data;
};

// The formats one output offers, in the order the reader lists them: PCM at
// the source's rate; 8 and 16 bits, and 24 for sources of more than 16 bits;
// the source's channels cut to two, all of them with discrete output, and
// the speaker configuration's count (6 or 8) when one is set. Channels that
// cannot be mixed (more than eight with no stated layout: nothing says which
// speaker each one feeds) are offered only as they are.
std::vector<TWmWaveFormat> OfferedFormats(std::uint32_t sourceChannels, std::uint32_t sampleRate,
                                          std::uint32_t sourceBits, bool discrete, std::uint32_t speakers,
                                          bool mixable = true);

// A "Duration" (100-nanosecond units) no longer than a file of `fileBytes`
// can play at 2 kbit/s, below any rate the codecs encode at. The length is
// read from headers (an MP3 frame count, say), and a damaged one must not
// announce hours of audio that a writer would then fill with silence.
std::uint64_t PlausibleDuration(std::uint64_t duration, std::uint64_t fileBytes);

// What the ASF header at the stream's current position says: whether there
// is one, and whether it holds a content-encryption object. Reads only the
// headers of the header's objects, and leaves the position where it was.
struct TAsfHeader {
    bool Present = false;
    bool Protected = false;
    // The file properties' play duration less the preroll, in 100-nanosecond
    // units (muxers write whole milliseconds); -1 when absent.
    std::int64_t Duration = -1;
};
TAsfHeader InspectAsfHeader(TAudioStream& stream);

// What the first MPEG audio frame of an MP3 file (after an ID3v2 tag) says
// about the file's length in a Xing, Info or VBRI header, and the encoder
// delay and padding in a LAME extension. Leaves the position where it was.
struct TMp3Header {
    std::int64_t Frames = -1;  // frames after the header frame, -1 when not stated
    std::uint32_t SamplesPerFrame = 0;
    bool HasPadding = false;
    std::uint32_t StartPadding = 0;
    std::uint32_t EndPadding = 0;
    std::int64_t Bytes = -1;  // of the file, as the header states them; -1 when not stated
};
TMp3Header InspectMp3Header(TAudioStream& stream);

// The samples a decoder delivers from an MP3 header's statement: all of its
// frames, less the encoder delay and padding when the LAME extension gives
// them. The decoder's own delay (529 samples) shifts both cuts, so padding
// shorter than it cuts nothing at the end.
std::int64_t Mp3DeliveredSamples(const TMp3Header& header);

// How a decode of an MP3 file cuts the samples of its frames, and what it
// then delivers (-1 unknown), given the samples its frames hold as counted
// (-1 when they could not be) and the file's size. A frame count that the
// frames match is the file's statement: the library cuts the encoder delay
// and padding itself, and frames missing from it are a file that ends early.
// Otherwise (no count; more frames than it states, as in files joined one
// after another; a byte count the file far exceeds) every frame is decoded
// and cut as FFmpeg cuts it: the delay at the start when a LAME header gives
// it, and the padding where the stated count puts it, unless the file is
// joined. That length is counted, not stated.
struct TMp3Plan {
    TMp3Cuts Cuts;
    std::int64_t Length = -1;
    bool LengthExact = false;
};
TMp3Plan PlanMp3(const TMp3Header& header, std::int64_t countedSamples, std::int64_t fileBytes);

// The samples of a WMA (version 1 or 2) stream of `frameLength`-sample
// frames whose header lasts `duration` (100-nanosecond units, written to the
// millisecond). The packets hold whole frames; the decoder holds the first
// one back to overlap it with the next and never delivers it.
std::int64_t WmaDeliveredSamples(std::int64_t duration, std::uint32_t sampleRate, std::uint32_t frameLength);

// The frame length of WMA versions 1 and 2 at a sample rate.
std::uint32_t WmaFrameLength(std::uint32_t sampleRate, int version);

// Interleaved float samples of `sourceChannels` channels in the output's
// format, rounded as FFmpeg's converter rounds them (to the nearest value of
// the depth's scale, 2^7, 2^15 or 2^31, clipped; 24-bit samples are the top
// three bytes of the 32-bit one), so that either decoder's PCM is the same
// for the same float. Channels added for a speaker configuration are silent
// but the source's: mono feeds the centre, stereo the front pair.
std::vector<std::uint8_t> PackDecodedFloats(std::span<const float> samples, std::uint32_t sourceChannels,
                                            const TWmWaveFormat& format);

class TWmSyncReader {
public:
    static TWmResult Create(std::unique_ptr<TWmSyncReader>& reader);
    TWmSyncReader(const TWmSyncReader&) = delete;
    TWmSyncReader& operator=(const TWmSyncReader&) = delete;
    ~TWmSyncReader();

    // Opens the file read through `stream` from its current position on.
    TWmResult OpenStream(std::shared_ptr<TAudioStream> stream);
    TWmResult GetOutputCount(std::uint32_t& count);
    TWmResult GetOutputProps(std::uint32_t output, TWmMediaType& type);
    // "EnableDiscreteOutput" (atBool, nonzero for on) and "SpeakerConfig" (atDword).
    TWmResult SetOutputSetting(std::uint32_t output, std::string_view name, TWmAttrType type, std::uint32_t value);
    TWmResult GetOutputFormatCount(std::uint32_t output, std::uint32_t& count);
    TWmResult GetOutputFormat(std::uint32_t output, std::uint32_t format, TWmMediaType& type);
    // Accepts only a format the output offers.
    TWmResult SetOutputProps(std::uint32_t output, const TWmMediaType& type);
    TWmResult GetStreamNumberForOutput(std::uint32_t output, std::uint16_t& streamNumber);
    // Uncompressed samples are all this reader delivers; protected content refuses them.
    TWmResult SetReadStreamSamples(std::uint16_t streamNumber, bool compressed);
    // "Duration" of stream 0 (the file), in 100-nanosecond units. For an
    // output's stream number: "LengthSamples" (atQword), the sample frames the
    // stream delivers, and "LengthExact" (atBool), nonzero when that is the
    // file's own statement rather than an estimate.
    TWmResult GetAttributeByName(std::uint16_t streamNumber, std::string_view name, TWmAttrType& type,
                                 std::uint64_t& value);
    TWmResult GetNextSample(std::uint16_t streamNumber, std::unique_ptr<TWmBuffer>& sample);
    // Reading goes on from `start` (100-nanosecond units), placed to the
    // sample; duration 0 reads to the end.
    TWmResult SetRange(std::uint64_t start, std::int64_t duration);
    // Moves into `into` where the decoder concealed damage since the last
    // call (a frame it could not decode, data it skipped): one entry per
    // frame, in samples from the file's start; none before the range's start.
    void TakeConcealed(std::vector<std::int64_t>& into);
    TWmResult Close();
    // Whether the last OpenStream went to FFmpeg (an ASF file, or libmpg123
    // missing), so that a failure is put down to the right library.
    bool FfmpegTried() const { return FFmpegTried; }

private:
    TWmSyncReader();
    struct TOutput;
    struct TBytes;

    TOutput* OutputAt(std::uint32_t output);
    TWmResult StartDecoding(TOutput& output);
    void FreeConverter();
    // Turns a decoded frame into the output's format; no sample while the
    // converter holds everything back.
    TWmResult Convert(const TOutput& output, const ff::TFrameView& view, std::unique_ptr<TWmBuffer>& sample);
    TWmResult MakeConverter(const TOutput& output, const AVFrame& frame);
    // A decode begins from the file's start, delivering from `rangeStart` on.
    void RestartCounts(std::int64_t rangeStart);
    // The codec frames missing before a decoded frame, by its timestamp.
    std::int64_t MissingFrames(const TOutput& output, const ff::TFrameView& view) const;
    int CodecFrame(const ff::TFrameView& view) const;
    // The next piece of SilenceLeft in the output's format, past Discard;
    // false when all of it was discarded.
    bool Silence(const TOutput& output, std::unique_ptr<TWmBuffer>& sample);

    std::shared_ptr<TAudioStream> Source;
    std::unique_ptr<TBytes> Bytes;
    std::unique_ptr<ff::TFfSource> Demuxer;
    // An MP3 file is decoded by libmpg123 instead, where it is loaded.
    std::unique_ptr<TMpg123Source> Mp3;
    bool FFmpegTried = false;
    bool Opened() const { return Demuxer != nullptr || Mp3 != nullptr; }
    TWmResult OpenMp3(std::unique_ptr<TBytes> bytes, const TMp3Header& mp3);
    TWmResult NextMp3Sample(const TOutput& output, std::unique_ptr<TWmBuffer>& sample);
    const char* Formats = "";  // the demuxers the file was opened with
    bool ReadFirstPackets = false;  // and whether its first packets were decoded to describe it
    std::vector<TOutput> Outputs;
    bool Protected = false;
    int Decoding = -1;  // the output being decoded
    SwrContext* Resampler = nullptr;
    // The decoded format the converter was made for.
    AVChannelLayout InLayout{};
    int InFormat = -1;
    int InRate = 0;
    std::vector<std::uint8_t> Converted;
    std::vector<const std::uint8_t*> InPlanes;
    // Decoded samples still to drop before the position SetRange asked for.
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
};

}  // namespace corvanel
