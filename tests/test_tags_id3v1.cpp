/*
 * Checks the 128-byte ID3v1 block that ends a file, in both directions. For reading, blocks are
 * laid out by hand at fixed offsets, put behind a few audio bytes and read through a descriptor.
 * For writing, the appended bytes are compared with an expected block and then read back into a
 * second container. Further tests cover the ISO-8859-1 text, the genre list, the initial values
 * and the state left behind when a read or a write fails. Files are closed before their content is
 * replaced, so each step opens its own descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/tags/Id3v1Tags.h"
#include "tests/support/TempDir.h"
#include "tests/test_tags_helpers.h"

using namespace corvanel;
using corvanel::test::TFd;
using corvanel::test::TTempDir;

namespace {

// Nine bytes that belong to no tag. They keep the block away from offset 0 and must survive a
// write unchanged.
const std::vector<std::uint8_t> kAudio = {0xFF, 0xFB, 0x90, 0x00, 'a', 'u', 'd', 'i', 'o'};

// Overwrites exactly text.size() bytes, adds no terminator and checks no bounds, so at plus the
// length must stay within 128. A text shorter than the old one leaves the old tail in place.
void Put(TId3v1Block& b, std::size_t at, std::string_view text) {
    std::memcpy(b.data() + at, text.data(), text.size());
}

// A block with every text field filled; rows change what they test.
TId3v1Block BaseBlock() {
    // The zero start matters: it fills the rest of each field and leaves bytes 125 and 126 zero,
    // which means no track.
    TId3v1Block b{};
    Put(b, 0, "TAG");
    Put(b, 3, "Title");
    Put(b, 33, "Artist");
    Put(b, 63, "Album");
    Put(b, 93, "1987");
    // Starts at 97 and ends at 124, just before the two bytes that may hold a track number.
    Put(b, 97, "ccccccccccccccccccccccccccxy");  // 28 bytes
    b[127] = 17;
    return b;
}

// A block and what must be read from it. Artist and album are the same in the whole table, so the
// test compares them with constants.
struct TBlockCase {
    const char* Label;
    TId3v1Block Block;
    std::string Title;
    std::uint16_t Year;
    std::string Comment;
    std::uint8_t Track;
    std::uint8_t GenreId;
};

// Takes the block by value, so a row states just its difference from BaseBlock and cannot affect
// another row.
TId3v1Block With(TId3v1Block b, std::size_t at, std::string_view bytes) {
    Put(b, at, bytes);
    return b;
}

TEST(Id3v1Reader, ReadsTheBlockFieldsByTheirRules) {
    const std::string c28 = "ccccccccccccccccccccccccccxy";
    // Bytes 125 and 126 decide about the track. A zero followed by a nonzero byte is a track, so
    // zero and space give 32. A space followed by something other than a space is one too, so " 7"
    // gives the character code 55. Otherwise there is no track and the comment may use all 30
    // bytes, as with "pq". The control byte row writes 11 + 19 = 30 bytes to cover the whole title
    // field.
    const std::vector<TBlockCase> rows = {
        {"track number after a zero byte", With(BaseBlock(), 125, std::string_view("\0\5", 2)), "Title",
         1987, c28, 5, 17},
        {"both bytes zero: no track, 30-byte comment", BaseBlock(), "Title", 1987, c28, 0, 17},
        {"ID3v1.0 comment of 30 bytes", With(BaseBlock(), 125, "pq"), "Title", 1987, c28 + "pq", 0, 17},
        {"space then digit counts as a track", With(BaseBlock(), 125, " 7"), "Title", 1987, c28, '7', 17},
        {"two spaces: no track", With(BaseBlock(), 125, "  "), "Title", 1987, c28, 0, 17},
        {"zero then space: a track of 32", With(BaseBlock(), 125, std::string_view("\0 ", 2)), "Title",
         1987, c28, 32, 17},
        {"genre 255 reads as Other", With(BaseBlock(), 127, "\xff"), "Title", 1987, c28, 0, 12},
        {"genre 147 is the last name", With(BaseBlock(), 127, "\x93"), "Title", 1987, c28, 0, 147},
        {"genre 148 is beyond the list", With(BaseBlock(), 127, "\x94"), "Title", 1987, c28, 0, 12},
        {"blanks and control bytes trimmed, inner ones kept",
         With(BaseBlock(), 3, std::string(" \t\x01Ti tle\x1f ") + std::string(19, '\0')),
         "Ti tle", 1987, c28, 0, 17},
        {"year not a number", With(BaseBlock(), 93, "19x9"), "Title", 0, c28, 0, 17},
        {"short year with blanks", With(BaseBlock(), 93, " 98 "), "Title", 98, c28, 0, 17},
        {"full 30-byte title", With(BaseBlock(), 3, "abcdefghijklmnopqrstuvwxyz0123"),
         "abcdefghijklmnopqrstuvwxyz0123", 1987, c28, 0, 17},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        std::vector<std::uint8_t> file = kAudio;
        file.insert(file.end(), row.Block.begin(), row.Block.end());
        test::WriteFileBytes(dir / "t.mp3", file);
        TFd fd(dir / "t.mp3", O_RDONLY);

        TId3v1Tags tags;
        ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
        EXPECT_EQ(tags.Title(), row.Title);
        EXPECT_EQ(tags.Artist(), "Artist");
        EXPECT_EQ(tags.Album(), "Album");
        EXPECT_EQ(tags.Year(), row.Year);
        EXPECT_EQ(tags.Comment(), row.Comment);
        EXPECT_EQ(tags.Track(), row.Track);
        EXPECT_EQ(tags.GenreId(), row.GenreId);
        // The name is looked up by the expected id, which is 12 for the stored bytes 148 and 255,
        // since the list ends at 147.
        EXPECT_EQ(tags.Genre(), Id3v1GenreNames()[row.GenreId]);
        // A successful read leaves the position at the end of the file, here 9 + 128 = 137.
        EXPECT_EQ(fd.Position(), static_cast<std::int64_t>(file.size()));
    }
}

// The block's text is ISO-8859-1: a byte above 7F is the letter of that code
// point, and writing maps each letter back to its one byte.
TEST(Id3v1Text, FieldsAreIso88591) {
    // One text field as it stands in the block and as the container returns it. The byte EF is the
    // letter U+00EF, which takes the two bytes C3 AF in UTF-8.
    struct TCase {
        const char* Label;
        std::size_t At;
        std::string Bytes;  // in the block
        std::string Value;  // UTF-8
        std::string Name;
    };
    const std::vector<TCase> rows = {
        {"title with a diaeresis", 3, "T\xeftle", "T\xc3\xaftle", "title"},
        {"artist", 33, "\xc4rtist \xd8", "\xc3\x84rtist \xc3\x98", "artist"},
        {"album, last letters of the range", 63, "\xfe\xff", "\xc3\xbe\xc3\xbf", "album"},
        {"comment with a no-break space, which is not trimmed", 97, "\xa0\xe9t\xe9\xa0",
         "\xc2\xa0\xc3\xa9t\xc3\xa9\xc2\xa0", "comment"},
        {"a whole field of letters above 7F", 3, std::string(30, '\xe9'), [] {
             // Thirty letters fill the field exactly but take 60 bytes in UTF-8, so a limit
             // counted in UTF-8 bytes would cut this title in half.
             std::string s;
             for (int i = 0; i < 30; ++i) s += "\xc3\xa9";
             return s;
         }(), "title"},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        TId3v1Block block{};
        Put(block, 0, "TAG");
        Put(block, row.At, row.Bytes);
        std::vector<std::uint8_t> file = kAudio;
        file.insert(file.end(), block.begin(), block.end());
        test::WriteFileBytes(dir / "t.mp3", file);
        // Declared outside the block below because the values read here are written back after the
        // first descriptor is closed.
        TId3v1Tags tags;
        {
            TFd fd(dir / "t.mp3", O_RDONLY);
            ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
        }
        EXPECT_EQ(tags.Value(row.Name), TTagValue{row.Value});

        // Written back, the block holds the same bytes.
        test::WriteFileBytes(dir / "t.mp3", kAudio);
        {
            TFd fd(dir / "t.mp3", O_RDWR);
            ASSERT_TRUE(tags.WriteToFile(fd.Get(), false));
        }
        const auto written = test::ReadFileBytes(dir / "t.mp3");
        ASSERT_EQ(written.size(), kAudio.size() + 128);
        // Skips the audio and the offset of the field. The explicit length compares just the bytes
        // the row supplied.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(written.data()) + kAudio.size() + row.At,
                              row.Bytes.size()),
                  row.Bytes);
    }

    // Letters beyond ISO-8859-1 have no byte: each is written as '?'. A long
    // text is cut by letters, 30 of them, whatever their UTF-8 length.
    TId3v1Tags tags;
    // A letter of three UTF-8 bytes, a space and a letter that fits. The first must become a
    // single '?', not three, which gives four bytes with the closing zero: '?', space, E9, 0.
    tags.SetTitle("\xe6\x97\xa5 \xc3\xa9");
    std::string longAlbum;
    for (int i = 0; i < 40; ++i) longAlbum += "\xc3\xbc";
    tags.SetAlbum(longAlbum);
    const TId3v1Block block = BuildId3v1Block(tags);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 3, 4), std::string("? \xe9\0", 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 63, 30), std::string(30, '\xfc'));
}

TEST(Id3v1Reader, FilesWithoutABlockAnswerFalseAndLeaveTheContainerCleared) {
    TTempDir dir;
    // 127 bytes are one too few for a block. In the last row 200 - 128 = 72 is where the
    // identifier belongs, so nothing but its lower case makes the file fail.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> rows = {
        {"shorter than a block", std::vector<std::uint8_t>(127, 'T')},
        {"empty", {}},
        {"no identifier", std::vector<std::uint8_t>(300, 'x')},
        {"identifier in lower case", [] {
             std::vector<std::uint8_t> f(200, 0);
             std::memcpy(f.data() + 72, "tag", 3);
             return f;
         }()},
    };
    for (const auto& [label, bytes] : rows) {
        SCOPED_TRACE(label);
        test::WriteFileBytes(dir / "f", bytes);
        TFd fd(dir / "f", O_RDONLY);
        TId3v1Tags tags;
        // Set beforehand to show that a read which finds no block still clears the old values.
        tags.SetTitle("before");
        EXPECT_FALSE(tags.DetectInFile(fd.Get()));
        EXPECT_FALSE(tags.ReadFromFile(fd.Get()));
        EXPECT_EQ(tags.Value("title"), TTagValue{});
        // A cleared genre is null, which reads as id 0 and so as the first name, "Blues". This
        // differs from a new container, which starts at 12.
        EXPECT_EQ(tags.GenreId(), 0);
        EXPECT_EQ(tags.Genre(), "Blues");
    }

    TId3v1Tags untouched;
    untouched.SetTitle("kept");
    // An invalid descriptor is refused before the container is cleared, unlike a readable file
    // without a block, so the title stays.
    EXPECT_FALSE(untouched.ReadFromFile(-1));
    EXPECT_FALSE(untouched.DetectInFile(-1));
    EXPECT_FALSE(untouched.WriteToFile(-1, false));
    EXPECT_EQ(untouched.Title(), "kept");
}

TEST(Id3v1Reader, DetectKeepsTheFilePosition) {
    TTempDir dir;
    std::vector<std::uint8_t> file = kAudio;
    const TId3v1Block block = BaseBlock();
    file.insert(file.end(), block.begin(), block.end());
    test::WriteFileBytes(dir / "t.mp3", file);
    TFd fd(dir / "t.mp3", O_RDONLY);
    // A position that is neither the start, the end nor the start of the block, so a detection
    // that forgot to return there would show.
    fd.SeekTo(5);
    TId3v1Tags tags;
    EXPECT_TRUE(tags.DetectInFile(fd.Get()));
    EXPECT_EQ(fd.Position(), 5);
    EXPECT_EQ(tags.Value("title"), TTagValue{});  // detecting reads no values
}

TEST(Id3v1Container, InitialValuesAndClear) {
    TId3v1Tags tags;
    EXPECT_EQ(tags.Count(), 7);
    EXPECT_EQ(tags.GenreId(), 12);
    EXPECT_EQ(tags.Genre(), "Other");
    // The initial genre is stored as a uint8 value, yet Empty is still true: a default does not
    // count as a write.
    EXPECT_EQ(tags.Value("genre"), TTagValue{std::uint8_t{12}});
    EXPECT_TRUE(tags.Empty());
    tags.Clear();
    EXPECT_EQ(tags.GenreId(), 0);
    EXPECT_EQ(tags.Genre(), "Blues");

    // The artist reads only text values.
    tags.SetValue("artist", std::int32_t{5});
    // Artist() gives an empty string for a number, whereas AsString converts it. Wide text does
    // count as text and is returned in narrow form.
    EXPECT_EQ(tags.Artist(), "");
    EXPECT_EQ(tags.AsString("artist"), "5");
    tags.SetValue("artist", std::u16string(u"W"));
    EXPECT_EQ(tags.Artist(), "W");
}

TEST(Id3v1Container, GenreNamesMapToTheirIndex) {
    const auto& names = Id3v1GenreNames();
    // Every name, written back, finds its own index: the list holds no name
    // twice, not even in another case.
    for (std::size_t i = 0; i < names.size(); ++i) {
        TId3v1Tags tags;
        tags.SetGenreId(static_cast<std::uint8_t>(i));
        EXPECT_EQ(tags.Genre(), names[i]);
        // Moves the id away from i first. Otherwise a name that is not found would leave the right
        // id in place and the check would pass.
        tags.SetGenreId(0);
        tags.SetGenre(names[i]);
        EXPECT_EQ(tags.GenreId(), i) << names[i];
    }

    // Blanks around the name and its case are ignored, but the rest must match whole: "Rock and
    // Roll" is not taken for "Rock". Text that matches no name leaves the id as it was.
    const std::vector<std::pair<std::string, int>> rows = {
        {" rock ", 17}, {"\tHIP-HOP\n", 7}, {"polish punk", 133}, {"Synthpop", 147},
        {"no such genre", 99}, {"", 99}, {"Rock and Roll", 99},
    };
    for (const auto& [text, expected] : rows) {
        TId3v1Tags tags;
        // A starting id that none of the listed names has, so 99 in the result means that nothing
        // was set.
        tags.SetGenreId(99);
        tags.SetGenre(text);
        EXPECT_EQ(tags.GenreId(), expected) << text;
    }
}

// Values to write, the bytes they must produce and what a read returns. The read values stand
// apart because the block shortens long text and years.
struct TWriteCase {
    const char* Label;
    std::string Title;
    std::uint16_t Year;
    std::string Comment;
    std::uint8_t Track;
    std::uint8_t Genre;
    // Expected block bytes, apart from the zero filling.
    std::vector<std::pair<std::size_t, std::string>> Fields;
    std::string ReadTitle;
    std::string ReadComment;
    std::uint16_t ReadYear;
};

TEST(Id3v1Writer, AppendsTheBlockAndReadsItBack) {
    const std::string longTitle = "0123456789012345678901234567890123456789";
    const std::string longComment = "abcdefghijklmnopqrstuvwxyz0123456789";
    // A track needs byte 125 for its zero and byte 126 for its number, which leaves 28 bytes for
    // the comment; without a track there are 30. The first row checks bytes 125 to 127 together:
    // zero, track 9 and genre 32, which is hex 20. Year 0 is written as "0", and 12345 loses its
    // last digit.
    const std::vector<TWriteCase> rows = {
        {"track and 28-byte comment", "T", 2024, longComment, 9, 32,
         {{3, "T"}, {93, "2024"}, {97, longComment.substr(0, 28)}, {125, std::string("\0\x09\x20", 3)}},
         "T", longComment.substr(0, 28), 2024},
        {"no track: 30-byte comment", longTitle, 0, longComment, 0, 147,
         {{3, longTitle.substr(0, 30)}, {93, "0"}, {97, longComment.substr(0, 30)}, {127, "\x93"}},
         longTitle.substr(0, 30), longComment.substr(0, 30), 0},
        {"five-digit year keeps four digits", "T", 12345, "", 0, 0, {{3, "T"}, {93, "1234"}}, "T", "", 1234},
        {"out-of-list genre written as Other", "T", 1, "", 0, 200,
         {{3, "T"}, {93, "1"}, {127, "\x0c"}}, "T", "", 1},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        test::WriteFileBytes(dir / "w.mp3", kAudio);
        TId3v1Tags tags;
        tags.SetTitle(row.Title);
        tags.SetArtist("Ar");
        tags.SetAlbum("Al");
        tags.SetYear(row.Year);
        tags.SetComment(row.Comment);
        tags.SetTrack(row.Track);
        tags.SetGenreId(row.Genre);
        {
            TFd fd(dir / "w.mp3", O_RDWR);
            ASSERT_TRUE(tags.WriteToFile(fd.Get(), false));
        }
        const auto file = test::ReadFileBytes(dir / "w.mp3");
        ASSERT_EQ(file.size(), kAudio.size() + 128);
        EXPECT_TRUE(std::equal(kAudio.begin(), kAudio.end(), file.begin()));
        TId3v1Block expected{};
        Put(expected, 0, "TAG");
        Put(expected, 33, "Ar");
        Put(expected, 63, "Al");
        // The row's fields join the three common ones, and the rest stays zero, so the comparison
        // also covers the filling behind short texts.
        for (const auto& [at, bytes] : row.Fields) Put(expected, at, bytes);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + kAudio.size()));

        TFd fd(dir / "w.mp3", O_RDONLY);
        TId3v1Tags back;
        ASSERT_TRUE(back.ReadFromFile(fd.Get()));
        EXPECT_EQ(back.Title(), row.ReadTitle);
        EXPECT_EQ(back.Comment(), row.ReadComment);
        EXPECT_EQ(back.Track(), row.Track);
        EXPECT_EQ(back.Year(), row.ReadYear);
        // Compared with the writing container, not with row.Genre: the id 200 is written as 12 and
        // reads as 12 on both sides.
        EXPECT_EQ(back.GenreId(), tags.GenreId());
    }
}

TEST(Id3v1Writer, AnExistingBlockStaysAndAFailedWriteAddsNothing) {
    TTempDir dir;
    test::WriteFileBytes(dir / "w.mp3", kAudio);
    TId3v1Tags first;
    first.SetTitle("first");
    TId3v1Tags second;
    second.SetTitle("second");
    {
        TFd fd(dir / "w.mp3", O_RDWR);
        ASSERT_TRUE(first.WriteToFile(fd.Get(), false));
        // A write does not look for an earlier block. The second lands behind the first, and the
        // file grows by 2 * 128 = 256 bytes.
        ASSERT_TRUE(second.WriteToFile(fd.Get(), false));
    }
    const auto file = test::ReadFileBytes(dir / "w.mp3");
    ASSERT_EQ(file.size(), kAudio.size() + 256);
    EXPECT_EQ(std::memcmp(file.data() + kAudio.size() + 3, "first", 5), 0);
    EXPECT_EQ(std::memcmp(file.data() + kAudio.size() + 128 + 3, "second", 6), 0);

    // A descriptor open only for reading cannot take the block.
    TFd readOnly(dir / "w.mp3", O_RDONLY);
    EXPECT_FALSE(first.WriteToFile(readOnly.Get(), false));
    // The whole file is compared, since a refused write must not leave part of a block behind.
    EXPECT_EQ(test::ReadFileBytes(dir / "w.mp3"), file);

    // A device that is always full refuses every byte.
    TFd full("/dev/full", O_WRONLY);
    // An open that failed would give -1, for which WriteToFile returns false as well, and the next
    // check would then prove nothing about a full device.
    ASSERT_GE(full.Get(), 0);
    EXPECT_FALSE(first.WriteToFile(full.Get(), false));
}

// Tags written by the id3v2 tagger, which also writes the ID3v1.1 block
// (tests/fixtures/make-tag-fixtures.sh).
TEST(Id3v1Reader, ReadsTheBlockOfARealTaggerFile) {
    TFd fd(std::string(CORVANEL_FIXTURES) + "/tags/tagged-id3v2.mp3", O_RDONLY);
    // Stops here if the fixture cannot be opened, so that a missing file is not mistaken for a
    // reading error.
    ASSERT_GE(fd.Get(), 0);
    TId3v1Tags tags;
    ASSERT_TRUE(tags.ReadFromFile(fd.Get()));
    EXPECT_EQ(tags.Title(), "Id3v2 Title");
    EXPECT_EQ(tags.Artist(), "Id3v2 Artist");
    EXPECT_EQ(tags.Album(), "Id3v2 Album");
    EXPECT_EQ(tags.Year(), 2011);
    EXPECT_EQ(tags.Track(), 5);
    EXPECT_EQ(tags.Genre(), "Rock");
}

}  // namespace
