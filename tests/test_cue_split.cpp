// test-layer: app
// corvanel-convert splitting album images by their cue sheets, end to end:
// each track's PCM is the slice of the image's own decode its sheet gives,
// under the name, tags and report line the sheet gives it; a sheet that
// cannot be followed writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sndfile.h>

#include "app/CueSplit.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

// Copies the string by its length, so an embedded zero byte is kept and no terminator is added.
// The same helper serves sheets to be written and contents to be compared.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Splits text into lines and sorts them, so a comparison does not depend on the order in which
// tracks finished. std::getline drops the newline, and a newline at the very end adds no empty
// line, so "b\na\n" gives {"a", "b"} and an empty text gives an empty vector. Duplicate lines are
// kept, so a line reported twice still fails an equality check.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Gathers the regular files below a folder at any depth, as paths relative to it, such as
// "album/01 - A.wav". Directories are left out, so an empty subfolder goes unnoticed.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    // The directory iterator would throw on a path that does not exist. A missing folder therefore
    // gives the same empty set as an empty one, and a caller cannot tell the two apart.
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

// Samples per channel per second. At() depends on this rate: 44100 / 75 is the 588 samples it
// counts for a CD frame.
constexpr std::int64_t kRate = 44100;

// The samples of a WAV file libsndfile read back.
std::int64_t SamplesOf(const TWavReadBack& wav) {
    // Bytes for one value of one channel. 16-bit PCM has no case of its own and keeps this
    // default, as would a subtype the switch does not name, so an image of a new width needs a
    // case here.
    int bytes = 2;
    switch (wav.Format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_S8: bytes = 1; break;
        case SF_FORMAT_PCM_24: bytes = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: bytes = 4; break;
        default: break;
    }
    // A sample here means one value for each channel, so 24-bit audio in 6 channels divides by 3 *
    // 6 = 18 bytes. Channels is a divisor: pass only a file that opened.
    return static_cast<std::int64_t>(wav.Data.size()) / (bytes * wav.Channels);
}
constexpr std::int64_t kFrameBytes = 4;  // 16-bit stereo
// Over a minute, so that a file this long with cores to spare would be
// decoded in segments: a track must not be.
constexpr std::int64_t kImageSamples = kRate * 66;

// A 16-bit stereo image encoded by the flac tool from PCM no two blocks of
// which are alike, so that a slice off by one sample cannot pass.
void MakeLongImage(const std::string& flac) {
    // 2,910,600 samples of 4 bytes make 11,642,400 bytes, all held in memory and written out in
    // one go.
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(kImageSamples * kFrameBytes));
    // A fixed seed makes the image the same on each run. The generator relies on unsigned
    // arithmetic wrapping at 32 bits, which is well defined; a signed type would overflow.
    std::uint32_t noise = 12345;
    for (std::int64_t i = 0; i < kImageSamples; ++i) {
        noise = noise * 1103515245u + 12345u;
        // The top ten bits of the noise give 0 to 1023, which less 512 is -512 to 511. With the
        // sine's ±8000 the sum stays within about ±8512, well inside 16 bits, so the cast only
        // drops the fraction.
        const auto left = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i) * 0.01) +
                                                    static_cast<int>(noise >> 22) - 512);
        // The right channel is the left inverted and halved, plus 0 to 15 from the top four bits
        // of the noise. It differs from the left, so swapped channels would show in a comparison
        // too.
        const auto right = static_cast<std::int16_t>(-left / 2 + static_cast<int>(noise >> 28));
        const std::size_t at = static_cast<std::size_t>(i * kFrameBytes);
        // Low byte first and in two's complement, to match the --endian=little and --sign=signed
        // given to flac below. For example -2 is stored as 0xfe, 0xff. Change this layout and
        // those options together.
        pcm[at] = static_cast<std::uint8_t>(left & 0xff);
        pcm[at + 1] = static_cast<std::uint8_t>((left >> 8) & 0xff);
        pcm[at + 2] = static_cast<std::uint8_t>(right & 0xff);
        pcm[at + 3] = static_cast<std::uint8_t>((right >> 8) & 0xff);
    }
    const std::string raw = flac + ".raw";
    WriteFileBytes(raw, pcm);
    // Raw PCM has no header, so the tool has to be told the byte order, sign, channels, width and
    // rate; they must agree with the loop above and with kRate and kFrameBytes.
    const TRunResult encoded = Bash("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 "
                                    "--bps=16 --sample-rate=44100 -o " + Quote(flac) + " " + Quote(raw));
    // A fatal assertion returns from this helper only, not from the test that called it. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE, which also sees a failure raised here by way of
    // MakeLongAlbum.
    ASSERT_EQ(encoded.Status, 0) << encoded.Err;
    fs::remove(raw);
}

// The sheet in UTF-8: the ripper's WAV name, a hidden track before track 1,
// a pregap (INDEX 00) on track 2, a track without a title, a title with a
// slash and one in Japanese.
const std::string kLongSheetUtf8 =
    "REM GENRE Rock\r\n"
    "REM DATE 1999\r\n"
    "PERFORMER \"山田太郎\"\r\n"
    "TITLE \"夜明けの歌 アルバム\"\r\n"
    "FILE \"album.wav\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    TITLE \"One/Two\"\r\n"
    "    INDEX 01 00:01:00\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"夜明けの歌\"\r\n"
    "    INDEX 00 00:20:00\r\n"
    "    INDEX 01 00:22:10\r\n"
    "  TRACK 03 AUDIO\r\n"
    "    INDEX 01 00:40:00\r\n"
    "  TRACK 04 AUDIO\r\n"
    "    TITLE \"Four\"\r\n"
    "    PERFORMER \"Guest\"\r\n"
    "    INDEX 01 00:50:37\r\n";

// mm:ss:ff as samples at 44.1 kHz (588 samples a CD frame).
constexpr std::int64_t At(int minutes, int seconds, int frames) {
    // The cast comes first so that the whole product is computed in 64 bits. At(0, 22, 10) is (22
    // * 75 + 10) * 588 = 1660 * 588 = 976,080 samples.
    return (static_cast<std::int64_t>(minutes) * 60 * 75 + seconds * 75 + frames) * 588;
}

// One output file the long sheet should give. First and End are samples of the whole image, First
// included and End not; Number is the one the report shows, 0 for the audio ahead of track 1.
struct TExpectedTrack {
    std::string Name;
    int Number;
    std::int64_t First, End;
};

// The ranges meet end to end from 0 to kImageSamples, so no sample of the image is lost or written
// twice. The names show the title rules: the slash becomes an underscore, a track without a title
// is named by its number alone, and the Japanese title comes out in UTF-8 although the sheet is
// stored in CP932.
const std::vector<TExpectedTrack> kLongTracks = {
    {"00.wav", 0, 0, At(0, 1, 0)},
    // Track 2's gap is the end of track 1.
    {"01 - One_Two.wav", 1, At(0, 1, 0), At(0, 22, 10)},
    {"02 - \xe5\xa4\x9c\xe6\x98\x8e\xe3\x81\x91\xe3\x81\xae\xe6\xad\x8c.wav", 2, At(0, 22, 10), At(0, 40, 0)},
    {"03.wav", 3, At(0, 40, 0), At(0, 50, 37)},
    {"04 - Four.wav", 4, At(0, 50, 37), kImageSamples},
};

// An album folder: the long image and its sheet, in CP932 as a Japanese
// ripper writes it.
void MakeLongAlbum(const std::string& folder) {
    // The folder has to exist before the image, its raw PCM and the sheet are written into it.
    fs::create_directories(folder);
    MakeLongImage(folder + "/album.flac");
    WriteFileBytes(folder + "/album.utf8", Bytes(kLongSheetUtf8));
    const TRunResult converted =
        Bash("iconv -f UTF-8 -t CP932 " + Quote(folder + "/album.utf8") + " > " + Quote(folder + "/album.cue"));
    // The shell creates album.cue through the redirection even if iconv fails, so the file being
    // there proves nothing; the exit status has to be checked.
    ASSERT_EQ(converted.Status, 0) << converted.Err;
    fs::remove(folder + "/album.utf8");
}

// Uses the program's own whole conversion as the reference, then splits the same image with one
// job and with two and compares bytes, file names, report lines and the JSON report. Both runs
// must give the same result.
TEST(CueSplit, EachTrackIsItsSliceOfTheImagesDecodeOnOneOrTwoJobs) {
    TTempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeLongAlbum(dir / "in"));
    // The image named on its own converts whole: the decode the tracks are cut from.
    fs::create_directories(dir / "whole");
    // A whole conversion appends ".wav" to the full source name, hence album.flac.wav, while a
    // track is named from its number and title.
    const TRunResult whole = RunProgram(CORVANEL_CONVERT, {"-o", dir / "whole", dir / "in/album.flac"});
    ASSERT_EQ(whole.Status, 0) << whole.Err;
    const TWavReadBack image = ReadWavWithLibsndfile(dir / "whole/album.flac.wav");
    ASSERT_TRUE(image.Opened);
    // Guards the slicing below: the last track ends at kImageSamples, and a shorter decode would
    // put the iterators past the end of the vector.
    ASSERT_EQ(static_cast<std::int64_t>(image.Data.size()), kImageSamples * kFrameBytes);

    for (const std::string jobs : {"1", "2"}) {
        SCOPED_TRACE("-j " + jobs);
        const std::string out = dir / ("out" + jobs);
        fs::create_directories(out);
        // The report lies beside the output folder and not in it, so that FilesIn(out) lists
        // nothing but tracks.
        const std::string report = out + ".jsonl";
        const TRunResult r =
            RunProgram(CORVANEL_CONVERT, {"-j", jobs, "-o", out, "--report", report, dir / "in/album.cue"});
        ASSERT_EQ(r.Status, 0) << r.Err;
        std::vector<std::string> lines;
        std::set<std::string> names;
        for (const TExpectedTrack& track : kLongTracks) {
            char number[8];
            // Two digits with a leading zero, as in the file name: track 3 is reported as "03",
            // and the hidden track as "00".
            std::snprintf(number, sizeof number, "%02d", track.Number);
            // The sheet was written for the WAV file the image was made from.
            lines.push_back("converted: " + (dir / "in/album.cue") + " track " + number + " -> " + out + "/" +
                            track.Name + " (album.wav read as album.flac)");
            names.insert(track.Name);
            const TWavReadBack wav = ReadWavWithLibsndfile(out + "/" + track.Name);
            ASSERT_TRUE(wav.Opened) << track.Name;
            EXPECT_EQ(wav.SampleRate, kRate);
            EXPECT_EQ(wav.Channels, 2);
            // Sample positions become byte offsets through kFrameBytes. The first track, samples 0
            // to 44,100, is bytes 0 to 176,400 of the image's data.
            const std::vector<std::uint8_t> slice(image.Data.begin() + track.First * kFrameBytes,
                                                  image.Data.begin() + track.End * kFrameBytes);
            // Compared with == inside EXPECT_TRUE so that a mismatch prints the two sizes and not
            // the contents of vectors that run to megabytes.
            EXPECT_TRUE(wav.Data == slice) << track.Name << ": " << wav.Data.size() << " bytes, " << slice.size()
                                           << " expected";
        }
        std::sort(lines.begin(), lines.end());
        // With two jobs the lines may come in either order, so both sides are sorted. Comparing
        // the full lists also catches an extra line, such as a warning.
        EXPECT_EQ(SortedLines(r.Err), lines);
        EXPECT_EQ(FilesIn(out), names);
        // The JSON report names the track beside the sheet.
        const std::vector<std::uint8_t> reported = ReadFileBytes(report);
        const std::string json(reported.begin(), reported.end());
        // The JSON number is a plain 3, not the "03" of the file name. The searched text stops
        // after the status, so fields that follow it do not matter. The paths are put in as they
        // are, which needs a temporary path without characters that JSON escapes.
        EXPECT_NE(json.find("{\"source\":\"" + (dir / "in/album.cue") + "\",\"track\":3,\"destination\":\"" + out +
                            "/03.wav\",\"status\":\"converted\""),
                  std::string::npos)
            << json;
    }
}

// Two tracks on four cores: the long one starts with cores to spare, which
// a whole file of its length would decode in segments.
TEST(CueSplit, ALongTrackWithCoresToSpareIsStillItsExactSlice) {
    // The sheet starts its only track one CD frame in, so the image divides very unevenly: 588
    // samples for the hidden track and 2,910,012 for track 1. The short one is soon done, while
    // the other is still just under 66 seconds long.
    TTempDir dir;
    fs::create_directories(dir / "in");
    ASSERT_NO_FATAL_FAILURE(MakeLongImage(dir / "in/album.flac"));
    WriteFileBytes(dir / "in/late.cue",
                   Bytes("FILE \"album.flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Late\"\n    INDEX 01 00:00:01\n"));
    fs::create_directories(dir / "whole");
    fs::create_directories(dir / "out");
    ASSERT_EQ(RunProgram(CORVANEL_CONVERT, {"-o", dir / "whole", dir / "in/album.flac"}).Status, 0);
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-j", "4", "-o", dir / "out", dir / "in/late.cue"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const TWavReadBack image = ReadWavWithLibsndfile(dir / "whole/album.flac.wav");
    ASSERT_TRUE(image.Opened);
    // The two ranges share the boundary 588 and together cover the image, so a sample dropped or
    // repeated at the cut shows up in one of the files.
    for (const auto& [name, first, end] : {std::tuple<std::string, std::int64_t, std::int64_t>{"00.wav", 0, 588},
                                           {"01 - Late.wav", 588, kImageSamples}}) {
        const TWavReadBack wav = ReadWavWithLibsndfile(dir / ("out/" + name));
        ASSERT_TRUE(wav.Opened) << name;
        EXPECT_TRUE(wav.Data == std::vector<std::uint8_t>(image.Data.begin() + first * kFrameBytes,
                                                          image.Data.begin() + end * kFrameBytes))
            << name << ": " << wav.Data.size() << " bytes";
    }
}

// Converts a folder tree in which one image has a sheet and the other has none, then the same
// sheet again without an output folder.
TEST(CueSplit, WithRecursionAnImageIsConvertedThroughItsSheetOnly) {
    TTempDir dir;
    fs::create_directories(dir / "tree/album");
    fs::create_directories(dir / "tree/single");
    fs::create_directories(dir / "out");
    // The fixture holds 6615 samples. The second track begins at frame 5, which is sample 2940, so
    // both tracks have audio.
    const std::vector<std::uint8_t> fixture = ReadFileBytes(std::string(CORVANEL_FIXTURES) + "/flac-s16-2ch-44k.flac");
    WriteFileBytes(dir / "tree/album/image.flac", fixture);
    WriteFileBytes(dir / "tree/album/image.cue", Bytes("FILE \"image.flac\" WAVE\n"
                                                       "  TRACK 01 AUDIO\n    TITLE \"A\"\n    INDEX 01 00:00:00\n"
                                                       "  TRACK 02 AUDIO\n    TITLE \"B\"\n    INDEX 01 00:00:05\n"));
    // An image no sheet names still converts whole.
    WriteFileBytes(dir / "tree/single/song.flac", fixture);
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-r", "-o", dir / "out", dir / "tree"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The folders below the tree are repeated under the output folder. There is no
    // album/image.flac.wav here: an image taken up by a sheet must not be converted a second time
    // as a file of its own.
    EXPECT_EQ(FilesIn(dir / "out"),
              (std::set<std::string>{"album/01 - A.wav", "album/02 - B.wav", "single/song.flac.wav"}));
    EXPECT_EQ(SortedLines(r.Err),
              (std::vector<std::string>{
                  "converted: " + (dir / "tree/album/image.cue") + " track 01 -> " + (dir / "out/album/01 - A.wav"),
                  "converted: " + (dir / "tree/album/image.cue") + " track 02 -> " + (dir / "out/album/02 - B.wav"),
                  "converted: " + (dir / "tree/single/song.flac") + " -> " + (dir / "out/single/song.flac.wav")}));

    // Without -o the tracks go beside the sheet.
    const TRunResult beside = RunProgram(CORVANEL_CONVERT, {dir / "tree/album/image.cue"});
    ASSERT_EQ(beside.Status, 0) << beside.Err;
    // The image and the sheet must still be there beside the two tracks: splitting in place adds
    // files and removes none.
    EXPECT_EQ(FilesIn(dir / "tree/album"),
              (std::set<std::string>{"image.flac", "image.cue", "01 - A.wav", "02 - B.wav"}));
}

// Runs one faulty sheet per case in a fresh folder with the same short image, and expects exit
// status 1, a single line of error and an empty output folder.
TEST(CueSplit, ASheetThatCannotBeFollowedFailsOnceAndWritesNothing) {
    // Message is the start of the error, since some go on with a path. The positions are chosen
    // around the image's 6615 samples: frame 10 is sample 5880 and lies inside, frame 12 is sample
    // 7056 and lies past the end. Frames 8 and 6 are both inside, so only their order is wrong.
    // The line number stated is that of the INDEX or FILE line at fault, counted from 1.
    const struct {
        const char* Case;
        std::string Sheet;
        std::string Message;
    } cases[] = {
        {"missing image", "FILE \"gone.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "Cue sheet line 1: file not found: "},
        {"indexes out of order",
         "FILE \"image.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:05\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:00:02\n",
         "Cue sheet line 5: indexes out of order"},
        {"past the image's end",
         "FILE \"image.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n",
         "Cue sheet line 5: track 2 starts past the end of its file"},
        // The ripper's WAV name, and no image of its stem beside the sheet.
        {"missing image of the named stem", "FILE \"album.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "Cue sheet line 1: file not found: "},
        {"a gap after its track's start",
         "FILE \"image.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 00 00:00:08\n    INDEX 01 00:00:06\n",
         "Cue sheet line 6: indexes out of order"},
        // The gap lies inside the image: the track's own start is the fault.
        {"past the image's end after a gap inside it",
         "FILE \"image.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 00 00:00:10\n    INDEX 01 00:00:12\n",
         "Cue sheet line 6: track 2 starts past the end of its file"},
        {"unknown time format", "FILE \"image.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 0:0.5\n",
         "Cue sheet line 3: unknown time format"},
        {"no tracks", "TITLE \"Nothing\"\nFILE \"image.flac\" WAVE\n", "Cue sheet has no tracks"},
    };
    const std::vector<std::uint8_t> fixture = ReadFileBytes(std::string(CORVANEL_FIXTURES) + "/flac-s16-2ch-44k.flac");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        // Made anew for each case, so a file left by one faulty sheet cannot be counted against
        // the next.
        TTempDir dir;
        fs::create_directories(dir / "out");
        WriteFileBytes(dir / "image.flac", fixture);
        WriteFileBytes(dir / "album.cue", Bytes(c.Sheet));
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-o", dir / "out", dir / "album.cue"});
        EXPECT_EQ(r.Status, 1);
        const std::string head = "failed: " + (dir / "album.cue") + ": " + c.Message;
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // output begins with head without depending on what follows it.
        EXPECT_EQ(r.Err.rfind(head, 0), 0u) << r.Err;
        // One newline means one report for the sheet as a whole, even where it has two tracks and
        // only the second is at fault.
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
        // In several cases the first track could have been cut without trouble. It must not appear
        // either: the sheet is rejected before anything is written.
        EXPECT_EQ(FilesIn(dir / "out"), std::set<std::string>{});
    }
}

// The data of a WAV file as libsndfile reads it, sliced to samples [first, end).
std::vector<std::uint8_t> SliceOf(const TWavReadBack& wav, std::int64_t first, std::int64_t end) {
    // The bytes of one sample over all channels, found by dividing the data by its sample count,
    // so one helper serves all the layouts: 4 for 16-bit stereo, 1 for 8-bit mono, 18 for 24-bit
    // in 6 channels. The file must hold at least one sample, since the count is a divisor, and
    // first <= end <= that count must hold.
    const std::size_t frame = wav.Data.size() / static_cast<std::size_t>(SamplesOf(wav));
    return {wav.Data.begin() + static_cast<std::ptrdiff_t>(first * frame),
            wav.Data.begin() + static_cast<std::ptrdiff_t>(end * frame)};
}

// WAV images in the layouts rippers and tools write, each split by a sheet
// of two tracks into the slices of its own data chunk.
TEST(CueSplit, AWavImageOfAnyLayoutSplitsIntoItsDataChunksSlices) {
    // The -R option makes sox repeat the same noise on each run. The -rf64 always option is needed
    // because a file this short would otherwise get an ordinary RIFF header.
    const struct {
        const char* Case;
        std::string Make;  // writes $OUT
    } cases[] = {
        {"16-bit stereo", "sox -R -n -r 44100 -c 2 -b 16 -t wavpcm \"$OUT\" synth 0.3 whitenoise vol 0.5"},
        {"8-bit mono", "sox -R -n -r 44100 -c 1 -b 8 -t wavpcm \"$OUT\" synth 0.3 whitenoise vol 0.5"},
        {"24-bit extensible, 6 channels",
         "sox -R -n -r 48000 -c 6 -b 24 -t wav \"$OUT\" synth 0.3 whitenoise vol 0.5"},
        {"32-bit float", "sox -R -n -r 44100 -c 2 -e floating-point -b 32 -t wav \"$OUT\" synth 0.3 whitenoise"},
        {"RF64", "ffmpeg -v error -f lavfi -i anoisesrc=d=0.3:r=44100 -ac 2 -c:a pcm_s16le -rf64 always "
                 "-f wav \"$OUT\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        TTempDir dir;
        fs::create_directories(dir / "out");
        const std::string image = dir / "image.wav";
        // The semicolon matters: it sets OUT as a shell variable before the command is read.
        // Written as a prefix to the command itself, "$OUT" would be expanded before the
        // assignment took effect.
        const TRunResult made = Bash("OUT=" + Quote(image) + "; " + c.Make);
        ASSERT_EQ(made.Status, 0) << made.Err;
        const TWavReadBack source = ReadWavWithLibsndfile(image);
        ASSERT_TRUE(source.Opened);
        // 0.1 s in: 4410 samples at 44.1 kHz, and 4800 at 48 kHz, where no
        // CD frame is a whole number of samples (7.5 frames of 640).
        WriteFileBytes(dir / "album.cue", Bytes("FILE \"image.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                                "  TRACK 02 AUDIO\n    INDEX 01 00:00:07\n"));
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-o", dir / "out", dir / "album.cue"});
        ASSERT_EQ(r.Status, 0) << r.Err;
        // Frame 7 in samples at the image's own rate: 4116 at 44.1 kHz and 4480 at 48 kHz. The
        // multiplication has to come first, since 7 / 75 is 0 in integers.
        const std::int64_t cut = source.SampleRate * 7 / 75;
        const TWavReadBack first = ReadWavWithLibsndfile(dir / "out/01.wav");
        const TWavReadBack second = ReadWavWithLibsndfile(dir / "out/02.wav");
        ASSERT_TRUE(first.Opened && second.Opened);
        // Masked to the sample encoding, so that the tracks must keep the width and kind of the
        // source's samples while the container, such as RF64, is free to differ.
        EXPECT_EQ(first.Format & SF_FORMAT_SUBMASK, source.Format & SF_FORMAT_SUBMASK);
        EXPECT_EQ(first.Channels, source.Channels);
        EXPECT_EQ(first.SampleRate, source.SampleRate);
        EXPECT_TRUE(first.Data == SliceOf(source, 0, cut)) << first.Data.size() << " bytes";
        // The second slice starts at the very sample where the first one ended and runs to the end
        // of the data, so the two files together hold all of the source once.
        EXPECT_TRUE(second.Data == SliceOf(source, cut, SamplesOf(source))) << second.Data.size() << " bytes";
    }
}

// Two bad images in one run: one cut short inside its second track, and one that cannot be read as
// audio. The first still gives its intact track.
TEST(CueSplit, ADamagedWavImageFailsItsTracksAndLeavesNoneOfTheirFiles) {
    TTempDir dir;
    fs::create_directories(dir / "out");
    const std::string whole = dir / "whole.wav";
    ASSERT_EQ(Bash("sox -R -n -r 44100 -c 2 -b 16 -t wavpcm " + Quote(whole) + " synth 1 whitenoise").Status, 0);
    // One second of 16-bit stereo is 44,100 samples behind a 44-byte header. The copy written next
    // keeps the header and 30,000 of the samples, 4 bytes each.
    std::vector<std::uint8_t> bytes = ReadFileBytes(whole);
    // Cut in the second track: the data chunk states more than is there.
    WriteFileBytes(dir / "cut.wav", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44 + 4 * 30000));
    // Track 2 starts at frame 20, sample 11,760. Track 1 ends there, inside the 30,000 samples
    // present, so it converts. Track 2 should have 44,100 - 11,760 = 32,340 samples but finds
    // 30,000 - 11,760 = 18,240, the two numbers in the expected message.
    WriteFileBytes(dir / "cut.cue", Bytes("FILE \"cut.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                          "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n"));
    // Not a WAV file at all, under the name.
    WriteFileBytes(dir / "junk.wav", Bytes("RIFF....WAVEfmt "));
    WriteFileBytes(dir / "junk.cue", Bytes("FILE \"junk.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-o", dir / "out", dir / "cut.cue", dir / "junk.cue"});
    EXPECT_EQ(r.Status, 1);
    // The two faults are reported at different levels. The cut image fails one track by number,
    // while the unreadable one fails its sheet at the FILE line, with no track named.
    EXPECT_EQ(SortedLines(r.Err),
              (std::vector<std::string>{
                  "converted: " + (dir / "cut.cue") + " track 01 -> " + (dir / "out/01.wav"),
                  "failed: " + (dir / "cut.cue") + " track 02: The file ends early: 18240 of 32340 samples",
                  "failed: " + (dir / "junk.cue") + ": Cue sheet line 1: " + (dir / "junk.wav") +
                      ": Not a valid audio file"}));
    // Track 2 had over half of its audio to write when it failed; no partial 02.wav may stay
    // behind.
    EXPECT_EQ(FilesIn(dir / "out"), std::set<std::string>{"01.wav"});
}

// Albums ripped to a file per track: a gap at the head of a file is the end
// of the track before ("gaps prepended"), and one at the tail of a file is
// its own track's end ("gaps appended"); either way a track's output holds
// its audio up to the next track's INDEX 01, across the files.
TEST(CueSplit, ATrackWhoseGapStartsTheNextFileTakesItsHeadAcrossTheFiles) {
    TTempDir dir;
    fs::create_directories(dir / "out");
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(Bash("sox -R -n -r 44100 -c 2 -b 16 -t wavpcm " + Quote(dir / (std::string(name) + ".wav")) +
                       " synth 0.5 whitenoise")
                      .Status,
                  0);
    // The files are half a second each, 22,050 samples. Track 1 is all of a.wav plus the first 10
    // frames of b.wav, 22,050 + 5,880 = 27,930 samples. Track 2 is the remaining 16,170 samples of
    // b.wav: the INDEX 00 of track 3 at frame 20 does not end it, because track 3 begins at its
    // INDEX 01 in c.wav.
    WriteFileBytes(dir / "album.cue", Bytes("FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                            "FILE \"b.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
                                            "    INDEX 01 00:00:10\n"
                                            "  TRACK 03 AUDIO\n    INDEX 00 00:00:20\n"
                                            "FILE \"c.wav\" WAVE\n    INDEX 01 00:00:00\n"));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-j", "2", "-o", dir / "out", dir / "album.cue"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const TWavReadBack a = ReadWavWithLibsndfile(dir / "a.wav");
    const TWavReadBack b = ReadWavWithLibsndfile(dir / "b.wav");
    const TWavReadBack c = ReadWavWithLibsndfile(dir / "c.wav");
    // The expected first track is built by joining the data of a.wav and the head of b.wav, with
    // nothing in between: no second header and no silence at the seam.
    std::vector<std::uint8_t> one = a.Data;
    const std::vector<std::uint8_t> head = SliceOf(b, 0, 10 * 588);
    one.insert(one.end(), head.begin(), head.end());
    const std::vector<std::uint8_t> two = SliceOf(b, 10 * 588, SamplesOf(b));
    EXPECT_TRUE(ReadWavWithLibsndfile(dir / "out/01.wav").Data == one);
    EXPECT_TRUE(ReadWavWithLibsndfile(dir / "out/02.wav").Data == two);
    EXPECT_TRUE(ReadWavWithLibsndfile(dir / "out/03.wav").Data == c.Data);
    EXPECT_EQ(FilesIn(dir / "out"), (std::set<std::string>{"01.wav", "02.wav", "03.wav"}));

    // A file of another format cannot end the track: it fails and leaves nothing.
    ASSERT_EQ(Bash("sox -R -n -r 48000 -c 2 -b 16 -t wavpcm " + Quote(dir / "b.wav") + " synth 0.5 whitenoise").Status,
              0);
    // The first run left a good 01.wav here. Without clearing the folder, the check that the
    // failed track leaves no file would find the old one.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    const TRunResult mixed = RunProgram(CORVANEL_CONVERT, {"-o", dir / "out", dir / "album.cue"});
    EXPECT_EQ(mixed.Status, 1);
    // Searched for and not compared in full, because the other tracks do not cross files of
    // differing formats and report lines of their own.
    EXPECT_NE(mixed.Err.find("failed: " + (dir / "album.cue") + " track 01: The files of the track differ in format"),
              std::string::npos)
        << mixed.Err;
    EXPECT_FALSE(fs::exists(dir / "out/01.wav"));
}

// A five-second CD image and the sheet it carries, as rippers embed it.
const std::string kEmbeddedSheet =
    "PERFORMER \"Band\"\nTITLE \"Inside\"\nFILE \"whatever.wav\" WAVE\n"
    "  TRACK 01 AUDIO\n    TITLE \"Alpha\"\n    INDEX 00 00:00:00\n    INDEX 01 00:00:30\n"
    "  TRACK 02 AUDIO\n    TITLE \"Beta\"\n    INDEX 00 00:02:00\n    INDEX 01 00:02:10\n"
    "  TRACK 03 AUDIO\n    TITLE \"Gamma\"\n    INDEX 01 00:03:74\n";

// One track of the embedded sheet with the two names it may get. A FLAC CUESHEET block stores
// positions but no titles, so a split from it can name files by number only. First and End are
// samples of the source, End not included.
struct TEmbeddedTrack {
    std::string Titled, Untitled;  // its name from a sheet with titles, and from FLAC's block
    std::int64_t First, End;
};
// The audio before track 1's INDEX 01 becomes 00.wav, 30 frames or 17,640 samples, although the
// sheet marks it as that track's gap. Track 1 likewise runs on through track 2's gap to 00:02:10.
// The last track ends with the five seconds of audio, at sample 220,500.
const std::vector<TEmbeddedTrack> kEmbeddedTracks = {
    {"00.wav", "00.wav", 0, At(0, 0, 30)},
    {"01 - Alpha.wav", "01.wav", At(0, 0, 30), At(0, 2, 10)},
    {"02 - Beta.wav", "02.wav", At(0, 2, 10), At(0, 3, 74)},
    {"03 - Gamma.wav", "03.wav", At(0, 3, 74), 5 * kRate},
};

// Puts the same sheet into images in three ways and splits them with --split, then checks which
// sheet wins under -r and how images with no sheet or a faulty one are handled.
TEST(CueSplit, WithSplitAnImageCarryingItsSheetBecomesItsTracks) {
    TTempDir dir;
    const std::string wav = dir / "source.wav";
    ASSERT_EQ(Bash("sox -R -n -r 44100 -c 2 -b 16 -t wavpcm " + Quote(wav) + " synth 5 whitenoise vol 0.3").Status, 0);
    WriteFileBytes(dir / "sheet.cue", Bytes(kEmbeddedSheet));
    const TWavReadBack source = ReadWavWithLibsndfile(wav);
    ASSERT_TRUE(source.Opened);
    // Titled selects the expected names and also the expected album. The block case sets
    // ALBUM=Tagged on the image, because a block has no album title to offer; in the other two the
    // sheet's own TITLE must win. The "@" tells wavpack to read the item's value from a file.
    const struct {
        const char* Case;
        std::string Image;
        std::string Make;  // from $WAV and $CUE into $OUT
        bool Titled;
    } cases[] = {
        {"FLAC CUESHEET block", "block.flac", "flac -s -f --cuesheet=\"$CUE\" -T ALBUM=Tagged -o \"$OUT\" \"$WAV\"",
         false},
        {"FLAC CUESHEET comment", "comment.flac",
         "flac -s -f -o \"$OUT\" \"$WAV\" && metaflac --set-tag-from-file=CUESHEET=\"$CUE\" \"$OUT\"", true},
        {"WavPack Cuesheet item", "item.wv", "wavpack -q -y -w \"Cuesheet=@$CUE\" \"$WAV\" -o \"$OUT\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        const std::string image = dir / c.Image;
        const TRunResult made = Bash("WAV=" + Quote(wav) + " CUE=" + Quote(dir / "sheet.cue") + " OUT=" + Quote(image) +
                                     "; " + c.Make);
        ASSERT_EQ(made.Status, 0) << made.Err;
        const std::string out = dir / ("out-" + c.Image);
        fs::create_directories(out);
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--split", "--tags", "-j", "2", "-o", out, image});
        ASSERT_EQ(r.Status, 0) << r.Err;
        std::set<std::string> names;
        std::vector<std::string> lines;
        for (const TEmbeddedTrack& track : kEmbeddedTracks) {
            const std::string& name = c.Titled ? track.Titled : track.Untitled;
            names.insert(name);
            // Both forms of name begin with the two-digit track number, so its first two
            // characters are what the report shows after "track".
            lines.push_back("converted: " + image + " track " + name.substr(0, 2) + " -> " + out + "/" + name);
            const TWavReadBack got = ReadWavWithLibsndfile(out + "/" + name);
            ASSERT_TRUE(got.Opened) << name;
            EXPECT_TRUE(got.Data == SliceOf(source, track.First, track.End)) << name << ": " << got.Data.size();
        }
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(SortedLines(r.Err), lines);
        // This has to come before the whole conversion further down, which writes one more file
        // into the same folder.
        EXPECT_EQ(FilesIn(out), names);
        // The sheet's album where it has one, else the image's own.
        const TRunResult probe = Bash("ffprobe -v error -show_entries format_tags=album -of csv=p=0 " +
                                      Quote(out + "/" + (c.Titled ? kEmbeddedTracks[1].Titled : "01.wav")));
        // The csv writer with p=0 prints the bare value without a section name, so the output is
        // the album and a newline.
        EXPECT_EQ(probe.Out, c.Titled ? "Inside\n" : "Tagged\n");

        // Without --split the image converts whole, as it always has.
        const TRunResult whole = RunProgram(CORVANEL_CONVERT, {"-o", out, image});
        ASSERT_EQ(whole.Status, 0) << whole.Err;
        // The image carries a sheet but was named without --split, so all of the source's data
        // must come back in one file.
        EXPECT_TRUE(ReadWavWithLibsndfile(out + "/" + c.Image + ".wav").Data == source.Data);
    }

    // With -r, a sheet beside the image is the one followed, once.
    fs::create_directories(dir / "tree");
    // This copy carries the embedded sheet with its three tracks, while the sheet written beside
    // it has a single track at 0. The one line expected below shows that the embedded sheet was
    // not followed as well and that the image was not also converted whole.
    fs::copy_file(dir / "comment.flac", dir / "tree/comment.flac");
    WriteFileBytes(dir / "tree/beside.cue", Bytes("FILE \"comment.flac\" WAVE\n  TRACK 01 AUDIO\n"
                                                  "    TITLE \"Only\"\n    INDEX 01 00:00:00\n"));
    fs::create_directories(dir / "tree-out");
    const TRunResult tree = RunProgram(CORVANEL_CONVERT, {"--split", "-r", "-o", dir / "tree-out", dir / "tree"});
    ASSERT_EQ(tree.Status, 0) << tree.Err;
    EXPECT_EQ(SortedLines(tree.Err), std::vector<std::string>{"converted: " + (dir / "tree/beside.cue") +
                                                              " track 01 -> " + (dir / "tree-out/01 - Only.wav")});

    // An image without a sheet converts whole under --split too; one whose
    // sheet cannot be followed fails once and writes nothing.
    const std::string plain = dir / "plain.flac";
    // Encoded straight from the WAV file, so this image carries no sheet. The faulty one is a copy
    // of it with only the CUESHEET comment added.
    ASSERT_EQ(Bash("flac -s -f -o " + Quote(plain) + " " + Quote(wav)).Status, 0);
    const std::string bad = dir / "bad.flac";
    WriteFileBytes(dir / "bad.cue", Bytes("FILE \"x.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:02:00\n"
                                          "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n"));
    ASSERT_EQ(Bash("cp " + Quote(plain) + " " + Quote(bad) + " && metaflac --set-tag-from-file=CUESHEET=" +
                   Quote(dir / "bad.cue") + " " + Quote(bad))
                  .Status,
              0);
    fs::create_directories(dir / "mixed");
    // Both images go into one run: the faulty one makes the exit status 1 but does not stop the
    // plain one from being converted.
    const TRunResult mixed = RunProgram(CORVANEL_CONVERT, {"--split", "-o", dir / "mixed", plain, bad});
    EXPECT_EQ(mixed.Status, 1);
    EXPECT_EQ(SortedLines(mixed.Err),
              (std::vector<std::string>{"converted: " + plain + " -> " + (dir / "mixed/plain.flac.wav"),
                                        "failed: " + bad + ": Cue sheet line 5: indexes out of order"}));
    EXPECT_EQ(FilesIn(dir / "mixed"), std::set<std::string>{"plain.flac.wav"});
}

// The short fixture: 6615 samples, 11.25 CD frames.
const std::string kShortSheet =
    "REM DATE 2001\nREM GENRE Noise\nPERFORMER \"Band\"\nTITLE \"Disc\"\n"
    "FILE \"image.flac\" WAVE\n"
    "  TRACK 01 AUDIO\n    TITLE \"First\"\n    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n    TITLE \"Second\"\n    PERFORMER \"Guest\"\n    INDEX 01 00:00:05\n"
    "  TRACK 03 AUDIO\n    TITLE \"Third\"\n    INDEX 01 00:00:08\n";

// Splits with -n while one of three tracks already has a file, then removes that file and runs
// again, reading the tags back with ffprobe.
TEST(CueSplit, TagsComeFromTheSheetAndNoClobberKeepsAnExistingTrack) {
    TTempDir dir;
    fs::create_directories(dir / "out");
    WriteFileBytes(dir / "image.flac", ReadFileBytes(std::string(CORVANEL_FIXTURES) + "/flac-s16-2ch-44k.flac"));
    WriteFileBytes(dir / "album.cue", Bytes(kShortSheet));
    // Four bytes that are no WAV file, put under the exact name track 2 would get. Any write to
    // that file would show in the byte comparison below.
    WriteFileBytes(dir / "out/02 - Second.wav", Bytes("kept"));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"-n", "--tags", "-o", dir / "out", dir / "album.cue"});
    // A skipped track is not a failure: the exit status stays 0.
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(SortedLines(r.Err),
              (std::vector<std::string>{
                  "converted: " + (dir / "album.cue") + " track 01 -> " + (dir / "out/01 - First.wav"),
                  "converted: " + (dir / "album.cue") + " track 03 -> " + (dir / "out/03 - Third.wav"),
                  "skipped: " + (dir / "album.cue") + " track 02: output exists"}));
    EXPECT_EQ(ReadFileBytes(dir / "out/02 - Second.wav"), Bytes("kept"));

    // Returns the tags of one output file as sorted "TAG:key=value" lines. It uses EXPECT and not
    // ASSERT for the status, since a fatal assertion needs a function that returns nothing.
    const auto tags = [&](const std::string& name) {
        const TRunResult probe = RunProgram("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of",
                                                        "default=noprint_wrappers=1", dir / ("out/" + name)});
        EXPECT_EQ(probe.Status, 0) << probe.Err;
        return SortedLines(probe.Out);
    };
    // Track 3 has no PERFORMER of its own, so its artist is the album's, "Band". The full list is
    // compared, so a tag beyond these six would fail too.
    EXPECT_EQ(tags("03 - Third.wav"),
              (std::vector<std::string>{"TAG:album=Disc", "TAG:artist=Band", "TAG:date=2001", "TAG:genre=Noise",
                                        "TAG:title=Third", "TAG:track=3"}));
    // With the file gone, -n no longer holds track 2 back, while tracks 1 and 3 now exist and stay
    // as they are.
    fs::remove(dir / "out/02 - Second.wav");
    const TRunResult again = RunProgram(CORVANEL_CONVERT, {"-n", "--tags", "-o", dir / "out", dir / "album.cue"});
    ASSERT_EQ(again.Status, 0) << again.Err;
    // A track's own PERFORMER replaces the album's as artist; album, date and genre still come
    // from the head of the sheet.
    EXPECT_EQ(tags("02 - Second.wav"),
              (std::vector<std::string>{"TAG:album=Disc", "TAG:artist=Guest", "TAG:date=2001", "TAG:genre=Noise",
                                        "TAG:title=Second", "TAG:track=2"}));
}

// Gives a sheet with one byte above ASCII and names its encoding, then reads the result from the
// output's file name.
TEST(CueSplit, TheEncodingNamedReadsTheSheet) {
    TTempDir dir;
    fs::create_directories(dir / "out");
    WriteFileBytes(dir / "image.flac", ReadFileBytes(std::string(CORVANEL_FIXTURES) + "/flac-s16-2ch-44k.flac"));
    // 0xe9 is é in ISO-8859-1 and щ (U+0449) in ISO-8859-5.
    WriteFileBytes(dir / "album.cue", Bytes("FILE \"image.flac\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"Caf\xe9\"\n"
                                            "    INDEX 01 00:00:00\n"));
    const TRunResult r =
        RunProgram(CORVANEL_CONVERT, {"--cue-encoding=ISO-8859-5", "-o", dir / "out", dir / "album.cue"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The name is in UTF-8, where U+0449 is the two bytes 0xd1 0x89. Had the byte been read as
    // ISO-8859-1, the name would end in 0xc3 0xa9.
    EXPECT_EQ(FilesIn(dir / "out"), std::set<std::string>{"01 - Caf\xd1\x89.wav"});
    const TRunResult unknown = RunProgram(CORVANEL_CONVERT, {"--cue-encoding=NO-SUCH-CODE", dir / "album.cue"});
    // An encoding that does not exist gives status 2, apart from the status 1 of a sheet that
    // cannot be followed.
    EXPECT_EQ(unknown.Status, 2) << unknown.Err;
}

// Calls TrackFileName directly, without running the program, to reach titles that are awkward to
// put in a sheet, such as one with a zero byte.
TEST(CueSplit, TrackNamesHoldNoSeparatorOrControlAndFitTheSystemsLimit) {
    // The "\x7f" and "d" are separate literals because a hex escape takes in all the hex digits
    // after it, and "\x7fd" would be a single one. The title with a zero byte states its length,
    // since otherwise the string would end at that byte.
    const struct {
        int Number;
        std::string Title;
        std::string Name;
    } cases[] = {
        {7, "", "07.wav"},
        {12, "a/b\tc\x7f" "d", "12 - a_b_c_d.wav"},
        {1, std::string("x\0y", 3), "01 - x_y.wav"},
        // 250 ASCII bytes: cut to the 246 that fit beside "01 - " and ".wav".
        {1, std::string(250, 'a'), "01 - " + std::string(246, 'a') + ".wav"},
        // 3-byte characters after one byte: the limit cuts through the 82nd,
        // which is dropped whole.
        {1, [] {
             std::string t = "x";
             for (int i = 0; i < 100; ++i) t += "\xe6\xad\x8c";
             return t;
         }(),
         [] {
             // The title may take 255 - 5 - 4 = 246 bytes. One byte and 81 characters of 3 bytes
             // make 244; an 82nd would need 247. The name is thus 253 bytes long, under the limit,
             // and holds no broken character.
             std::string t = "01 - x";
             for (int i = 0; i < 81; ++i) t += "\xe6\xad\x8c";
             return t + ".wav";
         }()},
    };
    for (const auto& c : cases) {
        const std::string name = TrackFileName(c.Number, c.Title);
        EXPECT_EQ(name, c.Name);
        // The limit counts bytes, not characters, so it is checked on size(). The 250-byte title
        // reaches it exactly: 5 + 246 + 4 = 255.
        EXPECT_LE(name.size(), 255u);
    }
}

}  // namespace
}  // namespace corvanel::test
