#include "audio/inputs/Mpg123Source.h"

// The entry points are bound under their plain names, which on this
// platform's 64-bit offsets are the ones taking off_t.
#define MPG123_NO_LARGENAME
#include <mpg123.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace corvanel {
namespace {

#define CORVANEL_MPG123_ENTRIES(X)                           \
    X(mnNew, mpg123_new)                                     \
    X(mnDelete, mpg123_delete)                               \
    X(mnParam, mpg123_param)                                 \
    X(mnReplaceReaderHandle, mpg123_replace_reader_handle)   \
    X(mnOpenHandle, mpg123_open_handle)                      \
    X(mnClose, mpg123_close)                                 \
    X(mnGetFormat, mpg123_getformat)                         \
    X(mnDecodeFrame, mpg123_decode_frame)                    \
    X(mnScan, mpg123_scan)                                   \
    X(mnLength, mpg123_length)                               \
    X(mnFramePos, mpg123_framepos)                           \
    X(mnInfo, mpg123_info2)                                  \
    X(mnCurrentDecoder, mpg123_current_decoder)
CORVANEL_BINDING_TABLE(TMpg123Entries, CORVANEL_MPG123_ENTRIES);
using enum TMpg123Entries::TSlot;

template <typename Fn>
Fn* Api(TTypedSlot<TMpg123Entries, Fn> slot) {
    return Mpg123Library().Entry<Fn>(slot);
}

// The same entry point, or null, for the paths that must not raise (releasing).
template <typename Fn>
Fn* OptionalApi(TTypedSlot<TMpg123Entries, Fn> slot) {
    return reinterpret_cast<Fn*>(Mpg123Library().Slot(slot));
}

// The library's reader over one of the program's streams; C callbacks, so
// nothing escapes them.
mpg123_ssize_t ReadStream(void* handle, void* buffer, std::size_t count) noexcept {
    try {
        const std::int64_t n = static_cast<TMpg123Source*>(handle)->Read(buffer, static_cast<std::int64_t>(count));
        return n < 0 ? -1 : static_cast<mpg123_ssize_t>(n);
    } catch (...) {
        return -1;
    }
}

off_t SeekStream(void* handle, off_t offset, int whence) noexcept {
    const TSeekOrigin origin = whence == SEEK_CUR   ? TSeekOrigin::soCurrent
                               : whence == SEEK_END ? TSeekOrigin::soEnd
                                                    : TSeekOrigin::soBeginning;
    try {
        return static_cast<off_t>(static_cast<TMpg123Source*>(handle)->Seek(offset, origin));
    } catch (...) {
        return -1;
    }
}

// The back-end every handle runs, so that no two decodes of a file differ in
// it: the one the library chooses by itself, found once; a dithering one
// (whose noise differs from run to run) never.
const char* PinnedDecoder() {
    static const std::string name = [] {
        std::string chosen = "generic";
        int error = MPG123_OK;
        mpg123_handle* h = Api<decltype(mpg123_new)>(mnNew)(nullptr, &error);
        if (h == nullptr) return chosen;
        if (const char* current = Api<decltype(mpg123_current_decoder)>(mnCurrentDecoder)(h);
            current != nullptr && std::strstr(current, "dither") == nullptr)
            chosen = current;
        Api<decltype(mpg123_delete)>(mnDelete)(h);
        return chosen;
    }();
    return name.c_str();
}

}  // namespace

TLibraryBinding& Mpg123Library() {
    static TLibraryBinding library("libmpg123.so.0", TMpg123Entries::Names);
    return library;
}

std::unique_ptr<TMpg123Source> TMpg123Source::Open(TStream& stream, TSamples kind, const TMp3Cuts& cuts) {
    if (!Mpg123Library().Loaded()) return nullptr;
    if (stream.Seek(0, TSeekOrigin::soBeginning) != 0) return nullptr;
    std::unique_ptr<TMpg123Source> source(new TMpg123Source(stream));
    int error = MPG123_OK;
    source->Handle = Api<decltype(mpg123_new)>(mnNew)(PinnedDecoder(), &error);
    if (source->Handle == nullptr) return nullptr;
    mpg123_handle* h = source->Handle;
    // Nothing printed. ID3v2 tags are skipped, not parsed: the program reads
    // tags itself, and the library would take all of a tag's stated size
    // (up to 256 MiB from a few damaged bytes) into memory. Without the float
    // flag the library's own first choice is 16-bit samples. The gapless
    // flag is left out: the cuts are ours.
    const long flags = MPG123_QUIET | MPG123_SKIP_ID3V2 | (kind == TSamples::Float ? MPG123_FORCE_FLOAT : 0);
    if (Api<decltype(mpg123_param)>(mnParam)(h, MPG123_FLAGS, flags, 0) != MPG123_OK ||
        Api<decltype(mpg123_param)>(mnParam)(h, MPG123_RVA, MPG123_RVA_OFF, 0) != MPG123_OK ||
        Api<decltype(mpg123_replace_reader_handle)>(mnReplaceReaderHandle)(
            h, &ReadStream, &SeekStream, nullptr) != MPG123_OK ||
        Api<decltype(mpg123_open_handle)>(mnOpenHandle)(h, source.get()) != MPG123_OK)
        return nullptr;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (Api<decltype(mpg123_getformat)>(mnGetFormat)(h, &rate, &channels, &encoding) != MPG123_OK ||
        encoding != (kind == TSamples::Float ? MPG123_ENC_FLOAT_32 : MPG123_ENC_SIGNED_16) || rate <= 0 ||
        channels <= 0)
        return nullptr;
    source->FSampleRate = static_cast<std::uint32_t>(rate);
    source->FChannels = static_cast<std::uint32_t>(channels);
    source->FSamples = kind;
    source->FCuts = cuts;
    source->FrameBytes = source->FChannels * (kind == TSamples::Float ? sizeof(float) : sizeof(std::int16_t));
    return source;
}

std::int64_t TMpg123Source::Read(void* buffer, std::int64_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        if (BufferAt == BufferFill) {
            // Large requests go straight to the stream.
            if (count - done >= static_cast<std::int64_t>(Buffer.size())) {
                const std::int64_t n = Stream.Read(out + done, count - done);
                if (n < 0 && done == 0) return -1;
                if (n <= 0) break;
                StreamAt += n;
                done += n;
                continue;
            }
            const std::int64_t n = Stream.Read(Buffer.data(), static_cast<std::int64_t>(Buffer.size()));
            BufferAt = BufferFill = 0;
            if (n < 0 && done == 0) return -1;
            if (n <= 0) break;
            BufferFill = static_cast<std::size_t>(n);
            StreamAt += n;
        }
        const std::size_t take = std::min<std::size_t>(BufferFill - BufferAt, static_cast<std::size_t>(count - done));
        std::memcpy(out + done, Buffer.data() + BufferAt, take);
        BufferAt += take;
        done += static_cast<std::int64_t>(take);
    }
    return done;
}

std::int64_t TMpg123Source::Seek(std::int64_t offset, TSeekOrigin origin) {
    const std::int64_t position = StreamAt - static_cast<std::int64_t>(BufferFill - BufferAt);
    std::int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) target = position + offset;
    if (origin != TSeekOrigin::soEnd && target >= StreamAt - static_cast<std::int64_t>(BufferFill) &&
        target <= StreamAt) {
        // Within what the buffer holds: no call on the stream.
        BufferAt = static_cast<std::size_t>(target - (StreamAt - static_cast<std::int64_t>(BufferFill)));
        return target;
    }
    BufferAt = BufferFill = 0;
    const std::int64_t moved = origin == TSeekOrigin::soEnd ? Stream.Seek(offset, TSeekOrigin::soEnd)
                                                            : target < 0 ? -1 : Stream.Seek(target, TSeekOrigin::soBeginning);
    // A failed seek leaves the stream's position unknown: asked again.
    StreamAt = moved >= 0 ? moved : std::max<std::int64_t>(Stream.Seek(0, TSeekOrigin::soCurrent), 0);
    return moved;
}

TMpg123Source::~TMpg123Source() {
    if (Handle == nullptr) return;
    if (auto close = OptionalApi<decltype(mpg123_close)>(mnClose)) close(Handle);
    if (auto destroy = OptionalApi<decltype(mpg123_delete)>(mnDelete)) destroy(Handle);
}

std::int64_t TMpg123Source::CountedFrames() {
    // The walk reads only frame headers and goes back to the start after.
    if (Api<decltype(mpg123_scan)>(mnScan)(Handle) != MPG123_OK) return -1;
    const off_t length = Api<decltype(mpg123_length)>(mnLength)(Handle);
    return length < 0 ? -1 : static_cast<std::int64_t>(length);
}

bool TMpg123Source::TagAt(std::int64_t position) {
    // Read aside, and the stream put back where the library's reads left it.
    std::uint8_t head[8] = {};
    const bool read = Stream.Seek(position, TSeekOrigin::soBeginning) == position &&
                      Stream.ReadFully(head, sizeof head) == static_cast<std::int64_t>(sizeof head);
    if (Stream.Seek(StreamAt, TSeekOrigin::soBeginning) != StreamAt) BufferAt = BufferFill = 0;
    return read && (std::memcmp(head, "ID3", 3) == 0 || std::memcmp(head, "TAG", 3) == 0 ||
                    std::memcmp(head, "APETAGEX", 8) == 0);
}

std::span<const std::uint8_t> TMpg123Source::Cut(std::span<const std::uint8_t> samples) {
    const std::int64_t first = Decoded;
    const std::int64_t end = first + static_cast<std::int64_t>(samples.size() / FrameBytes);
    Decoded = end;
    const auto piece = [&](std::int64_t from, std::int64_t to) {
        return from < to ? samples.subspan(static_cast<std::size_t>(from - first) * FrameBytes,
                                           static_cast<std::size_t>(to - from) * FrameBytes)
                         : std::span<const std::uint8_t>{};
    };
    const std::int64_t kept = std::max(first, FCuts.Start);
    if (FCuts.DropFrom >= FCuts.DropTo) return piece(kept, end);
    const std::span<const std::uint8_t> before = piece(kept, std::min(end, FCuts.DropFrom));
    const std::span<const std::uint8_t> after = piece(std::max(kept, FCuts.DropTo), end);
    if (before.empty()) return after;
    Held = after;
    return before;
}

bool TMpg123Source::Next(std::span<const std::uint8_t>& samples) {
    for (;;) {
        if (!Held.empty()) {
            samples = std::exchange(Held, {});
        } else if (SilenceLeft > 0) {
            const std::int64_t n = std::min<std::int64_t>(SilenceLeft, static_cast<std::int64_t>(Silence.size() / FrameBytes));
            SilenceLeft -= n;
            samples = Cut({Silence.data(), static_cast<std::size_t>(n) * FrameBytes});
        } else if (!Pending.empty()) {
            samples = Cut(std::exchange(Pending, {}));
        } else {
            off_t frame = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int r = Api<decltype(mpg123_decode_frame)>(mnDecodeFrame)(Handle, &frame, &audio, &bytes);
            // The format is fixed at the first frame: the kind asked for, the file's channels.
            if (r == MPG123_NEW_FORMAT) continue;
            if (r != MPG123_OK) return false;
            if (bytes < FrameBytes) continue;
            const std::span<const std::uint8_t> decoded{audio, bytes - bytes % FrameBytes};
            const std::int64_t at = Api<decltype(mpg123_framepos)>(mnFramePos)(Handle);
            mpg123_frameinfo2 info{};
            Api<decltype(mpg123_info2)>(mnInfo)(Handle, &info);
            const std::int64_t expected = LastFrameAt + LastFrameSize;
            if (FFirstFrameAt < 0) {
                FFirstFrameAt = at;
            } else if (at != expected) {
                FJumped = true;
            }
            // The library went past data after the last frame to find this
            // one: what it skipped held about as many frames as its size in
            // the last frame's bytes.
            if (LastFrameAt >= 0 && LastFrameSize > 0 && at > expected && !TagAt(expected)) {
                const std::int64_t lost = std::max<std::int64_t>(1, (at - expected + LastFrameSize / 2) / LastFrameSize);
                FConcealed.insert(FConcealed.end(), static_cast<std::size_t>(lost), Delivered);
                // Silence keeps the length a frame count states; a length
                // counted from the frames already lacks what was skipped.
                if (FCuts.Stated) {
                    Silence.assign(decoded.size(), 0);
                    SilenceLeft = lost * static_cast<std::int64_t>(decoded.size() / FrameBytes);
                    Pending = decoded;
                }
            }
            LastFrameAt = at;
            LastFrameSize = info.framesize;
            if (!Pending.empty()) continue;
            samples = Cut(decoded);
        }
        if (samples.empty()) continue;
        Delivered += static_cast<std::int64_t>(samples.size() / FrameBytes);
        return true;
    }
}

}  // namespace corvanel
