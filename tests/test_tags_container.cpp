/*
 * Checks the tag container through its public calls: typed reads, writes by name, name order,
 * clearing, assignment and the Vorbis comment rules. The value tests put one value under a single
 * name in a fresh TAuTags, so that Empty and Changed reflect just the write under test. The name
 * tests use TVorbisTags, which starts with six declared names. Assignment is then tried between
 * equal kinds, different kinds and a class that is no tag at all. The last test passes raw
 * name=value entries to ApplyVorbisComments and inspects the whole container with ExpectOnly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/tags/APEv2Tags.h"
#include "audio/tags/AuTags.h"
#include "audio/tags/VorbisTags.h"
#include "tests/test_tags_helpers.h"

using namespace corvanel;

namespace {

// One stored value with the results of the three typed reads. Text that is not wholly a signed
// 32-bit number reads as integer 0, while the text reads still return it.
struct TTypedRead {
    const char* Label;
    TTagValue Stored;
    std::int32_t Integer;
    std::string Narrow;
    std::u16string Wide;
};

TEST(TagContainer, TypedReadsFollowTheValueKind) {
    // The uint32 row wraps when read as signed: 4000000000 - 4294967296 = -294967296. Text gets no
    // such wrap: "2147483648" is one past the range and reads as 0. The smallest int32 is written
    // as a subtraction because the literal 2147483648 does not fit an int.
    const std::vector<TTypedRead> rows = {
        {"null", TTagValue{}, 0, "", u""},
        {"int8", std::int8_t{-5}, -5, "-5", u"-5"},
        {"uint8", std::uint8_t{200}, 200, "200", u"200"},
        {"int16", std::int16_t{-30000}, -30000, "-30000", u"-30000"},
        {"uint16", std::uint16_t{65535}, 65535, "65535", u"65535"},
        {"int32", std::int32_t{-2147483647 - 1}, -2147483647 - 1, "-2147483648", u"-2147483648"},
        {"uint32 above the signed range", std::uint32_t{4000000000u}, -294967296, "4000000000",
         u"4000000000"},
        {"narrow number", std::string("42"), 42, "42", u"42"},
        {"narrow signed with blanks", std::string("  -17"), -17, "  -17", u"  -17"},
        {"narrow not a number", std::string("4x"), 0, "4x", u"4x"},
        {"narrow out of range", std::string("2147483648"), 0, "2147483648", u"2147483648"},
        {"narrow empty", std::string(), 0, "", u""},
        {"narrow sign only", std::string("-"), 0, "-", u"-"},
        {"wide number", std::u16string(u"+7"), 7, "+7", u"+7"},
        {"wide non-ASCII", std::u16string(u"\u00dcn\u00ef"), 0, "\xc3\x9cn\xc3\xaf", u"\u00dcn\u00ef"},
        {"narrow bad UTF-8 widens to a replacement", std::string("a\xff"), 0, "a\xff", u"a\ufffd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        TAuTags tags;
        ASSERT_TRUE(tags.AddTag("v", row.Stored));
        EXPECT_EQ(tags.AsInteger("v"), row.Integer);
        EXPECT_EQ(tags.AsString("v"), row.Narrow);
        EXPECT_EQ(tags.AsWideString("v"), row.Wide);
        // Equality of TTagValue includes the kind, so this also shows that the typed reads did not
        // convert what is stored.
        EXPECT_EQ(tags.Value("v"), row.Stored);
    }
}

TEST(TagContainer, UndeclaredNamesReadEmptyAndIgnoreWrites) {
    TVorbisTags tags;
    tags.SetTitle(u"kept");
    // Taken after SetTitle, so the comparison at the end concerns just the two ignored writes.
    const bool changed = tags.Changed();
    const bool empty = tags.Empty();

    // SetValue does not declare a name; that takes AddTag. "composer" is not among the six Vorbis
    // names, so the write must have no effect at all.
    tags.SetValue("composer", std::string("x"));
    tags.SetValue("", std::string("x"));

    EXPECT_EQ(tags.Count(), 6);
    for (int i = 0; i < tags.Count(); ++i) EXPECT_NE(tags.NameAt(i), "composer");
    EXPECT_EQ(tags.Value("composer"), TTagValue{});
    EXPECT_EQ(tags.AsInteger("composer"), 0);
    EXPECT_EQ(tags.AsString("composer"), "");
    EXPECT_EQ(tags.AsWideString("composer"), u"");
    EXPECT_EQ(tags.Title(), u"kept");
    EXPECT_EQ(tags.Changed(), changed);
    EXPECT_EQ(tags.Empty(), empty);
}

// A write over a stored value. Sameness goes by number or by text, not by kind: uint8 5 equals
// int32 5, but int8 -1 and uint8 255 differ although both are the byte FF. Null equals null alone,
// not 0 or empty text.
struct TSameValueCase {
    const char* Label;
    TTagValue Stored;
    TTagValue Written;
    bool Effective;
};

TEST(TagContainer, SetValueSkipsTheSameValueAndOtherwiseRaisesTheFlags) {
    const std::vector<TSameValueCase> rows = {
        {"null over null", TTagValue{}, TTagValue{}, false},
        {"integer over null", TTagValue{}, std::int32_t{0}, true},
        {"empty text over null", TTagValue{}, std::string(), true},
        {"null over integer", std::uint8_t{3}, TTagValue{}, true},
        {"same integer, other width", std::uint8_t{5}, std::int32_t{5}, false},
        {"negative against its unsigned pattern", std::int8_t{-1}, std::uint8_t{255}, true},
        {"other integer", std::int16_t{5}, std::int16_t{6}, true},
        {"same text, narrow and wide", std::string("abc"), std::u16string(u"abc"), false},
        {"text differing in case", std::string("abc"), std::string("ABC"), true},
        {"digits over the same integer", std::uint8_t{5}, std::string("5"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        TAuTags tags;
        // AddTag places the starting value because it leaves both flags untouched; SetValue would
        // raise them before the write under test.
        tags.AddTag("v", row.Stored);
        ASSERT_TRUE(tags.Empty());
        ASSERT_FALSE(tags.Changed());

        tags.SetValue("v", row.Written);

        EXPECT_EQ(tags.Changed(), row.Effective);
        // Empty tells whether an effective write took place, not whether a value is present:
        // writing null over 3 also makes it false.
        EXPECT_EQ(tags.Empty(), !row.Effective);
        // An ineffective write also keeps the stored kind.
        EXPECT_EQ(tags.Value("v"), row.Effective ? row.Written : row.Stored);
    }
}

TEST(TagContainer, NamesAreSortedAndCompareWithoutCase) {
    TVorbisTags tags;
    const std::vector<std::string> sorted = {"album", "artist", "date", "genre", "title", "tracknumber"};
    ASSERT_EQ(tags.Count(), static_cast<int>(sorted.size()));
    for (int i = 0; i < tags.Count(); ++i) EXPECT_EQ(tags.NameAt(i), sorted[static_cast<std::size_t>(i)]);
    // An index outside 0 to Count() - 1 gives an empty name instead of failing.
    EXPECT_EQ(tags.NameAt(-1), "");
    EXPECT_EQ(tags.NameAt(tags.Count()), "");

    tags.SetValue("TiTlE", std::u16string(u"Song"));
    EXPECT_EQ(tags.Value("TITLE"), TTagValue{std::u16string(u"Song")});
    EXPECT_EQ(tags.Title(), u"Song");

    EXPECT_FALSE(tags.AddTag("", std::string("x")));
    // Adding a declared name in another case succeeds but changes neither the count nor the value,
    // so true does not mean that the value was stored.
    EXPECT_TRUE(tags.AddTag("TITLE", std::string("other")));
    EXPECT_EQ(tags.Count(), 6);
    EXPECT_EQ(tags.Title(), u"Song");

    // Sorting ignores case too: a new name lands between its neighbours.
    EXPECT_TRUE(tags.AddTag("Comment", TTagValue{}));
    // "Comment" goes after "artist" and pushes "date" from index 2 to 3. By plain byte order the
    // capital C would put it at index 0. The spelling given to AddTag is kept.
    EXPECT_EQ(tags.NameAt(2), "Comment");
    EXPECT_EQ(tags.NameAt(3), "date");
}

TEST(TagContainer, ClearNullsEveryValueAndKeepsTheNames) {
    TVorbisTags tags;
    tags.SetTrack(u"3");
    tags.SetArtist(u"A");
    tags.Clear();
    EXPECT_EQ(tags.Count(), 6);
    // The values become null, not empty text, although Track() returns an empty string for both.
    for (int i = 0; i < tags.Count(); ++i) EXPECT_EQ(tags.Value(tags.NameAt(i)), TTagValue{});
    EXPECT_EQ(tags.Track(), u"");
    EXPECT_TRUE(tags.Empty());
    // Empty and Changed are not opposites: after two setters and a Clear both are true.
    EXPECT_TRUE(tags.Changed());
}

// A persistent object that is not a tag and overrides nothing but its class name, which the error
// messages must show.
class TNotATag : public TPersistent {
public:
    std::string ClassName() const override { return "TNotATag"; }
};

TEST(TagContainer, AssignmentWithSomethingElseFails) {
    TVorbisTags tags;
    TNotATag other;
    // Written as try and catch because the message is checked too. It names the source first and
    // the target second, whichever side the call is made on.
    try {
        tags.Assign(other);
        FAIL() << "assigning a non-tag succeeded";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Cannot assign a TNotATag to a TVorbisTags");
    }
    try {
        tags.AssignTo(other);
        FAIL() << "assigning to a non-tag succeeded";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Cannot assign a TVorbisTags to a TNotATag");
    }
    EXPECT_THROW(other.Assign(tags), EConvertError);
}

TEST(TagContainer, AssignCopiesValuesAndClearsWhatTheSourceLacks) {
    TVorbisTags source;
    source.SetTitle(u"T");
    source.SetDate(u"1999");

    TVorbisTags target;
    // The source holds null for the artist, and the assignment must copy that null over the old
    // value.
    target.SetArtist(u"stale");
    target.Assign(source);
    EXPECT_EQ(target.Title(), u"T");
    EXPECT_EQ(target.Date(), u"1999");
    EXPECT_EQ(target.Value("artist"), TTagValue{});

    TVorbisTags other;
    other.SetGenre(u"stale");
    source.AssignTo(other);
    EXPECT_EQ(other.Title(), u"T");
    EXPECT_EQ(other.Value("genre"), TTagValue{});

    // Self-assignment must not clear the values before it has copied them.
    source.Assign(source);
    EXPECT_EQ(source.Title(), u"T");
}

TEST(TagContainer, AssignBetweenKindsCopiesOnlyTheNamesBothDeclare) {
    TVorbisTags vorbis;
    vorbis.SetAlbum(u"Al");
    vorbis.SetArtist(u"Ar");
    vorbis.SetGenre(u"G");
    vorbis.SetTitle(u"T");
    vorbis.SetDate(u"2001");
    vorbis.SetTrack(u"9");

    TAPEv2Tags ape;
    // APEv2 has "Year" and "Track" where Vorbis has "date" and "tracknumber". No name matches, so
    // the old year is cleared and the Vorbis date is not carried over.
    ape.SetYear("stale");
    ape.Assign(vorbis);
    EXPECT_EQ(ape.Album(), u"Al");
    EXPECT_EQ(ape.Artist(), u"Ar");
    EXPECT_EQ(ape.Genre(), u"G");
    EXPECT_EQ(ape.Title(), u"T");
    EXPECT_EQ(ape.Value("Year"), TTagValue{});
    EXPECT_EQ(ape.Value("Track"), TTagValue{});
    EXPECT_EQ(ape.Count(), 25);

    // Values keep their kind on the way: the narrow Track stays narrow text.
    TAPEv2Tags source;
    source.SetTrack("4");
    source.SetTitle(u"Back");
    TVorbisTags back;
    source.AssignTo(back);
    EXPECT_EQ(back.Title(), u"Back");
    EXPECT_EQ(back.Value("tracknumber"), TTagValue{});
    TAuTags loose;
    // Adding the name with a null value declares it, so that the assignment has a place to put the
    // track.
    loose.AddTag("track", TTagValue{});
    source.AssignTo(loose);
    EXPECT_EQ(loose.Value("TRACK"), TTagValue{std::string("4")});
}

struct TCommentCase {
    const char* Label;
    TVorbisCommentRule Rule;
    // The views point into string literals, which outlive the table.
    std::vector<std::string_view> Entries;
    // Expected values by key; a key that is not listed must stay null.
    test::TExpectedValues Expected;
};

TEST(VorbisComments, EntriesFillTheKeysByRule) {
    using enum TVorbisCommentRule;
    using U = std::u16string;
    // The rules also differ for keys without an entry: vcFirstWins turns them into empty text,
    // vcLastWins leaves them null. The embedded zero needs explicit lengths, 9 for "album=a\0b"
    // and 3 for its value, or the strings would end at the zero.
    const std::vector<TCommentCase> rows = {
        {"later entry wins", vcLastWins, {"ARTIST=A", "artist=B"}, {{"artist", U(u"B")}}},
        {"first entry wins", vcFirstWins, {"ARTIST=A", "artist=B"},
         {{"artist", U(u"A")}, {"title", U()}, {"album", U()}, {"date", U()}, {"genre", U()},
          {"tracknumber", U()}}},
        {"no equals sign is ignored", vcLastWins, {"title", "album=X"}, {{"album", U(u"X")}}},
        {"value keeps later equals signs", vcLastWins, {"Title=a=b"}, {{"title", U(u"a=b")}}},
        {"empty value is empty text", vcLastWins, {"date="}, {{"date", U(u"")}}},
        {"names must match whole", vcLastWins, {"artists=x", "=y", "tracknumber=4"},
         {{"tracknumber", U(u"4")}}},
        {"UTF-8 decoded, bad bytes replaced", vcLastWins, {"genre=\xc3\xa9\xff"},
         {{"genre", U(u"\u00e9\ufffd")}}},
        {"embedded zero byte kept", vcLastWins, {std::string_view("album=a\0b", 9)},
         {{"album", U(u"a\0b", 3)}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        TVorbisTags tags;
        ApplyVorbisComments(tags, row.Entries, row.Rule);
        // The expected keys must be spelled as NameAt returns them, in lower case here, because
        // ExpectOnly compares them exactly.
        test::ExpectOnly(tags, row.Expected);
    }
}

}  // namespace
