// test-layer: app
// Album images split by their cue sheets, held against shntool's shnsplit
// cutting the ffmpeg program's decode of the same image by the same sheet:
// a Monkey's Audio, a FLAC and a WavPack image of one audio, each read
// through a Japanese sheet in CP932 and a Russian one in CP1251, give the
// same track files byte for byte, under the sheet's names and tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

// One layout for every sheet: a hidden track before track 1, gaps (INDEX 00)
// before tracks 2 and 4, track 3 without a title, and a last track that ends
// inside a CD frame. Times in CD frames (588 samples at 44.1 kHz).
constexpr std::int64_t kImageSamples = 6 * 44100 + 123;
struct TTrackLayout {
    int Number;
    std::int64_t Gap;    // INDEX 00, -1 for none
    std::int64_t Start;  // INDEX 01
};
const TTrackLayout kLayout[] = {{1, -1, 40}, {2, 95, 127}, {3, -1, 210}, {4, 235, 258}, {5, -1, 370}};
// What each output holds, in samples, worked out from the times above: a
// gap is the end of the track before it.
const std::int64_t kTrackSamples[] = {40 * 588,         (127 - 40) * 588,  (210 - 127) * 588,
                                      (258 - 210) * 588, (370 - 258) * 588, kImageSamples - 370 * 588};

std::string Time(std::int64_t frames) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(frames / 75 / 60),
                  static_cast<int>(frames / 75 % 60), static_cast<int>(frames % 75));
    return text;
}

struct TSheetText {
    const char* Name;      // the .cue file's stem
    const char* Encoding;  // as iconv names it
    std::string Album, Artist, Date, Genre;
    std::vector<std::string> Titles;  // tracks 1 to 5; empty: no TITLE line
};

// As a ripper writes them: the album's fields, and every track's performer.
const TSheetText kSheets[] = {
    {"japanese", "CP932", "夏の終わりの物語", "青空楽団", "2003", "J-Pop",
     {"はじまりの朝", "海辺の街で君を待つ", "", "雨上がりの空に虹が架かる", "さよなら、また会う日まで"}},
    {"russian", "CP1251", "Песни старого города", "Белые ночи", "1987", "Rock",
     {"Утро над рекой", "Дорога домой", "", "Осенний вальс", "Последний трамвай"}},
};

// The sheet in UTF-8; it names the WAV file the ripper read, which the
// image of the same stem stands in for.
std::string SheetUtf8(const TSheetText& s) {
    std::string text = "REM GENRE \"" + s.Genre + "\"\r\nREM DATE " + s.Date +
                       "\r\nREM COMMENT \"ExactAudioCopy v1.6\"\r\nPERFORMER \"" + s.Artist + "\"\r\nTITLE \"" +
                       s.Album + "\"\r\nFILE \"album.wav\" WAVE\r\n";
    for (const TTrackLayout& t : kLayout) {
        char head[32];
        std::snprintf(head, sizeof head, "  TRACK %02d AUDIO\r\n", t.Number);
        text += head;
        const std::string& title = s.Titles[static_cast<std::size_t>(t.Number - 1)];
        if (!title.empty()) text += "    TITLE \"" + title + "\"\r\n";
        text += "    PERFORMER \"" + s.Artist + "\"\r\n";
        if (t.Gap >= 0) text += "    INDEX 00 " + Time(t.Gap) + "\r\n";
        text += "    INDEX 01 " + Time(t.Start) + "\r\n";
    }
    return text;
}

// The sheet's file in its legacy encoding, made by the iconv program.
void WriteSheet(const TSheetText& s, const std::string& path) {
    const std::string text = SheetUtf8(s);
    WriteFileBytes(path + ".utf8", {text.begin(), text.end()});
    const TRunResult r = Bash("iconv -f UTF-8 -t " + std::string(s.Encoding) + " " + Quote(path + ".utf8") + " > " +
                              Quote(path));
    ASSERT_EQ(r.Status, 0) << r.Err;
    fs::remove(path + ".utf8");
}

// Output names in track order: the hidden track first.
std::vector<std::string> TrackNames(const TSheetText& s) {
    std::vector<std::string> names = {"00.wav"};
    for (const TTrackLayout& t : kLayout) {
        char number[8];
        std::snprintf(number, sizeof number, "%02d", t.Number);
        const std::string& title = s.Titles[static_cast<std::size_t>(t.Number - 1)];
        names.push_back(std::string(number) + (title.empty() ? "" : " - " + title) + ".wav");
    }
    return names;
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct TImageKind {
    const char* Extension;
    // Made from `pcm` (the APE image's decode) as `image`; empty: the fixture itself.
    const char* Encode;
};
const TImageKind kKinds[] = {
    {"ape", ""},
    {"flac", "flac -s -f -o IMAGE PCM"},
    {"wv", "wavpack -q -y PCM -o IMAGE"},
};
void PrintTo(const TImageKind& kind, std::ostream* out) { *out << kind.Extension; }

// The album folder `in`: the image of that kind as album.EXT, and both sheets.
void MakeAlbum(const TImageKind& kind, const std::string& in) {
    fs::create_directories(in);
    const std::string ape = FixturePath("platform/album-image.ape");
    const std::string image = in + "/album." + kind.Extension;
    if (std::string(kind.Encode).empty()) {
        fs::copy_file(ape, image);
    } else {
        const std::string pcm = in + "/../source.wav";
        TRunResult r = Bash("ffmpeg -v error -y -i " + Quote(ape) + " -c:a pcm_s16le " + Quote(pcm));
        ASSERT_EQ(r.Status, 0) << r.Err;
        std::string command = kind.Encode;
        command.replace(command.find("IMAGE"), 5, Quote(image));
        command.replace(command.find("PCM"), 3, Quote(pcm));
        r = Bash(command);
        ASSERT_EQ(r.Status, 0) << r.Err;
    }
    for (const TSheetText& s : kSheets) ASSERT_NO_FATAL_FAILURE(WriteSheet(s, in + "/" + s.Name + ".cue"));
}

// shnsplit's tracks of the image's decode by the ffmpeg program, cut by the
// sheet itself, in track order (split-track00.wav, the hidden one, first).
std::vector<std::string> ShnsplitTracks(const std::string& image, const std::string& sheet, const std::string& out) {
    fs::create_directories(out);
    const std::string decoded = out + "/image.wav";
    TRunResult r = Bash("ffmpeg -v error -y -i " + Quote(image) + " -c:a pcm_s16le -fflags +bitexact " + Quote(decoded));
    EXPECT_EQ(r.Status, 0) << r.Err;
    r = Bash("shnsplit -q -O always -d " + Quote(out) + " -f " + Quote(sheet) + " -o wav " + Quote(decoded));
    EXPECT_EQ(r.Status, 0) << r.Err;
    fs::remove(decoded);
    std::vector<std::string> tracks;
    for (const std::string& name : FilesIn(out)) tracks.push_back(out + "/" + name);
    return tracks;
}

std::vector<std::string> SortedTags(const std::string& wav) {
    const TRunResult probe = RunProgram("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format_tags", "-of",
                                                             "default=noprint_wrappers=1", wav});
    EXPECT_EQ(probe.Status, 0) << probe.Err;
    std::vector<std::string> lines;
    std::istringstream in(probe.Out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> ExpectedTags(const TSheetText& s, int number) {
    std::vector<std::string> tags = {"TAG:album=" + s.Album, "TAG:artist=" + s.Artist, "TAG:date=" + s.Date,
                                     "TAG:genre=" + s.Genre};
    if (number > 0) {
        const std::string& title = s.Titles[static_cast<std::size_t>(number - 1)];
        if (!title.empty()) tags.push_back("TAG:title=" + title);
        tags.push_back("TAG:track=" + std::to_string(number));
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

class CueReference : public testing::TestWithParam<TImageKind> {};

TEST_P(CueReference, TracksAreShnsplitsCutsOfTheImageUnderTheSheetsNamesAndTags) {
    const TImageKind& kind = GetParam();
    TTempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeAlbum(kind, dir / "in"));
    const std::string image = dir / ("in/album." + std::string(kind.Extension));
    const struct {
        const char* Jobs;
        bool Tags;
        bool NameEncoding;  // --cue-encoding with the sheet's own in place of the guess
    } runs[] = {{"1", false, false}, {"2", false, false}, {"1", true, false}, {"2", true, false}, {"2", true, true}};

    for (const TSheetText& s : kSheets) {
        SCOPED_TRACE(s.Name);
        const std::string sheet = dir / ("in/" + std::string(s.Name) + ".cue");
        const std::vector<std::string> reference = ShnsplitTracks(image, sheet, dir / ("shnsplit-" + std::string(s.Name)));
        ASSERT_EQ(reference.size(), std::size(kTrackSamples));
        std::vector<TWavReadBack> referencePcm;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            referencePcm.push_back(ReadWavWithLibsndfile(reference[i]));
            ASSERT_TRUE(referencePcm.back().Opened) << reference[i];
            // shnsplit cut where the sheet says: the reference is no echo of the program.
            EXPECT_EQ(static_cast<std::int64_t>(referencePcm.back().Data.size()), kTrackSamples[i] * 4) << reference[i];
        }
        const std::vector<std::string> names = TrackNames(s);

        for (const auto& run : runs) {
            const std::string label = std::string("-j ") + run.Jobs + (run.Tags ? " --tags" : "") +
                                      (run.NameEncoding ? " --cue-encoding" : "");
            SCOPED_TRACE(label);
            const std::string out = dir / ("out-" + std::string(s.Name) + "-" + run.Jobs + (run.Tags ? "t" : "") +
                                           (run.NameEncoding ? "e" : ""));
            fs::create_directories(out);
            std::vector<std::string> args = {"-j", run.Jobs, "-o", out};
            if (run.Tags) args.push_back("--tags");
            if (run.NameEncoding) args.push_back("--cue-encoding=" + std::string(s.Encoding));
            args.push_back(sheet);
            const TRunResult r = RunProgram(CORVANEL_CONVERT, args);
            ASSERT_EQ(r.Status, 0) << r.Err;
            EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 6) << r.Err;
            EXPECT_EQ(r.Err.find("failed"), std::string::npos) << r.Err;
            ASSERT_EQ(FilesIn(out), names);
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::string track = out + "/" + names[i];
                if (!run.Tags) {
                    // Both write the plain 44-byte header: the whole files match.
                    EXPECT_TRUE(ReadFileBytes(track) == ReadFileBytes(reference[i])) << names[i];
                    continue;
                }
                const TWavReadBack wav = ReadWavWithLibsndfile(track);
                ASSERT_TRUE(wav.Opened) << names[i];
                EXPECT_EQ(wav.SampleRate, 44100);
                EXPECT_EQ(wav.Channels, 2);
                EXPECT_TRUE(wav.Data == referencePcm[i].Data)
                    << names[i] << ": " << wav.Data.size() << " bytes, " << referencePcm[i].Data.size() << " expected";
                EXPECT_EQ(SortedTags(track), ExpectedTags(s, static_cast<int>(i))) << names[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, CueReference, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<TImageKind>& info) { return std::string(info.param.Extension); });

}  // namespace
}  // namespace corvanel::test
