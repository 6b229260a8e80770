#include "audio/wave/WaveTagChunks.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "audio/core/ByteOrder.h"

namespace corvanel::wav {
namespace {

constexpr std::array<const char*, kTagFieldCount> kInfoIds = {"INAM", "IART", "IPRD", "ICRD",
                                                             "ITRK", "IGNR", "ICMT"};
constexpr std::array<const char*, kTagFieldCount> kId3Ids = {"TIT2", "TPE1", "TALB", "TDRC",
                                                            "TRCK", "TCON", "COMM"};
constexpr std::uint8_t kLatin1Encoding = 0, kUtf8Encoding = 3;
constexpr std::uint8_t kFrontCoverType = 3;
constexpr std::size_t kMaxMimeBytes = 64;

// The length of the UTF-8 sequence at `at`, or 0 when it is not one (a stray
// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t SequenceLength(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = b(at);
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (at + n > s.size() || b(at + 1) < lo || b(at + 1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((b(at + i) & 0xC0) != 0x80) return 0;
    return n;
}

// The text as both chunks store it: up to its first NUL (where an INFO
// string ends and an ID3v2.4 text would start a second value), with bytes
// that are not UTF-8 replaced by U+FFFD, since both declare UTF-8.
std::string StoredText(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = SequenceLength(text, at);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text, at, n);
            at += n;
        }
    }
    return out;
}

// The fields' texts as stored, empty where a field is left out.
std::array<std::string, kTagFieldCount> StoredTexts(const TTagFields& fields) {
    std::array<std::string, kTagFieldCount> texts;
    for (std::size_t i = 0; i < kTagFieldCount; ++i) {
        if (fields[i].size() > kMaxTagTextBytes) continue;
        texts[i] = StoredText(fields[i]);
        if (texts[i].size() > kMaxTagTextBytes) texts[i].clear();
    }
    return texts;
}

void PutTag(std::vector<std::uint8_t>& out, const char* id) {
    out.insert(out.end(), id, id + 4);
}

void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void PutSynchsafe(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0x7F));
}

// A RIFF chunk around `body`, with the pad byte an odd body takes.
std::vector<std::uint8_t> Chunk(const char (&id)[5], const std::vector<std::uint8_t>& body) {
    std::array<std::uint8_t, 8> head{};
    std::copy(id, id + 4, head.begin());
    bytes::PutLE32(head.data() + 4, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> out(head.size() + body.size() + body.size() % 2, 0);
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + head.size());
    return out;
}

}  // namespace

std::vector<std::uint8_t> BuildInfoChunk(const TTagFields& fields) {
    const std::array<std::string, kTagFieldCount> texts = StoredTexts(fields);
    std::vector<std::uint8_t> body;
    PutText(body, "INFO");
    for (std::size_t i = 0; i < kTagFieldCount; ++i) {
        if (texts[i].empty()) continue;
        PutTag(body, kInfoIds[i]);
        std::uint8_t size[4];
        bytes::PutLE32(size, static_cast<std::uint32_t>(texts[i].size() + 1));
        body.insert(body.end(), size, size + 4);
        PutText(body, texts[i]);
        body.push_back(0);
        if (body.size() % 2 == 1) body.push_back(0);
    }
    if (body.size() == 4) return {};
    return Chunk("LIST", body);
}

namespace {

// The MIME type as the APIC frame stores it: ISO-8859-1 up to a NUL, so
// only printable ASCII of a sane length is taken as it is.
std::string StoredMime(const TCoverArt& cover) {
    const bool plain = cover.Mime.size() <= kMaxMimeBytes &&
                       std::ranges::all_of(cover.Mime, [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (plain && !cover.Mime.empty()) return cover.Mime;
    const std::string sniffed = SniffImageMime(cover.Data);
    return sniffed.empty() ? "image/" : sniffed;
}

void PutFrame(std::vector<std::uint8_t>& frames, const char* id, const std::vector<std::uint8_t>& body) {
    PutTag(frames, id);
    PutSynchsafe(frames, static_cast<std::uint32_t>(body.size()));
    frames.push_back(0);  // no frame flags
    frames.push_back(0);
    frames.insert(frames.end(), body.begin(), body.end());
}

}  // namespace

std::vector<std::uint8_t> BuildId3Chunk(const TTagFields& fields) {
    return BuildId3Chunk(fields, std::nullopt);
}

std::vector<std::uint8_t> BuildId3Chunk(const TTagFields& fields, const std::optional<TCoverArt>& cover) {
    const std::array<std::string, kTagFieldCount> texts = StoredTexts(fields);
    std::vector<std::uint8_t> frames;
    for (std::size_t i = 0; i < kTagFieldCount; ++i) {
        if (texts[i].empty()) continue;
        std::vector<std::uint8_t> body{kUtf8Encoding};
        // A comment names its language and has a description, here empty
        // (its terminator is one NUL in UTF-8).
        if (static_cast<TTagField>(i) == TTagField::Comment) {
            PutText(body, "eng");
            body.push_back(0);
        }
        PutText(body, texts[i]);
        PutFrame(frames, kId3Ids[i], body);
    }
    if (cover && !cover->Data.empty() && cover->Data.size() <= kMaxCoverBytes) {
        std::vector<std::uint8_t> body{kLatin1Encoding};
        PutText(body, StoredMime(*cover));
        body.push_back(0);
        body.push_back(kFrontCoverType);
        body.push_back(0);  // the empty description
        body.insert(body.end(), cover->Data.begin(), cover->Data.end());
        PutFrame(frames, "APIC", body);
    }
    if (frames.empty()) return {};
    std::vector<std::uint8_t> tag;
    PutText(tag, "ID3");
    tag.push_back(4);  // version 2.4.0
    tag.push_back(0);
    tag.push_back(0);  // no flags: no extended header, footer or unsynchronisation
    PutSynchsafe(tag, static_cast<std::uint32_t>(frames.size()));
    tag.insert(tag.end(), frames.begin(), frames.end());
    return Chunk("id3 ", tag);
}

std::vector<std::uint8_t> BuildTagChunks(const TTagFields& fields) {
    return BuildTagChunks(fields, std::nullopt);
}

std::vector<std::uint8_t> BuildTagChunks(const TTagFields& fields, const std::optional<TCoverArt>& cover) {
    std::vector<std::uint8_t> out = BuildInfoChunk(fields);
    const std::vector<std::uint8_t> id3 = BuildId3Chunk(fields, cover);
    out.insert(out.end(), id3.begin(), id3.end());
    return out;
}

}  // namespace corvanel::wav
