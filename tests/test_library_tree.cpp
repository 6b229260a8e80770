// test-layer: app
//
// A music library as a user converts it: a folder tree holding a file of every
// kind the program reads, converted by corvanel-convert -r, each output read
// back by libsndfile and compared with an independent reference.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/inputs/DecoderTable.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Where the tree holds each kind's file: a few depths, several files a folder.
std::string FolderOf(std::size_t index) {
    static const char* const kFolders[] = {"", "Artist/Album", "Artist/Other Album/disc 2", "lossless"};
    return kFolders[index % std::size(kFolders)];
}

// Where sample i of two 16-bit streams differs by more than `tolerance`, -1
// where none does (the lengths are compared apart).
std::int64_t FirstDifference(const Bytes& got, const Bytes& want, int tolerance) {
    const std::size_t samples = std::min(got.size(), want.size()) / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        const int a = static_cast<std::int16_t>(got[2 * i] | got[2 * i + 1] << 8);
        const int b = static_cast<std::int16_t>(want[2 * i] | want[2 * i + 1] << 8);
        if (std::abs(a - b) > tolerance) return static_cast<std::int64_t>(i);
    }
    return -1;
}

TEST(LibraryTree, EveryKindInATreeConvertsExactlyOrWithinAStepOfItsReference) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const fs::path tree = fs::path(dir.Path()) / "Music";
    const std::vector<TKindFixture>& kinds = OneFixtureOfEachKind();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        fs::create_directories(tree / FolderOf(i));
        fs::copy_file(FixturePath(kinds[i].Fixture), tree / FolderOf(i) / fs::path(kinds[i].Fixture).filename());
    }
    // Every row of the table has a file here.
    for (const TDecoderRow& row : StandardDecoderTable()) {
        bool held = false;
        for (const TKindFixture& kind : kinds) held = held || FindDecoder(StandardDecoderTable(), kind.Fixture) == &row;
        EXPECT_TRUE(held) << "the tree holds no " << row.Name << " file";
    }

    const fs::path out = fs::path(dir.Path()) / "wav";
    fs::create_directory(out);
    const TRunResult run = RunProgram(CORVANEL_CONVERT, {"-r", "-o", out.string(), tree.string()});
    EXPECT_EQ(run.Status, 0) << run.Err;

    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const TKindFixture& kind = kinds[i];
        SCOPED_TRACE(kind.Fixture);
        const fs::path wav = out / FolderOf(i) / (fs::path(kind.Fixture).filename().string() + ".wav");
        const TWavReadBack back = ReadWavWithLibsndfile(wav.string());
        ASSERT_TRUE(back.Opened) << wav;
        EXPECT_EQ(back.Format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        const Bytes reference = kind.Reference();
        EXPECT_EQ(back.Data.size(), reference.size());
        EXPECT_EQ(FirstDifference(back.Data, reference, kind.Tolerance), -1);
    }
}

}  // namespace
}  // namespace corvanel::test
