// test-layer: app
// Front covers: the pure parsers of each tag format's picture, fed whole and
// damaged bytes, then the program's --tags outputs of sources tagged at test
// time, read back by mutagen and exiftool; and the tags of Monkey's Audio and
// TTA files, which --info and --tags show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio/tags/CoverArt.h"
#include "audio/tags/FlacBlocks.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using TBytes = std::vector<std::uint8_t>;

TBytes Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Takes the parts as byte lists, so a literal such as {0, type} can stand between built blocks. An
// empty part adds nothing, which the cases use for a missing picture or an empty tag.
TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian, as FLAC picture fields, ID3v2.3 frame sizes and MP4 atom sizes are stored: 58
// becomes 00 00 00 3A.
TBytes BE32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Little-endian, the byte order of APEv2 item headers and footers: 2000 becomes D0 07 00 00.
TBytes LE32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

TBytes Synchsafe(std::uint32_t v) {
    return {static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
            static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
}

// Image-like bytes: the PNG signature, so that a sniffed type is "image/png".
const TBytes kPng = Cat({Bytes("\x89PNG\r\n\x1a\n"), Bytes("front")});
// The space after \xE0 ends the hex escape; with "back" directly behind it, the b, a and c would
// be read as further hex digits. The two 0xFF bytes also give Unsynchronised something to change.
const TBytes kJpeg = Bytes("\xFF\xD8\xFF\xE0 back");

TCoverArt Art(const std::string& mime, const TBytes& data) {
    return {mime, data};
}

// ---- FLAC ----------------------------------------------------------------------

TBytes FlacBlock(int type, const TBytes& data, bool last = false) {
    // The header is one byte of last-block flag and type, then a 24-bit big-endian length. Bits of
    // the size above 24 are lost, so data must stay under 16 MiB for the header to tell the truth.
    const auto n = static_cast<std::uint32_t>(data.size());
    return Cat({{static_cast<std::uint8_t>((last ? 0x80 : 0) | type), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                data});
}

// Lays out the body of a FLAC PICTURE block: type, MIME length and text, description length and
// text, width, height, depth, colour count, data length, data. With "image/png" and kPng that is
// 4+4+9+4+4+16+4+13 = 58 bytes. Type 3 is the front cover. The offsets in the cover test count on
// the nine-letter MIME type and the four-letter description.
TBytes Picture(std::uint32_t type, const std::string& mime, const TBytes& data) {
    return Cat({BE32(type), BE32(static_cast<std::uint32_t>(mime.size())), Bytes(mime), BE32(4), Bytes("desc"),
                BE32(2), BE32(2), BE32(24), BE32(0), BE32(static_cast<std::uint32_t>(data.size())), data});
}

// STREAMINFO has a body of 34 bytes, and the offset of the picture's header in the block test is
// counted from that. The content is filler.
const TBytes kStreamInfo(34, 0x11);

// Runs each case through both overloads of ReadFlacMetadataBlocks, once on the bytes in memory and
// once on a file descriptor, and expects the same blocks from both. Types 5 and 6, cue sheet and
// picture, are asked for, so STREAMINFO and the padding block must be stepped over without being
// returned.
TEST(FlacBlocks, TheWantedBlocksAreReadUpToTheFirstThatDoesNotFit) {
    const TBytes cue = Bytes("cue sheet");
    const TBytes pic = Picture(3, "image/png", kPng);
    // The picture's header starts at byte 4 + 4 + 34 = 42 and its body is 58 bytes. After the cue
    // sheet's 9 bytes come 12 bytes of audio, so cutting 14 from the end takes two bytes of the
    // cue sheet, and keeping 4 + 38 + 2 leaves half of the picture's header.
    const TBytes whole = Cat({Bytes("fLaC"), FlacBlock(0, kStreamInfo), FlacBlock(6, pic), FlacBlock(1, TBytes(8, 0)),
                              FlacBlock(5, cue, true), Bytes("audio frames")});
    TBytes lyingLength = whole;
    // Byte 43 is the high byte of the 24-bit length, so 58 turns into 0x7F003A, about 8.3 million.
    // The cue sheet behind it can then no longer be found, which is why that case expects no
    // blocks at all.
    lyingLength[4 + 4 + 34 + 1] = 0x7F;  // the picture's length, far past the end
    const TBytes invalidType = Cat({Bytes("fLaC"), FlacBlock(0, kStreamInfo), FlacBlock(127, cue), FlacBlock(6, pic, true)});
    // The size field, 5, counts the bytes behind the ten-byte header and not the header itself, so
    // it must match the "xxxxx" put after it.
    const TBytes id3Header = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 5};
    // MaxBytes bounds the sum of the kept blocks and not one block alone. In the bound's row it is
    // 58 + 9 - 1 = 66: the picture fits, and the cue sheet would bring the total to 67.
    const struct {
        const char* Label;
        TBytes File;
        std::size_t MaxBytes;
        std::vector<std::pair<int, TBytes>> Blocks;
    } cases[] = {
        {"both kinds, in order", whole, kMaxFlacBlockBytes, {{6, pic}, {5, cue}}},
        {"behind an ID3v2 tag", Cat({id3Header, Bytes("xxxxx"), whole}), kMaxFlacBlockBytes, {{6, pic}, {5, cue}}},
        {"a length past the end stops the walk", lyingLength, kMaxFlacBlockBytes, {}},
        {"cut inside the cue sheet", TBytes(whole.begin(), whole.end() - 14), kMaxFlacBlockBytes, {{6, pic}}},
        {"cut inside a block header", TBytes(whole.begin(), whole.begin() + 4 + 38 + 2), kMaxFlacBlockBytes, {}},
        {"type 127 ends the list", invalidType, kMaxFlacBlockBytes, {}},
        {"the last block ends the list", Cat({Bytes("fLaC"), FlacBlock(0, kStreamInfo, true), FlacBlock(6, pic)}),
         kMaxFlacBlockBytes, {}},
        {"more than the bound is not kept", whole, pic.size() + cue.size() - 1, {{6, pic}}},
        {"not FLAC", Cat({Bytes("fLaX"), FlacBlock(6, pic, true)}), kMaxFlacBlockBytes, {}},
        {"nothing", {}, kMaxFlacBlockBytes, {}},
    };
    TTempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::vector<std::pair<int, TBytes>> fromBytes, fromFile;
        for (const TFlacBlock& b : ReadFlacMetadataBlocks(c.File, {5, 6}, c.MaxBytes)) fromBytes.emplace_back(b.Type, b.Data);
        EXPECT_EQ(fromBytes, c.Blocks);
        WriteFileBytes(dir / "f.flac", c.File);
        const int fd = ::open((dir / "f.flac").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (const TFlacBlock& b : ReadFlacMetadataBlocks(fd, {5, 6}, c.MaxBytes)) fromFile.emplace_back(b.Type, b.Data);
        // Seeking by zero from the current place reports the position without changing it. The
        // descriptor was just opened at 0, so any other value means the reader left it moved for
        // whoever reads next.
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the file position is not moved";
        ::close(fd);
        EXPECT_EQ(fromFile, c.Blocks);
    }
}

// Covers both the choice among several pictures and the bounds of one block's inner lengths. A
// block that fails its bounds is passed over, and a later sound one can still supply the cover.
TEST(CoverArt, FlacPicturesGiveTheFrontCoverElseTheFirstAndLiesGiveNone) {
    const TBytes good = Picture(3, "image/png", kPng);
    // Overwrites one big-endian length in a copy of the good block and leaves its other bytes
    // alone, so a case differs from a valid picture in a single field.
    const auto withLength = [&](std::size_t at, std::uint32_t value) {
        TBytes b = good;
        const TBytes v = BE32(value);
        std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // Offsets into the good block: the MIME length follows the four-byte type, the description
    // length is at 8 + 9 = 17, and the data length is at 17 + 4 + 4 + 16 = 41. The image starts at
    // 45. A data length of 0xFFFFFFFF added to 45 wraps to 44 in 32 bits, which would look as if
    // it fitted in 58 bytes, so the bounds must hold without that sum.
    const std::size_t mimeLength = 4, descLength = 8 + 9, dataLength = descLength + 4 + 4 + 16;
    const struct {
        const char* Label;
        std::vector<TBytes> Blocks;
        std::optional<TCoverArt> Cover;
    } cases[] = {
        {"one front cover", {good}, Art("image/png", kPng)},
        {"the front cover after another", {Picture(4, "image/jpeg", kJpeg), good}, Art("image/png", kPng)},
        {"the first of no front cover", {Picture(4, "image/jpeg", kJpeg), Picture(0, "image/png", kPng)},
         Art("image/jpeg", kJpeg)},
        {"the first front cover of two", {good, Picture(3, "image/jpeg", kJpeg)}, Art("image/png", kPng)},
        {"a MIME type without a slash is sniffed", {Picture(3, "PNG", kPng)}, Art("image/png", kPng)},
        {"a link is no picture", {Picture(3, "-->", Bytes("http://x/y.png"))}, std::nullopt},
        {"a MIME length past the end", {withLength(mimeLength, 0xFFFFFFF0)}, std::nullopt},
        {"a description length past the end", {withLength(descLength, 1000)}, std::nullopt},
        {"a data length past the end", {withLength(dataLength, static_cast<std::uint32_t>(kPng.size() + 1))},
         std::nullopt},
        {"a data length of zero", {withLength(dataLength, 0)}, std::nullopt},
        {"a damaged block, then a good one", {withLength(dataLength, 0xFFFFFFFF), Picture(0, "image/jpeg", kJpeg)},
         Art("image/jpeg", kJpeg)},
        {"cut short", {TBytes(good.begin(), good.begin() + 10)}, std::nullopt},
        {"empty", {TBytes{}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::vector<TFlacBlock> blocks;
        for (const TBytes& b : c.Blocks) blocks.push_back({kFlacPictureBlock, b});
        EXPECT_EQ(FlacPictureCover(blocks), c.Cover);
    }
    // Past the bound the picture is left out whole.
    const TBytes huge(kMaxCoverBytes + 1, 0xFF);
    EXPECT_EQ(FlacPictureCover({{kFlacPictureBlock, Picture(3, "image/jpeg", huge)}}), std::nullopt);
    // Exactly kMaxCoverBytes is still accepted, so the bound is inclusive and counts the image's
    // bytes, not the whole block with its texts and lengths.
    const TBytes largest(kMaxCoverBytes, 0xFF);
    const auto kept = FlacPictureCover({{kFlacPictureBlock, Picture(3, "image/jpeg", largest)}});
    // Reading the size through an empty optional would be undefined, so the test stops here if no
    // cover came back.
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Data.size(), kMaxCoverBytes);
}

// ---- ID3v2 ---------------------------------------------------------------------

TBytes Apic(std::uint8_t encoding, const std::string& mime, std::uint8_t type, const TBytes& description,
            const TBytes& data) {
    // The zero ends the MIME type and the next byte is the picture type. The description must
    // bring its own terminator, one zero byte for encodings 0 and 3 and two for UTF-16, so that a
    // case can leave it out.
    return Cat({{encoding}, Bytes(mime), {0, type}, description, data});
}

// A frame of version 2.3 (plain size) or 2.4 (synchsafe size).
TBytes Frame(int major, const std::string& id, const TBytes& body, std::uint8_t format = 0) {
    // The header is ten bytes: identifier, size, two flag bytes. Below 128 the two size forms have
    // the same bytes. The format argument is the second flag byte: 0x80 marks compression in 2.3,
    // and 0x03 marks unsynchronisation with a data length in 2.4. Version 2.2 has a shorter
    // header, so its frames are written out by hand in the test.
    const auto n = static_cast<std::uint32_t>(body.size());
    return Cat({Bytes(id), major == 4 ? Synchsafe(n) : BE32(n), {0, format}, body});
}

// The size in the header counts frames and padding but not the ten header bytes. Frames that are
// to be unsynchronised must be passed in that form already, because the size is taken from the
// bytes as given.
TBytes Id3(int major, const TBytes& frames, std::uint8_t flags = 0, std::size_t padding = 0) {
    const TBytes body = Cat({frames, TBytes(padding, 0)});
    return Cat({Bytes("ID3"), {static_cast<std::uint8_t>(major), 0, flags},
                Synchsafe(static_cast<std::uint32_t>(body.size())), body});
}

// Inserts a zero after every 0xFF.
TBytes Unsynchronised(const TBytes& b) {
    // kJpeg's start FF D8 FF E0 becomes FF 00 D8 FF 00 E0, so no 0xFF is followed by a byte that
    // could make it look like an MPEG sync. A reader that does not undo this gets an image with
    // extra zeros, and the comparison fails.
    TBytes out;
    for (std::uint8_t x : b) {
        out.push_back(x);
        if (x == 0xFF) out.push_back(0);
    }
    return out;
}

TEST(CoverArt, Id3v2PicturesOfEachVersionAndDamagedFrames) {
    // The s suffix keeps the zero written inside the literal; a plain literal would be cut there
    // when turned into a string, and the description would lose its terminator. This body is 32
    // bytes long.
    const TBytes front = Apic(3, "image/png", 3, Bytes("Fr\xC3\xB6nt\0"s), kPng);
    // FF FE is the little-endian byte order mark, x and a zero are one character, and the last two
    // zeros end the text. A reader that stopped at the first zero byte would take the rest of the
    // description for the image.
    const TBytes utf16 = Apic(1, "image/jpeg", 3, Bytes("\xFF\xFEx\0\0\0"s), kJpeg);
    const TBytes title = Cat({{3}, Bytes("Title")});
    // Version 2.2 holds a three-letter image format with no terminator in place of a MIME type, so
    // the cover's "image/jpeg" has to come from "JPG" or from the image's bytes.
    const TBytes pic22 = Cat({{0}, Bytes("JPG"), {3}, Bytes("d\0"s), kJpeg});
    // Frame headers of version 2.2 are six bytes: a three-letter identifier and a plain three-byte
    // size. The 6 is the title's encoding byte plus five letters.
    const TBytes frame22 = Cat({Bytes("TT2"), {0, 0, 6}, title, Bytes("PIC"),
                                {0, 0, static_cast<std::uint8_t>(pic22.size())}, pic22});
    TBytes lyingSize = Id3(4, Cat({Frame(4, "TIT2", title), Frame(4, "APIC", front)}));
    // Ten bytes of tag header, 16 of the TIT2 frame, then the last of APIC's four size bytes. The
    // size goes from 32 to 127 while 32 bytes are left in the tag.
    lyingSize[10 + 16 + 7] = 0x7F;  // APIC's size, past the tag
    // In the extended header row the size 6 counts its own four bytes and the two after them. In
    // the row with a data length, the four synchsafe bytes hold the size before the zeros were
    // inserted, and the frame's size counts them and the zeros.
    const struct {
        const char* Label;
        TBytes Tag;
        std::optional<TCoverArt> Cover;
    } cases[] = {
        {"2.4, behind a text frame, then padding", Id3(4, Cat({Frame(4, "TIT2", title), Frame(4, "APIC", front)}), 0, 20),
         Art("image/png", kPng)},
        {"2.3 with a UTF-16 description", Id3(3, Frame(3, "APIC", utf16)), Art("image/jpeg", kJpeg)},
        {"2.3, the front cover after a back cover",
         Id3(3, Cat({Frame(3, "APIC", Apic(0, "image/jpeg", 4, Bytes("\0"s), kJpeg)), Frame(3, "APIC", front)})),
         Art("image/png", kPng)},
        {"2.4, no front cover: the first", Id3(4, Frame(4, "APIC", Apic(0, "", 0, Bytes("\0"s), kJpeg))),
         Art("image/jpeg", kJpeg)},
        {"2.2 PIC", Id3(2, frame22), Art("image/jpeg", kJpeg)},
        {"2.3 unsynchronised tag", Id3(3, Unsynchronised(Frame(3, "APIC", utf16)), 0x80), Art("image/jpeg", kJpeg)},
        {"2.4 unsynchronised frame with a data length",
         Id3(4, Frame(4, "APIC", Cat({Synchsafe(static_cast<std::uint32_t>(utf16.size())), Unsynchronised(utf16)}),
                      0x03)),
         Art("image/jpeg", kJpeg)},
        {"2.4 behind an extended header", Id3(4, Cat({Synchsafe(6), {1, 0}, Frame(4, "APIC", front)}), 0x40),
         Art("image/png", kPng)},
        {"2.3 compressed frame passed over", Id3(3, Frame(3, "APIC", front, 0x80)), std::nullopt},
        {"a frame size past the tag", lyingSize, std::nullopt},
        {"a tag size past the bytes", TBytes(lyingSize.begin(), lyingSize.end() - 1), std::nullopt},
        {"no MIME terminator", Id3(4, Frame(4, "APIC", Cat({{0}, Bytes("image/png")}))), std::nullopt},
        {"an unknown text encoding", Id3(4, Frame(4, "APIC", Apic(7, "image/png", 3, Bytes("\0"s), kPng))),
         std::nullopt},
        {"a UTF-16 description without its terminator",
         Id3(4, Frame(4, "APIC", Apic(1, "image/png", 3, Bytes("\xFF\xFEx\0"s), Bytes("abc")))), std::nullopt},
        {"no picture bytes", Id3(4, Frame(4, "APIC", Apic(0, "image/png", 3, Bytes("\0"s), {}))), std::nullopt},
        {"no picture frame", Id3(4, Frame(4, "TIT2", title)), std::nullopt},
        {"not a tag", Bytes("ID4\x04\0\0\0\0\0\0"s), std::nullopt},
        {"a header alone", Id3(4, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(Id3v2Cover(c.Tag), c.Cover);
    }
}

// ---- APEv2 ---------------------------------------------------------------------

struct TApeItem {
    std::string Key;
    std::uint32_t Flags;  // 2: binary
    TBytes Value;
};

// Writes the items and then the 32-byte footer, with no header in front. The size field counts
// items and footer together. The two deltas are added to the count and size fields alone, so the
// bytes stay well formed while the footer misstates them.
TBytes ApeTag(const std::vector<TApeItem>& items, std::int64_t countDelta = 0, std::int64_t sizeDelta = 0) {
    TBytes body;
    for (const TApeItem& i : items)
        body = Cat({body, LE32(static_cast<std::uint32_t>(i.Value.size())), LE32(i.Flags), Bytes(i.Key), {0}, i.Value});
    // The sum is done in signed 64 bits so that a negative delta works. The row below the footer's
    // size passes 31 minus the whole tag's length, which leaves exactly 31 in the field, one less
    // than the footer itself.
    const auto size = static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + 32 + sizeDelta);
    const auto count = static_cast<std::uint32_t>(static_cast<std::int64_t>(items.size()) + countDelta);
    return Cat({body, Bytes("APETAGEX"), LE32(2000), LE32(size), LE32(count), LE32(0), TBytes(8, 0)});
}

// A binary APEv2 cover starts with a file name ended by a zero, and the image follows. When the
// image's bytes are not recognised, the name's extension gives the type, as the "c.JPG" row
// expects.
TBytes Named(const std::string& name, const TBytes& image) {
    return Cat({Bytes(name), {0}, image});
}

TEST(CoverArt, APEv2BinaryItemsAndLyingLengths) {
    const TApeItem title{"Title", 0, Bytes("A title")};
    const TApeItem front{"Cover Art (Front)", 2, Named("front.png", kPng)};
    const TApeItem back{"Cover Art (Back)", 2, Named("back.jpg", kJpeg)};
    TBytes lyingValue = ApeTag({title, front});
    lyingValue[8 + 6 + 7] = 0xFF;  // the cover's value size, its low byte
    // The title item takes 8 + 6 + 7 = 21 bytes: two numbers, the key with its zero, the value.
    // Bytes 21 to 24 are therefore the cover's value size, which goes from 23 to 0x7F0000FF. That
    // is still positive in a signed 32-bit number, so a test for negative sizes would not catch
    // it.
    lyingValue[8 + 6 + 7 + 3] = 0x7F;
    // With a size delta of -1 the items seem to start one byte late. Read from there, the title's
    // size is 0, its flags are 0x54000000 with the T of "Title" in them, and the next size is made
    // of the letters "A ti", far past the end. No cover may come out of such a walk. A count of
    // 1000001 must end with the bytes and still give the cover already found.
    const struct {
        const char* Label;
        TBytes Tail;
        std::optional<TCoverArt> Cover;
    } cases[] = {
        {"the front cover after a text", Cat({Bytes("audio"), ApeTag({title, front})}), Art("image/png", kPng)},
        {"the front cover after the back one", ApeTag({back, front}), Art("image/png", kPng)},
        {"the key in other letter case", ApeTag({{"COVER ART (FRONT)", 2, Named("x", kPng)}}), Art("image/png", kPng)},
        {"only a back cover", ApeTag({title, back}), Art("image/jpeg", kJpeg)},
        {"a type told by the name alone", ApeTag({{"Cover Art (Front)", 2, Named("c.JPG", Bytes("data"))}}),
         Art("image/jpeg", Bytes("data"))},
        {"a text item under the cover's key", ApeTag({{"Cover Art (Front)", 0, Named("x", kPng)}}), std::nullopt},
        {"a binary item of another key", ApeTag({{"Notes", 2, Named("x", kPng)}}), std::nullopt},
        {"no NUL after the name", ApeTag({{"Cover Art (Front)", 2, kPng}}), std::nullopt},
        {"a name and no picture", ApeTag({{"Cover Art (Front)", 2, Named("x.png", {})}}), std::nullopt},
        {"a value size past the items", lyingValue, std::nullopt},
        {"more items than there are", ApeTag({front}, 1000000), Art("image/png", kPng)},
        {"a tag size past the bytes", ApeTag({front}, 0, 1), std::nullopt},
        {"a tag size below the footer's", ApeTag({front}, 0, 31 - static_cast<std::int64_t>(ApeTag({front}).size())),
         std::nullopt},
        {"a tag size that leaves the first item out", ApeTag({title, front}, 0, -1), std::nullopt},
        {"no footer", Bytes("just audio bytes, nothing like a tag footer"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(APEv2Cover(c.Tail), c.Cover);
    }
}

// ---- MP4 -----------------------------------------------------------------------

TBytes Atom(const std::string& type, const TBytes& body) {
    // The size counts the atom's own eight-byte header, so the smallest valid value is 8.
    return Cat({BE32(static_cast<std::uint32_t>(body.size() + 8)), Bytes(type), body});
}

// The kind is 13 for JPEG, 14 for PNG, 1 for UTF-8 text and 0 for a type left open; a four-byte
// locale follows. The image thus starts 16 bytes into the atom, which the offsets in the test rely
// on.
TBytes Data(std::uint32_t kind, const TBytes& image) {
    return Atom("data", Cat({BE32(kind), BE32(0), image}));
}

// Returns the body of a moov atom without its own header, which is what Mp4Cover is given. The
// covr atom comes last, so the test can find its image by counting back from the end. fullMeta
// puts four bytes of version and flags before meta's children; QuickTime's form has none, and a
// reader must tell the two apart.
TBytes Moov(const TBytes& covr, bool fullMeta = true) {
    const TBytes hdlr = Atom("hdlr", TBytes(25, 0));
    const TBytes ilst = Atom("ilst", Cat({Atom("\xA9nam", Data(1, Bytes("T"))), Atom("covr", covr)}));
    const TBytes meta = Atom("meta", Cat({fullMeta ? TBytes(4, 0) : TBytes{}, hdlr, ilst}));
    return Cat({Atom("mvhd", TBytes(100, 0)), Atom("trak", TBytes(40, 1)), Atom("udta", meta)});
}

TEST(CoverArt, Mp4CovrItemsAndLyingAtomSizes) {
    // The data atom is 16 + 13 = 29 bytes and ends the buffer, so its size's low byte is found
    // from the end. Raising it to 30 makes it one byte too long for its 37-byte covr atom.
    TBytes lyingCovr = Moov(Data(14, kPng));
    // The data atom's size, grown past its covr atom.
    lyingCovr[lyingCovr.size() - kPng.size() - 16 + 3] += 1;
    TBytes lyingUdta = Moov(Data(14, kPng));
    // mvhd takes 108 bytes and trak 48, so udta starts at 156 and the low byte of its size is at
    // 159.
    lyingUdta[108 + 48 + 3] += 1;  // the udta atom's size, past the moov body
    TBytes tooSmall = Moov(Data(14, kPng));
    // The size 4 is less than the eight header bytes it should include. Taking the header off it
    // would go below zero, which in unsigned arithmetic is a huge body length.
    tooSmall[tooSmall.size() - kPng.size() - 16 + 3] = 4;
    const struct {
        const char* Label;
        TBytes Moov;
        std::optional<TCoverArt> Cover;
    } cases[] = {
        {"a PNG", Moov(Data(14, kPng)), Art("image/png", kPng)},
        {"the first of two", Moov(Cat({Data(13, kJpeg), Data(14, kPng)})), Art("image/jpeg", kJpeg)},
        {"an implicit type is sniffed", Moov(Data(0, kPng)), Art("image/png", kPng)},
        {"a QuickTime meta atom", Moov(Data(14, kPng), false), Art("image/png", kPng)},
        {"an atom size past its parent", lyingCovr, std::nullopt},
        {"an atom size past the moov body", lyingUdta, std::nullopt},
        {"an atom size below its header", tooSmall, std::nullopt},
        {"a data atom without its locale", Moov(Atom("data", BE32(14))), std::nullopt},
        {"no covr", Cat({Atom("mvhd", TBytes(100, 0)), Atom("udta", Atom("meta", TBytes(4, 0)))}), std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(Mp4Cover(c.Moov), c.Cover);
    }
}

// ---- the program ---------------------------------------------------------------

// Debian's interpreter, where python3-mutagen is installed.
TRunResult Python(const std::string& program, const std::vector<std::string>& args) {
    // With -c the program's text is not among the arguments it sees: sys.argv[1] is the first
    // entry of args.
    std::vector<std::string> all = {"-c", program};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/python3", all);
}

// Lower-case digits, high half first, to match what Python's bytes.hex() prints in
// MutagenPictures.
std::string Hex(const TBytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

// The APIC frames of a WAV file's "id3 " chunk as mutagen reads them:
// "mime type hex-of-data" each.
std::vector<std::string> MutagenPictures(const std::string& wav) {
    // The first line printed is the tag's version and one line per APIC frame follows. Callers
    // compare the whole list, so an extra picture or another tag version fails as well as wrong
    // bytes.
    const TRunResult r = Python(
        "import sys, mutagen.wave\n"
        "w = mutagen.wave.WAVE(sys.argv[1])\n"
        "print('version=%d.%d.%d' % w.tags.version)\n"
        "for p in w.tags.getall('APIC'):\n"
        "    print('%s %d %s' % (p.mime, p.type, p.data.hex()))\n",
        {wav});
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // A failed run is recorded here, and the caller goes on with whatever lines were printed.
    EXPECT_EQ(r.Status, 0) << "python3-mutagen is needed: " << r.Err;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < r.Out.size()) {
        const std::size_t end = r.Out.find('\n', at);
        // If the last line has no newline, end is npos; substr then takes the rest and the next
        // statement ends the loop.
        lines.push_back(r.Out.substr(at, end - at));
        at = end == std::string::npos ? r.Out.size() : end + 1;
    }
    return lines;
}

// The picture exiftool finds in the ID3v2.4 tag, its bytes and its type.
std::pair<TBytes, std::string> ExiftoolPicture(const std::string& wav, const std::string& folder) {
    const std::string out = folder + "/exif-picture";
    // The ID3v2_4 group restricts the query to a version 2.4 tag, so a picture stored under
    // another tag version would not satisfy it.
    EXPECT_EQ(Bash("/usr/bin/exiftool -b -ID3v2_4:Picture " + Quote(wav) + " > " + Quote(out)).Status, 0);
    // -n gives the picture type as a number and -s3 prints the value alone, so a front cover reads
    // as "3" and a newline.
    const TRunResult type = RunProgram("/usr/bin/exiftool", {"-s3", "-n", "-ID3v2_4:PictureType", wav});
    EXPECT_EQ(type.Status, 0) << type.Err;
    return {ReadFileBytes(out), type.Out};
}

TRunResult Convert(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-q"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(CORVANEL_CONVERT, all);
}

// A small real picture and a tone, made once per test in its folder.
struct TMaterial {
    std::string Png, Jpeg, Wav;
};

// Needs ffmpeg and sox. The tone is 0.2 s at 44100 Hz, 8820 samples per channel, which must stay
// longer than the cue sheet's second start of 5880 samples. Failures here are recorded without
// stopping the calling test.
TMaterial MakeMaterial(const TTempDir& dir) {
    TMaterial m{dir / "cover.png", dir / "back.jpg", dir / "tone.wav"};
    EXPECT_EQ(Bash("ffmpeg -v error -f lavfi -i color=c=red:s=4x3 -frames:v 1 " + Quote(m.Png)).Status, 0);
    EXPECT_EQ(Bash("ffmpeg -v error -f lavfi -i color=c=blue:s=4x3 -frames:v 1 " + Quote(m.Jpeg)).Status, 0);
    EXPECT_EQ(Bash("sox -n -r 44100 -b 16 -c 2 " + Quote(m.Wav) + " synth 0.2 sine 440 vol 0.3").Status, 0);
    return m;
}

// Each tag format's front cover reaches the output's ID3v2.4 tag as an APIC
// frame of type 3 with the source's bytes, beside the texts, where mutagen
// and exiftool find it; a back cover the source holds first is not taken.
TEST(CoverArtProgram, EachFormatsFrontCoverReachesTheId3Chunk) {
    TTempDir dir;
    const TMaterial m = MakeMaterial(dir);
    const std::string flac = dir / "s.flac", wv = dir / "s.wv", mp3 = dir / "s.mp3", m4a = dir / "s.m4a";
    const std::string ape = dir / "s.ape", tta = dir / "s.tta";
    // In the picture specification the first field is the type and the last is the file; the empty
    // ones are left to metaflac. The back cover, type 4, is imported before the front cover, type
    // 3, so taking the first picture would give the wrong one.
    ASSERT_EQ(Bash("flac -s -T TITLE=Flac " + Quote(m.Wav) + " -o " + Quote(flac) + " && metaflac --import-picture-from=" +
                   Quote("4||||" + m.Jpeg) + " --import-picture-from=" + Quote("3||||" + m.Png) + " " + Quote(flac))
                  .Status,
              0);
    ASSERT_EQ(Bash("wavpack -q -w Title=WavPack --write-binary-tag " + Quote("Cover Art (Front)=@" + m.Png) + " " +
                   Quote(m.Wav) + " -o " + Quote(wv))
                  .Status,
              0);
    ASSERT_EQ(Bash("lame --quiet -b 32 " + Quote(m.Wav) + " " + Quote(mp3)).Status, 0);
    ASSERT_EQ(Bash("ffmpeg -v error -i " + Quote(m.Wav) + " -c:a alac " + Quote(m4a)).Status, 0);
    // Mutagen writes its tags into the file it is given, so the fixtures are copied to the
    // temporary folder first.
    WriteFileBytes(ape, ReadFileBytes(PlatformFixture("mac16s.ape")));
    WriteFileBytes(tta, ReadFileBytes(PlatformFixture("tta16s.tta")));
    // One ID3 object is saved twice, as version 2.3 into the MP3 and as 2.4 into the TTA file.
    // That is why the TTA row below expects the title "Mp3". The doubled backslashes reach Python
    // as escapes such as \xa9 and \0.
    const TRunResult tagged = Python(
        "import sys\n"
        "from mutagen.id3 import ID3, APIC, TIT2\n"
        "from mutagen.mp4 import MP4, MP4Cover\n"
        "from mutagen.apev2 import APEv2, APEValue, BINARY\n"
        "mp3, m4a, ape, tta, png, jpg = sys.argv[1:]\n"
        "front = open(png, 'rb').read()\n"
        "back = open(jpg, 'rb').read()\n"
        "t = ID3()\n"
        "t.add(TIT2(encoding=3, text='Mp3'))\n"
        "t.add(APIC(encoding=1, mime='image/jpeg', type=4, desc='back', data=back))\n"
        "t.add(APIC(encoding=1, mime='image/png', type=3, desc='front', data=front))\n"
        "t.save(mp3, v2_version=3)\n"
        "t.save(tta, v2_version=4)\n"
        "f = MP4(m4a)\n"
        "f['\\xa9nam'] = ['M4a']\n"
        "f['covr'] = [MP4Cover(front, imageformat=MP4Cover.FORMAT_PNG)]\n"
        "f.save()\n"
        "a = APEv2()\n"
        "a['Title'] = 'Ape'\n"
        "a['Cover Art (Back)'] = APEValue(b'b.jpg\\0' + back, BINARY)\n"
        "a['Cover Art (Front)'] = APEValue(b'f.png\\0' + front, BINARY)\n"
        "a.save(ape)\n",
        {mp3, m4a, ape, tta, m.Png, m.Jpeg});
    ASSERT_EQ(tagged.Status, 0) << tagged.Err;

    const TBytes png = ReadFileBytes(m.Png);
    // A PNG signature is eight bytes. With an empty or headless picture the comparisons below
    // would prove little, and MakeMaterial does not stop the test when ffmpeg fails.
    ASSERT_GT(png.size(), 8u);
    const struct {
        std::string Source;
        std::string Title;
    } cases[] = {{flac, "Flac"}, {wv, "WavPack"}, {mp3, "Mp3"}, {m4a, "M4a"}, {ape, "Ape"}, {tta, "Mp3"}};
    fs::create_directories(dir / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        const TRunResult r = Convert({"--tags", "-o", dir / "out", c.Source});
        ASSERT_EQ(r.Status, 0) << r.Err;
        // The output keeps the source's full name and adds .wav, as in s.flac.wav, so six sources
        // that share the stem s do not overwrite one another.
        const std::string wav = dir / ("out/" + fs::path(c.Source).filename().string() + ".wav");
        EXPECT_EQ(MutagenPictures(wav), (std::vector<std::string>{"version=2.4.0", "image/png 3 " + Hex(png)}));
        const auto [bytes, type] = ExiftoolPicture(wav, dir.Path());
        // Compared inside EXPECT_TRUE, so a mismatch does not print both pictures' bytes.
        EXPECT_TRUE(bytes == png);
        EXPECT_EQ(type, "3\n");
        const TRunResult title = RunProgram("/usr/bin/exiftool", {"-s3", "-ID3v2_4:Title", wav});
        EXPECT_EQ(title.Out, c.Title + "\n");
        // Without --tags nothing follows the data, cover or not.
        const TRunResult plain = Convert({"-o", dir.Path(), c.Source});
        ASSERT_EQ(plain.Status, 0) << plain.Err;
        const TWavReadBack back = ReadWavWithLibsndfile(dir / (fs::path(c.Source).filename().string() + ".wav"));
        ASSERT_TRUE(back.Opened);
        // 44 is 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header. Any chunk
        // after the samples would make the file longer than this sum.
        EXPECT_EQ(fs::file_size(dir / (fs::path(c.Source).filename().string() + ".wav")), 44 + back.Data.size());
    }
}

// A source whose only tag is a picture gets an "id3 " chunk of the picture
// and no INFO chunk, and so do the tracks a cue sheet cuts from it, with the
// sheet's texts; a damaged picture is left out and the texts stay.
TEST(CoverArtProgram, ACoverAloneAndADamagedCover) {
    TTempDir dir;
    const TMaterial m = MakeMaterial(dir);
    const std::string alone = dir / "alone.flac", damaged = dir / "damaged.mp3";
    ASSERT_EQ(Bash("flac -s " + Quote(m.Wav) + " -o " + Quote(alone) + " && metaflac --import-picture-from=" +
                   Quote("3||||" + m.Png) + " " + Quote(alone))
                  .Status,
              0);
    ASSERT_EQ(Convert({"--tags", alone}).Status, 0);
    EXPECT_EQ(MutagenPictures(alone + ".wav"),
              (std::vector<std::string>{"version=2.4.0", "image/png 3 " + Hex(ReadFileBytes(m.Png))}));
    const TBytes out = ReadFileBytes(alone + ".wav");
    const TWavReadBack back = ReadWavWithLibsndfile(alone + ".wav");
    ASSERT_TRUE(back.Opened);
    // The four bytes read next must exist, or the iterators would run past the end of the buffer.
    ASSERT_GT(out.size(), 44 + back.Data.size() + 4);
    // The chunk name directly behind the samples is checked, so an INFO list written ahead of the
    // picture's chunk would be seen here.
    EXPECT_EQ(std::string(out.begin() + 44 + static_cast<std::ptrdiff_t>(back.Data.size()),
                          out.begin() + 48 + static_cast<std::ptrdiff_t>(back.Data.size())),
              "id3 ");

    // The tracks of a cue sheet over that image take the sheet's texts and
    // the image's cover.
    fs::create_directories(dir / "tracks");
    // Ten CD frames are 10 * 588 = 5880 samples, so the tracks are 5880 and 2940 samples of the
    // 8820. The sheet names the image without a folder because both are in the same one.
    WriteFileBytes(dir / "album.cue", Bytes("TITLE \"Album\"\nFILE \"alone.flac\" WAVE\n"
                                            "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
                                            "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:00:10\n"));
    const TRunResult cut = Convert({"--tags", "-o", dir / "tracks", dir / "album.cue"});
    ASSERT_EQ(cut.Status, 0) << cut.Err;
    for (const char* track : {"01 - One.wav", "02 - Two.wav"}) {
        SCOPED_TRACE(track);
        const std::string wav = dir / ("tracks/" + std::string(track));
        EXPECT_EQ(MutagenPictures(wav),
                  (std::vector<std::string>{"version=2.4.0", "image/png 3 " + Hex(ReadFileBytes(m.Png))}));
        const TRunResult texts = RunProgram("/usr/bin/exiftool", {"-s3", "-ID3v2_4:Album", wav});
        EXPECT_EQ(texts.Out, "Album\n");
    }

    // An APIC frame whose size runs past its tag: the texts before it stay,
    // the picture is left out, and the audio behind the tag is decoded.
    ASSERT_EQ(Bash("lame --quiet -b 32 " + Quote(m.Wav) + " " + Quote(damaged)).Status, 0);
    const TRunResult tagged = Python(
        "import sys\n"
        "from mutagen.id3 import ID3, APIC, TIT2\n"
        "t = ID3()\n"
        "t.add(TIT2(encoding=3, text='Kept'))\n"
        "t.add(APIC(encoding=0, mime='image/png', type=3, desc='', data=open(sys.argv[2], 'rb').read()))\n"
        "t.save(sys.argv[1])\n",
        {damaged, m.Png});
    ASSERT_EQ(tagged.Status, 0) << tagged.Err;
    TBytes file = ReadFileBytes(damaged);
    const TBytes apicId = Bytes("APIC");
    // The tag is at the front of the MP3, so the first "APIC" found is the frame's identifier, and
    // its four size bytes follow directly.
    const auto at = std::search(file.begin(), file.end(), apicId.begin(), apicId.end());
    ASSERT_NE(at, file.end());
    // Each 0x7F has its top bit clear, so the field is still a valid synchsafe number, 268435455.
    // What is wrong is its value alone, and the frame has to be refused by its bounds.
    std::fill(at + 4, at + 8, 0x7F);
    WriteFileBytes(damaged, file);
    ASSERT_EQ(Convert({"--tags", damaged}).Status, 0);
    // The version line shows that an ID3v2.4 tag was still written; the absence of a second line
    // shows that it holds no picture.
    EXPECT_EQ(MutagenPictures(damaged + ".wav"), (std::vector<std::string>{"version=2.4.0"}));
    EXPECT_EQ(RunProgram("/usr/bin/exiftool", {"-s3", "-ID3v2_4:Title", damaged + ".wav"}).Out, "Kept\n");
}

// Monkey's Audio and TTA files show the tags they carry in --info and in the
// --tags output: APEv2 (also before an ID3v1 block), ID3v2, ID3v1 alone.
TEST(CoverArtProgram, MonkeysAudioAndTtaTagsShowInInfoAndOutputs) {
    TTempDir dir;
    // Tagger is Python run with the file's path in f and the helper v1 at hand. Info lists what
    // --info should print, under each format's own key names, while Title and Artist are what the
    // converted WAV should carry whatever the source's format.
    const struct {
        const char* Label;
        std::string Fixture, Name, Tagger;
        std::vector<std::string> Info;
        std::string Title, Artist;
    } cases[] = {
        {"APE, APEv2", "mac16s.ape", "apev2.ape",
         "a = APEv2(); a['Title'] = 'Ape T\\u00eftle'; a['Artist'] = 'Ape Artist'; a.save(f)",
         {"Artist=Ape Artist", "Title=Ape T\xC3\xAFtle"}, "Ape T\xC3\xAFtle", "Ape Artist"},
        {"APE, APEv2 before ID3v1", "mac16s.ape", "both.ape",
         "a = APEv2(); a['Title'] = 'Inner'; a['Artist'] = 'X'; a.save(f); v1(f, 'Outer')",
         {"Artist=X", "Title=Inner"}, "Inner", "X"},
        {"TTA, ID3v2", "tta16s.tta", "id3v2.tta",
         "t = ID3(); t.add(TIT2(encoding=3, text='Tta Title')); t.add(TPE1(encoding=1, text='Tta Artist')); t.save(f)",
         {"TIT2=Tta Title", "TPE1=Tta Artist"}, "Tta Title", "Tta Artist"},
        {"TTA, APEv2", "tta16s.tta", "apev2.tta", "a = APEv2(); a['Title'] = 'T2'; a['Artist'] = 'A2'; a.save(f)",
         {"Artist=A2", "Title=T2"}, "T2", "A2"},
        {"TTA, ID3v1 alone", "tta16s.tta", "id3v1.tta", "v1(f, 'Old')", {"title=Old"}, "Old", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::string file = dir / c.Name;
        // Every row starts from a fresh copy of its fixture, so tags from one row cannot show up
        // in another.
        WriteFileBytes(file, ReadFileBytes(PlatformFixture(c.Fixture)));
        // v1 appends 3 + 30 + 94 + 1 = 128 bytes, a whole ID3v1 block, at the end of the file, so
        // in the "both" row it lies behind the APEv2 tag. The genre byte 0xFF means none, which is
        // why the last row lists a title and nothing else. Titles must fit in 30 bytes.
        const TRunResult tagged = Python(
            "import sys\n"
            "from mutagen.apev2 import APEv2\n"
            "from mutagen.id3 import ID3, TIT2, TPE1\n"
            "def v1(name, title):\n"
            "    with open(name, 'ab') as out:\n"
            "        out.write(b'TAG' + title.encode().ljust(30, b'\\0') + bytes(94) + b'\\xff')\n"
            "f = sys.argv[1]\n" +
                c.Tagger + "\n",
            {file});
        ASSERT_EQ(tagged.Status, 0) << tagged.Err;
        const TRunResult info = RunProgram(CORVANEL_CONVERT, {"--info", file});
        ASSERT_EQ(info.Status, 0) << info.Err;
        EXPECT_EQ(InfoTagLines(info.Out), c.Info) << info.Out;

        const TRunResult r = Convert({"--tags", file});
        ASSERT_EQ(r.Status, 0) << r.Err;
        const TRunResult title = RunProgram(
            "/usr/bin/exiftool", {"-charset", "RIFF=UTF8", "-s3", "-ID3v2_4:Title", "-RIFF:Title", file + ".wav"});
        // Two lines are expected because the title is asked for twice, from the ID3v2.4 tag and
        // from the RIFF INFO chunk. The charset option makes exiftool read the INFO text as UTF-8,
        // without which the accented title would not match.
        EXPECT_EQ(title.Out, c.Title + "\n" + c.Title + "\n");
        const TRunResult artist = RunProgram("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format_tags=artist",
                                                                  "-of", "default=noprint_wrappers=1", file + ".wav"});
        // ffprobe prints nothing for a tag that is absent, so a row with no artist expects empty
        // output and not an empty value.
        EXPECT_EQ(artist.Out, c.Artist.empty() ? "" : "TAG:artist=" + c.Artist + "\n");
        // The tags cost no audio: the source's PCM, as the tagged file holds it.
        const TWavReadBack back = ReadWavWithLibsndfile(file + ".wav");
        ASSERT_TRUE(back.Opened);
        // Both fixtures must decode to the samples of src16s.wav, so tag bytes taken for audio, or
        // audio lost to a tag, would show as a difference.
        EXPECT_TRUE(back.Data == SourcePcm(PlatformFixture("src16s.wav")));
    }
}

}  // namespace
}  // namespace corvanel::test
