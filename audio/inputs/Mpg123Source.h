#pragma once

// MPEG audio decoded by libmpg123, bound by file name like the other codec
// libraries. libmpg123 is small beside FFmpeg and drops the encoder delay and
// padding a LAME header states by itself, so an MP3 never loads FFmpeg.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/core/LibraryBinding.h"
#include "audio/core/Stream.h"

struct mpg123_handle_struct;

namespace corvanel {

TLibraryBinding& Mpg123Library();

// One decoding pass over an MP3 stream, from the stream's start: the samples
// a gapless decode delivers, interleaved, as 32-bit floats in [-1, 1) or as
// the library's own 16-bit rounding of them (to the nearest, halves to even,
// at a scale of 2^15, clipped: FFmpeg's converter's rule).
class TMpg123Source {
public:
    enum class TSamples { Float, Int16 };
    // Null when the library is not loaded or no MPEG audio frame is found.
    // The stream is used, not owned, and must outlive the source.
    static std::unique_ptr<TMpg123Source> Open(TStream& stream, TSamples kind = TSamples::Float);
    TMpg123Source(const TMpg123Source&) = delete;
    TMpg123Source& operator=(const TMpg123Source&) = delete;
    ~TMpg123Source();

    std::uint32_t Channels() const { return FChannels; }
    std::uint32_t SampleRate() const { return FSampleRate; }
    TSamples Samples() const { return FSamples; }
    // The frames the file's frame headers add up to, counted by walking over
    // them all before decoding starts (the library's own estimate from the
    // size and bit rate is not a whole number of frames); -1 when the walk
    // fails.
    std::int64_t CountedFrames();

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

    TStream& Stream;
    std::vector<std::uint8_t> Buffer;
    std::size_t BufferAt = 0;    // the next byte to hand out
    std::size_t BufferFill = 0;  // the bytes the buffer holds
    std::int64_t StreamAt = 0;   // the stream's position: just past the buffer's bytes
    mpg123_handle_struct* Handle = nullptr;
    std::uint32_t FChannels = 0;
    std::uint32_t FSampleRate = 0;
    TSamples FSamples = TSamples::Float;
};

}  // namespace corvanel
