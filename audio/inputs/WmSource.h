#pragma once

// What the Windows Media input decodes through: one source per open file,
// FFmpeg's for an ASF file and libmpg123's for an MP3 file, chosen by the
// file's content. A source describes the file's audio streams, then
// delivers one of them as PCM of a format the input chose for it.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/Stream.h"

namespace corvanel {

// The PCM an input delivers: interleaved, little-endian, 8-bit samples unsigned.
struct TWmWaveFormat {
    std::uint16_t Channels = 0;
    std::uint32_t SamplesPerSec = 0;
    std::uint16_t BitsPerSample = 0;
    bool operator==(const TWmWaveFormat&) const = default;
};

// One audio stream of a file, as the source found it.
struct TWmStream {
    std::uint32_t SourceChannels = 0;
    std::uint32_t SampleRate = 0;
    // Lossy codecs state no depth: they count as 16-bit sources.
    std::uint32_t SourceBits = 16;
    // False for more than eight channels with no stated layout, which nothing
    // says how to mix.
    bool Mixable = true;
    // The sample frames it delivers (-1 unknown), and whether that is the
    // file's own statement rather than an estimate or a count.
    std::int64_t Length = -1;
    bool LengthExact = false;
    // Its duration in 100-nanosecond units, -1 unknown.
    std::int64_t Duration = -1;
};

class TWmSource {
public:
    TWmSource() = default;
    TWmSource(const TWmSource&) = delete;
    TWmSource& operator=(const TWmSource&) = delete;
    virtual ~TWmSource() = default;

    const std::vector<TWmStream>& Streams() const { return FStreams; }

    // Decodes stream `index` from the file's start in `format` (of the
    // stream's rate, 8, 16 or 24 bits). Throws EAuException when it cannot.
    virtual void Start(std::size_t index, const TWmWaveFormat& format) = 0;
    // The next PCM of the started stream, valid until the next call; false
    // at the end. Throws EAuException when the decoded audio cannot be turned
    // into the format.
    virtual bool Next(std::span<const std::uint8_t>& pcm) = 0;
    // Decodes afresh, delivering from sample frame `sample` on; false when
    // the file cannot be read again.
    virtual bool Restart(std::int64_t sample) = 0;
    // Whether Restart reaches a sample far into the file without decoding
    // all that precedes it, and delivers there the very samples a decode
    // from the start delivers.
    virtual bool RestartsExactly() const { return false; }
    // Moves into `into` where the decoder concealed damage since the last
    // call (a frame it could not decode, data it skipped): one entry per
    // frame, in samples from the file's start; none before a restart's sample.
    virtual void TakeConcealed(std::vector<std::int64_t>& into) = 0;

protected:
    std::vector<TWmStream> FStreams;
};

// The failure of a source whose decoded audio cannot be turned into `format`:
// ending quietly instead would leave an output without the audio.
EAuException CannotConvert(const TWmWaveFormat& format);

// The bytes of a stream from `base` on as a read-only stream of their own,
// so that a file found a few bytes into its stream is read as if it began there.
class TStreamFrom final : public TStream {
public:
    TStreamFrom(TStream& stream, std::int64_t base) : Stream(stream), Base(base) {}

    std::int64_t Read(void* buffer, std::int64_t count) override { return Stream.Read(buffer, count); }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;
    bool SetSize(std::int64_t) override { return false; }

private:
    TStream& Stream;
    const std::int64_t Base;
};

// The samples of `duration` (100-nanosecond units) at `rate`, or the
// reverse: a * b / c to the nearest, halves away from zero, for
// non-negative values; a result beyond 64 bits is the largest value, so that
// no length read from a header can overflow.
std::int64_t Rescale(std::int64_t a, std::int64_t b, std::int64_t c);

// A "Duration" (100-nanosecond units) no longer than a file of `fileBytes`
// can play at 2 kbit/s, below any rate the codecs encode at. The length is
// read from headers (an MP3 frame count, say), and a damaged one must not
// announce hours of audio that a writer would then fill with silence.
std::uint64_t PlausibleDuration(std::uint64_t duration, std::uint64_t fileBytes);

// A stream's length cut to what a file of `fileBytes` can hold by
// PlausibleDuration; a length cut is no longer the file's statement.
void CapLength(TWmStream& stream, std::uint64_t fileBytes);

}  // namespace corvanel
