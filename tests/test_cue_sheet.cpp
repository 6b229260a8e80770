// test-layer: tags
// Cue sheets: parsing, faults with their lines, text encodings, track
// boundaries in samples and where a sheet's FILE is on disk.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/tags/CueSheet.h"
#include "tests/support/TempDir.h"
#include "tests/support/RunProgram.h"
#include "audio/tags/FlacBlocks.h"

using namespace corvanel;

namespace {

// `utf8` in `encoding`, by glibc's iconv: the bytes a ripper on a Japanese
// or Russian Windows would have written.
std::string Convert(const std::string& utf8, const char* from, const char* encoding) {
    // iconv_open takes the target encoding first and the source second, the reverse of this
    // function's own parameter order.
    iconv_t cd = ::iconv_open(encoding, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << encoding;
    // Four output bytes for each input byte plus 16 spare is room enough for the conversions made
    // here: a three-byte UTF-8 kanji becomes two bytes in CP932 or UTF-16, and a CP1252 byte at
    // most three in UTF-8.
    std::string in = utf8, out(utf8.size() * 4 + 16, '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size(), room = out.size();
    // A return of -1 means an unconvertible sequence or a full buffer. The check is an EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    EXPECT_NE(::iconv(cd, &from, &left, &to, &room), static_cast<std::size_t>(-1)) << encoding;
    ::iconv_close(cd);
    // iconv lowers `room` by what it writes, so the size less what is left is the length of the
    // converted text; without the cut the string would keep its trailing NULs.
    out.resize(out.size() - room);
    return out;
}

// Test texts are held in UTF-8, so this gives the legacy bytes of a text whose expected reading is
// known beforehand.
std::string Encode(const std::string& utf8, const char* encoding) {
    return Convert(utf8, "UTF-8", encoding);
}

// A real ripper's sheet of one image, with the usual REM lines.
const std::string kImageSheet =
    "REM GENRE \"Progressive Rock\"\n"
    "REM DATE 1999\n"
    "REM DISCID 8A0B2C0D\n"
    "REM COMMENT \"ExactAudioCopy v1.6\"\n"
    "REM DISCNUMBER 2\n"
    "REM REPLAYGAIN_ALBUM_GAIN -7.89 dB\n"
    "REM REPLAYGAIN_ALBUM_PEAK 0.988525\n"
    "REM MY_OWN_KEY kept as is\n"
    "CATALOG 0123456789012\n"
    "PERFORMER \"The Band\"\n"
    "TITLE \"The Album\"\n"
    "FILE \"The Band - The Album.flac\" WAVE\n"
    "  TRACK 01 AUDIO\n"
    "    TITLE \"Opening\"\n"
    "    PERFORMER \"The Band\"\n"
    "    SONGWRITER \"Someone Else\"\n"
    "    ISRC USABC9900001\n"
    "    FLAGS DCP PRE\n"
    "    REM REPLAYGAIN_TRACK_GAIN -6.50 dB\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    TITLE \"Second \"quoted\" word\"\n"
    "    PREGAP 00:02:00\n"
    "    INDEX 00 03:58:50\n"
    "    INDEX 01 04:00:00\n"
    "    INDEX 02 04:30:74\n"
    "  TRACK 03 AUDIO\n"
    "    TITLE Unquoted title words\n"
    "    POSTGAP 00:01:00\n"
    "    INDEX 01 112:05:10\n";

// One sheet holds the disc fields, the track fields and the odd spellings together, so a field
// that leaks from disc to track, or from one track to the next, shows up here.
TEST(CueSheet, ParsesTheDiscAndItsTracks) {
    const TCueSheet sheet = ParseCueSheet(kImageSheet);
    EXPECT_EQ(sheet.Title, "The Album");
    EXPECT_EQ(sheet.Performer, "The Band");
    EXPECT_EQ(sheet.Catalog, "0123456789012");
    EXPECT_EQ(sheet.Encoding, "UTF-8");
    EXPECT_EQ(sheet.Remark("GENRE"), "Progressive Rock");
    EXPECT_EQ(sheet.Remark("DATE"), "1999");
    EXPECT_EQ(sheet.Remark("DISCID"), "8A0B2C0D");
    EXPECT_EQ(sheet.Remark("COMMENT"), "ExactAudioCopy v1.6");
    EXPECT_EQ(sheet.Remark("DISCNUMBER"), "2");
    // A remark's value is the rest of the line after the key, inner blanks included, so the unit
    // stays: "-7.89 dB", not "-7.89".
    EXPECT_EQ(sheet.Remark("REPLAYGAIN_ALBUM_GAIN"), "-7.89 dB");
    EXPECT_EQ(sheet.Remark("REPLAYGAIN_ALBUM_PEAK"), "0.988525");
    EXPECT_EQ(sheet.Remark("MY_OWN_KEY"), "kept as is");
    // The sheet has nine REM lines. Eight stand before the first TRACK and belong to the disc; the
    // ninth is inside track 1 and is checked there.
    EXPECT_EQ(sheet.Remarks.size(), 8u);

    // Fatal, since the lines below index Files[0], and going on with an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(sheet.Files.size(), 1u);
    const TCueFile& file = sheet.Files[0];
    EXPECT_EQ(file.Name, "The Band - The Album.flac");
    EXPECT_EQ(file.Type, "WAVE");
    EXPECT_EQ(file.Line, 12);
    ASSERT_EQ(file.Tracks.size(), 3u);

    const TCueTrack& one = file.Tracks[0];
    EXPECT_EQ(one.Number, 1);
    EXPECT_EQ(one.Type, "AUDIO");
    EXPECT_EQ(one.Title, "Opening");
    EXPECT_EQ(one.Performer, "The Band");
    EXPECT_EQ(one.Songwriter, "Someone Else");
    EXPECT_EQ(one.Isrc, "USABC9900001");
    // FLAGS is split at the blanks into one entry a flag, in the sheet's order.
    EXPECT_EQ(one.Flags, (std::vector<std::string>{"DCP", "PRE"}));
    ASSERT_EQ(one.Remarks.size(), 1u);
    EXPECT_EQ(one.Remarks[0], (std::pair<std::string, std::string>{"REPLAYGAIN_TRACK_GAIN", "-6.50 dB"}));
    // -1 stands for a track with no PREGAP line, which keeps it apart from a PREGAP of 00:00:00.
    EXPECT_EQ(one.Pregap, -1);
    EXPECT_EQ(one.Line, 13);

    const TCueTrack& two = file.Tracks[1];
    // Just the outer pair of quotes is taken off; the pair around the inner word is part of the
    // title.
    EXPECT_EQ(two.Title, "Second \"quoted\" word");
    // PREGAP is kept in CD frames, 75 to the second: 00:02:00 is 2 * 75 = 150. It is a length of
    // silence, held apart from the indexes, which are positions in the file.
    EXPECT_EQ(two.Pregap, 150);
    ASSERT_EQ(two.Indexes.size(), 3u);
    EXPECT_EQ(two.Indexes[0].Number, 0);
    // 03:58:50 is 238 seconds and 50 frames: 238 * 75 + 50 = 17900.
    EXPECT_EQ(two.Indexes[0].Frames, (3 * 60 + 58) * 75 + 50);
    EXPECT_EQ(two.Index(1)->Frames, 4 * 60 * 75);
    // 74 is the highest frame number a time can have; 75 is refused in FaultsNameTheirLine.
    EXPECT_EQ(two.Index(2)->Frames, (4 * 60 + 30) * 75 + 74);
    EXPECT_EQ(two.Index(2)->Line, 26);
    // Index looks up by the number on the INDEX line, not by position, and gives null for a number
    // the track lacks, so callers check before they dereference.
    EXPECT_EQ(two.Index(3), nullptr);

    const TCueTrack& three = file.Tracks[2];
    EXPECT_EQ(three.Title, "Unquoted title words");
    EXPECT_EQ(three.Postgap, 75);
    // Past 99 minutes: a long image.
    EXPECT_EQ(three.Index(1)->Frames, (112 * 60 + 5) * 75 + 10);
    EXPECT_EQ(sheet.TrackCount(), 3u);
}

// The same sheet however it is laid out: line ends, indents, case.
TEST(CueSheet, ReadsEveryLineEndIndentAndCase) {
    struct TCase {
        const char* Label;
        std::string Text;
    };
    // The rows differ in layout but say the same thing, so one set of checks serves them all. A
    // new row must keep TITLE and INDEX on the two lines right after TRACK, or the line check at
    // the end fails.
    const std::vector<TCase> rows = {
        {"LF", "TITLE \"D\"\nFILE \"a b.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"T\"\nINDEX 01 00:00:00\n"},
        {"CRLF", "TITLE \"D\"\r\nFILE \"a b.wav\" WAVE\r\nTRACK 01 AUDIO\r\nTITLE \"T\"\r\nINDEX 01 00:00:00\r\n"},
        {"CR", "TITLE \"D\"\rFILE \"a b.wav\" WAVE\rTRACK 01 AUDIO\rTITLE \"T\"\rINDEX 01 00:00:00\r"},
        {"no last line end, tabs and blanks",
         "\t TITLE \"D\"  \n\nFILE \"a b.wav\" WAVE\n\tTRACK 01 AUDIO\n\t\tTITLE \"T\"\n    INDEX 01 00:00:00"},
        {"lower and mixed case", "title \"D\"\nFile \"a b.wav\" wave\ntrack 01 audio\nTiTlE \"T\"\nindex 01 00:00:00\n"},
        {"unquoted values", "TITLE D\nFILE a b.wav WAVE\nTRACK 1 AUDIO\nTITLE T\nINDEX 1 0:00:00\n"},
        {"UTF-8 BOM", "\xEF\xBB\xBFTITLE \"D\"\nFILE \"a b.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"T\"\nINDEX 01 00:00:00\n"},
        {"unknown lines ignored",
         "CDTEXTFILE \"x.cdt\"\nTITLE \"D\"\nFILE \"a b.wav\" WAVE\nTRACK 01 AUDIO\nTITLE \"T\"\n"
         "INDEX 01 00:00:00\nARRANGER \"q\"\n"},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Label);
        const TCueSheet sheet = ParseCueSheet(row.Text);
        EXPECT_EQ(sheet.Title, "D");
        ASSERT_EQ(sheet.Files.size(), 1u);
        // Without quotes the last word is the type and what stands before it is the name, so "a
        // b.wav WAVE" still gives a name with a blank in it.
        EXPECT_EQ(sheet.Files[0].Name, "a b.wav");
        // The lower case row writes "wave" and "audio" but expects capitals, so types are brought
        // to upper case while names and titles stay as written.
        EXPECT_EQ(sheet.Files[0].Type, "WAVE");
        ASSERT_EQ(sheet.Files[0].Tracks.size(), 1u);
        EXPECT_EQ(sheet.Files[0].Tracks[0].Number, 1);
        EXPECT_EQ(sheet.Files[0].Tracks[0].Type, "AUDIO");
        EXPECT_EQ(sheet.Files[0].Tracks[0].Title, "T");
        // Fatal, because the next line dereferences the result.
        ASSERT_NE(sheet.Files[0].Tracks[0].Index(1), nullptr);
        // CRLF has to count as one line end and a lone CR as one too: counting CRLF twice would
        // make the difference 4, and missing the CR would put the whole sheet on one line.
        EXPECT_EQ(sheet.Files[0].Tracks[0].Index(1)->Line, sheet.Files[0].Tracks[0].Line + 2);
    }
}

// A track's gap in one file and its INDEX 01 in the next: the track is held
// by the FILE of its TRACK line, its indexes say which file they lie in.
TEST(CueSheet, KeepsEachIndexInTheFileItLiesIn) {
    // Times start again with each FILE. Track 2 goes from 03:00:00 in the first file to 00:00:00
    // in the second, and that is no fault, though the same step back within one file would be.
    const TCueSheet sheet = ParseCueSheet(
        "FILE \"01.wav\" WAVE\n"
        "  TRACK 01 AUDIO\n"
        "    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n"
        "    INDEX 00 03:00:00\n"
        "FILE \"02.wav\" WAVE\n"
        "    INDEX 01 00:00:00\n"
        "  TRACK 03 AUDIO\n"
        "    INDEX 00 02:00:00\n"
        "    INDEX 01 02:01:00\n");
    ASSERT_EQ(sheet.Files.size(), 2u);
    ASSERT_EQ(sheet.Files[0].Tracks.size(), 2u);
    ASSERT_EQ(sheet.Files[1].Tracks.size(), 1u);
    const TCueTrack& two = sheet.Files[0].Tracks[1];
    // File is the position in sheet.Files, counted from 0, and not a number taken from the sheet.
    EXPECT_EQ(two.Index(0)->File, 0u);
    EXPECT_EQ(two.Index(1)->File, 1u);
    EXPECT_EQ(sheet.Files[1].Tracks[0].Index(1)->File, 1u);
}

TEST(CueSheet, FaultsNameTheirLine) {
    struct TCase {
        const char* Label;
        std::string Text;
        std::string Message;
    };
    const std::string head = "FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\n";
    // Index numbers start at 00 or 01 and rise within a track, and times do not go back, even from
    // one track to the next. Most faults name the line they are found on. A missing INDEX 01 names
    // the TRACK line instead, since there is no INDEX line to point at, and a sheet without tracks
    // names no line.
    const std::vector<TCase> rows = {
        {"index numbers going back", head + "INDEX 01 00:00:00\nINDEX 00 00:00:00\n",
         "Cue sheet line 4: indexes out of order"},
        {"index number repeated", head + "INDEX 01 00:00:00\nINDEX 01 00:01:00\n",
         "Cue sheet line 4: indexes out of order"},
        {"first index past 01", head + "INDEX 02 00:00:00\n", "Cue sheet line 3: indexes out of order"},
        {"index times going back within a track", head + "INDEX 00 00:05:00\nINDEX 01 00:04:00\n",
         "Cue sheet line 4: indexes out of order"},
        {"index times going back across tracks",
         head + "INDEX 01 00:05:00\nTRACK 02 AUDIO\nINDEX 01 00:04:74\n", "Cue sheet line 5: indexes out of order"},
        {"frames of 75", head + "INDEX 01 00:00:75\n", "Cue sheet line 3: unknown time format \"00:00:75\""},
        {"seconds of 60", head + "INDEX 01 00:60:00\n", "Cue sheet line 3: unknown time format \"00:60:00\""},
        {"letters", head + "INDEX 01 0a:00:00\n", "Cue sheet line 3: unknown time format \"0a:00:00\""},
        {"two fields", head + "INDEX 01 00:00\n", "Cue sheet line 3: unknown time format \"00:00\""},
        {"a sign", head + "INDEX 01 -1:00:00\n", "Cue sheet line 3: unknown time format \"-1:00:00\""},
        {"a bad PREGAP", head + "PREGAP 00:02:99\nINDEX 01 00:00:00\n",
         "Cue sheet line 3: unknown time format \"00:02:99\""},
        {"TRACK before any FILE", "TITLE \"x\"\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "Cue sheet line 2: TRACK before any FILE"},
        {"no tracks at all", "TITLE \"x\"\nFILE \"a.wav\" WAVE\n", "Cue sheet has no tracks"},
        {"an empty sheet", "", "Cue sheet has no tracks"},
        {"track number going back",
         head + "INDEX 01 00:00:00\nTRACK 03 AUDIO\nINDEX 01 00:01:00\nTRACK 02 AUDIO\nINDEX 01 00:02:00\n",
         "Cue sheet line 6: track 2 out of order"},
        {"track number twice", head + "INDEX 01 00:00:00\nTRACK 01 AUDIO\nINDEX 01 00:01:00\n",
         "Cue sheet line 4: track 1 given twice"},
        {"track number 0", "FILE \"a.wav\" WAVE\n\n\nTRACK 00 AUDIO\nINDEX 01 00:00:00\n",
         "Cue sheet line 4: bad track number \"00\""},
        {"a track without INDEX 01", head + "INDEX 00 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:00\n",
         "Cue sheet line 2: track 1 has no INDEX 01"},
        {"the last track without INDEX 01", head + "TITLE \"t\"\n", "Cue sheet line 2: track 1 has no INDEX 01"},
        {"INDEX before any TRACK", "FILE \"a.wav\" WAVE\nINDEX 01 00:00:00\n",
         "Cue sheet line 2: INDEX before any TRACK"},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Label);
        try {
            ParseCueSheet(row.Text);
            // Reached when no exception was thrown; without it a sheet that is wrongly accepted
            // would pass unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const EAuException& e) {
            // The whole message is compared, so a change of wording or of line numbering in the
            // parser needs the same change in these rows.
            EXPECT_EQ(std::string(e.what()), row.Message);
        }
    }
}

// ---- encodings ----------------------------------------------------------

const std::string kJapanese = "\xE5\xA4\x9C\xE6\x98\x8E\xE3\x81\x91\xE3\x81\xAE\xE6\xAD\x8C";  // 夜明けの歌
// Written as UTF-8 bytes, so the value does not depend on the character set the compiler assumes
// for the source.
const std::string kJapaneseArtist = "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA\xE9\x83\x8E";  // 山田太郎
const std::string kRussian =
    "\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F \xD0\xBE \xD0\xBB\xD1\x8E\xD0\xB1\xD0\xB2\xD0\xB8";  // Песня о любви
const std::string kRussianArtist =
    "\xD0\x93\xD1\x80\xD1\x83\xD0\xBF\xD0\xBF\xD0\xB0 \xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE";  // Группа Кино

// Performer and title are each written twice, for the disc and for the track, so the tests can
// check that both levels were decoded. The FILE line and the keywords stay ASCII.
std::string SheetOf(const std::string& performer, const std::string& title, const std::string& lineEnd = "\r\n") {
    return "PERFORMER \"" + performer + "\"" + lineEnd + "TITLE \"" + title + "\"" + lineEnd +
           "FILE \"image.wav\" WAVE" + lineEnd + "  TRACK 01 AUDIO" + lineEnd + "    TITLE \"" + title + "\"" +
           lineEnd + "    PERFORMER \"" + performer + "\"" + lineEnd + "    INDEX 01 00:00:00" + lineEnd;
}

// iconv's UTF-16LE and UTF-16BE write no byte order mark of their own, so it is put in front by
// hand: FF FE for little endian, FE FF for big.
std::string Utf16(const std::string& utf8, bool bigEndian) {
    return std::string(bigEndian ? "\xFE\xFF" : "\xFF\xFE") + Encode(utf8, bigEndian ? "UTF-16BE" : "UTF-16LE");
}

TEST(CueSheet, ReadsEachEncodingAsUtf8) {
    // The two "detected" rows need the library. Without it they would fall back to CP1252 and fail
    // with garbled names instead of this plain message.
    ASSERT_TRUE(UchardetLibrary().Load()) << "libuchardet0 is not installed";
    struct TCase {
        const char* Label;
        std::string Bytes;
        std::string Explicit;
        std::string Performer, Title, Encoding;
    };
    const std::string japanese = SheetOf(kJapaneseArtist, kJapanese);
    const std::string russian = SheetOf(kRussianArtist, kRussian);
    // The rows fix the order of choice: a byte order mark comes before a given name, and a given
    // name before any guess. Encoding reports a given name as it was given, but a guess under the
    // detector's spelling, so the same Cyrillic bytes are "CP1251" when named and "WINDOWS-1251"
    // when detected. In the CP1252 row the UTF-8 bytes C3 A9 are read as two characters, which
    // come out as C3 83 and C2 A9.
    const std::vector<TCase> rows = {
        {"UTF-8 without BOM", japanese, "", kJapaneseArtist, kJapanese, "UTF-8"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + russian, "", kRussianArtist, kRussian, "UTF-8"},
        {"UTF-16 LE", Utf16(japanese, false), "", kJapaneseArtist, kJapanese, "UTF-16LE"},
        {"UTF-16 BE", Utf16(russian, true), "", kRussianArtist, kRussian, "UTF-16BE"},
        {"CP932 detected", Encode(japanese, "CP932"), "", kJapaneseArtist, kJapanese, "CP932"},
        {"CP1251 detected", Encode(russian, "CP1251"), "", kRussianArtist, kRussian, "WINDOWS-1251"},
        {"CP1251 named", Encode(russian, "CP1251"), "CP1251", kRussianArtist, kRussian, "CP1251"},
        {"KOI8-R named", Encode(russian, "KOI8-R"), "KOI8-R", kRussianArtist, kRussian, "KOI8-R"},
        // The name wins even over bytes that are valid UTF-8.
        {"CP1252 named for UTF-8 bytes", SheetOf("Caf\xC3\xA9", "x"), "CP1252", "Caf\xC3\x83\xC2\xA9", "x", "CP1252"},
        {"a BOM over a name", "\xEF\xBB\xBF" + russian, "CP1251", kRussianArtist, kRussian, "UTF-8"},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Label);
        const TCueSheet sheet = ParseCueSheet(row.Bytes, row.Explicit);
        EXPECT_EQ(sheet.Performer, row.Performer);
        EXPECT_EQ(sheet.Title, row.Title);
        ASSERT_EQ(sheet.TrackCount(), 1u);
        EXPECT_EQ(sheet.Files[0].Tracks[0].Title, row.Title);
        EXPECT_EQ(sheet.Files[0].Tracks[0].Performer, row.Performer);
        EXPECT_EQ(sheet.Encoding, row.Encoding);
    }
}

TEST(CueSheet, AnEncodingIconvDoesNotKnowIsRefused) {
    try {
        // The bytes themselves are good CP1251 that a guess could read; a name iconv does not know
        // is still an error and not a reason to start guessing.
        ParseCueSheet(Encode(SheetOf(kRussianArtist, kRussian), "CP1251"), "NO-SUCH-ENCODING");
        ADD_FAILURE() << "parsed";
    } catch (const EAuException& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown text encoding NO-SUCH-ENCODING");
    }
}

// Bytes the named encoding cannot decode become U+FFFD, and the rest stays.
TEST(CueSheet, UndecodableBytesBecomeReplacementCharacters) {
    // 0x80 is a continuation byte with no lead byte before it, so it is not valid UTF-8. The
    // encoding is named because these bytes would otherwise fail the UTF-8 check and be decoded as
    // something else.
    const TCueSheet sheet = ParseCueSheet("TITLE \"a\x80z\"\nFILE x.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
                                          "UTF-8");
    EXPECT_EQ(sheet.Title, "a\xEF\xBF\xBDz");
}

// Without libuchardet: UTF-8 when the bytes are UTF-8, CP1252 otherwise.
TEST(CueSheet, WithoutTheDetectorFallsBackToCp1252) {
    // The first guess binds the library; unbinding it after that stands for
    // a machine without it.
    EXPECT_EQ(ParseCueSheet(Encode(SheetOf(kRussianArtist, kRussian), "CP1251")).Encoding, "WINDOWS-1251");
    // A failed Load also drops the library bound before. The parser uses this same shared object,
    // so from here to the Load at the end it has no detector.
    ASSERT_FALSE(UchardetLibrary().Load("libuchardet-not-there.so.0"));
    const TCueSheet cyrillic = ParseCueSheet(Encode(SheetOf(kRussianArtist, kRussian), "CP1251"));
    EXPECT_EQ(cyrillic.Encoding, "CP1252");
    // The expected title is the garbled one: CP1251 bytes read as CP1252. The letters of this text
    // lie in C0 to FF, where CP1252 has a character for each byte, so none is lost on the way.
    EXPECT_EQ(cyrillic.Title, Convert(Encode(kRussian, "CP1251"), "CP1252", "UTF-8"));
    EXPECT_NE(cyrillic.Title, kRussian);
    // Valid UTF-8 is recognised without the detector, so such sheets read the same on a machine
    // that lacks it.
    const TCueSheet utf8 = ParseCueSheet(SheetOf(kRussianArtist, kRussian));
    EXPECT_EQ(utf8.Title, kRussian);
    EXPECT_EQ(utf8.Encoding, "UTF-8");
    // F6 and E9 are followed by ASCII here, which rules out UTF-8. 93 and 94 are curly quotes in
    // CP1252 but control codes in ISO 8859-1, so the title tells those two apart.
    const TCueSheet latin = ParseCueSheet(SheetOf("Bj\xF6rk", "Caf\xE9 \x93quoted\x94"));
    EXPECT_EQ(latin.Performer, "Bj\xC3\xB6rk");
    EXPECT_EQ(latin.Title, "Caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D");
    EXPECT_EQ(latin.Encoding, "CP1252");
    // The binding outlives this test; left unbound, later tests in the same process would get the
    // CP1252 fallback.
    EXPECT_TRUE(UchardetLibrary().Load());
}

// ---- boundaries ---------------------------------------------------------

TEST(CueSheet, FramesBecomeSamplesExactlyOrToTheNearest) {
    struct TCase {
        std::int64_t Frames;
        std::uint32_t Rate;
        std::int64_t Samples;
    };
    // Samples are frames * rate / 75, rounded once from the whole product. Rounding a single frame
    // first and multiplying would drift: two frames at 32000 would give 2 * 427 = 854 instead of
    // 853.
    const std::vector<TCase> rows = {
        {0, 44100, 0},          {1, 44100, 588},        {75, 44100, 44100},
        {33750, 44100, 19845000}, {1, 48000, 640},      {4 * 60 * 75 + 1, 48000, 11520640},
        {1, 96000, 1280},       {1, 22050, 294},
        // 32000 / 75 = 426.67 a frame: 427, 853.33 -> 853, 1280 exactly.
        {1, 32000, 427},        {2, 32000, 853},        {3, 32000, 1280},
        // 11025 / 75 = 147 exactly; 8000 / 75 = 106.67.
        {1, 11025, 147},        {1, 8000, 107},         {7, 8000, 747},
    };
    for (const TCase& row : rows)
        EXPECT_EQ(CueFramesToSamples(row.Frames, row.Rate), row.Samples) << row.Frames << " at " << row.Rate;
}

// Turns ranges into plain number rows that EXPECT_EQ can compare and print. The order in a row is
// number, first, end, continuation as 0 or 1; the expected tables below rely on it.
std::vector<std::vector<std::int64_t>> Table(const std::vector<TCueRange>& ranges) {
    std::vector<std::vector<std::int64_t>> out;
    for (const TCueRange& r : ranges) out.push_back({r.Number, r.First, r.End, r.Continuation ? 1 : 0});
    return out;
}

TEST(CueSheet, TracksRunFromIndex01ToTheNext) {
    // Track 2's gap starts at 2 s and its INDEX 01 is at 3 s, so the ranges show which of the two
    // cuts. Track 3 starts at 751 frames: 441588 samples at 44100, 480640 at 48000, and 320426.67,
    // rounded to 320427, at 32000.
    const std::string image =
        "FILE \"image.wav\" WAVE\n"
        "TRACK 01 AUDIO\nINDEX 01 00:00:00\n"
        "TRACK 02 AUDIO\nINDEX 00 00:02:00\nINDEX 01 00:03:00\n"
        "TRACK 03 AUDIO\nINDEX 01 00:10:01\n";
    // Track 1 has a second of audio before its INDEX 01, and no earlier track exists to take it,
    // so it becomes a range numbered 0.
    const std::string hidden =
        "FILE \"image.wav\" WAVE\n"
        "TRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:01:00\n"
        "TRACK 02 AUDIO\nINDEX 01 00:02:00\n";
    struct TCase {
        const char* Label;
        std::string Sheet;
        std::uint32_t Rate;
        std::int64_t Total;
        std::vector<std::vector<std::int64_t>> Ranges;  // number, first, end, continuation
    };
    // In each row a range's end is the next one's first sample, so the tracks cover the file with
    // no hole or overlap. The last end is the total as passed in, which leaves -1 there when the
    // length is unknown.
    const std::vector<TCase> rows = {
        {"44100, gaps to the track before", image, 44100, 1000000,
         {{1, 0, 3 * 44100, 0}, {2, 3 * 44100, 10 * 44100 + 588, 0}, {3, 10 * 44100 + 588, 1000000, 0}}},
        {"48000", image, 48000, 600000,
         {{1, 0, 144000, 0}, {2, 144000, 480640, 0}, {3, 480640, 600000, 0}}},
        {"32000, which 75 does not divide", image, 32000, 400000,
         {{1, 0, 96000, 0}, {2, 96000, 320427, 0}, {3, 320427, 400000, 0}}},
        {"length unknown", image, 44100, -1,
         {{1, 0, 3 * 44100, 0}, {2, 3 * 44100, 10 * 44100 + 588, 0}, {3, 10 * 44100 + 588, -1, 0}}},
        {"audio before track 1 is track 00", hidden, 44100, 200000,
         {{0, 0, 44100, 0}, {1, 44100, 88200, 0}, {2, 88200, 200000, 0}}},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Label);
        EXPECT_EQ(Table(CueTrackRanges(ParseCueSheet(row.Sheet), 0, row.Rate, row.Total)), row.Ranges);
    }
}

// One file a track, gaps appended to the track before (INDEX 00 in one file,
// INDEX 01 at the next one's start) or prepended (INDEX 00 at a file's start,
// so the file's head is the end of the track before).
TEST(CueSheet, RangesOfEachFileOfAMultiFileSheet) {
    const TCueSheet appended = ParseCueSheet(
        "FILE \"01.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 00 00:04:00\n"
        "FILE \"02.flac\" WAVE\nINDEX 01 00:00:00\nTRACK 03 AUDIO\nINDEX 00 00:03:00\n"
        "FILE \"03.flac\" WAVE\nINDEX 01 00:00:00\n");
    // Track 2's INDEX 00 at 4 s lies in this file but does not cut it: track 1 runs to the file's
    // end at 5 s, gap included.
    EXPECT_EQ(Table(CueTrackRanges(appended, 0, 44100, 5 * 44100)), (std::vector<std::vector<std::int64_t>>{
                                                                          {1, 0, 5 * 44100, 0}}));
    // Track 2 hangs under the first FILE in the parsed sheet, yet its range belongs to the second:
    // ranges go by the file that holds INDEX 01, not by where the TRACK line stands.
    EXPECT_EQ(Table(CueTrackRanges(appended, 1, 44100, 4 * 44100)), (std::vector<std::vector<std::int64_t>>{
                                                                          {2, 0, 4 * 44100, 0}}));
    EXPECT_EQ(Table(CueTrackRanges(appended, 2, 48000, 100)), (std::vector<std::vector<std::int64_t>>{
                                                                   {3, 0, 100, 0}}));

    const TCueSheet prepended = ParseCueSheet(
        "FILE \"01.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
        "FILE \"02.flac\" WAVE\nTRACK 02 AUDIO\nINDEX 00 00:00:00\nINDEX 01 00:02:00\n"
        "FILE \"03.flac\" WAVE\nTRACK 03 AUDIO\nINDEX 01 00:00:00\nTRACK 04 AUDIO\nINDEX 01 00:01:00\n");
    EXPECT_EQ(Table(CueTrackRanges(prepended, 0, 44100, 1000)),
              (std::vector<std::vector<std::int64_t>>{{1, 0, 1000, 0}}));
    // The first 2 s come before track 2's INDEX 01 and so belong to track 1, which began in the
    // file before. The 1 in the last place marks the range as a continuation, so it can be joined
    // to that track and not taken for a new one.
    EXPECT_EQ(Table(CueTrackRanges(prepended, 1, 44100, 3 * 44100)),
              (std::vector<std::vector<std::int64_t>>{{1, 0, 2 * 44100, 1}, {2, 2 * 44100, 3 * 44100, 0}}));
    EXPECT_EQ(Table(CueTrackRanges(prepended, 2, 44100, 2 * 44100)),
              (std::vector<std::vector<std::int64_t>>{{3, 0, 44100, 0}, {4, 44100, 2 * 44100, 0}}));
}

TEST(CueSheet, ATrackPastTheEndOfItsFileIsAFault) {
    const TCueSheet sheet = ParseCueSheet(
        "FILE \"image.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:00\n"
        "TRACK 03 AUDIO\nINDEX 01 00:02:00\nTRACK 04 AUDIO\nINDEX 01 00:03:00\nTRACK 05 AUDIO\n"
        "TITLE \"late\"\nINDEX 01 00:09:00\n");
    struct TCase {
        std::int64_t Total;
        std::string Message;  // empty: no fault
    };
    // A track needs at least one sample: a start equal to the length is already a fault, and one
    // sample more is enough. With 2 s of audio tracks 3, 4 and 5 all start too late, and the first
    // of them is reported.
    const std::vector<TCase> rows = {
        {9 * 44100 + 1, ""},
        {9 * 44100, "Cue sheet line 12: track 5 starts past the end of its file"},
        {2 * 44100, "Cue sheet line 7: track 3 starts past the end of its file"},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Total);
        try {
            const std::vector<TCueRange> ranges = CueTrackRanges(sheet, 0, 44100, row.Total);
            // Fails for a row that expects a fault when none was thrown.
            EXPECT_EQ(row.Message, "");
            // Fatal, so that back() below is not called on an empty vector.
            ASSERT_EQ(ranges.size(), 5u);
            EXPECT_EQ(ranges.back().End, row.Total);
        } catch (const EAuException& e) {
            EXPECT_EQ(std::string(e.what()), row.Message);
        }
    }
}

// ---- FILE names ---------------------------------------------------------

TEST(CueSheet, FindsTheFileItNamesOrTheSameNameCompressed) {
    // A made-up disk: the resolver asks about files through the callback, so no real files are
    // needed. The set compares case exactly, so "Other.wav" can reach "/m/Other.WV" just because
    // the resolver also tries extensions in capitals.
    const std::set<std::string> disk = {"/m/album.flac", "/m/Other.WV", "/m/sub/t.ape", "/m/both.wav",
                                        "/m/both.flac",  "/m/noext.flac", "/m/a.b.tta"};
    const auto exists = [&](const std::string& path) { return disk.count(path) != 0; };
    const std::vector<std::string> extensions = {".flac", ".ape", ".wv", ".tta", ".wav"};
    struct TCase {
        std::string Folder, Name;
        TCueFileLocation::TStatus Status;
        std::string Path;
    };
    using L = TCueFileLocation;
    // A name that exists as written wins over a compressed twin, as both.wav does. Otherwise the
    // last extension is swapped, a.b.wav to a.b.tta, or one is added when there is none.
    // Backslashes count as separators, and "." and doubled slashes drop out. Absolute names, drive
    // letters and a ".." step are refused with no path, even where the result would stay inside
    // the folder; "..album.flac" is an ordinary name, as ".." is not a whole step there.
    const std::vector<TCase> rows = {
        {"/m", "album.flac", L::flNamed, "/m/album.flac"},
        {"/m/", "album.wav", L::flOtherExtension, "/m/album.flac"},
        {"/m", "Other.wav", L::flOtherExtension, "/m/Other.WV"},
        {"/m", "sub\\t.wav", L::flOtherExtension, "/m/sub/t.ape"},
        {"/m", "./sub//t.ape", L::flNamed, "/m/sub/t.ape"},
        {"/m", "both.wav", L::flNamed, "/m/both.wav"},
        {"/m", "noext", L::flOtherExtension, "/m/noext.flac"},
        {"/m", "a.b.wav", L::flOtherExtension, "/m/a.b.tta"},
        {"/m", "missing.wav", L::flMissing, "/m/missing.wav"},
        {"/m", "../m/album.flac", L::flRefused, ""},
        {"/m", "sub/../album.flac", L::flRefused, ""},
        {"/m", "..\\album.flac", L::flRefused, ""},
        {"/m", "/m/album.flac", L::flRefused, ""},
        {"/m", "C:\\Music\\album.wav", L::flRefused, ""},
        {"/m", "", L::flRefused, ""},
        {"/m", "sub/", L::flRefused, ""},
        {"/m", "..album.flac", L::flMissing, "/m/..album.flac"},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Name);
        const TCueFileLocation found = ResolveCueFile(row.Folder, row.Name, exists, extensions);
        EXPECT_EQ(found.Status, row.Status);
        EXPECT_EQ(found.Path, row.Path);
    }
}

// The CUESHEET block the flac tool writes for a CD image: its track and
// index offsets are samples, a hidden track leads, gaps end the track
// before, and the lead-out ends the last where the length is not known.
TEST(FlacCueSheet, TheToolsBlockGivesItsTracksInSamples) {
    corvanel::test::TTempDir dir;
    const std::string wav = dir / "s.wav", cue = dir / "s.cue", flac = dir / "s.flac";
    // Five seconds of 16-bit stereo at 44.1 kHz, which makes 220500 samples or 375 CD frames, with
    // a fixed seed for sox (-R).
    ASSERT_EQ(corvanel::test::Bash("sox -R -n -r 44100 -c 2 -b 16 -t wavpcm " + corvanel::test::Quote(wav) +
                                   " synth 5 sine 300")
                  .Status,
              0);
    // In frames, INDEX 01 falls at 30 for track 1 and at 160 for track 2 (2 * 75 + 10). Track 2's
    // gap begins at 150, which must not turn up as a boundary.
    const std::string sheet = "FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:30\n"
                              "  TRACK 02 AUDIO\n    INDEX 00 00:02:00\n    INDEX 01 00:02:10\n";
    corvanel::test::WriteFileBytes(cue, {sheet.begin(), sheet.end()});
    ASSERT_EQ(corvanel::test::Bash("flac -s -f --cuesheet=" + corvanel::test::Quote(cue) + " -o " +
                                   corvanel::test::Quote(flac) + " " + corvanel::test::Quote(wav))
                  .Status,
              0);
    const std::vector<std::uint8_t> file = corvanel::test::ReadFileBytes(flac);
    const std::vector<TFlacBlock> blocks = ReadFlacMetadataBlocks(file, {kFlacCueSheetBlock});
    // Fatal, since front() on an empty vector would be undefined. `block` below refers into
    // `blocks` and so lives as long as it does.
    ASSERT_EQ(blocks.size(), 1u);
    const std::vector<std::uint8_t>& block = blocks.front().Data;
    using TRanges = std::vector<std::tuple<int, std::int64_t, std::int64_t>>;
    const auto ranges = [](const std::vector<TCueRange>& got) {
        TRanges out;
        for (const TCueRange& r : got) out.emplace_back(r.Number, r.First, r.End);
        return out;
    };
    // In samples the cuts are 17640, 94080 and 220500, with the 30 frames before track 1 as range
    // 0.
    const TRanges expected = {{0, 0, 30 * 588}, {1, 30 * 588, 160 * 588}, {2, 160 * 588, 5 * 44100}};
    EXPECT_EQ(ranges(FlacCueSheetRanges(block, 5 * 44100)), expected);
    // With the length unknown, the end of track 2 comes from the block's lead-out, which the tool
    // set at the same 220500 samples.
    EXPECT_EQ(ranges(FlacCueSheetRanges(block, -1)), expected);
    // 100 frames are 58800 samples, short of track 2's start at 94080, so the block does not fit
    // the audio.
    EXPECT_THROW(FlacCueSheetRanges(block, 100 * 588), EAuException);

    // Cut anywhere, the block is damaged or short of tracks, never misread.
    for (std::size_t cut = 0; cut < block.size(); ++cut) {
        try {
            // The span covers the first `cut` bytes of the block, from an empty one up to one byte
            // short of the whole.
            const std::vector<TCueRange> got =
                FlacCueSheetRanges(std::span(block.data(), cut), 5 * 44100);
            // A cut block may still give ranges, and then each must start after the one before.
            // Counting from 1 leaves results of one range or none with nothing to compare.
            for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].First, got[i - 1].First) << cut;
        } catch (const EAuException& e) {
            // Two messages are allowed here; any other text, or an exception of another type,
            // fails the test.
            const std::string what = e.what();
            EXPECT_TRUE(what == "The file's CUESHEET block is damaged" || what == "Cue sheet has no tracks")
                << cut << ": " << what;
        }
    }
}

}  // namespace
