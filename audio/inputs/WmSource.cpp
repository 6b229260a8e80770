/*
 * Presents the tail of a stream as a stream of its own and bounds lengths that damaged headers
 * could inflate. Seek and Size translate between positions counted from Base and those of the
 * wrapped stream, with -1 for failure. CapLength builds on PlausibleDuration to turn a byte count
 * into a limit in sample frames, and the arithmetic saturates rather than wraps.
 */
#include "audio/inputs/WmSource.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace corvanel {

EAuException CannotConvert(const TWmWaveFormat& format) {
    return EAuException("Cannot convert the decoded audio into " + std::to_string(format.Channels) +
                        " channels of " + std::to_string(format.BitsPerSample) + "-bit samples");
}

std::int64_t TStreamFrom::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t position = -1;
    if (origin == TSeekOrigin::soCurrent) {
        position = Stream.Seek(offset, TSeekOrigin::soCurrent);
    } else {
        // Size() gives -1 on failure, which the check below turns into a failed seek before the
        // wrapped stream is moved.
        const std::int64_t from = origin == TSeekOrigin::soBeginning ? 0 : Size();
        // A position a damaged header names may lie past any file.
        if (from < 0 || offset < -from || offset > INT64_MAX - Base - from) return -1;
        position = Stream.Seek(Base + from + offset, TSeekOrigin::soBeginning);
    }
    return position >= Base ? position - Base : -1;
}

std::int64_t TStreamFrom::Size() {
    const std::int64_t size = Stream.Size();
    // A stream that ends before Base counts as a failure, not as empty.
    return size >= Base ? size - Base : -1;
}

std::int64_t Rescale(std::int64_t a, std::int64_t b, std::int64_t c) {
    // The product of two 64-bit values always fits in 128 bits, so only the final result needs
    // clamping.
    const __int128 product = static_cast<__int128>(a) * b;
    // Adding half the divisor rounds to nearest: 7 * 1 / 2 becomes (7 + 1) / 2 = 4. The divisor
    // must not be zero.
    const __int128 result = (product + c / 2) / c;
    return result > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(result);
}

std::uint64_t PlausibleDuration(std::uint64_t duration, std::uint64_t fileBytes) {
    // 2 kbit/s: 4 ms per byte, 40 000 units of 100 ns.
    constexpr std::uint64_t kUnitsPerByte = 40000;
    // Tested by division first, since the multiplication itself could wrap to a small limit.
    const std::uint64_t longest = fileBytes > UINT64_MAX / kUnitsPerByte ? UINT64_MAX : fileBytes * kUnitsPerByte;
    return std::min(duration, longest);
}

void CapLength(TWmStream& stream, std::uint64_t fileBytes) {
    // An unknown length of -1 must stop here: cast to unsigned below, it would exceed the limit
    // and be replaced by it.
    if (stream.Length <= 0) return;
    // The largest possible duration makes the call return the limit itself: 1000 bytes give 4000
    // ms, or 176400 frames at 44100 Hz.
    const std::uint64_t ms = PlausibleDuration(UINT64_MAX, fileBytes) / 10000;
    const std::uint64_t longest = ms > UINT64_MAX / 1000000 ? UINT64_MAX : ms * stream.SampleRate / 1000;
    if (static_cast<std::uint64_t>(stream.Length) > longest) {
        stream.Length = static_cast<std::int64_t>(std::min<std::uint64_t>(longest, INT64_MAX));
        stream.LengthExact = false;
    }
}

}  // namespace corvanel
