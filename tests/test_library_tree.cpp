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

struct TKind {
    std::string Fixture;  // the file, below tests/fixtures
    std::string Folder;   // where the tree holds it
    // The PCM to compare with: the source of a lossless file, the codec's
    // own decoder's or FFmpeg's output for a lossy one.
    Bytes (*Reference)();
    // The most any 16-bit sample may differ from the reference: 0 for a
    // lossless file, one step for a lossy one (float rounding).
    int Tolerance;
};

Bytes Fixture(const char* name) {
    return FixtureBytes(name);
}

const std::vector<TKind>& Kinds() {
    static const std::vector<TKind> kinds = {
        {"platform/xing.mp3", "mp3", [] { return Fixture("platform/xing.ref.raw"); }, 1},
        {"platform/wmav2.wma", "wma", [] { return Fixture("platform/wmav2.ref.raw"); }, 1},
        {"vorbis-2ch-48k.ogg", "Artist/Album", [] { return Fixture("vorbis-2ch-48k.ref.raw"); }, 1},
        {"flac-s16-2ch-44k.flac", "Artist/Album", [] { return Fixture("flac-s16-2ch-44k.raw"); }, 0},
        {"platform/tta16s.tta", "lossless", [] { return SourcePcm(PlatformFixture("src16s.wav")); }, 0},
        {"platform/mac16s.ape", "lossless", [] { return SourcePcm(PlatformFixture("src16s.wav")); }, 0},
        {"mpc-2ch-44k.mpc", "old", [] { return Fixture("mpc-2ch-44k.ref.raw"); }, 1},
        {"wv-s16-2ch-44k.wv", "lossless/wv", [] { return Fixture("wv-s16-2ch-44k.raw"); }, 0},
        {"opus-2ch-48k.opus", "podcasts", [] { return Fixture("opus-2ch-48k.ref.raw"); }, 1},
        {"m4a-alac-s16-2ch-44k.m4a", "Artist/Other Album", [] { return Fixture("m4a-alac-s16-2ch-44k.raw"); }, 0},
        // The ffmpeg program (5.1) keeps the padding the encoder added after
        // the 13230 samples of the source, which the file's edit list leaves
        // out; the input ends where the edit list says.
        {"m4a-aac-2ch-44k.m4a", "Artist/Other Album/aac",
         [] {
             Bytes ffmpeg = Fixture("m4a-aac-2ch-44k.ref.raw");
             ffmpeg.resize(13230 * 4);
             return ffmpeg;
         },
         1},
        {"aiff-s16-2ch-44k.aiff", "studio", [] { return Fixture("aiff-s16-2ch-44k.raw"); }, 0},
    };
    return kinds;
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
    for (const TKind& kind : Kinds()) {
        fs::create_directories(tree / kind.Folder);
        fs::copy_file(FixturePath(kind.Fixture), tree / kind.Folder / fs::path(kind.Fixture).filename());
    }
    // Every row of the table has a file here.
    for (const TDecoderRow& row : StandardDecoderTable()) {
        bool held = false;
        for (const TKind& kind : Kinds()) held = held || FindDecoder(StandardDecoderTable(), kind.Fixture) == &row;
        EXPECT_TRUE(held) << "the tree holds no " << row.Name << " file";
    }

    const fs::path out = fs::path(dir.Path()) / "wav";
    fs::create_directory(out);
    const TRunResult run = RunProgram(CORVANEL_CONVERT, {"-r", "-o", out.string(), tree.string()});
    EXPECT_EQ(run.Status, 0) << run.Err;

    for (const TKind& kind : Kinds()) {
        SCOPED_TRACE(kind.Fixture);
        const fs::path wav = out / kind.Folder / (fs::path(kind.Fixture).filename().string() + ".wav");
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
