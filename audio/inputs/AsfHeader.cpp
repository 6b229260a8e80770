#include "audio/inputs/AsfHeader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "audio/core/ByteOrder.h"
#include "audio/core/TextCodec.h"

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
constexpr TGuid kAsfDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid kAsfContentDescriptionObject = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr TGuid kAsfExtendedContentDescriptionObject = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                                      0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr TGuid kAsfStreamPropertiesObject = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                             0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr TGuid kAsfAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr TGuid kAsfHeaderExtensionObject = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                            0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr TGuid kAsfExtendedStreamPropertiesObject = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                                     0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
// A description object larger than this holds pictures, not a player's texts.
constexpr std::uint64_t kLargestTagObject = 1 << 20;
constexpr std::uint64_t kAsfHeaderObjectBytes = 30;  // identity, size, object count, two reserved bytes
constexpr std::uint64_t kAsfObjectHeaderBytes = 24;  // identity, size
// Play duration, send duration and preroll of the file properties object.
constexpr std::uint64_t kAsfPlayDurationOffset = kAsfObjectHeaderBytes + 16 + 8 + 8 + 8;
// Flags, then the least and the largest packet size, after the three times.
constexpr std::uint64_t kAsfFlagsOffset = kAsfPlayDurationOffset + 24;
constexpr std::uint32_t kAsfBroadcast = 0x1;
// The data object's header: identity, size, file identity, packet count,
// two reserved bytes.
constexpr std::uint64_t kAsfDataHeaderBytes = kAsfObjectHeaderBytes + 16 + 8 + 2;

bool SameGuid(const std::uint8_t* a, const TGuid& b) {
    return std::memcmp(a, b, sizeof(TGuid)) == 0;
}

bool ReadAt(TStream& bytes, std::uint64_t offset, std::uint8_t* buffer, std::int64_t count) {
    // An offset beyond the signed range would turn negative in the cast, so it is capped first.
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
    return bytes.Seek(at, TSeekOrigin::soBeginning) == at && bytes.ReadFully(buffer, count) == count;
}

// Whether the data object that follows a header of `headerSize` bytes
// holds all of its `packetSize`-byte packets within the stream.
bool DataObjectWhole(TStream& bytes, std::uint64_t headerSize, std::uint32_t packetSize) {
    std::uint8_t data[kAsfDataHeaderBytes];
    if (packetSize == 0 || !ReadAt(bytes, headerSize, data, sizeof data) || !SameGuid(data, kAsfDataObject))
        return false;
    const std::uint64_t size = bytes::GetLE64(data + 16);
    const std::uint64_t packets = bytes::GetLE64(data + 40);
    const std::int64_t streamSize = bytes.Size();
    if (packets == 0 || streamSize < 0 || packets > (UINT64_MAX - kAsfDataHeaderBytes) / packetSize) return false;
    const std::uint64_t needed = kAsfDataHeaderBytes + packets * packetSize;
    return size >= needed && headerSize <= static_cast<std::uint64_t>(streamSize) &&
           static_cast<std::uint64_t>(streamSize) - headerSize >= needed;
}

// Calls `visit(identity, offset, size)` for each object of the header,
// whose bytes lie at [offset, offset + size) of the stream, within the
// header's own size; false when the stream starts with no ASF header.
// Every object takes at least its own header, so the walk ends within the
// header's size whatever the count says.
template <typename TVisit>
bool WalkAsfHeader(TStream& bytes, TVisit visit) {
    std::uint8_t header[kAsfHeaderObjectBytes];
    if (!ReadAt(bytes, 0, header, sizeof header) || !SameGuid(header, kAsfHeaderObject)) return false;
    const std::uint64_t headerSize = bytes::GetLE64(header + 16);
    const std::uint32_t objects = bytes::GetLE32(header + 24);
    std::uint64_t offset = kAsfHeaderObjectBytes;
    for (std::uint32_t i = 0; i < objects; ++i) {
        std::uint8_t object[kAsfObjectHeaderBytes];
        if (offset > headerSize || headerSize - offset < kAsfObjectHeaderBytes) break;
        if (!ReadAt(bytes, offset, object, sizeof object)) break;
        const std::uint64_t size = bytes::GetLE64(object + 16);
        if (size < kAsfObjectHeaderBytes || size > headerSize - offset) break;
        visit(object, offset, size);
        offset += size;
    }
    return true;
}

// The fields of a file properties object the readers use; empty when the
// object is too short to hold them.
struct TFileProperties {
    std::uint64_t Play = 0;     // play duration, 100-nanosecond units
    std::uint64_t Preroll = 0;  // milliseconds
    std::uint32_t Flags = 0;
    std::uint32_t Least = 0;    // packet sizes
    std::uint32_t Largest = 0;
};
std::optional<TFileProperties> ReadFileProperties(TStream& bytes, std::uint64_t offset, std::uint64_t size) {
    // Play duration, send duration, preroll, then flags and the two packet sizes.
    std::uint8_t fields[24 + 12];
    if (size < kAsfPlayDurationOffset + sizeof fields ||
        !ReadAt(bytes, offset + kAsfPlayDurationOffset, fields, sizeof fields))
        return std::nullopt;
    const std::uint8_t* after = fields + (kAsfFlagsOffset - kAsfPlayDurationOffset);
    return TFileProperties{bytes::GetLE64(fields), bytes::GetLE64(fields + 16), bytes::GetLE32(after),
                           bytes::GetLE32(after + 4), bytes::GetLE32(after + 8)};
}

// Reads the objects of [offset, end) one after another, as demuxers read
// them (they go by the objects' own sizes, not the header's count); false
// unless they fill it exactly.
template <typename TVisit>
bool WalkObjects(TStream& bytes, std::uint64_t offset, std::uint64_t end, TVisit visit) {
    while (offset < end) {
        std::uint8_t object[kAsfObjectHeaderBytes];
        if (end - offset < kAsfObjectHeaderBytes || !ReadAt(bytes, offset, object, sizeof object)) return false;
        const std::uint64_t size = bytes::GetLE64(object + 16);
        if (size < kAsfObjectHeaderBytes || size > end - offset || !visit(object, offset, size)) return false;
        offset += size;
    }
    return true;
}

// The stream properties object's fixed part: stream type, error correction
// type, time offset, the two lengths, flags and four reserved bytes.
constexpr std::uint64_t kStreamFixedBytes = kAsfObjectHeaderBytes + 16 + 16 + 8 + 4 + 4 + 2 + 4;
constexpr std::uint16_t kStreamEncrypted = 0x8000;
// The extended stream properties object's fixed part, up to its name and
// payload extension system counts; the header extension's, up to its objects.
constexpr std::uint64_t kExtendedStreamFixedBytes = kAsfObjectHeaderBytes + 64;
constexpr std::uint64_t kHeaderExtensionFixedBytes = kAsfObjectHeaderBytes + 16 + 2 + 4;
constexpr std::uint32_t kLargestPacket = 1u << 29;

// The audio stream of a stream properties object into `layout`; false for
// anything our packet reader does not take.
bool ReadAudioStream(TStream& bytes, std::uint64_t offset, std::uint64_t size, TAsfLayout& layout) {
    if (size < kStreamFixedBytes || size > (1u << 16)) return false;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (!ReadAt(bytes, offset, data.data(), static_cast<std::int64_t>(size))) return false;
    const std::uint8_t* p = data.data() + kAsfObjectHeaderBytes;
    if (!SameGuid(p, kAsfAudioMedia)) return false;
    const std::uint32_t formatBytes = bytes::GetLE32(p + 40);
    const std::uint16_t flags = bytes::GetLE16(p + 48);
    if ((flags & kStreamEncrypted) != 0 || formatBytes < 18 || formatBytes > size - kStreamFixedBytes) return false;
    const std::uint8_t* format = data.data() + kStreamFixedBytes;
    layout.Stream = static_cast<std::uint8_t>(flags & 0x7F);
    layout.FormatTag = bytes::GetLE16(format);
    layout.Channels = bytes::GetLE16(format + 2);
    layout.SampleRate = bytes::GetLE32(format + 4);
    layout.BytesPerSecond = bytes::GetLE32(format + 8);
    layout.BlockAlign = bytes::GetLE16(format + 12);
    layout.BitsPerSample = bytes::GetLE16(format + 14);
    const std::size_t extra = std::min<std::size_t>(bytes::GetLE16(format + 16), formatBytes - 18);
    layout.Extra.assign(format + 18, format + 18 + extra);
    // Demuxers read an audio spread's span from whatever follows the
    // format, where eight bytes do: a span over one scrambles the payloads.
    const std::uint64_t after = kStreamFixedBytes + formatBytes;
    if (size - after >= 8 && data[static_cast<std::size_t>(after)] > 1) return false;
    return layout.Stream != 0 && (layout.FormatTag == 0x160 || layout.FormatTag == 0x161) && layout.Channels > 0 &&
           layout.SampleRate > 0 && layout.BytesPerSecond > 0 && layout.BlockAlign > 0;
}

// Whether an extended stream properties object leaves the payloads plain:
// no payload extension systems, and no stream properties object inside.
bool PlainExtendedStream(TStream& bytes, std::uint64_t offset, std::uint64_t size) {
    if (size < kExtendedStreamFixedBytes || size > (1u << 16)) return false;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (!ReadAt(bytes, offset, data.data(), static_cast<std::int64_t>(size))) return false;
    const std::uint16_t names = bytes::GetLE16(data.data() + kExtendedStreamFixedBytes - 4);
    if (bytes::GetLE16(data.data() + kExtendedStreamFixedBytes - 2) != 0) return false;
    std::uint64_t at = kExtendedStreamFixedBytes;
    for (std::uint16_t i = 0; i < names; ++i) {
        if (size - at < 4) return false;
        at += 4 + bytes::GetLE16(data.data() + at + 2);
        if (at > size) return false;
    }
    return at == size;
}

// UTF-16LE text as UTF-8, without the terminating NULs writers add.
std::string AsfText(const std::uint8_t* p, std::size_t bytes) {
    std::u16string text(bytes / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes::GetLE16(p + 2 * i));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return Utf16ToUtf8(text);
}

}  // namespace

TAsfHeader InspectAsfHeader(TStream& bytes) {
    TAsfHeader result;
    const std::int64_t start = bytes.Position();
    if (start < 0) return result;
    // Zero unless every packet has the one size.
    std::uint32_t packetSize = 0;
    result.Present = WalkAsfHeader(bytes, [&](const std::uint8_t* object, std::uint64_t offset, std::uint64_t size) {
        if (SameGuid(object, kAsfContentEncryptionObject) || SameGuid(object, kAsfExtendedContentEncryptionObject))
            result.Protected = true;
        if (!SameGuid(object, kAsfFilePropertiesObject)) return;
        if (const std::optional<TFileProperties> file = ReadFileProperties(bytes, offset, size)) {
            if (file->Play <= static_cast<std::uint64_t>(INT64_MAX) && file->Preroll <= file->Play / 10000)
                result.Duration = static_cast<std::int64_t>(file->Play - file->Preroll * 10000);
            packetSize = (file->Flags & kAsfBroadcast) == 0 && file->Least == file->Largest ? file->Least : 0;
        }
    });
    if (result.Present) {
        std::uint8_t header[kAsfHeaderObjectBytes];
        result.DataWhole = ReadAt(bytes, 0, header, sizeof header) &&
                           DataObjectWhole(bytes, bytes::GetLE64(header + 16), packetSize);
    }
    bytes.Seek(start, TSeekOrigin::soBeginning);
    return result;
}

std::optional<TAsfLayout> ReadAsfLayout(TStream& bytes) {
    const std::int64_t start = bytes.Position();
    if (start < 0) return std::nullopt;
    TAsfLayout layout;
    int files = 0, streams = 0;
    bool plain = true;
    TFileProperties file;
    std::uint64_t headerSize = 0;
    std::uint8_t header[kAsfHeaderObjectBytes];
    // One visit for the header's objects and those of its extension, which
    // demuxers read as if they stood in the header itself.
    std::function<bool(const std::uint8_t*, std::uint64_t, std::uint64_t)> visit =
        [&](const std::uint8_t* object, std::uint64_t offset, std::uint64_t size) {
            if (SameGuid(object, kAsfDataObject) || SameGuid(object, kAsfContentEncryptionObject) ||
                SameGuid(object, kAsfExtendedContentEncryptionObject))
                return false;
            if (SameGuid(object, kAsfFilePropertiesObject)) {
                const std::optional<TFileProperties> read = ReadFileProperties(bytes, offset, size);
                if (!read) return false;
                file = *read;
                layout.PrerollMs = static_cast<std::uint32_t>(file.Preroll);
                ++files;
            } else if (SameGuid(object, kAsfStreamPropertiesObject)) {
                plain = plain && ReadAudioStream(bytes, offset, size, layout);
                ++streams;
            } else if (SameGuid(object, kAsfExtendedStreamPropertiesObject)) {
                plain = plain && PlainExtendedStream(bytes, offset, size);
            } else if (SameGuid(object, kAsfHeaderExtensionObject)) {
                std::uint8_t length[4];
                if (size < kHeaderExtensionFixedBytes || !ReadAt(bytes, offset + kHeaderExtensionFixedBytes - 4, length, 4) ||
                    bytes::GetLE32(length) != size - kHeaderExtensionFixedBytes)
                    return false;
                return WalkObjects(bytes, offset + kHeaderExtensionFixedBytes, offset + size, visit);
            }
            return plain;
        };
    const bool read = ReadAt(bytes, 0, header, sizeof header) && SameGuid(header, kAsfHeaderObject) &&
                      (headerSize = bytes::GetLE64(header + 16)) > kAsfHeaderObjectBytes &&
                      WalkObjects(bytes, kAsfHeaderObjectBytes, headerSize, visit);
    bool whole = false;
    const std::uint32_t least = file.Least;
    if (read && plain && files == 1 && streams == 1 && (file.Flags & kAsfBroadcast) == 0 && least == file.Largest &&
        least > 0 && least < kLargestPacket && DataObjectWhole(bytes, headerSize, least)) {
        std::uint8_t data[kAsfDataHeaderBytes];
        whole = ReadAt(bytes, headerSize, data, sizeof data);
        layout.PacketSize = least;
        layout.Packets = bytes::GetLE64(data + 40);
        layout.FirstPacket = headerSize + kAsfDataHeaderBytes;
        // Demuxers read packets up to the data object's stated end.
        whole = whole && bytes::GetLE64(data + 16) == kAsfDataHeaderBytes + layout.Packets * layout.PacketSize;
    }
    bytes.Seek(start, TSeekOrigin::soBeginning);
    if (!whole) return std::nullopt;
    return layout;
}

std::vector<std::pair<std::string, std::string>> ReadAsfTags(TStream& bytes) {
    std::vector<std::pair<std::string, std::string>> tags;
    std::string trackFromZero;
    WalkAsfHeader(bytes, [&](const std::uint8_t* object, std::uint64_t offset, std::uint64_t size) {
        const bool plain = SameGuid(object, kAsfContentDescriptionObject);
        if ((!plain && !SameGuid(object, kAsfExtendedContentDescriptionObject)) || size > kLargestTagObject) return;
        std::vector<std::uint8_t> data(static_cast<std::size_t>(size - kAsfObjectHeaderBytes));
        if (!ReadAt(bytes, offset + kAsfObjectHeaderBytes, data.data(), static_cast<std::int64_t>(data.size())))
            return;
        const std::uint8_t* const end = data.data() + data.size();
        if (plain) {
            // Five lengths, then the texts in their order.
            static constexpr const char* kKeys[] = {"title", "artist", "copyright", "comment", "rating"};
            if (data.size() < 10) return;
            const std::uint8_t* p = data.data() + 10;
            for (int i = 0; i < 5; ++i) {
                const std::uint16_t length = bytes::GetLE16(data.data() + 2 * i);
                if (static_cast<std::size_t>(end - p) < length) return;
                if (std::string text = AsfText(p, length); !text.empty() && i != 2 && i != 4)
                    tags.emplace_back(kKeys[i], std::move(text));
                p += length;
            }
            return;
        }
        // A count, then name, value type and value per descriptor.
        static constexpr std::pair<std::string_view, const char*> kNames[] = {
            {"WM/AlbumTitle", "album"}, {"WM/Year", "date"},         {"WM/TrackNumber", "tracknumber"},
            {"WM/Genre", "genre"},      {"Description", "comment"}, {"WM/Track", ""}};
        if (data.size() < 2) return;
        const std::uint16_t count = bytes::GetLE16(data.data());
        const std::uint8_t* p = data.data() + 2;
        for (std::uint16_t i = 0; i < count; ++i) {
            if (end - p < 2) return;
            const std::uint16_t nameLength = bytes::GetLE16(p);
            if (static_cast<std::size_t>(end - p - 2) < nameLength + 4u) return;
            const std::string name = AsfText(p + 2, nameLength);
            p += 2 + nameLength;
            const std::uint16_t type = bytes::GetLE16(p), length = bytes::GetLE16(p + 2);
            p += 4;
            if (static_cast<std::size_t>(end - p) < length) return;
            std::string text;
            if (type == 0) text = AsfText(p, length);
            // Numbers: DWORD, QWORD, WORD.
            if (type == 3 && length == 4) text = std::to_string(bytes::GetLE32(p));
            if (type == 4 && length == 8) text = std::to_string(bytes::GetLE64(p));
            if (type == 5 && length == 2) text = std::to_string(bytes::GetLE16(p));
            p += length;
            if (text.empty() || name.empty()) continue;
            const auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                            [&](const auto& entry) { return entry.first == name; });
            // The old zero-based track counts only where no number is given;
            // other names (a muxer's "date") go on as they are.
            if (known == std::end(kNames))
                tags.emplace_back(name, std::move(text));
            else if (*known->second == '\0')
                trackFromZero = std::move(text);
            else
                tags.emplace_back(known->second, std::move(text));
        }
    });
    const bool numbered = std::any_of(tags.begin(), tags.end(), [](const auto& tag) { return tag.first == "tracknumber"; });
    if (!numbered && !trackFromZero.empty() && trackFromZero.size() < 10 &&
        std::all_of(trackFromZero.begin(), trackFromZero.end(), [](char c) { return c >= '0' && c <= '9'; }))
        tags.emplace_back("tracknumber", std::to_string(std::stoul(trackFromZero) + 1));
    return tags;
}

// The limits are inclusive and tested from the lowest up. The version matters only above 22050 and
// up to 32000 Hz: 32000 gives 1024 for version 1 and 2048 for the others.
std::uint32_t WmaFrameLength(std::uint32_t sampleRate, int version) {
    if (sampleRate <= 16000) return 512;
    if (sampleRate <= 22050 || (sampleRate <= 32000 && version == 1)) return 1024;
    return 2048;
}

// Rounds the samples up to whole frames and then leaves one frame out. One second, 10000000 units,
// at 44100 Hz with frames of 2048 is 44100 samples, or 22 frames once rounded up, so the result is
// 21 times 2048, or 43008. A single frame or less gives 0.
std::int64_t WmaDeliveredSamples(std::int64_t duration, std::uint32_t sampleRate, std::uint32_t frameLength) {
    if (duration <= 0 || sampleRate == 0 || frameLength == 0) return 0;
    // The duration is cut to the millisecond: up to a millisecond of samples
    // belongs to the last frame.
    const __int128 cut = static_cast<__int128>(duration / 10000) * sampleRate / 1000;
    // The product is formed in 128 bits because a long duration times the rate can exceed 64; the
    // result is capped here before it is narrowed.
    const std::int64_t samples = cut > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(cut);
    const std::int64_t frames = samples / frameLength + (samples % frameLength != 0 ? 1 : 0);
    return std::max<std::int64_t>(frames - 1, 0) * frameLength;
}

}  // namespace corvanel
