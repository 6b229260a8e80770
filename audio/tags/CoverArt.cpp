/*
 * Finds a cover picture in FLAC, ID3v2, APEv2 and MP4 data and returns a copy of its bytes with a
 * MIME type. The ID3v2, APEv2 and MP4 file readers locate the tag or atom, check its size against
 * a limit, load it whole and pass it to the parser of that format; the FLAC reader passes on
 * blocks it is given ready-made. The parsers walk the bytes with a TCursor and offer candidates to
 * a TChooser, which decides which one is kept. Spans passed between them are views, so the buffer
 * below must live until the chooser has copied the picture. Data with no usable picture gives an
 * empty optional.
 */
#include "audio/tags/CoverArt.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/core/ByteOrder.h"
#include "audio/tags/APEv2Tags.h"
#include "audio/tags/Id3v1Tags.h"
#include "audio/tags/Id3v2Tags.h"
#include "audio/tags/TagFile.h"

namespace corvanel {
namespace {

using TBytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kFrontCover = 3;
// Room for a kept picture and the texts beside it; a larger tag is not read.
constexpr std::size_t kMaxTagBytes = kMaxCoverBytes + (std::size_t{1} << 20);
// A "moov" atom holds the sample tables too: an hour of audio takes a few
// hundred kilobytes of them.
constexpr std::size_t kMaxMoovBytes = std::size_t{64} << 20;

// Bounded reads over a byte span: a read past the end takes nothing and
// marks the cursor bad, so that a chain of reads needs one check.
class TCursor {
public:
    // Holds a view and owns nothing: the bytes must outlive the cursor and the spans it hands out.
    explicit TCursor(TBytes bytes) : Bytes(bytes) {}

    bool Good() const { return Ok; }
    // At never passes Bytes.size(), because Take checks before it advances, so this subtraction
    // cannot wrap.
    std::size_t Left() const { return Bytes.size() - At; }
    // A failed read leaves At where it was but clears Ok for good, so later reads give empty spans
    // even if enough bytes are left. Take(0) on a good cursor succeeds with an empty span, so
    // callers tell failure by Good() and not by emptiness.
    TBytes Take(std::size_t count) {
        if (!Ok || Left() < count) {
            Ok = false;
            return {};
        }
        const TBytes out = Bytes.subspan(At, count);
        At += count;
        return out;
    }
    TBytes Rest() { return Take(Left()); }
    // A failed read gives 0, as a stored zero does; the value means something only while Good()
    // holds. The 32-bit reads below follow the same rule.
    std::uint8_t U8() {
        const TBytes b = Take(1);
        return b.empty() ? 0 : b[0];
    }
    std::uint32_t BE32() {
        const TBytes b = Take(4);
        return b.empty() ? 0 : bytes::GetBE32(b.data());
    }
    std::uint32_t LE32() {
        const TBytes b = Take(4);
        return b.empty() ? 0 : bytes::GetLE32(b.data());
    }
    // The bytes up to the next run of `width` zero bytes at a multiple of
    // `width` from here; the terminator is consumed. Bad when there is none.
    TBytes UpToTerminator(std::size_t width) {
        // With width 2 the bytes 41 00 00 00 give the text 41 00: the pair at 0 is not all zero,
        // the pair at 2 is. Steps of one byte would stop at offset 1 and split the character.
        for (std::size_t i = 0; Ok && Left() - i >= width; i += width) {
            if (std::all_of(Bytes.begin() + static_cast<std::ptrdiff_t>(At + i),
                            Bytes.begin() + static_cast<std::ptrdiff_t>(At + i + width),
                            [](std::uint8_t b) { return b == 0; })) {
                const TBytes out = Take(i);
                Take(width);
                return out;
            }
        }
        Ok = false;
        return {};
    }

private:
    TBytes Bytes;
    std::size_t At = 0;
    bool Ok = true;
};

std::string Text(TBytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Keeps the first front cover, else the first picture of a tag.
class TChooser {
public:
    void Offer(std::uint32_t type, std::string mime, TBytes data) {
        // A stored front cover ends the choice, so later offers cost no copy. Empty and oversized
        // pictures are dropped before their type is looked at, so an oversized front cover still
        // leaves room for a smaller picture after it.
        if (Front || data.empty() || data.size() > kMaxCoverBytes) return;
        // "-->" stands for a link to a picture elsewhere, not a picture.
        if (mime == "-->") return;
        // A type without a slash, such as an empty one or a bare "png", is replaced by what the
        // image bytes show, which may again be empty.
        if (mime.find('/') == std::string::npos) mime = SniffImageMime(data);
        if (type == kFrontCover) {
            Front = TCoverArt{std::move(mime), {data.begin(), data.end()}};
        } else if (!First) {
            First = TCoverArt{std::move(mime), {data.begin(), data.end()}};
        }
    }
    // Moves the picture out, so it is to be called once, after the last Offer.
    std::optional<TCoverArt> Result() { return Front ? std::move(Front) : std::move(First); }

private:
    std::optional<TCoverArt> Front, First;
};

// ---- ID3v2 -------------------------------------------------------------------

std::vector<std::uint8_t> Resynchronised(TBytes b) {
    // Undoes unsynchronisation by dropping one zero after each FF: FF 00 E0 becomes FF E0, and FF
    // 00 00 becomes FF 00, since the skipped zero is not looked at again. The result is never
    // longer than the input, so the reserve is enough.
    std::vector<std::uint8_t> out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        out.push_back(b[i]);
        if (b[i] == 0xFF && i + 1 < b.size() && b[i + 1] == 0) ++i;
    }
    return out;
}

// An APIC frame's data (a PIC frame's for version 2.2).
void OfferPictureFrame(TBytes data, bool shortIds, TChooser& chooser) {
    // The fields are read in their stored order without checks between them; a frame cut short
    // anywhere shows up in the single Good() test at the end.
    TCursor c(data);
    const std::uint8_t encoding = c.U8();
    if (encoding > 3) return;
    std::string mime;
    if (shortIds) {
        const std::string format = Lower(Text(c.Take(3)));
        // An unknown three-letter format becomes an empty type, which makes Offer look at the
        // image bytes instead.
        mime = format == "jpg" ? "image/jpeg" : format == "png" ? "image/png" : format == "-->" ? "-->" : "";
    } else {
        mime = Lower(Text(c.UpToTerminator(1)));
    }
    const std::uint32_t type = c.U8();
    // UTF-16 texts end with two zero bytes, the others with one.
    c.UpToTerminator(encoding == 1 || encoding == 2 ? 2 : 1);
    const TBytes image = c.Rest();
    if (c.Good()) chooser.Offer(type, std::move(mime), image);
}

}  // namespace

std::string SniffImageMime(std::span<const std::uint8_t> d) {
    // The length test comes first, so short data matches nothing rather than being read past its
    // end. The signatures are converted from C strings and must not hold a zero byte, which would
    // cut them short.
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return d.size() >= at + magic.size() && std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("BM")) return "image/bmp";
    // RIFF also begins other kinds of file; the form name at offset 8, after the four-byte length,
    // tells a WebP image apart.
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    return {};
}

std::optional<TCoverArt> FlacPictureCover(const std::vector<TFlacBlock>& blocks) {
    TChooser chooser;
    for (const TFlacBlock& block : blocks) {
        if (block.Type != kFlacPictureBlock) continue;
        TCursor c(block.Data);
        const std::uint32_t type = c.BE32();
        // If the length itself cannot be read, BE32 gives 0 and the cursor stays bad, so the
        // nested calls need no check of their own.
        std::string mime = Lower(Text(c.Take(c.BE32())));
        c.Take(c.BE32());  // description
        c.Take(16);        // width, height, depth, colours
        const TBytes image = c.Take(c.BE32());
        // A damaged block is passed over and the next one still gets its chance.
        if (c.Good()) chooser.Offer(type, std::move(mime), image);
    }
    return chooser.Result();
}

std::optional<TCoverArt> Id3v2Cover(std::span<const std::uint8_t> tag) {
    if (tag.size() < TId3v2Header::kSize) return std::nullopt;
    const auto header = ParseId3v2Header(tag.first<TId3v2Header::kSize>());
    // The header's size leaves out the header itself. The length test above keeps the subtraction
    // from wrapping, and this one keeps the subspan below within the tag.
    if (!header || header->Size > tag.size() - TId3v2Header::kSize) return std::nullopt;
    const std::uint8_t major = header->Major;
    const bool unsynchronised = (header->Flags & 0x80) != 0;
    // Version 2.2 compresses the whole tag by a scheme never defined.
    if (major == 2 && (header->Flags & 0x40) != 0) return std::nullopt;
    TBytes body = tag.subspan(TId3v2Header::kSize, header->Size);
    // Before version 2.4 unsynchronisation covers the whole tag, frame
    // headers included; from 2.4 on, each frame's data.
    std::vector<std::uint8_t> resynchronised;
    if (unsynchronised && major < 4) {
        resynchronised = Resynchronised(body);
        // The body now views the local vector, which is declared outside this block so that it
        // lives as long as the frame loop.
        body = resynchronised;
    }
    TCursor frames(body);
    if (major >= 3 && (header->Flags & 0x40) != 0) {
        // The extended header: its size leaves itself out in 2.3, not in 2.4.
        const TBytes sizeBytes = frames.Take(4);
        if (!frames.Good()) return std::nullopt;
        if (major == 3) {
            // With a stored size of 6, version 2.3 skips 6 more bytes here, while 2.4 skips only 2
            // in the branch below, having already read the 4 that count.
            frames.Take(bytes::GetBE32(sizeBytes.data()));
        } else {
            const auto size = DecodeSynchsafe(sizeBytes.data());
            if (!size || *size < 4) return std::nullopt;
            frames.Take(*size - 4);
        }
    }
    const bool shortIds = major == 2;
    const std::size_t idSize = shortIds ? 3 : 4;
    TChooser chooser;
    // A version 2.2 frame header is 6 bytes, a 3-byte name and a 3-byte size; later ones have 10,
    // with a 4-byte name, a 4-byte size and two flag bytes.
    while (frames.Good() && frames.Left() >= (shortIds ? 6u : 10u)) {
        const TBytes head = frames.Take(shortIds ? 6 : 10);
        const std::string id = Text(head.first(idSize));
        const auto idChar = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); };
        if (!std::all_of(id.begin(), id.end(), idChar)) break;  // padding
        std::uint32_t size = 0;
        std::uint8_t format = 0;
        if (shortIds) {
            size = bytes::GetBE24(head.data() + 3);
        } else if (major == 3) {
            size = bytes::GetBE32(head.data() + 4);
            format = head[9];
        } else {
            // Version 2.4 sizes carry seven bits in each byte: 00 00 02 01 is 2 * 128 + 1 = 257,
            // where the plain reading of 2.3 would give 513.
            const auto synchsafe = DecodeSynchsafe(head.data() + 4);
            if (!synchsafe) break;
            size = *synchsafe;
            format = head[9];
        }
        // The frame is taken from the outer cursor before its name is looked at, so each continue
        // below goes on at the next frame. A size past the end of the tag stops the walk but keeps
        // the pictures found so far.
        TCursor data(frames.Take(size));
        if (!frames.Good()) break;
        if (id != (shortIds ? "PIC" : "APIC")) continue;
        if (major == 3) {
            if ((format & 0xC0) != 0) continue;  // compressed or encrypted
            if ((format & 0x20) != 0) data.Take(1);  // group
        } else if (major == 4) {
            // Version 2.4 has the same flags at other bits. The optional fields stand before the
            // picture data and must be removed in this order, or the encoding byte would be read
            // from the wrong place.
            if ((format & 0x0C) != 0) continue;
            if ((format & 0x40) != 0) data.Take(1);
            if ((format & 0x01) != 0) data.Take(4);  // the data length
        }
        const TBytes rest = data.Rest();
        if (!data.Good()) continue;
        if (major == 4 && (unsynchronised || (format & 0x02) != 0)) {
            // The temporary vector lives until the call returns, which is long enough because
            // Offer copies the image.
            OfferPictureFrame(Resynchronised(rest), false, chooser);
        } else {
            OfferPictureFrame(rest, shortIds, chooser);
        }
    }
    return chooser.Result();
}

std::optional<TCoverArt> APEv2Cover(std::span<const std::uint8_t> tail) {
    if (tail.size() < TAPEv2Footer::kSize) return std::nullopt;
    const auto footer = ParseAPEv2Footer(tail.last<TAPEv2Footer::kSize>());
    // The tag size counts the items and the footer. The lower bound keeps the item length below
    // from wrapping, the upper one keeps the start inside the tail: with 1000 bytes and a tag size
    // of 300, the items start at 700 and end where the footer begins.
    if (!footer || footer->TagSize < TAPEv2Footer::kSize || footer->TagSize > tail.size()) return std::nullopt;
    TCursor items(tail.subspan(tail.size() - footer->TagSize, footer->TagSize - TAPEv2Footer::kSize));
    TChooser chooser;
    constexpr std::string_view kPrefix = "cover art (";
    // The footer's count is only an upper limit; the walk also ends when the bytes run out or an
    // item does not fit.
    for (std::int32_t i = 0; i < footer->ItemCount && items.Good() && items.Left() > 0; ++i) {
        const std::uint32_t valueSize = items.LE32();
        const std::uint32_t flags = items.LE32();
        const std::string key = Lower(Text(items.UpToTerminator(1)));
        TCursor value(items.Take(valueSize));
        constexpr std::uint32_t kBinary = 1;
        // The item kind sits in bits 1 and 2, so flags of 2 give (2 >> 1) & 3 = 1, binary. The key
        // was lowered above, which makes the prefix test ignore case.
        if (!items.Good() || ((flags >> 1) & 3) != kBinary || key.rfind(kPrefix, 0) != 0) continue;
        const std::string name = Text(value.UpToTerminator(1));
        const TBytes image = value.Rest();
        if (!value.Good()) continue;
        // The image bytes are believed before the stored file name, whose extension counts only
        // when they show nothing known.
        std::string mime = SniffImageMime(image);
        if (mime.empty()) {
            // "cover.JPG" gives "jpg". Without a dot, npos + 1 wraps to 0 and the whole name is
            // compared.
            const std::string extension = Lower(name.substr(std::min(name.size(), name.rfind('.') + 1)));
            if (extension == "jpg" || extension == "jpeg") mime = "image/jpeg";
            else if (extension == "png") mime = "image/png";
        }
        // "image/" holds a slash, so Offer keeps it as it is instead of looking at the bytes a
        // second time.
        chooser.Offer(key == "cover art (front)" ? kFrontCover : 0, mime.empty() ? "image/" : mime, image);
    }
    return chooser.Result();
}

namespace {

// The atoms of an MP4 atom body, in order, until one does not fit.
template <typename Visit>
void ForEachAtom(TBytes body, Visit visit) {
    // The visitor gets each atom's type and its body without the header, and returns false to stop
    // the walk.
    TCursor c(body);
    while (c.Good() && c.Left() >= 8) {
        std::uint64_t size = c.BE32();
        const std::string type = Text(c.Take(4));
        std::uint64_t headerSize = 8;
        if (size == 1) {
            // The high half is read in a statement of its own because the operands of | have no
            // fixed order, and the two reads must follow the file.
            const std::uint64_t high = c.BE32();
            size = (high << 32) | c.BE32();
            headerSize = 16;
        } else if (size == 0) {
            size = headerSize + c.Left();  // to the end
        }
        // A size below its own header would make the subtraction wrap. The comparison is made in
        // 64 bits, so the cast below loses nothing: the body is no longer than what is left.
        if (!c.Good() || size < headerSize || size - headerSize > c.Left()) return;
        const TBytes inner = c.Take(static_cast<std::size_t>(size - headerSize));
        if (!visit(type, inner)) return;
    }
}

// The body of the first child of `body` of the given type.
std::optional<TBytes> Child(TBytes body, std::string_view type) {
    std::optional<TBytes> found;
    ForEachAtom(body, [&](const std::string& t, TBytes inner) {
        if (t == type) found = inner;
        // Stops at the first match, so a later atom of the same type cannot replace it.
        return !found;
    });
    return found;
}

std::optional<TCoverArt> IlstCover(TBytes meta) {
    // "meta" is a full atom (version and flags first) in MP4 files, a plain
    // one in some QuickTime files: its handler atom tells which.
    if (meta.size() >= 8 && std::memcmp(meta.data() + 4, "hdlr", 4) != 0) meta = meta.subspan(4);
    const auto ilst = Child(meta, "ilst");
    const auto covr = ilst ? Child(*ilst, "covr") : std::nullopt;
    if (!covr) return std::nullopt;
    TChooser chooser;
    ForEachAtom(*covr, [&](const std::string& type, TBytes inner) {
        if (type != "data") return true;
        TCursor c(inner);
        // The top byte is masked off and the low 24 bits give the image kind. A kind not listed
        // below leaves the type empty for Offer to work out from the bytes.
        const std::uint32_t kind = c.BE32() & 0xFFFFFF;
        c.Take(4);  // locale
        const TBytes image = c.Rest();
        if (!c.Good()) return true;
        const char* mime = kind == 13 ? "image/jpeg" : kind == 14 ? "image/png" : kind == 27 ? "image/bmp" : "";
        // An MP4 item names no picture type: its first image is the cover.
        chooser.Offer(kFrontCover, mime, image);
        return true;
    });
    return chooser.Result();
}

// Reads all `count` bytes at `position`.
bool ReadAt(int fd, std::uint64_t position, std::uint8_t* out, std::size_t count) {
    // The file is addressed with signed offsets, so a position that does not fit is refused before
    // the cast could turn it negative.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return TFdFile(fd).ReadAt(static_cast<std::int64_t>(position), out, count);
}

std::optional<std::vector<std::uint8_t>> ReadBytes(int fd, std::uint64_t position, std::size_t count) {
    // The whole count is allocated before anything is read, so callers must limit it first.
    std::vector<std::uint8_t> bytes(count);
    if (!ReadAt(fd, position, bytes.data(), count)) return std::nullopt;
    return bytes;
}

// An error gives 0, which the callers treat like an empty file: neither finds room for a footer or
// an atom header.
std::uint64_t FileSize(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<TCoverArt> Mp4Cover(std::span<const std::uint8_t> moov) {
    if (const auto udta = Child(moov, "udta")) {
        if (const auto meta = Child(*udta, "meta")) {
            if (auto cover = IlstCover(*meta)) return cover;
        }
    }
    // Reached also when udta/meta exists but holds no usable picture; a "meta" directly under
    // "moov" is then tried.
    if (const auto meta = Child(moov, "meta")) return IlstCover(*meta);
    return std::nullopt;
}

std::optional<TCoverArt> ReadFlacCover(int fd) {
    return FlacPictureCover(ReadFlacMetadataBlocks(fd, {kFlacPictureBlock}));
}

std::optional<TCoverArt> ReadId3v2Cover(int fd) {
    std::array<std::uint8_t, TId3v2Header::kSize> head{};
    if (!ReadAt(fd, 0, head.data(), head.size())) return std::nullopt;
    const auto header = ParseId3v2Header(head);
    // The limit is tested on the header alone, before the tag is allocated. The second read starts
    // at 0 again because Id3v2Cover expects the header in front.
    if (!header || header->Size > kMaxTagBytes) return std::nullopt;
    const auto tag = ReadBytes(fd, 0, TId3v2Header::kSize + header->Size);
    return tag ? Id3v2Cover(*tag) : std::nullopt;
}

std::optional<TCoverArt> ReadAPEv2Cover(int fd) {
    const std::uint64_t size = FileSize(fd);
    std::array<std::uint8_t, TAPEv2Footer::kSize> footerBytes{};
    // Tries a footer in the bytes just before `end`; too little room and a failed read both count
    // as no footer.
    const auto footerEndingAt = [&](std::uint64_t end) -> std::optional<TAPEv2Footer> {
        if (end < footerBytes.size() || !ReadAt(fd, end - footerBytes.size(), footerBytes.data(), footerBytes.size()))
            return std::nullopt;
        return ParseAPEv2Footer(footerBytes);
    };
    std::uint64_t end = size;
    auto footer = footerEndingAt(end);
    // An ID3v1 block at the end hides the footer from the first try. Only its "TAG" mark is
    // checked, then the search is repeated just before it.
    if (!footer && size >= TId3v1Tags::kBlockSize) {
        std::array<std::uint8_t, 3> tagMark{};
        if (ReadAt(fd, size - TId3v1Tags::kBlockSize, tagMark.data(), tagMark.size()) &&
            std::memcmp(tagMark.data(), "TAG", 3) == 0) {
            end = size - TId3v1Tags::kBlockSize;
            footer = footerEndingAt(end);
        }
    }
    // Here `end` is where the APEv2 tag stops, not always the file size: with 10000 bytes and a
    // 128-byte ID3v1 block it is 9872, and a tag size of 1000 is read from 8872. A tag size above
    // `end` would wrap that start.
    if (!footer || footer->TagSize > kMaxTagBytes || footer->TagSize > end) return std::nullopt;
    const auto tail = ReadBytes(fd, end - footer->TagSize, footer->TagSize);
    return tail ? APEv2Cover(*tail) : std::nullopt;
}

std::optional<TCoverArt> ReadMp4Cover(int fd) {
    const std::uint64_t size = FileSize(fd);
    std::uint64_t at = 0;
    // Only atom headers are read until "moov" turns up, so large media data is stepped over
    // wherever it stands. `at` never passes `size`, since each atom is checked to fit, and moves
    // on by at least 8, so the loop ends.
    while (size - at >= 8) {
        std::array<std::uint8_t, 16> head{};
        if (!ReadAt(fd, at, head.data(), 8)) return std::nullopt;
        std::uint64_t atomSize = bytes::GetBE32(head.data());
        std::uint64_t headerSize = 8;
        if (atomSize == 1) {
            // The 64-bit size takes another 8 bytes, which the loop condition has not promised.
            if (size - at < 16 || !ReadAt(fd, at + 8, head.data() + 8, 8)) return std::nullopt;
            atomSize = (std::uint64_t{bytes::GetBE32(head.data() + 8)} << 32) | bytes::GetBE32(head.data() + 12);
            headerSize = 16;
        } else if (atomSize == 0) {
            atomSize = size - at;
        }
        if (atomSize < headerSize || atomSize > size - at) return std::nullopt;
        if (std::memcmp(head.data() + 4, "moov", 4) == 0) {
            // The limit applies to the body without its header and is tested before the
            // allocation. The first "moov" decides the result, even when it holds no cover.
            if (atomSize - headerSize > kMaxMoovBytes) return std::nullopt;
            const auto moov = ReadBytes(fd, at + headerSize, static_cast<std::size_t>(atomSize - headerSize));
            return moov ? Mp4Cover(*moov) : std::nullopt;
        }
        at += atomSize;
    }
    return std::nullopt;
}

}  // namespace corvanel
