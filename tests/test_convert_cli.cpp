// corvanel-convert end to end: the real program over committed fixtures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
        {"platform/xing.mp3", false},  // libmpg123 decodes MP3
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

// ---- a conversion completes or changes nothing ------------------------------

// The files in a folder, by name.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of a fixture cut to the given share of its length.
void CutCopy(const std::string& fixture, const std::string& to, double share) {
    std::vector<std::uint8_t> bytes = ReadFileBytes(Fixture(fixture));
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * share));
    WriteFileBytes(to, bytes);
}

TEST(ConvertCli, AFailedConversionLeavesNothingAndAnEarlierOutputAsItWas) {
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Make;
    };
    const std::vector<Case> cases = {
        {"empty.flac", [](const std::string& p) { WriteFileBytes(p, {}); }},
        {"text.mp3", [](const std::string& p) { WriteFileBytes(p, {'h', 'e', 'l', 'l', 'o', '\n'}); }},
        {"cut60.flac", [](const std::string& p) { CutCopy("flac-s16-2ch-44k.flac", p, 0.60); }},
        {"cut95.flac", [](const std::string& p) { CutCopy("flac-s16-2ch-44k.flac", p, 0.95); }},
        {"cut60.mpc", [](const std::string& p) { CutCopy("mpc-2ch-44k.mpc", p, 0.60); }},
        // At 95 % this small file loses only its end packet and tag: all audio is there.
        {"cut90.mpc", [](const std::string& p) { CutCopy("mpc-2ch-44k.mpc", p, 0.90); }},
        {"cut60.ape", [](const std::string& p) { CutCopy("platform/mac16s.ape", p, 0.60); }},
        {"cut95.ape", [](const std::string& p) { CutCopy("platform/mac16s.ape", p, 0.95); }},
        {"cut60.tta", [](const std::string& p) { CutCopy("platform/tta16s.tta", p, 0.60); }},
        {"cut95.tta", [](const std::string& p) { CutCopy("platform/tta16s.tta", p, 0.95); }},
    };
    const std::vector<std::uint8_t> earlier = {'a', 'n', ' ', 'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'o', 'n', 'e'};
    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (existing ? " over an earlier output" : ""));
            TTempDir dir;
            const std::string source = dir / c.Name;
            c.Make(source);
            if (existing) WriteFileBytes(source + ".wav", earlier);
            const RunResult r = Convert({source});
            EXPECT_EQ(r.Status, 1) << r.Err;
            EXPECT_EQ(r.Err.rfind("failed: " + source + ": ", 0), 0u) << r.Err;
            std::vector<std::string> expected = {c.Name};
            if (existing) expected.push_back(std::string(c.Name) + ".wav");
            EXPECT_EQ(Names(dir.Path()), expected);
            if (existing) {
                EXPECT_EQ(ReadFileBytes(source + ".wav"), earlier);
            }
        }
    }
}

TEST(ConvertCli, KeepPartialKeepsWhatACutFileHeld) {
    TTempDir dir;
    CutCopy("flac-s16-2ch-44k.flac", dir / "cut.flac", 0.60);
    const RunResult r = Convert({"--keep-partial", dir / "cut.flac"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("The file ends early: "), std::string::npos) << r.Err;
    const WavInfo w = ReadWav(dir / "cut.flac.wav");
    const std::vector<std::uint8_t> raw = ReadFileBytes(Fixture("flac-s16-2ch-44k.raw"));
    ASSERT_GT(w.Samples.size(), 0u);
    ASSERT_LT(w.Samples.size() * 2, raw.size());
    EXPECT_EQ(std::memcmp(w.Samples.data(), raw.data(), w.Samples.size() * 2), 0);
}

TEST(ConvertCli, AnOutputThatLeadsToTheSourceIsRefusedAndOneThatLeadsElsewhereReplacesOnlyTheLink) {
    TTempDir dir;
    const std::string source = dir / "c.flac";
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), source);
    const std::vector<std::uint8_t> original = ReadFileBytes(source);
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        if (hard)
            fs::create_hard_link(source, source + ".wav");
        else
            fs::create_symlink(source, source + ".wav");
        const RunResult r = Convert({source});
        EXPECT_EQ(r.Status, 1);
        EXPECT_EQ(r.Err, "failed: " + source + ": the output would replace the source\n");
        EXPECT_EQ(ReadFileBytes(source), original);
        fs::remove(source + ".wav");
    }

    const std::vector<std::uint8_t> other = {'k', 'e', 'e', 'p'};
    WriteFileBytes(dir / "other", other);
    fs::create_symlink(dir / "other", source + ".wav");
    const RunResult r = Convert({source});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(ReadFileBytes(dir / "other"), other);
    EXPECT_FALSE(fs::is_symlink(source + ".wav"));
    EXPECT_EQ(ReadWav(source + ".wav").Info.frames * 4, static_cast<sf_count_t>(fs::file_size(Fixture("flac-s16-2ch-44k.raw"))));
}

TEST(ConvertCli, CollidingSourcesGiveTheSameResultWhateverTheJobs) {
    TTempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "a/s.flac");
    fs::copy_file(Fixture("flac-u8-1ch-48k.flac"), dir / "b/s.flac");
    fs::copy_file(Fixture("flac-s12-2ch-44k.flac"), dir / "t.flac");
    std::vector<std::uint8_t> first;
    for (const char* jobs : {"1", "2", "4", "1", "2", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        const RunResult r =
            Convert({"-j", jobs, "-o", dir / "out", dir / "a/s.flac", dir / "b/s.flac", dir / "t.flac", dir / "t.flac"});
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find("skipped: " + (dir / "b/s.flac") + ": same output as " + (dir / "a/s.flac") + "\n"),
                  std::string::npos)
            << r.Err;
        EXPECT_NE(r.Err.find("skipped: " + (dir / "t.flac") + ": same output as " + (dir / "t.flac") + "\n"),
                  std::string::npos)
            << r.Err;
        EXPECT_EQ(Names(dir / "out"), (std::vector<std::string>{"s.flac.wav", "t.flac.wav"}));
        const std::vector<std::uint8_t> converted = ReadFileBytes(dir / "out/s.flac.wav");
        EXPECT_EQ(ReadWav(dir / "out/s.flac.wav").Info.channels, 2) << "the first source named converts";
        if (first.empty()) first = converted;
        EXPECT_EQ(converted, first);
    }
}

TEST(ConvertCli, FoldersAndReasonsAreNamed) {
    TTempDir dir;
    fs::create_directory(dir / "album.flac");
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    const RunResult folder = Convert({dir / "album.flac"});
    EXPECT_EQ(folder.Status, 1);
    EXPECT_EQ(folder.Err, "skipped: " + (dir / "album.flac") + ": is a folder\n");

    // A full disk, as a file size limit gives it (its signal ignored, so that
    // writes fail instead of ending the program).
    TTempDir capture;
    const std::string cmd = "trap '' XFSZ; ulimit -f 16; exec " + Quote(CORVANEL_CONVERT) + " " +
                            Quote(dir / "song.flac") + " 2>" + Quote(capture / "err");
    const int raw = std::system(("bash -c " + Quote(cmd)).c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    const std::vector<std::uint8_t> err = ReadFileBytes(capture / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "failed: " + (dir / "song.flac") + ": Cannot write file " +
                                                       (dir / "song.flac.wav") + ": File too large\n");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"album.flac", "song.flac"}));
}

// A 10-minute FLAC file, made once: long enough to be stopped half-way.
const std::string& LongFlac() {
    static TTempDir dir;
    static const std::string path = [] {
        const std::string wav = dir / "long.wav";
        const std::string flac = dir / "long.flac";
        const std::string cmd = "sox -q -n -r 44100 -c 2 -b 16 " + Quote(wav) +
                                " synth 600 sine 440 sine 660 && flac -s -0 -f -o " + Quote(flac) + " " + Quote(wav);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        fs::remove(wav);
        return flac;
    }();
    return path;
}

TEST(ConvertCli, SignalsStopTheConversionAndLeaveNothing) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TTempDir dir;
        const std::string source = dir / "long.flac";
        fs::create_symlink(LongFlac(), source);
        const std::string err = dir / "err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {CORVANEL_CONVERT, "-o", dir / "out", source};
        fs::create_directory(dir / "out");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Signalled once the output is being written.
        bool writing = false;
        for (int i = 0; i < 3000 && !writing; ++i) {
            for (const auto& entry : fs::directory_iterator(dir / "out"))
                writing = writing || entry.file_size() > 1'000'000;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(writing);
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_TRUE(fs::is_empty(dir / "out"));
        const std::vector<std::uint8_t> text = ReadFileBytes(err);
        EXPECT_EQ(std::string(text.begin(), text.end()), "interrupted: " + source + "\n");
    }
}

TEST(ConvertCli, AClosedOrBrokenStandardErrorLeavesEveryOutputRight) {
    TTempDir dir;
    const std::vector<std::string> fixtures = {"flac-s16-2ch-44k.flac", "flac-u8-1ch-48k.flac", "vorbis-2ch-48k.ogg"};
    fs::create_directory(dir / "expected");
    std::string names;
    for (const auto& f : fixtures) {
        fs::copy_file(Fixture(f), dir / f);
        names += " " + Quote(dir / f);
    }
    for (const auto& f : fixtures) ASSERT_EQ(Convert({"-q", "-o", dir / "expected", dir / f}).Status, 0);

    const std::string convert = Quote(CORVANEL_CONVERT);
    const std::vector<std::string> commands = {
        // Standard error closed: the first output must not take its place.
        "exec " + convert + " -j 1" + names + " 2>&-",
        // Standard error a pipe whose reader leaves after one line.
        convert + " -j 1" + names + " 2>&1 | head -1 >/dev/null; exit ${PIPESTATUS[0]}",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        for (const auto& f : fixtures) fs::remove(dir / (f + ".wav"));
        const int raw = std::system(("bash -c " + Quote(command)).c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
        for (const auto& f : fixtures)
            EXPECT_EQ(ReadFileBytes(dir / (f + ".wav")), ReadFileBytes(dir / ("expected/" + f + ".wav"))) << f;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizers reserve terabytes of address space, which no such limit allows.
TEST(ConvertCli, AMemoryLimitFailsFilesInsteadOfEndingTheProgram) {
    TTempDir dir;
    std::string names;
    for (int i = 0; i < 6; ++i) {
        fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / (std::to_string(i) + ".flac"));
        names += " " + Quote(dir / (std::to_string(i) + ".flac"));
    }
    const std::string command = "ulimit -v 200000; exec " + Quote(CORVANEL_CONVERT) + " -q -j 4" + names;
    const int raw = std::system(("bash -c " + Quote(command) + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
    EXPECT_LE(WEXITSTATUS(raw), 1);
}
#endif

}  // namespace
}  // namespace corvanel::test
