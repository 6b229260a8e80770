// corvanel-convert end to end: the real program over committed fixtures.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    int Status;
    std::string Err;
    std::string Out;
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// `environment` is put before the command, as "NAME=value".
RunResult Convert(const std::vector<std::string>& args, const std::string& environment = "") {
    TTempDir capture;
    std::string cmd = environment + " " + Quote(CORVANEL_CONVERT);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote(capture / "out") + " 2>" + Quote(capture / "err") + " </dev/null";
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(capture / "err"), slurp(capture / "out")};
}

std::string Fixture(const std::string& name) {
    return std::string(CORVANEL_FIXTURES) + "/" + name;
}

struct WavInfo {
    SF_INFO Info{};
    std::vector<short> Samples;
};

WavInfo ReadWav(const std::string& path) {
    WavInfo w;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.Info);
    if (f == nullptr) {
        ADD_FAILURE() << "libsndfile cannot open " << path << ": " << sf_strerror(nullptr);
        return w;
    }
    w.Samples.resize(static_cast<std::size_t>(w.Info.frames * w.Info.channels));
    sf_readf_short(f, w.Samples.data(), w.Info.frames);
    sf_close(f);
    return w;
}

TEST(ConvertCli, WritesBesideTheSourceOrIntoTheOutputFolder) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    fs::create_directory(dir / "out");

    RunResult beside = Convert({dir / "song.flac"});
    EXPECT_EQ(beside.Status, 0) << beside.Err;
    EXPECT_NE(beside.Err.find("converted: " + (dir / "song.flac") + " -> " + (dir / "song.flac.wav")),
              std::string::npos)
        << beside.Err;
    const WavInfo w = ReadWav(dir / "song.flac.wav");
    EXPECT_EQ(w.Info.channels, 2);
    EXPECT_EQ(w.Info.samplerate, 44100);
    // The committed raw PCM is the source the fixture was encoded from.
    EXPECT_EQ(w.Samples.size() * 2, fs::file_size(Fixture("flac-s16-2ch-44k.raw")));

    RunResult into = Convert({"-o", dir / "out", dir / "song.flac"});
    EXPECT_EQ(into.Status, 0) << into.Err;
    EXPECT_TRUE(fs::exists(dir / "out/song.flac.wav"));
    EXPECT_EQ(fs::file_size(dir / "out/song.flac.wav"), fs::file_size(dir / "song.flac.wav"));
}

TEST(ConvertCli, UsageErrorsExitWithTwoAndConvertNothing) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    WriteFileBytes(dir / "afile", {1});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", dir / "missing", dir / "song.flac"},
          std::vector<std::string>{"-o", dir / "afile", dir / "song.flac"},
          std::vector<std::string>{"-j", "0", dir / "song.flac"},
          std::vector<std::string>{"--format", "mp3", dir / "song.flac"},
          std::vector<std::string>{"--block-size", "6", dir / "song.flac"},
          std::vector<std::string>{"--bogus", dir / "song.flac"}, std::vector<std::string>{}}) {
        const RunResult r = Convert(args);
        EXPECT_EQ(r.Status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(r.Err.empty());
    }
    EXPECT_FALSE(fs::exists(dir / "song.flac.wav"));
}

TEST(ConvertCli, SkippedAndFailedFilesAreReportedAndSetTheStatus) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "good.flac");
    WriteFileBytes(dir / "notes.txt", {1, 2});
    WriteFileBytes(dir / "empty.flac", {});
    const RunResult r = Convert({dir / "missing.flac", dir / "notes.txt", dir / "empty.flac", dir / "good.flac"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("skipped: " + (dir / "missing.flac") + ": no such file"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("skipped: " + (dir / "notes.txt") + ": not a supported file type"), std::string::npos);
    EXPECT_NE(r.Err.find("failed: " + (dir / "empty.flac") + ": "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("converted: " + (dir / "good.flac")), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "good.flac.wav"));
}

TEST(ConvertCli, ParallelJobsGiveTheSameFilesAsOneJob) {
    const std::vector<std::string> fixtures = {"flac-s24-6ch-96k.flac", "flac-s16-2ch-44k.flac",
                                               "flac-u8-1ch-48k.flac", "vorbis-2ch-48k.ogg",
                                               "mpc-2ch-44k.mpc", "flac-s32-1ch-44k.flac"};
    TTempDir dir;
    fs::create_directory(dir / "one");
    fs::create_directory(dir / "four");
    std::vector<std::string> sources;
    for (const auto& f : fixtures) {
        fs::copy_file(Fixture(f), dir / f);
        sources.push_back(dir / f);
    }
    auto args = [&](const char* jobs, const std::string& out) {
        std::vector<std::string> a = {"-q", "-j", jobs, "-o", out};
        a.insert(a.end(), sources.begin(), sources.end());
        return a;
    };
    EXPECT_EQ(Convert(args("1", dir / "one")).Status, 0);
    // Reversed order as well: a file's output must not depend on its neighbours.
    auto four = args("4", dir / "four");
    std::reverse(four.begin() + 5, four.end());
    EXPECT_EQ(Convert(four).Status, 0);
    for (const auto& f : fixtures) {
        const auto a = ReadFileBytes(dir / ("one/" + f + ".wav"));
        EXPECT_FALSE(a.empty()) << f;
        EXPECT_EQ(a, ReadFileBytes(dir / ("four/" + f + ".wav"))) << f;
    }
}

TEST(ConvertCli, ImaAdpcmOutputDecodesInAnIndependentReader) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    const RunResult r = Convert({"--format", "ima-adpcm", "--block-size", "1024", dir / "song.flac"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const WavInfo w = ReadWav(dir / "song.flac.wav");
    EXPECT_EQ(w.Info.format & SF_FORMAT_SUBMASK, SF_FORMAT_IMA_ADPCM);
    EXPECT_EQ(w.Info.channels, 2);
    EXPECT_GE(static_cast<std::int64_t>(w.Samples.size() * 2),
              static_cast<std::int64_t>(fs::file_size(Fixture("flac-s16-2ch-44k.raw"))));
}

TEST(ConvertCli, AppendAddsToAFileWrittenBefore) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    ASSERT_EQ(Convert({dir / "song.flac"}).Status, 0);
    const WavInfo once = ReadWav(dir / "song.flac.wav");
    ASSERT_EQ(Convert({"--append", dir / "song.flac"}).Status, 0);
    const WavInfo twice = ReadWav(dir / "song.flac.wav");
    ASSERT_EQ(twice.Info.frames, 2 * once.Info.frames);
    EXPECT_TRUE(std::equal(once.Samples.begin(), once.Samples.end(), twice.Samples.begin()));
    EXPECT_TRUE(std::equal(once.Samples.begin(), once.Samples.end(), twice.Samples.begin() + once.Samples.size()));
}

TEST(ConvertCli, InfoPrintsTheFormatAndConvertsNothing) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s24-6ch-96k.flac"), dir / "six.flac");
    const RunResult r = Convert({"--info", dir / "six.flac"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    for (const char* line : {"sample_rate=96000\n", "channels=6\n", "bits_per_sample=24\n"})
        EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;
    const auto frames = fs::file_size(Fixture("flac-s24-6ch-96k.raw")) / (6 * 3);
    EXPECT_NE(r.Out.find("samples=" + std::to_string(frames) + "\n"), std::string::npos) << r.Out;
    EXPECT_FALSE(fs::exists(dir / "six.flac.wav"));

    // Tags as the inputs read them, values holding "=" kept whole.
    const RunResult tagged = Convert({"--info", Fixture("flac-s16-2ch-44k.flac"), Fixture("vorbis-2ch-48k.ogg"),
                                      Fixture("tags/tagged.mpc")});
    EXPECT_EQ(tagged.Status, 0) << tagged.Err;
    for (const char* line : {"title=First title\n", "album=a=b=c\n", "tracknumber=7\n", "title=x=y\n",
                             "artist=Second artist\n", "Title=Tag \xe6\x97\xa5\xe6\x9c\xac Title\n",
                             "Artist=Corvanel \xc3\x84rtist\n", "Track=7\n"})
        EXPECT_NE(tagged.Out.find(line), std::string::npos) << line << tagged.Out;
}

// FFmpeg and the hundred-odd libraries beneath it take longer to load than a
// short FLAC file takes to convert: only a file that needs them loads them.
TEST(ConvertCli, OnlyFilesDecodedThroughFfmpegLoadIt) {
    const struct {
        const char* Fixture;
        bool LoadsFfmpeg;
    } cases[] = {
        {"flac-s16-2ch-44k.flac", false},
        {"vorbis-2ch-48k.ogg", false},
        {"platform/xing.mp3", true},
        {"platform/tta16s.tta", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fixture);
        TTempDir dir;
        // The dynamic linker names every library it looks for.
        const RunResult r = Convert({"-q", "-o", dir.Path(), Fixture(c.Fixture)}, "LD_DEBUG=libs");
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Err.find("libavcodec.so") != std::string::npos, c.LoadsFfmpeg);
    }
}

}  // namespace
}  // namespace corvanel::test
