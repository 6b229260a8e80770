// The window splitting a dropped cue sheet through the program's own
// decoders: the Monkey's Audio album image, read through a CP932 sheet,
// becomes beside it the tracks shntool's shnsplit cuts from the ffmpeg
// program's decode of the image by the same sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <QTest>

#include "app/window/FormMain.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tests/window/WindowTesting.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

// A hidden track before track 1, gaps before tracks 2 and 4, track 3 without
// a title; the image is 6 s and 123 samples long.
const std::string kSheetUtf8 =
    "PERFORMER \"青空楽団\"\r\n"
    "TITLE \"夏の終わりの物語\"\r\n"
    "FILE \"album.wav\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n    TITLE \"はじまりの朝\"\r\n    INDEX 01 00:00:40\r\n"
    "  TRACK 02 AUDIO\r\n    TITLE \"海辺の街で君を待つ\"\r\n    INDEX 00 00:01:20\r\n    INDEX 01 00:01:52\r\n"
    "  TRACK 03 AUDIO\r\n    INDEX 01 00:02:60\r\n"
    "  TRACK 04 AUDIO\r\n    TITLE \"雨上がりの空に虹が架かる\"\r\n    INDEX 00 00:03:10\r\n    INDEX 01 00:03:33\r\n"
    "  TRACK 05 AUDIO\r\n    TITLE \"さよなら、また会う日まで\"\r\n    INDEX 01 00:04:70\r\n";

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WindowCueReference, ADroppedSheetGivesShnsplitsTracksBesideIt) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    fs::create_directories(dir / "album");
    fs::create_directories(dir / "shnsplit");
    fs::copy_file(FixturePath("platform/album-image.ape"), dir / "album/album.ape");
    WriteFileBytes(dir / "sheet.utf8", {kSheetUtf8.begin(), kSheetUtf8.end()});
    const std::string sheet = dir / "album/album.cue";
    TRunResult r = Bash("iconv -f UTF-8 -t CP932 " + Quote(dir / "sheet.utf8") + " > " + Quote(sheet));
    ASSERT_EQ(r.Status, 0) << r.Err;
    r = Bash("ffmpeg -v error -y -i " + Quote(dir / "album/album.ape") + " -c:a pcm_s16le -fflags +bitexact " +
             Quote(dir / "image.wav"));
    ASSERT_EQ(r.Status, 0) << r.Err;
    r = Bash("shnsplit -q -O always -d " + Quote(dir / "shnsplit") + " -f " + Quote(sheet) + " -o wav " +
             Quote(dir / "image.wav"));
    ASSERT_EQ(r.Status, 0) << r.Err;
    const std::vector<std::string> reference = FilesIn(dir / "shnsplit");
    ASSERT_EQ(reference, (std::vector<std::string>{"split-track00.wav", "split-track01.wav", "split-track02.wav",
                                                   "split-track03.wav", "split-track04.wav", "split-track05.wav"}));

    TForm_Main form;
    TStatusLog status{form};
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const std::unique_ptr<QMimeData> drop(UriListData({sheet}));
    EXPECT_TRUE(DropAt(form, {5, 5}, *drop));
    ASSERT_TRUE(status.WaitFor(QStringLiteral("待機中"))) << status.Texts().join(u'|').toStdString();
    ASSERT_TRUE(WaitForJobsToEnd());

    const std::vector<std::string> names = {"00.wav",
                                            "01 - はじまりの朝.wav",
                                            "02 - 海辺の街で君を待つ.wav",
                                            "03.wav",
                                            "04 - 雨上がりの空に虹が架かる.wav",
                                            "05 - さよなら、また会う日まで.wav"};
    std::vector<std::string> expected = names;
    expected.insert(expected.end(), {"album.ape", "album.cue"});
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(FilesIn(dir / "album"), expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The window writes no tags: the plain header and the PCM are shnsplit's.
        EXPECT_TRUE(ReadFileBytes(dir / ("album/" + names[i])) == ReadFileBytes(dir / ("shnsplit/" + reference[i])))
            << names[i];
    }
}

}  // namespace
}  // namespace corvanel::test
