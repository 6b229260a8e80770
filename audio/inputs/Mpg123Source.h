#pragma once

// MPEG audio decoded by libmpg123, bound by file name like the other codec
// libraries. libmpg123 is small beside FFmpeg, so an MP3 never loads FFmpeg.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/core/LibraryBinding.h"
#include "audio/core/Stream.h"

struct mpg123_handle_struct;

namespace corvanel {

TLibraryBinding& Mpg123Library();

// What a decode drops of the samples its frames hold, counted in the samples
// of every frame decoded (the header frame is never audio; frames skipped
// over damage count as the silence they come out as): the first Start of
// them, and those from DropFrom up to DropTo. The cuts are ours, never the
// library's: a decode that begins at a later frame, which never sees the
// LAME header, makes the same cuts moved by the samples it did not decode.
struct TMp3Cuts {
    // The header's frame count is the file's length: frames skipped over
    // damage come out as silence, so that what follows keeps its place.
    bool Stated = true;
    std::int64_t Start = 0;
    std::int64_t DropFrom = 0;
    std::int64_t DropTo = 0;
    bool operator==(const TMp3Cuts&) const = default;
};

// One decoding pass over an MP3 stream, from the stream's start: the samples
// the decode delivers after its cuts, interleaved, as 32-bit floats in
// [-1, 1) or as the library's own 16-bit rounding of them (to the nearest,
// halves to even, at a scale of 2^15, clipped: FFmpeg's converter's rule).
// Data the library skips between two frames to find the next one is damage
// it conceals; where the header's frame count is kept, it comes out as
// silence of the frames it held, so that what follows keeps its place and
// the file its stated length.
//
// Every handle runs the same decoder back-end (the one the library picks
// first on this machine, a dithering one never), with no volume adjustment,
// equaliser or resampling of the library's: two decodes of the same frames
// in the same state give the same samples, bit for bit.
class TMpg123Source {
public:
    enum class TSamples { Float, Int16 };
    // Null when the library is not loaded or no MPEG audio frame is found.
    // The stream is used, not owned, and must outlive the source.
    static std::unique_ptr<TMpg123Source> Open(TStream& stream, TSamples kind = TSamples::Float,
                                               const TMp3Cuts& cuts = {});
    TMpg123Source(const TMpg123Source&) = delete;
    TMpg123Source& operator=(const TMpg123Source&) = delete;
    ~TMpg123Source();

    std::uint32_t Channels() const { return FChannels; }
    std::uint32_t SampleRate() const { return FSampleRate; }
    TSamples Samples() const { return FSamples; }
    const TMp3Cuts& Cuts() const { return FCuts; }
    // Cuts other than those opened with; only before the first Next.
    void SetCuts(const TMp3Cuts& cuts) { FCuts = cuts; }
    // The samples the file's frame headers add up to, counted by walking over
    // them all before decoding starts (the library's own estimate from the
    // size and bit rate is not a whole number of frames); -1 when the walk
    // fails.
    std::int64_t CountedFrames();
    // Where the first frame decoded lay in the stream (-1 before it), whether
    // a frame decoded since did not start where the one before it ended (the
    // library skipped data or a tag to find it), and the samples of the frames
    // decoded so far.
    std::int64_t FirstFrameAt() const { return FFirstFrameAt; }
    bool Jumped() const { return FJumped; }
    std::int64_t DecodedSamples() const { return Decoded; }
    // Where concealed frames came out, in samples delivered before them (one
    // entry per frame); the caller takes them as it goes.
    std::vector<std::int64_t>& Concealed() { return FConcealed; }

    // The next decoded frames, as bytes of the kind of samples asked for;
    // false at the end of the stream or at data the library cannot get past.
    // The samples stay valid until the next call.
    bool Next(std::span<const std::uint8_t>& samples);

    // The library's reader: it asks for a frame header and then its body, so
    // the stream is read through a buffer of its own, not in two system
    // calls a frame.
    std::int64_t Read(void* buffer, std::int64_t count);
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin);

private:
    explicit TMpg123Source(TStream& stream) : Stream(stream), Buffer(65536) {}

    // Whether the bytes at `position` begin a tag, which lies between the
    // frames of joined files and is no damage.
    bool TagAt(std::int64_t position);
    // The frames' samples from Decoded on, less the cuts; empty when all are cut.
    std::span<const std::uint8_t> Cut(std::span<const std::uint8_t> samples);

    TStream& Stream;
    std::vector<std::uint8_t> Buffer;
    std::size_t BufferAt = 0;    // the next byte to hand out
    std::size_t BufferFill = 0;  // the bytes the buffer holds
    std::int64_t StreamAt = 0;   // the stream's position: just past the buffer's bytes
    mpg123_handle_struct* Handle = nullptr;
    std::uint32_t FChannels = 0;
    std::uint32_t FSampleRate = 0;
    TSamples FSamples = TSamples::Float;
    TMp3Cuts FCuts;
    std::size_t FrameBytes = 0;   // of one sample frame of every channel
    std::int64_t Decoded = 0;     // samples of the frames decoded so far, silence for skipped ones included
    std::int64_t Delivered = 0;   // samples handed out
    // Where the last frame lay in the stream, for seeing data skipped after it.
    std::int64_t LastFrameAt = -1;
    std::int64_t LastFrameSize = 0;
    std::int64_t FFirstFrameAt = -1;
    bool FJumped = false;
    // What the last call left to hand out: the rest of a frame that a cut
    // splits; silence for skipped frames, then the frame after them.
    std::int64_t SilenceLeft = 0;
    std::vector<std::uint8_t> Silence;
    std::span<const std::uint8_t> Pending;  // the frame found after skipped data, uncut
    std::span<const std::uint8_t> Held;     // the part of a frame after a dropped range
    std::vector<std::int64_t> FConcealed;
};

}  // namespace corvanel
