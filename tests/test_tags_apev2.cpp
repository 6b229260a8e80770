/*
 * Checks an APEv2 tag reader against byte streams built in memory, plus one fixture file. Small
 * factories describe items and footer overrides, and BuildTaggedStream turns them into audio
 * bytes, items and a 32-byte footer, with lengths that may be false on purpose. Table rows then go
 * through ExpectReads, which reads each stream into a fresh container and compares it with the
 * values expected there. Further tests cover what a table row cannot show: a container that
 * already holds values, the stream position afterwards, and the footer parser on its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/core/AuFileStream.h"
#include "audio/tags/APEv2Tags.h"
#include "tests/test_tags_helpers.h"

using namespace corvanel;

namespace {

struct TItem {
    std::string Key;  // written with its zero byte unless Unterminated
    std::string Value;
    // Bit 0 marks an item read-only and bits 1 and 2 give its kind: 0 is UTF-8 text, 1 binary, 2
    // external. So 1u << 1 makes a binary item and a plain 1u a read-only text item.
    std::uint32_t Flags = 0;
    bool Unterminated = false;
    std::optional<std::uint32_t> ValueSize;  // declared size, when it lies
};

TItem Item(std::string key, std::string value, std::uint32_t flags = 0) {
    return TItem{std::move(key), std::move(value), flags, false, std::nullopt};
}
TItem Unterminated(std::string key, std::string value) {
    return TItem{std::move(key), std::move(value), 0, true, std::nullopt};
}
// The value's real bytes are still written in full; only the size field in front of them changes.
// With "abc" and 4000, three bytes follow a field that promises 4000.
TItem Lying(std::string key, std::string value, std::uint32_t declaredSize) {
    return TItem{std::move(key), std::move(value), 0, false, declaredSize};
}

struct TTagShape {
    std::string Identifier = "APETAGEX";
    std::uint32_t Version = 2000;
    // Signed, so that a row can ask for -1, which lands in the footer as the bytes FF FF FF FF.
    std::optional<std::int32_t> ItemCount;   // default: the items given
    std::optional<std::uint32_t> TagSize;    // default: the items plus the footer
};

// Pass exactly eight characters. Any other length shifts the version, size and count behind it,
// and the row would then fail to match for a different reason.
TTagShape WithIdentifier(std::string identifier) {
    TTagShape s;
    s.Identifier = std::move(identifier);
    return s;
}
TTagShape WithVersion(std::uint32_t version) {
    TTagShape s;
    s.Version = version;
    return s;
}
TTagShape WithItemCount(std::int32_t count) {
    TTagShape s;
    s.ItemCount = count;
    return s;
}
TTagShape WithTagSize(std::uint32_t size) {
    TTagShape s;
    s.TagSize = size;
    return s;
}

const std::vector<std::uint8_t> kAudio = {'M', 'P', '+', 0x07, 0x11, 0x22, 0x33};

// Audio bytes, the items, then the 32-byte footer.
std::vector<std::uint8_t> BuildTaggedStream(const std::vector<TItem>& items, const TTagShape& shape = {}) {
    // Items go into their own buffer first because the footer's default tag size depends on their
    // total length.
    std::vector<std::uint8_t> items_;
    bytes::ByteWriter w(items_);
    for (const auto& item : items) {
        w.LE32(item.ValueSize.value_or(static_cast<std::uint32_t>(item.Value.size())));
        w.LE32(item.Flags);
        w.Raw({reinterpret_cast<const std::uint8_t*>(item.Key.data()), item.Key.size()});
        // Pushed straight into the vector the writer fills, so the zero falls between key and
        // value. Without it the key runs on into whatever bytes come next.
        if (!item.Unterminated) items_.push_back(0);
        w.Raw({reinterpret_cast<const std::uint8_t*>(item.Value.data()), item.Value.size()});
    }
    std::vector<std::uint8_t> out = kAudio;
    out.insert(out.end(), items_.begin(), items_.end());
    out.insert(out.end(), shape.Identifier.begin(), shape.Identifier.end());
    bytes::ByteWriter f(out);
    f.LE32(shape.Version);
    // The size counts items and footer but not the audio. One Title item holding "ok" takes 8 + 6
    // + 2 = 16 bytes, giving 48.
    f.LE32(shape.TagSize.value_or(static_cast<std::uint32_t>(items_.size() + 32)));
    f.LE32(static_cast<std::uint32_t>(shape.ItemCount.value_or(static_cast<std::int32_t>(items.size()))));
    f.LE32(0x80000000u);  // "tag has a header" flags: not looked at
    // These eight bytes complete the footer: 8 + 4 + 4 + 4 + 4 + 8 = 32.
    f.LE64(0);
    return out;
}

using TExpected = test::TExpectedValues;
using test::ExpectOnly;

struct TReadCase {
    const char* Label;
    std::vector<std::uint8_t> Stream;
    TExpected Stored;  // every other name stays null
};

void ExpectReads(const std::vector<TReadCase>& rows) {
    for (const auto& row : rows) {
        // Names the row in a failure message, since every row fails at the same source line.
        SCOPED_TRACE(row.Label);
        TMemoryStream stream(row.Stream);
        // A new container for each row keeps values from one row out of the next.
        TAPEv2Tags tags;
        ReadAPEv2Tag(stream, tags);
        ExpectOnly(tags, row.Stored);
    }
}

// Year and Track are expected as narrow strings, the other five as UTF-16. That is why a broken
// byte in Year comes back as EF BF BD, the UTF-8 form of U+FFFD, while in Title it is the single
// unit U+FFFD. The 511-byte key is the longest accepted, as its zero byte makes 512; the Title
// after it shows that an unknown key is stepped over without losing the place.
TEST(APEv2Reader, StoresTheSevenKeysByTheirRules) {
    const std::vector<TReadCase> rows = {
        {"every stored key with its kind",
         BuildTaggedStream({Item("Artist", "A\xc3\xa4"),
                            Item("Album", "Al"),
                            Item("Copyright", "(c)"),
                            Item("Genre", "Jazz"),
                            Item("Year", "2004"),
                            Item("Track", "7/12"),
                            Item("Title", "T")}),
         {{"Artist", std::u16string(u"A\u00e4")},
          {"Album", std::u16string(u"Al")},
          {"Copyright", std::u16string(u"(c)")},
          {"Genre", std::u16string(u"Jazz")},
          {"Year", std::string("2004")},
          {"Track", std::string("7/12")},
          {"Title", std::u16string(u"T")}}},
        {"keys compare with case",
         BuildTaggedStream({Item("artist", "low"), Item("ARTIST", "up"), Item("Artist", "ok")}),
         {{"Artist", std::u16string(u"ok")}}},
        {"only UTF-8 items; the read-only bit does not matter",
         BuildTaggedStream(
             {Item("Artist", "bin", 1u << 1), Item("Album", "ext", 2u << 1), Item("Title", "ro", 1u)}),
         {{"Title", std::u16string(u"ro")}}},
        {"declared but not read",
         BuildTaggedStream({Item("Composer", "C"), Item("Subtitle", "S"), Item("Genre", "G")}),
         {{"Genre", std::u16string(u"G")}}},
        {"bad UTF-8 replaced, and replaced again in narrow values",
         BuildTaggedStream({Item("Title", "a\xff"), Item("Year", "20\xc3")}),
         {{"Title", std::u16string(u"a\ufffd")}, {"Year", std::string("20\xef\xbf\xbd")}}},
        {"item count 0 reads nothing", BuildTaggedStream({Item("Title", "T")}, WithItemCount(0)), {}},
        {"negative item count reads nothing", BuildTaggedStream({Item("Title", "T")}, WithItemCount(-1)), {}},
        {"item count below the items present",
         BuildTaggedStream({Item("Title", "T"), Item("Album", "A")}, WithItemCount(1)),
         {{"Title", std::u16string(u"T")}}},
        {"identifier must match exactly",
         BuildTaggedStream({Item("Title", "T")}, WithIdentifier("APETAGEx")), {}},
        {"version 1000 is not read", BuildTaggedStream({Item("Title", "T")}, WithVersion(1000)), {}},
        {"a later item replaces an earlier one",
         BuildTaggedStream({Item("Title", "one"), Item("Title", "two")}),
         {{"Title", std::u16string(u"two")}}},
        {"a 511-byte key still fits its buffer",
         BuildTaggedStream({Item(std::string(511, 'K'), "v"), Item("Title", "after")}),
         {{"Title", std::u16string(u"after")}}},
    };
    ExpectReads(rows);
}

// Limits come from the tag, not the stream. The unterminated "Artis" does meet a zero, but inside
// the footer's version field. The skipped Composer claims 40 bytes where only 3 + 19 = 22 remain
// before the footer; 40 would still fit in the stream, yet the read must end there. Rows expecting
// nothing have a footer that is missing or whose size cannot be right, except size 37, which
// leaves 5 bytes for items, fewer than the 8 that open one.
TEST(APEv2Reader, MalformedTagsEndTheReadKeepingEarlierItems) {
    const TExpected firstOnly = {{"Title", std::u16string(u"ok")}};
    // One byte less than a footer.
    std::vector<std::uint8_t> shortStream(31, 'x');
    const std::vector<TReadCase> rows = {
        {"key without a zero within 512 bytes",
         BuildTaggedStream(
             {Item("Title", "ok"), Unterminated(std::string(600, 'K'), "v"), Item("Album", "never")}),
         firstOnly},
        {"key of 512 bytes leaves no room for its zero",
         BuildTaggedStream({Item("Title", "ok"), Item(std::string(512, 'K'), "v"), Item("Album", "never")}),
         firstOnly},
        {"key running into the footer",
         BuildTaggedStream({Item("Title", "ok"), Unterminated("Artis", "")}), firstOnly},
        {"value running past the tag",
         BuildTaggedStream({Item("Title", "ok"), Lying("Artist", "abc", 4000)}), firstOnly},
        {"value size of 4 GiB",
         BuildTaggedStream({Item("Title", "ok"), Lying("Artist", "abc", 0xFFFFFFFFu)}), firstOnly},
        {"skipped value running past the tag",
         BuildTaggedStream({Item("Title", "ok"), Lying("Composer", "abc", 40), Item("Album", "never")}),
         firstOnly},
        {"item count beyond the items stops at the footer",
         BuildTaggedStream({Item("Title", "ok")}, WithItemCount(0x7FFFFFFF)), firstOnly},
        {"tag size beyond the stream",
         BuildTaggedStream({Item("Title", "ok")}, WithTagSize(0xFFFFFFF0u)), {}},
        {"tag size smaller than the footer", BuildTaggedStream({Item("Title", "ok")}, WithTagSize(31)), {}},
        {"tag size cutting an item header",
         BuildTaggedStream({Item("Title", "ok")}, WithTagSize(32 + 5)), {}},
        {"stream shorter than a footer", shortStream, {}},
        {"empty stream", {}, {}},
    };
    ExpectReads(rows);
}

TEST(APEv2Reader, AddsToTheContainerAndLeavesThePositionAfterTheLastItem) {
    const std::vector<TItem> items = {Item("Title", "T"), Item("Composer", "skipped"),
                                      Item("Album", "not counted")};
    // The count of 2 stops the read before Album, so the position checked below differs from the
    // start of the footer.
    const auto data = BuildTaggedStream(items, WithItemCount(2));
    // Two items: 8 fixed bytes each, the keys with their zero byte, the values.
    const auto afterSecond = static_cast<std::int64_t>(kAudio.size() + (8 + 6 + 1) + (8 + 9 + 7));

    TMemoryStream stream(data);
    TAPEv2Tags tags;
    // Composer is also present in the stream, so this value survives only if the reader leaves
    // unread keys alone instead of clearing them.
    tags.SetComposer(u"kept");
    tags.SetTitle(u"replaced");
    ReadAPEv2Tag(stream, tags);
    EXPECT_EQ(tags.Title(), u"T");
    EXPECT_EQ(tags.Composer(), u"kept");
    EXPECT_EQ(tags.Value("Album"), TTagValue{});
    // With 7 audio bytes this is 7 + 15 + 24 = 46. The skipped Composer counts too, because its
    // value has to be passed over.
    EXPECT_EQ(stream.Position(), afterSecond);

    // Without a tag nothing changes, not even the flags.
    TAPEv2Tags untouched;
    untouched.SetTitle(u"x");
    TMemoryStream plain(kAudio);
    ReadAPEv2Tag(plain, untouched);
    EXPECT_EQ(untouched.Title(), u"x");
    EXPECT_FALSE(untouched.Empty());
}

TEST(APEv2Reader, FooterIsRecognisedOnlyWithIdentifierAndVersion) {
    const auto data = BuildTaggedStream({Item("Title", "T"), Item("Album", "A")});
    std::array<std::uint8_t, 32> footer{};
    std::copy(data.end() - 32, data.end(), footer.begin());
    const auto parsed = ParseAPEv2Footer(footer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ItemCount, 2);
    // Two items of 15 bytes and the footer make 62.
    EXPECT_EQ(parsed->TagSize, data.size() - kAudio.size());
    // First and last byte of the identifier, then of the version. Flipping the low bit of byte 8
    // turns 2000 into 2001, so a neighbouring version is refused as well.
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{11}}) {
        auto bad = footer;
        bad[at] ^= 0x01;
        EXPECT_FALSE(ParseAPEv2Footer(bad)) << "byte " << at;
    }
}

// A tag written by the Musepack encoder, read back with the values given to
// it on its command line (tests/fixtures/make-tag-fixtures.sh).
TEST(APEv2Reader, ReadsTheTagOfARealEncoderFile) {
    TAuFileStream file(std::string(CORVANEL_FIXTURES) + "/tags/tagged.mpc", 0x20);
    TAPEv2Tags tags;
    ReadAPEv2Tag(file, tags);
    EXPECT_EQ(tags.Artist(), u"Corvanel \u00c4rtist");
    EXPECT_EQ(tags.Title(), u"Tag \u65e5\u672c Title");
    EXPECT_EQ(tags.Album(), u"Fixture Album");
    EXPECT_EQ(tags.Genre(), u"Jazz");
    EXPECT_EQ(tags.Year(), "2004");
    EXPECT_EQ(tags.Track(), "7");
    EXPECT_EQ(tags.Value("Composer"), TTagValue{});
}

}  // namespace
