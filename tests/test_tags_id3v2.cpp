/*
 * Builds ID3v2 tags of versions 2, 3 and 4 byte by byte and checks how they are recognised,
 * decoded, read, built and put in front of a file. The builders nest: Text makes the data of a
 * frame, Frame adds identifier and size, and Tag adds the header, the padding and an optional
 * footer. A forced size gives malformed input while the other bytes stay regular. Read tables go
 * through ExpectFrameReads, which also checks the final file position, because a following read
 * starts there. Insertion is tested apart from tags, on an in-memory file that fails at a chosen
 * operation.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/TextCodec.h"
#include "audio/tags/Id3v2Tags.h"
#include "audio/tags/TagFile.h"
#include "tests/support/TempDir.h"
#include "tests/test_tags_helpers.h"

using namespace corvanel;
using corvanel::test::TFd;
using corvanel::test::TTempDir;
using TBytes = std::vector<std::uint8_t>;

namespace {

// Eight bytes that belong to no tag. They stand behind a tag to show where its read stops, or in
// front of a header to move it away from offset 0.
const TBytes kAudio = {0xFF, 0xFB, 0x90, 0x64, 'm', 'p', 'e', 'g'};

TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A view made from a plain literal ends at its first zero byte, so callers that need a zero inside
// pass the length as well.
TBytes Str(std::string_view s) {
    return TBytes(s.begin(), s.end());
}

// A frame's data: the encoding byte and the text bytes.
TBytes Text(std::uint8_t encoding, std::string_view bytes) {
    return Cat({{encoding}, Str(bytes)});
}

// A frame as the given version lays it out, with its true size unless one is
// forced.
TBytes Frame(std::uint8_t major, std::string_view id, const TBytes& data,
             std::optional<std::uint32_t> size = std::nullopt) {
    // A forced size changes just the size field. The data is still appended in full, so the field
    // and the real length can disagree.
    const std::uint32_t n = size.value_or(static_cast<std::uint32_t>(data.size()));
    TBytes out = Str(id);
    if (major == 2) {
        // Version 2 has a three-letter identifier and a three-byte size, high byte first, which
        // makes a frame header of 6 bytes.
        out.insert(out.end(), {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)});
    } else {
        // Versions 3 and 4 add four size bytes and two flag bytes, which stay zero, to a
        // four-letter identifier: 10 bytes in all.
        out.resize(out.size() + 6, 0);
        if (major == 3) {
            bytes::PutBE32(out.data() + 4, n);
        } else {
            // Version 4 keeps 7 bits in each size byte. A size of 300 is 2 * 128 + 44 and becomes
            // 00 00 02 2C, where version 3 writes 00 00 01 2C.
            EncodeSynchsafe(out.data() + 4, n);
        }
    }
    return Cat({out, data});
}

// Header, frames and padding; the declared size is the real one unless forced.
TBytes Tag(std::uint8_t major, const TBytes& frames, std::size_t padding = 0, std::uint8_t flags = 0,
           std::optional<std::uint32_t> size = std::nullopt) {
    TBytes out = {'I', 'D', '3', major, 0, flags, 0, 0, 0, 0};
    // The declared size covers frames and padding, but neither the 10 bytes of the header nor
    // those of a footer.
    EncodeSynchsafe(out.data() + 6, size.value_or(static_cast<std::uint32_t>(frames.size() + padding)));
    out = Cat({out, frames, TBytes(padding, 0)});
    if (flags & 0x10) out = Cat({out, {'3', 'D', 'I', major, 0, flags, 0, 0, 0, 0}});
    return out;
}

using TExpected = test::TExpectedValues;
using test::ExpectOnly;

struct THeaderCase {
    const char* Label;
    TBytes Header;
    std::int64_t TagLength;  // 0: not a tag
};

// The size bytes are taken raw, not encoded, so that a row can hold invalid ones. The default
// stands for 20 bytes, which gives a tag length of 30 with the header.
TBytes Header(std::uint8_t major, std::uint8_t revision, std::uint8_t flags, TBytes size = {0, 0, 0, 20}) {
    return Cat({{'I', 'D', '3', major, revision, flags}, size});
}

TEST(Id3v2Header, ValidationPerVersion) {
    // A flag bit that the version does not define makes the header invalid: bit 4 is the footer in
    // version 4 but an error in version 3. Size bytes hold 7 bits, so four times 7F is 2^28 - 1,
    // and a byte of 128 or more is refused wherever it stands.
    const std::vector<THeaderCase> rows = {
        {"version 2", Header(2, 0, 0), 30},
        {"version 2 compression bit", Header(2, 0, 0x40), 30},
        {"version 2 bit 5", Header(2, 0, 0x20), 0},
        {"version 3 experimental bit", Header(3, 0, 0x20), 30},
        {"version 3 footer bit", Header(3, 0, 0x10), 0},
        {"version 4 footer adds 10 bytes", Header(4, 0, 0x10), 40},
        {"version 4 all defined bits", Header(4, 0, 0xF0), 40},
        {"version 4 bit 3", Header(4, 0, 0x08), 0},
        {"version 4 bit 0", Header(4, 0, 0x01), 0},
        {"version 5", Header(5, 0, 0), 0},
        {"version 1", Header(1, 0, 0), 0},
        {"revision 254", Header(4, 254, 0), 30},
        {"revision 255", Header(4, 255, 0), 0},
        {"synchsafe size", Header(3, 0, 0, {0x7F, 0x7F, 0x7F, 0x7F}), (1 << 28) - 1 + 10},
        {"size byte 128 first", Header(3, 0, 0, {0x80, 0, 0, 0}), 0},
        {"size byte 128 last", Header(3, 0, 0, {0, 0, 0, 0x80}), 0},
        {"identifier", Cat({Str("ID2"), {3, 0, 0, 0, 0, 0, 20}}), 0},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        std::array<std::uint8_t, TId3v2Header::kSize> bytes{};
        std::copy(row.Header.begin(), row.Header.end(), bytes.begin());
        const auto parsed = ParseId3v2Header(bytes);
        EXPECT_EQ(parsed.has_value(), row.TagLength != 0);
        // The length can be read just when parsing succeeded; for the invalid rows the optional is
        // empty.
        if (parsed) {
            EXPECT_EQ(parsed->TagLength(), row.TagLength);
        }

        // The same through a file, after some leading bytes.
        test::WriteFileBytes(dir / "h", Cat({kAudio, row.Header, TBytes(40, 0)}));
        TFd fd(dir / "h", O_RDONLY);
        // The header is looked for at the current position, not at the start of the file.
        fd.SeekTo(static_cast<std::int64_t>(kAudio.size()));
        TId3v2Tags tags;
        EXPECT_EQ(tags.DetectInFile(fd.Get()), row.TagLength != 0);
        // Detection must put the position back, since the read on the next line starts from it.
        EXPECT_EQ(fd.Position(), static_cast<std::int64_t>(kAudio.size()));
        // A valid header alone makes the read succeed. The row with the largest size declares far
        // more than the 58 bytes of its file and still expects true.
        EXPECT_EQ(tags.ReadFromFile(fd.Get()), row.TagLength != 0);
    }
}

struct TDecodeCase {
    const char* Label;
    TBytes Data;
    // No value means that the frame is not stored, which is different from a stored empty text.
    std::optional<TTagValue> Value;
};

TEST(Id3v2Text, EncodingsDecodeToTheirKinds) {
    // Encoding 0 gives narrow text, held as UTF-8, while 1 and 3 give wide text; 2 and 4 are not
    // stored. Without a byte order mark, encoding 1 reads the low byte first. In the surrogate row
    // 3D D8 00 DE becomes the units D83D and DE00, which together are U+1F600.
    const std::vector<TDecodeCase> rows = {
        {"0: narrow up to the first zero", Cat({{0}, Str("AB"), {0}, Str("CD")}),
         TTagValue{std::string("AB")}},
        {"0: ISO-8859-1, each byte its own letter", Cat({{0}, {0xC3, 0xA9, 0xFF}}),
         TTagValue{std::string("\xc3\x83\xc2\xa9\xc3\xbf")}},
        {"0: bytes 80 to A0 are code points too", {0, 0x80, 0x9F, 0xA0},
         TTagValue{std::string("\xc2\x80\xc2\x9f\xc2\xa0")}},
        {"0: no text", {0}, TTagValue{std::string()}},
        {"1: little-endian mark", {1, 0xFF, 0xFE, 0x41, 0, 0x42, 0}, TTagValue{std::u16string(u"AB")}},
        {"1: no mark reads little-endian", {1, 0x41, 0, 0x42, 0}, TTagValue{std::u16string(u"AB")}},
        {"1: big-endian mark", {1, 0xFE, 0xFF, 0, 0x41, 0x30, 0x42}, TTagValue{std::u16string(u"A\u3042")}},
        {"1: up to the zero unit", {1, 0xFF, 0xFE, 0x41, 0, 0, 0, 0x42, 0}, TTagValue{std::u16string(u"A")}},
        {"1: odd last byte dropped", {1, 0x41, 0, 0x42}, TTagValue{std::u16string(u"A")}},
        {"1: mark only", {1, 0xFF, 0xFE}, TTagValue{std::u16string()}},
        {"1: surrogate pair", {1, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE},
         TTagValue{std::u16string(u"\U0001F600")}},
        {"2: not stored", {2, 0, 0x41, 0, 0x42}, std::nullopt},
        {"3: UTF-8 decoded", Cat({{3}, Str("\xc3\xa9t\xc3\xa9"), {0}, Str("x")}),
         TTagValue{std::u16string(u"\u00e9t\u00e9")}},
        {"3: bad UTF-8 replaced", {3, 'a', 0xC3}, TTagValue{std::u16string(u"a\ufffd")}},
        {"4: not stored", {4, 'a'}, std::nullopt},
        {"no encoding byte", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        EXPECT_EQ(DecodeId3v2Text(row.Data), row.Value);
    }
}

// A file, the values a read must store and the position it must end at.
struct TFramesCase {
    const char* Label;
    TBytes File;
    TExpected Stored;
    // False for version 2 with its three-letter identifiers, true for versions 3 and 4.
    bool LongIds;
    std::u16string Title;   // through the property, which follows LongIds
    std::int64_t EndOfTag;  // where the read leaves the position
};

// Signed, to compare directly with file positions.
std::int64_t Len(const TBytes& b) {
    return static_cast<std::int64_t>(b.size());
}

// Each file read from its start: what is stored, and where the read ends.
void ExpectFrameReads(const std::vector<TFramesCase>& rows) {
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        test::WriteFileBytes(dir / "f", row.File);
        TFd fd(dir / "f", O_RDONLY);
        TId3v2Tags tags;
        // The malformed tables come through here too: damage behind a valid header does not make
        // the read fail, it just ends the frames early.
        ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
        ExpectOnly(tags, row.Stored);
        EXPECT_EQ(tags.LongIds(), row.LongIds);
        EXPECT_EQ(tags.Title(), row.Title);
        // Comment frames are not stored, even where the file has one, as the version 3 row does.
        EXPECT_EQ(tags.Value("COMM"), TTagValue{});
        EXPECT_EQ(fd.Position(), row.EndOfTag);
    }
}

TEST(Id3v2Reader, FramesOfTheThreeVersions) {
    // 199 letters and the encoding byte make 200 bytes of data. Version 3 stores that as 00 C8 and
    // version 4 as 01 48. Read by the other rule, the first has a forbidden high bit and the
    // second means 328, so mixing up the two layouts shows.
    const std::string long200(199, 'L');
    // The literal in TP1 is split after FE because the A would otherwise be taken as another hex
    // digit. The COM frame holds plain text and must still leave nothing behind.
    const TBytes v22 = Tag(2, Cat({Frame(2, "TT2", Text(0, "Short")),
                                   Frame(2, "TP1", Text(1, std::string_view("\xff\xfe" "A\0", 4))),
                                   Frame(2, "TYE", Text(0, "1990")), Frame(2, "COM", Text(0, "xxx")),
                                   Frame(2, "TRK", Text(3, "2"))}),
                           7);
    // TPE1 has no data, not even an encoding byte, so nothing is stored for it, and the padding
    // behind it ends the frames.
    const TBytes v23 = Tag(3, Cat({Frame(3, "TIT2", Text(0, long200)), Frame(3, "TXXX", Text(0, "skip")),
                                   Frame(3, "TCON", Text(0, "Jazz")), Frame(3, "COMM", Text(0, "c")),
                                   Frame(3, "TPE1", {})}),
                           30);
    // The reader must step over the 300 bytes of APIC by its size to reach the title. TLAN is
    // dropped for its encoding. WXXX stops at its first zero, so just "desc" is kept and the part
    // behind it is not read.
    const TBytes v24 = Tag(4, Cat({Frame(4, "APIC", TBytes(300, 0x55)), Frame(4, "TIT2", Text(3, long200)),
                                   Frame(4, "TLAN", Text(2, "xx")),
                                   Frame(4, "WXXX", Text(0, std::string_view("desc\0http", 9)))}));
    const TBytes v24Footer = Tag(4, Frame(4, "TALB", Text(0, "Al")), 0, 0x10);
    // "TT2" with a zero as its fourth byte is stepped over like an unknown frame, and TRCK behind
    // it is still read. The lower-case identifier in the next tag ends the frames instead, so its
    // TRCK is lost.
    const TBytes shortIdsInV3 =
        Tag(3, Cat({Frame(3, std::string_view("TT2\0", 4), Text(0, "x")), Frame(3, "TRCK", Text(0, "4"))}));
    const TBytes lowerCaseId = Tag(3, Cat({Frame(3, "TALB", Text(0, "A")), Frame(3, "tIT2", Text(0, "x")),
                                           Frame(3, "TRCK", Text(0, "4"))}));
    const std::vector<TFramesCase> rows = {
        {"2.2: short identifiers, comment not read", Cat({v22, kAudio}),
         {{"TT2", std::string("Short")}, {"TP1", std::u16string(u"A")}, {"TYE", std::string("1990")},
          {"TRK", std::u16string(u"2")}},
         false, u"Short", Len(v22)},
        {"2.3: plain 32-bit sizes, padding ends the frames", Cat({v23, kAudio}),
         {{"TIT2", std::string(long200)}, {"TCON", std::string("Jazz")}},
         true, Utf8ToUtf16(long200), Len(v23)},
        {"2.4: synchsafe sizes, other frames skipped", Cat({v24, kAudio}),
         {{"TIT2", std::u16string(199, u'L')}, {"WXXX", std::string("desc")}},
         true, std::u16string(199, u'L'), Len(v24)},
        {"2.4 with a footer", Cat({v24Footer, kAudio}), {{"TALB", std::string("Al")}}, true, u"",
         Len(v24Footer)},
        {"frame identifiers of the other set are not kept", shortIdsInV3, {{"TRCK", std::string("4")}}, true,
         u"", Len(shortIdsInV3)},
        {"a frame not starting with a capital ends the frames", lowerCaseId, {{"TALB", std::string("A")}},
         true, u"", Len(lowerCaseId)},
    };
    ExpectFrameReads(rows);
}

// Encoding 0 is ISO-8859-1 in every version: a byte above 7F is the letter
// of that code point, never a replacement character.
TEST(Id3v2Reader, NarrowFramesAreIso88591) {
    const TBytes v22 = Tag(2, Cat({Frame(2, "TT2", Text(0, "T\xeftle")), Frame(2, "TP1", Text(0, "\xc4rtist"))}));
    const TBytes v23 = Tag(3, Cat({Frame(3, "TIT2", Text(0, std::string_view("Caf\xe9\0junk", 9))),
                                   Frame(3, "TCOP", Text(0, "\xa9 2001"))}));
    // FF FE marks little-endian text under encoding 1. Under encoding 0 the same bytes are two
    // letters and become C3 BF C3 BE.
    const TBytes v24 = Tag(4, Cat({Frame(4, "TIT2", Text(0, "\xff\xfe")), Frame(4, "TALB", Text(0, "\xdf"))}));
    const std::vector<TFramesCase> rows = {
        {"2.2", v22, {{"TT2", std::string("T\xc3\xaftle")}, {"TP1", std::string("\xc3\x84rtist")}}, false,
         u"T\u00eftle", Len(v22)},
        {"2.3, up to the zero byte", v23,
         {{"TIT2", std::string("Caf\xc3\xa9")}, {"TCOP", std::string("\xc2\xa9 2001")}}, true, u"Caf\u00e9",
         Len(v23)},
        {"2.4, not taken for a UTF-16 mark", v24,
         {{"TIT2", std::string("\xc3\xbf\xc3\xbe")}, {"TALB", std::string("\xc3\x9f")}}, true,
         u"\u00ff\u00fe", Len(v24)},
    };
    ExpectFrameReads(rows);
}

TEST(Id3v2Reader, MalformedTagsEndTheReadKeepingEarlierFramesAndThePosition) {
    const TBytes first = Frame(3, "TALB", Text(0, "ok"));
    const TBytes firstV4 = Frame(4, "TALB", Text(0, "ok"));
    const TExpected kept = {{"TALB", std::string("ok")}};
    // Puts 64 more bytes behind the tag, so that a frame reaching past the tag would still find
    // data in the file. The limit has to come from the tag's own end.
    auto padded = [](TBytes tag) { return Cat({tag, TBytes(64, 0xEE)}); };
    // The data of TIT2 starts at offset 33, and 33 + 2147483632 exceeds the largest signed 32-bit
    // number. An end computed in 32 bits would wrap and seem to lie inside the tag.
    const TBytes past = Tag(3, Cat({first, Frame(3, "TIT2", Text(0, "abc"), 0x7FFFFFF0u)}), 8);
    // Text(0, "abc") has 4 bytes, so a size of 5 passes the end of the tag by a single byte.
    const TBytes justPast = Tag(3, Cat({first, Frame(3, "TIT2", Text(0, "abc"), 5)}));
    const TBytes highBits =
        Tag(4, Cat({firstV4, Frame(4, "TIT2", Text(0, "abc")), Frame(4, "TPE1", Text(0, "x"))}));
    TBytes highBitsBroken = highBits;
    // Skips the tag header and the first frame; offset 7 is the last of the size bytes at 4 to 7.
    // It turns 04 into 84, and TPE1 behind the broken frame must not be read either.
    highBitsBroken[10 + firstV4.size() + 7] |= 0x80;  // last size byte of the second frame
    const TBytes cutHeader = Tag(3, Cat({first, Str("TIT")}));
    const TBytes headerAtEnd = Tag(3, Cat({first, Frame(3, "TIT2", {})}));
    // The file has 23 bytes, but the declared end is 10 + 5000 = 5010. The read still moves there,
    // past the end of the file, and stores nothing.
    const TBytes longerThanFile = Tag(3, first, 0, 0, 5000);
    // FFFFFF is the largest size that the three bytes of version 2 can hold.
    const TBytes sixteenMiB =
        Tag(2, Cat({Frame(2, "TT2", Text(0, "ok")), Frame(2, "TAL", Text(0, "x"), 0xFFFFFF)}));
    const std::vector<TFramesCase> rows = {
        {"frame size far past the tag", padded(past), kept, true, u"", Len(past)},
        {"frame size one byte past the tag", padded(justPast), kept, true, u"", Len(justPast)},
        {"synchsafe frame size with a high bit", padded(highBitsBroken), kept, true, u"", Len(highBits)},
        {"frame header cut by the tag's end", padded(cutHeader), kept, true, u"", Len(cutHeader)},
        {"frame header ending at the tag's end", padded(headerAtEnd), kept, true, u"", Len(headerAtEnd)},
        {"2.2 frame size of 16 MiB", padded(sixteenMiB), {{"TT2", std::string("ok")}}, false, u"ok",
         Len(sixteenMiB)},
        {"tag longer than the file: no frame read", longerThanFile, {}, true, u"", 5010},
    };
    ExpectFrameReads(rows);
    TTempDir dir;

    const std::vector<std::pair<const char*, TBytes>> notTags = {
        {"shorter than a header", {'I', 'D', '3', 3, 0}},
        {"empty", {}},
    };
    for (const auto& [label, bytes] : notTags) {
        SCOPED_TRACE(label);
        test::WriteFileBytes(dir / "s", bytes);
        TFd fd(dir / "s", O_RDONLY);
        TId3v2Tags tags;
        EXPECT_FALSE(tags.DetectInFile(fd.Get()));
        EXPECT_FALSE(tags.ReadFromFile(fd.Get()));
    }
    TId3v2Tags tags;
    EXPECT_FALSE(tags.DetectInFile(-1));
    EXPECT_FALSE(tags.ReadFromFile(-1));
    EXPECT_FALSE(tags.WriteToFile(-1, false));
}

TEST(Id3v2Reader, ReadingAgainClearsAndFollowsTheNewVersion) {
    TTempDir dir;
    const TBytes v22 = Tag(2, Frame(2, "TT2", Text(0, "old")));
    const TBytes v24 = Tag(4, Frame(4, "TPE1", Text(0, "new")));
    // Two tags back to back. The second read needs no seek because the first one ends exactly
    // where the next tag begins.
    test::WriteFileBytes(dir / "f", Cat({v22, v24}));
    TFd fd(dir / "f", O_RDONLY);
    TId3v2Tags tags;
    ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
    EXPECT_FALSE(tags.LongIds());
    EXPECT_EQ(tags.Title(), u"old");
    ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
    EXPECT_TRUE(tags.LongIds());
    // Title() now follows the long identifiers and looks at TIT2, which the second tag lacks. The
    // last check shows that the old TT2 was cleared, not just hidden by the switch.
    EXPECT_EQ(tags.Title(), u"");
    EXPECT_EQ(tags.Artist(), u"new");
    EXPECT_EQ(tags.Value("TT2"), TTagValue{});
}

TEST(Id3v2Writer, TitleABMakesTheWorkedExampleTag) {
    TId3v2Tags tags;
    tags.SetTitle(u"AB");
    const auto tag = BuildId3v2Tag(tags, false);
    ASSERT_TRUE(tag);
    // The frame takes 10 + 1 + 2 = 13 bytes and the header 10, together 23. The next multiple of
    // 16 is 32, so 9 bytes of padding follow, and the declared size is 13 + 9 = 22. After TIT2
    // come the frame size 3, two flag bytes and encoding 0.
    const TBytes expected = Cat({{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 22},
                                 Str("TIT2"), {0, 0, 0, 3, 0, 0, 0}, Str("AB"), TBytes(9, 0)});
    EXPECT_EQ(*tag, expected);
}

// The setting of the UTF-8 switch and the frames expected from one fixed set of values.
struct TBuildCase {
    const char* Label;
    bool WideAsUtf8;
    TBytes Frames;  // the frames the tag must hold, in order
};

TEST(Id3v2Writer, FramesFollowTheTableAndTheUtf8Switch) {
    // The values are set in another order than the frames are expected in, which shows that the
    // order of the calls does not matter. The comment and the empty track must produce no frame.
    auto fill = [](TId3v2Tags& t) {
        t.SetLink(u"http://l");
        t.SetYear("2004");
        t.SetTitle(u"\u00e9");
        t.SetComment(u"never written");
        t.SetAlbum(u"Al");
        t.SetTrack("");
        // The first letter fits ISO-8859-1 but the second does not. The whole value then goes out
        // as UTF-8 with encoding 3, even with the switch off.
        t.SetComposer(u"\u00e9\u65e5");
    };
    // The switch affects wide values alone: the year is stored as narrow text and keeps encoding 0
    // in both rows.
    const std::vector<TBuildCase> rows = {
        {"narrow: ISO-8859-1, UTF-8 for what does not fit", false,
         Cat({Frame(4, "TALB", Text(0, "Al")), Frame(4, "TIT2", Text(0, "\xe9")),
              Frame(4, "TYER", Text(0, "2004")), Frame(4, "TCOM", Text(3, "\xc3\xa9\xe6\x97\xa5")),
              Frame(4, "WXXX", Text(0, "http://l"))})},
        {"wide values as UTF-8", true,
         Cat({Frame(4, "TALB", Text(3, "Al")), Frame(4, "TIT2", Text(3, "\xc3\xa9")),
              Frame(4, "TYER", Text(0, "2004")), Frame(4, "TCOM", Text(3, "\xc3\xa9\xe6\x97\xa5")),
              Frame(4, "WXXX", Text(3, "http://l"))})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        TId3v2Tags tags;
        fill(tags);
        const auto tag = BuildId3v2Tag(tags, row.WideAsUtf8);
        ASSERT_TRUE(tag);
        ASSERT_EQ(tag->size() % 16, 0u);
        // What is left of the total after the header and the expected frames. It must be 1 to 16
        // bytes, and with it Tag can rebuild the complete tag, declared size included, for
        // comparison.
        const std::size_t padding = tag->size() - 10 - row.Frames.size();
        EXPECT_GE(padding, 1u);
        EXPECT_LE(padding, 16u);
        EXPECT_EQ(*tag, Cat({Tag(4, row.Frames, padding)}));
    }

    // No values: a header and 6 bytes of padding.
    TId3v2Tags empty;
    const auto none = BuildId3v2Tag(empty, true);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Tag(4, {}, 6));

    // The padding is never 0: a tag that would end aligned gets 16 bytes.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
        {5, 32},   // 10 + (10 + 1 + 5) = 26: 6 bytes of padding
        {11, 48},  // 10 + (10 + 1 + 11) = 32: 16 bytes of padding
    };
    for (const auto& [yearLength, tagSize] : sizes) {
        TId3v2Tags tags;
        tags.SetYear(std::string(yearLength, '9'));
        const auto tag = BuildId3v2Tag(tags, false);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->size(), tagSize) << yearLength;
    }
}

TEST(Id3v2Writer, WritesInFrontAndReadsBack) {
    TTempDir dir;
    test::WriteFileBytes(dir / "w.mp3", kAudio);
    TId3v2Tags first;
    first.SetTitle(u"First \u65e5");
    first.SetYear("2004");
    TId3v2Tags second;
    second.SetArtist(u"Second");
    {
        TFd fd(dir / "w.mp3", O_RDWR);
        ASSERT_TRUE(first.WriteToFile(fd.Get(), true));
        // Both writes use the same descriptor. The second tag goes in front of the first, which is
        // moved back unchanged along with the audio.
        ASSERT_TRUE(second.WriteToFile(fd.Get(), false));
        // A write ends at the start of the file, so a read on the same descriptor would find the
        // newest tag.
        EXPECT_EQ(fd.Position(), 0);
    }
    const auto file = test::ReadFileBytes(dir / "w.mp3");
    const auto firstTag = *BuildId3v2Tag(first, true);
    const auto secondTag = *BuildId3v2Tag(second, false);
    EXPECT_EQ(file, Cat({secondTag, firstTag, kAudio}));

    TFd fd(dir / "w.mp3", O_RDONLY);
    TId3v2Tags back;
    ASSERT_TRUE(back.ReadFromFile(fd.Get()));
    EXPECT_EQ(back.Artist(), u"Second");
    EXPECT_EQ(fd.Position(), Len(secondTag));
    // Continues behind the newer tag and so finds the older one.
    ASSERT_TRUE(back.ReadFromFile(fd.Get()));
    EXPECT_EQ(back.Title(), u"First \u65e5");
    EXPECT_EQ(back.Year(), "2004");
    // Comparing the index checks the kind alone: the title comes back wide from its UTF-8 frame,
    // the year narrow.
    EXPECT_EQ(back.Value("TIT2").index(), TTagValue{std::u16string()}.index());
    EXPECT_EQ(back.Value("TYER").index(), TTagValue{std::string()}.index());
    EXPECT_EQ(fd.Position(), Len(secondTag) + Len(firstTag));
}

TEST(Id3v2Writer, AFileThatCannotGrowIsLeftAsItWas) {
    TTempDir dir;
    test::WriteFileBytes(dir / "r.mp3", kAudio);
    TId3v2Tags tags;
    tags.SetTitle(u"T");
    TFd readOnly(dir / "r.mp3", O_RDONLY);
    EXPECT_FALSE(tags.WriteToFile(readOnly.Get(), false));
    EXPECT_EQ(test::ReadFileBytes(dir / "r.mp3"), kAudio);
}

// A file in memory that fails one chosen operation; a failing write first
// writes half of its bytes, as a full disk or an I/O error may.
class TFailingFile : public TRandomAccessFile {
public:
    // Operations are numbered from 0, so a failAt of -1 matches none of them and gives a run
    // without failure.
    TFailingFile(TBytes content, int failAt) : Content(std::move(content)), FailAt(failAt) {}

    TBytes Content;
    // After a clean run this is the number of places where a failure can be tried.
    int Operations = 0;

    std::int64_t Size() override { return Len(Content); }
    // Grows the content with zeros and never shrinks it. A failed call leaves the size as it was.
    bool Allocate(std::int64_t newSize) override {
        if (Fails()) return false;
        if (newSize > Len(Content)) Content.resize(static_cast<std::size_t>(newSize), 0);
        return true;
    }
    // Neither counted nor able to fail, like Size, so undoing a half-done insertion can rely on it
    // to restore the old length.
    bool Truncate(std::int64_t newSize) override {
        Content.resize(static_cast<std::size_t>(newSize));
        return true;
    }
    bool ReadAt(std::int64_t position, std::uint8_t* data, std::size_t count) override {
        // Fails() comes first so that a read out of range is counted as well.
        if (Fails() || position + static_cast<std::int64_t>(count) > Len(Content)) return false;
        std::memcpy(data, Content.data() + position, count);
        return true;
    }
    bool WriteAt(std::int64_t position, const std::uint8_t* data, std::size_t count) override {
        const bool fail = Fails();
        // Half of the bytes do reach the content, so the caller cannot assume that a failed write
        // changed nothing.
        const std::size_t n = fail ? count / 2 : count;
        if (position + static_cast<std::int64_t>(n) > Len(Content)) {
            Content.resize(static_cast<std::size_t>(position) + n);
        }
        std::memcpy(Content.data() + position, data, n);
        return !fail;
    }
    bool Sync() override { return !Fails(); }

private:
    // The counter moves on even when the call fails. Exactly one operation fails per run, and the
    // steps that restore the old content afterwards succeed.
    bool Fails() { return Operations++ == FailAt; }
    int FailAt;
};

TEST(FrontInsertion, AFailureAtAnyStepKeepsTheOldContent) {
    TBytes content(50);
    // Multiplying by 7 gives 50 different bytes even after the wrap at 256, so a byte that ends up
    // in the wrong place changes the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Shifts below, equal to and above the chunk size.
    for (std::size_t headSize : {3u, 7u, 20u}) {
        const TBytes head(headSize, 0xAB);
        TFailingFile clean(content, -1);
        // The run without failure comes first: it proves the result and counts the operations that
        // the loop below goes through.
        ASSERT_TRUE(InsertAtFront(clean, head, 7));
        ASSERT_EQ(clean.Content, Cat({head, content}));
        // Every operation of the clean run, made to fail in turn.
        for (int failAt = 0; failAt < clean.Operations; ++failAt) {
            SCOPED_TRACE(testing::Message() << "head " << headSize << ", failing operation " << failAt);
            TFailingFile file(content, failAt);
            EXPECT_FALSE(InsertAtFront(file, head, 7));
            // Compares the length too, so bytes left over from the attempted growth would be
            // noticed.
            EXPECT_EQ(file.Content, content);
        }
    }
    // With no old content there is nothing to move, and the head becomes the whole file.
    TFailingFile empty({}, -1);
    ASSERT_TRUE(InsertAtFront(empty, TBytes{1, 2}, 7));
    EXPECT_EQ(empty.Content, (TBytes{1, 2}));
}

// Tags written by real tools (tests/fixtures/make-tag-fixtures.sh): version
// 2.3 with UTF-16 text from the MP3 encoder, version 2.3 with narrow text
// from the id3v2 tagger.
TEST(Id3v2Reader, ReadsTagsOfRealTools) {
    {
        TFd fd(std::string(CORVANEL_FIXTURES) + "/tags/tagged-lame.mp3", O_RDONLY);
        ASSERT_GE(fd.Get(), 0);
        TId3v2Tags tags;
        ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
        EXPECT_TRUE(tags.LongIds());
        EXPECT_EQ(tags.Title(), u"Lame T\u00eftle");
        EXPECT_EQ(tags.Artist(), u"Lame Artist");
        EXPECT_EQ(tags.Album(), u"Lame Album");
        EXPECT_EQ(tags.Year(), "1999");
        EXPECT_EQ(tags.Track(), "3");
        EXPECT_EQ(tags.Genre(), u"Rock");
        EXPECT_EQ(tags.Comment(), u"");
        // The audio follows the tag: an MPEG frame sync.
        std::uint8_t sync[2] = {};
        // Reads on from where the tag reader stopped. An MPEG frame starts with 11 set bits: the
        // whole first byte and the top three bits of the second.
        ASSERT_EQ(::read(fd.Get(), sync, 2), 2);
        EXPECT_EQ(sync[0], 0xFF);
        EXPECT_EQ(sync[1] & 0xE0, 0xE0);
    }
    {
        TFd fd(std::string(CORVANEL_FIXTURES) + "/tags/tagged-id3v2.mp3", O_RDONLY);
        ASSERT_GE(fd.Get(), 0);
        TId3v2Tags tags;
        ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
        EXPECT_EQ(tags.Title(), u"Id3v2 Title");
        EXPECT_EQ(tags.Artist(), u"Id3v2 Artist");
        EXPECT_EQ(tags.Album(), u"Id3v2 Album");
        EXPECT_EQ(tags.Year(), "2011");
        EXPECT_EQ(tags.Track(), "5");
        // The genre reference stays as the text in the frame and is not looked up in the genre
        // list.
        EXPECT_EQ(tags.Genre(), u"(17)");
    }
}

}  // namespace
