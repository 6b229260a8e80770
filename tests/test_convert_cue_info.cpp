// test-layer: app
// corvanel-convert --info on a cue sheet, end to end: the tracks the real
// program lists, timed by the image it opens; and a folder's listing takes
// no cue sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Fixture(const std::string& name) {
    return ReadFileBytes(std::string(CORVANEL_FIXTURES) + "/" + name);
}

// The fixture holds 6615 samples at 44100 Hz: 0.150 s, 11.25 CD frames.
// The sheet names the WAV file it was ripped to, as rippers' sheets do, in
// CP932 (Shift_JIS as Windows writes it) with CRLF line ends.
const std::string kSheet =
    "REM GENRE Noise\r\n"
    "PERFORMER \"\x8e\x52\x93\x63\x91\xbe\x98\x59\"\r\n"
    "TITLE \"\x96\xe9\x96\xbe\x82\xaf\x82\xcc\x89\xcc \x83\x41\x83\x8b\x83\x6f\x83\x80\"\r\n"
    "FILE \"album.wav\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    TITLE \"One\"\r\n"
    "    INDEX 00 00:00:00\r\n"
    "    INDEX 01 00:00:02\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"Two\"\r\n"
    "    PERFORMER \"Guest\"\r\n"
    "    INDEX 01 00:00:05\r\n"
    "  TRACK 03 AUDIO\r\n"
    "    TITLE \"Line\x1b[31m\"\r\n"
    "    INDEX 01 00:00:09\r\n";

TEST(ConvertCueInfo, ListsTheTracksTimedByTheImage) {
    TTempDir dir;
    WriteFileBytes(dir / "album.flac", Fixture("flac-s16-2ch-44k.flac"));
    WriteFileBytes(dir / "album.cue", Bytes(kSheet));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", dir / "album.cue"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, "cue=" + (dir / "album.cue") +
                         "\n"
                         "encoding=CP932\n"
                         // 夜明けの歌 アルバム, 山田太郎
                         "title=\xe5\xa4\x9c\xe6\x98\x8e\xe3\x81\x91\xe3\x81\xae\xe6\xad\x8c "
                         "\xe3\x82\xa2\xe3\x83\xab\xe3\x83\x90\xe3\x83\xa0\n"
                         "performer=\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e\n"
                         "rem_GENRE=Noise\n"
                         "\n"
                         "file=" + (dir / "album.flac") +
                         "\n"
                         "file_named=album.wav\n"
                         "sample_rate=44100\n"
                         "samples=6615\n"
                         "duration=0.150\n"
                         "\n"
                         // 2 frames: 1176 samples before track 1.
                         "track=00\nstart=00:00.000\nlength=00:00.027\n"
                         "\n"
                         "track=01\nstart=00:00.027\nlength=00:00.040\ntitle=One\n"
                         "\n"
                         "track=02\nstart=00:00.067\nlength=00:00.053\ntitle=Two\nperformer=Guest\n"
                         "\n"
                         // To the image's end: 6615 - 5292 samples.
                         "track=03\nstart=00:00.120\nlength=00:00.030\ntitle='Line'$'\\033''[31m'\n");
}

// Without its image the sheet still gives the starts and all lengths but the
// last; a track past the image's end is named with its line.
TEST(ConvertCueInfo, SaysWhatIsWrongWithTheImage) {
    struct TCase {
        const char* Label;
        std::string Sheet;
        bool Image;
        std::vector<std::string> Lines;  // each must be printed
        std::vector<std::string> Absent;
    };
    std::string late = kSheet;
    late.replace(late.find("00:00:09"), 8, "00:00:12");
    const std::vector<TCase> rows = {
        {"missing", kSheet, false, {"file_error=File not found", "duration=unknown", "track=02\nstart=00:00.067\nlength=00:00.053\n",
          "track=03\nstart=00:00.120\ntitle="}, {"sample_rate="}},
        {"a track past the end", late, true,
         {"sample_rate=44100\n", "file_error=Cue sheet line 15: track 3 starts past the end of its file",
          "track=03\nstart=00:00.160\ntitle="}, {}},
        {"outside the folder", "FILE \"../album.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", true,
         {"file=../album.flac\n", "file_error=Cue sheet line 1: the FILE is outside the sheet's folder"},
         {"sample_rate="}},
    };
    for (const TCase& row : rows) {
        SCOPED_TRACE(row.Label);
        TTempDir dir;
        std::filesystem::create_directories(dir / "sub");
        if (row.Image) WriteFileBytes(dir / "sub/album.flac", Fixture("flac-s16-2ch-44k.flac"));
        WriteFileBytes(dir / "album.flac", Fixture("flac-s16-2ch-44k.flac"));
        WriteFileBytes(dir / "sub/album.cue", Bytes(row.Sheet));
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", dir / "sub/album.cue"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        for (const std::string& line : row.Lines) EXPECT_NE(r.Out.find(line), std::string::npos) << line << "\n" << r.Out;
        for (const std::string& line : row.Absent) EXPECT_EQ(r.Out.find(line), std::string::npos) << line << "\n" << r.Out;
    }
}

// A sheet that cannot be parsed fails as a file does, with its line; the
// files after it are still listed.
TEST(ConvertCueInfo, ASheetItCannotParseFailsWithItsLine) {
    TTempDir dir;
    WriteFileBytes(dir / "bad.cue", Bytes("FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n"));
    WriteFileBytes(dir / "b.flac", Fixture("flac-u8-1ch-48k.flac"));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", dir / "bad.cue", dir / "b.flac"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("Cue sheet line 3: unknown time format \"00:00:75\""), std::string::npos) << r.Err;
    EXPECT_NE(r.Out.find("file=" + (dir / "b.flac")), std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find("cue="), std::string::npos) << r.Out;
}

// A WAV image is timed as any image is: the last track's length is known.
TEST(ConvertCueInfo, AWavImageIsTimedByItsDataChunk) {
    TTempDir dir;
    ASSERT_EQ(Bash("sox -R -n -r 44100 -c 2 -b 16 -t wavpcm " + Quote(dir / "album.wav") + " synth 1 sine 440").Status, 0);
    WriteFileBytes(dir / "album.cue", Bytes("FILE \"album.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                            "  TRACK 02 AUDIO\n    INDEX 01 00:00:30\n"));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", dir / "album.cue"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_NE(r.Out.find("sample_rate=44100\nsamples=44100\nduration=1.000\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("track=02\nstart=00:00.400\nlength=00:00.600\n"), std::string::npos) << r.Out;
}

// --info -r lists the image, not the sheet; a folder's conversion splits
// the image by its sheet instead (see test_cue_split.cpp).
TEST(ConvertCueInfo, AFolderScanListsNoCueSheet) {
    TTempDir dir;
    std::filesystem::create_directories(dir / "in");
    WriteFileBytes(dir / "in/album.flac", Fixture("flac-s16-2ch-44k.flac"));
    WriteFileBytes(dir / "in/album.cue", Bytes(kSheet));
    const TRunResult info = RunProgram(CORVANEL_CONVERT, {"--info", "-r", dir / "in"});
    ASSERT_EQ(info.Status, 0) << info.Err;
    EXPECT_EQ(info.Out.find("cue="), std::string::npos) << info.Out;
    EXPECT_NE(info.Out.find("file=" + (dir / "in/album.flac")), std::string::npos) << info.Out;
}

}  // namespace
}  // namespace corvanel::test
