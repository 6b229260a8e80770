/*
 * Reads the frame-structured tag at a descriptor's position and writes a new one in front of a
 * file. Reading goes through ReadHeader to ReadFrames, which stores each kept frame's text under
 * the identifier found in the file. The header's version also sets FLongIds, which decides through
 * Id which of a frame's two identifiers the properties use. Writing builds the complete tag in
 * memory with BuildId3v2Tag before InsertAtFront moves the old content up. Both directions rely on
 * kFrames and leave out the comment frame.
 */
#include "audio/tags/Id3v2Tags.h"

#include <array>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/core/ByteOrder.h"
#include "audio/core/TextCodec.h"
#include "audio/tags/TagFile.h"

namespace corvanel {
namespace {

// The two identifiers of one frame. The constructor declares them as separate values, so setting
// one does not change the other.
struct TFrameIds {
    std::string_view Short;  // version 2.2
    std::string_view Long;   // versions 2.3 and 2.4
};
// Indexed by TId3v2Tags::TFrame.
constexpr std::array<TFrameIds, 12> kFrames = {{{"TAL", "TALB"},
                                               {"TP1", "TPE1"},
                                               {"TCO", "TCON"},
                                               {"TT2", "TIT2"},
                                               {"TRK", "TRCK"},
                                               {"TYE", "TYER"},
                                               {"COM", "COMM"},
                                               {"TCM", "TCOM"},
                                               {"TEN", "TENC"},
                                               {"TCR", "TCOP"},
                                               {"TLA", "TLAN"},
                                               {"WXX", "WXXX"}}};
constexpr std::size_t kCommentFrame = static_cast<std::size_t>(TId3v2Tags::TFrame::Comment);

// The first value too large for 28 bits, 268435456.
constexpr std::uint32_t kSynchsafeLimit = 1u << 28;
constexpr std::uint8_t kWrittenMajor = 4;
// The first byte of a text frame's data. All three are read, but the writer uses only 0 and 3.
constexpr std::uint8_t kEncodingNarrow = 0, kEncodingUtf16 = 1, kEncodingUtf8 = 3;
constexpr std::size_t kTagAlignment = 16;

// Whether a frame of this identifier is kept under the given identifier set.
bool IsStoredFrame(std::string_view id, bool longIds) {
    for (std::size_t i = 0; i < kFrames.size(); ++i) {
        if (i != kCommentFrame && (longIds ? kFrames[i].Long : kFrames[i].Short) == id) return true;
    }
    return false;
}

// Without a mark the units are taken as little-endian, so 41 00 and FE FF 00 41 both give "A". The
// text ends at the first zero unit.
std::u16string DecodeUtf16(std::span<const std::uint8_t> text) {
    bool bigEndian = false;
    if (text.size() >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
        text = text.subspan(2);
    } else if (text.size() >= 2 && text[0] == 0xFE && text[1] == 0xFF) {
        // A big-endian mark is as valid as the little-endian one.
        bigEndian = true;
        text = text.subspan(2);
    }
    std::u16string out;
    // The bound leaves out a last odd byte, which cannot form a unit.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const auto unit =
            static_cast<char16_t>(bigEndian ? bytes::GetBE16(&text[i]) : bytes::GetLE16(&text[i]));
        if (unit == 0) break;
        out += unit;
    }
    return out;
}

std::string_view UpToZero(std::span<const std::uint8_t> text) {
    const std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
    // With no zero present, find answers npos and substr keeps the whole text. The view points
    // into the caller's bytes.
    return s.substr(0, s.find('\0'));
}

// Reads frames from the position just after the header up to end, storing
// the kept ones. Every size is checked against end before the data is read.
void ReadFrames(int fd, const TId3v2Header& header, std::int64_t pos, std::int64_t end, TId3v2Tags& tags) {
    const bool longIds = header.Major != 2;
    const std::size_t idSize = longIds ? 4 : 3;
    // Version 2.2 has three bytes of identifier and three of size; later versions have four of
    // each and two flag bytes.
    const std::size_t headerSize = longIds ? 10 : 6;
    std::vector<std::uint8_t> data;
    while (pos < end) {
        std::array<std::uint8_t, 10> frame{};
        if (ReadFd(fd, frame.data(), headerSize) != headerSize) return;
        pos += static_cast<std::int64_t>(headerSize);
        if (frame[0] < 'A' || frame[0] > 'Z') return;  // padding, or not a frame
        // A header that reaches the end of the tag has no room for data.
        if (pos >= end) return;
        std::uint32_t size = 0;
        // The size encoding depends on the version: bytes 00 00 02 01 mean 513 in version 2.3 but
        // 257 in 2.4, where each byte carries seven bits.
        if (header.Major == 2) {
            size = bytes::GetBE24(frame.data() + 3);
        } else if (header.Major == 3) {
            size = bytes::GetBE32(frame.data() + 4);
        } else {
            const auto synchsafe = DecodeSynchsafe(frame.data() + 4);
            if (!synchsafe) return;
            size = *synchsafe;
        }
        if (size == 0) continue;
        // This also bounds the resize below, so a false size cannot ask for more memory than the
        // tag is long.
        if (size > end - pos) return;
        const std::string_view id(reinterpret_cast<const char*>(frame.data()), idSize);
        if (IsStoredFrame(id, longIds)) {
            data.resize(size);
            if (ReadFd(fd, data.data(), size) != size) return;
            // Data in an unknown encoding is passed over and reading goes on. When an identifier
            // occurs twice, the later value replaces the earlier one.
            if (auto value = DecodeId3v2Text(data)) tags.SetValue(id, *value);
        } else if (::lseek(fd, size, SEEK_CUR) < 0) {
            return;
        }
        // Both branches moved the descriptor by size, and pos has to keep step with it for the
        // checks against end.
        pos += size;
    }
}

// Moves the position past the bytes read, even when they form no valid header; callers that need
// the old position restore it.
std::optional<TId3v2Header> ReadHeader(int fd) {
    std::array<std::uint8_t, TId3v2Header::kSize> bytes{};
    if (ReadFd(fd, bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
    return ParseId3v2Header(bytes);
}

}  // namespace

std::optional<std::uint32_t> DecodeSynchsafe(const std::uint8_t* p) {
    const std::uint32_t raw = bytes::GetBE32(p);
    if ((raw & 0x80808080u) != 0) return std::nullopt;
    // Each shift closes the gaps left by the unused high bits below it: 00 00 02 01 becomes 256 +
    // 1 = 257.
    return ((raw >> 3) & 0x0FE00000u) | ((raw >> 2) & 0x001FC000u) | ((raw >> 1) & 0x00003F80u) |
           (raw & 0x7Fu);
}

// The reverse of DecodeSynchsafe: 257 becomes 00 00 02 01. Bits from 28 up are masked away
// silently, so callers compare with kSynchsafeLimit first.
void EncodeSynchsafe(std::uint8_t* p, std::uint32_t value) {
    bytes::PutBE32(p, ((value << 3) & 0x7F000000u) | ((value << 2) & 0x007F0000u) |
                          ((value << 1) & 0x00007F00u) | (value & 0x7Fu));
}

std::optional<TId3v2Header> ParseId3v2Header(std::span<const std::uint8_t, TId3v2Header::kSize> bytes) {
    if (std::memcmp(bytes.data(), "ID3", 3) != 0) return std::nullopt;
    TId3v2Header header;
    header.Major = bytes[3];
    header.Revision = bytes[4];
    header.Flags = bytes[5];
    // Flag bits each version leaves undefined must be clear.
    std::uint8_t undefinedFlags = 0;
    // Bit 0x10 passes only for version 4, so HasFooter can be true only there.
    switch (header.Major) {
        case 2: undefinedFlags = 0x3F; break;
        case 3: undefinedFlags = 0x1F; break;
        case 4: undefinedFlags = 0x0F; break;
        default: return std::nullopt;
    }
    if (header.Revision == 0xFF || (header.Flags & undefinedFlags) != 0) return std::nullopt;
    const auto size = DecodeSynchsafe(bytes.data() + 6);
    if (!size) return std::nullopt;
    header.Size = *size;
    return header;
}

std::optional<TTagValue> DecodeId3v2Text(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    // Data holding just the encoding byte gives an empty text, which is a value, unlike empty
    // data.
    const std::span<const std::uint8_t> text = data.subspan(1);
    switch (data[0]) {
        case kEncodingNarrow: return TTagValue{Latin1ToUtf8(UpToZero(text))};
        case kEncodingUtf16: return TTagValue{DecodeUtf16(text)};
        case kEncodingUtf8: return TTagValue{Utf8ToUtf16(UpToZero(text))};
        default: return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> BuildId3v2Tag(const TId3v2Tags& tags, bool wideAsUtf8) {
    // Room for the header comes first; it is filled in last, when the size is known.
    std::vector<std::uint8_t> tag(TId3v2Header::kSize, 0);
    for (std::size_t i = 0; i < kFrames.size(); ++i) {
        if (i == kCommentFrame) continue;
        const std::string_view id = kFrames[i].Long;
        const TTagValue value = tags.Value(id);
        std::uint8_t encoding = kEncodingNarrow;
        std::string text;
        if (const auto* wide = std::get_if<std::u16string>(&value); wide && wideAsUtf8) {
            encoding = kEncodingUtf8;
            text = Utf16ToUtf8(*wide);
        } else {
            // Narrow frames are ISO-8859-1; a text that does not fit it goes
            // out as UTF-8 instead of losing characters to '?'.
            bool exact = true;
            // Wide values come this way too when wideAsUtf8 is false.
            text = Utf8ToLatin1(tags.AsString(id), &exact);
            if (!exact) {
                encoding = kEncodingUtf8;
                text = tags.AsString(id);
            }
        }
        // An empty text gets no frame at all.
        if (text.empty()) continue;
        // The added 1 is the encoding byte, which counts towards the frame's size.
        if (text.size() + 1 >= kSynchsafeLimit) return std::nullopt;
        const std::size_t at = tag.size();
        // The new bytes are zero, which leaves the two flag bytes after the size clear.
        tag.resize(at + 10);
        std::memcpy(tag.data() + at, id.data(), 4);
        EncodeSynchsafe(tag.data() + at + 4, static_cast<std::uint32_t>(text.size() + 1));
        tag.push_back(encoding);
        tag.insert(tag.end(), text.begin(), text.end());
    }
    // 1 to 16 zero bytes, so that the whole tag is a multiple of 16 long.
    tag.resize(tag.size() + kTagAlignment - tag.size() % kTagAlignment, 0);
    // The padding counts as part of the size. One frame with "Hello" makes 10 + 10 + 1 + 5 = 26
    // bytes, padded to 32, so the body is 22.
    const std::size_t body = tag.size() - TId3v2Header::kSize;
    if (body >= kSynchsafeLimit) return std::nullopt;
    std::memcpy(tag.data(), "ID3", 3);
    tag[3] = kWrittenMajor;
    EncodeSynchsafe(tag.data() + 6, static_cast<std::uint32_t>(body));
    return tag;
}

TId3v2Tags::TId3v2Tags() {
    for (const auto& ids : kFrames) {
        AddTag(ids.Short, TTagValue{});
        AddTag(ids.Long, TTagValue{});
    }
}

std::string_view TId3v2Tags::Id(TFrame frame) const {
    // The enumerator is the index, so TFrame and kFrames must keep the same order.
    const auto& ids = kFrames[static_cast<std::size_t>(frame)];
    return FLongIds ? ids.Long : ids.Short;
}

bool TId3v2Tags::DetectInFile(int fd) {
    if (fd < 0) return false;
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    if (here < 0) return false;
    const bool found = ReadHeader(fd).has_value();
    ::lseek(fd, here, SEEK_SET);
    return found;
}

bool TId3v2Tags::ReadFromFile(int fd) {
    if (!TAuTags::ReadFromFile(fd)) return false;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return false;
    const auto header = ReadHeader(fd);
    if (!header) return false;
    // Makes the properties look under the identifiers ReadFrames is about to store. Without a
    // valid header the flag keeps its earlier setting.
    FLongIds = header->Major != 2;
    const std::int64_t end = start + header->TagLength();
    struct stat st {};
    // When the file is shorter than the header claims, no frame is read; the values stay null and
    // the result is still true.
    if (::fstat(fd, &st) == 0 && st.st_size >= end) {
        ReadFrames(fd, *header, start + static_cast<std::int64_t>(TId3v2Header::kSize), end, *this);
    }
    ::lseek(fd, end, SEEK_SET);
    return true;
}

bool TId3v2Tags::WriteToFile(int fd, bool wideAsUtf8) {
    if (fd < 0) return false;
    // The tag is complete before the file is touched, so one that is too large changes nothing.
    const auto tag = BuildId3v2Tag(*this, wideAsUtf8);
    if (!tag) return false;
    // TFdFile works with explicit offsets, so the tag goes to the start of the file wherever the
    // descriptor stands.
    TFdFile file(fd);
    return InsertAtFront(file, *tag);
}

}  // namespace corvanel
