// corvanel-convert's outputs land where their names say, or fail: links among
// the output folders, trees deeper than a name may be long, a file size
// limit, an output that appears mid-run and an output folder moved mid-run.
// The real program runs; a run is paused with SIGSTOP where a race would be,
// so the other side of the race is played while it cannot move.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

TRunResult Convert(const std::vector<std::string>& args) {
    return RunProgram(CORVANEL_CONVERT, args);
}

// The program under a file size limit of `kib` KiB, the signal left as the
// program finds it (the shell's default).
TRunResult ConvertLimited(int kib, const std::vector<std::string>& args) {
    std::vector<std::string> shell = {"-c", "ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                      CORVANEL_CONVERT};
    shell.insert(shell.end(), args.begin(), args.end());
    return RunProgram("/bin/bash", shell);
}

// Every entry below `folder`, hidden ones too, relative to it.
std::vector<std::string> Tree(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A FLAC file of a tone, `seconds` long, and its PCM beside it (STEM.flac, STEM.raw).
void MakeToneFlac(const std::string& stem, int seconds) {
    const std::string cmd = "sox -q -n -r 44100 -c 2 -b 16 -e signed -t raw '" + stem + ".raw' synth " +
                            std::to_string(seconds) + " sine 440 sine 660 && flac -s -0 -f --endian=little "
                            "--sign=signed --channels=2 --bps=16 --sample-rate=44100 -o '" + stem + ".flac' '" +
                            stem + ".raw'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A 3-minute FLAC file, made once: its conversion lasts long enough to be
// caught half-way.
const std::string& LongFlac() {
    static TTempDir dir;
    static const std::string path = [] {
        MakeToneFlac(dir / "long", 180);
        fs::remove(dir / "long.raw");
        return dir / "long.flac";
    }();
    return path;
}

void ExpectPcmOf(const std::string& wav, const std::string& raw) {
    EXPECT_EQ(ReadWavWithLibsndfile(wav).Data, ReadFileBytes(raw)) << wav;
}

// ---- two sources, one output through a link ---------------------------------

TEST(CliFiles, SourcesWhoseOutputsMeetThroughALinkedFolderAreACollision) {
    const struct {
        const char* Name;
        const char* Below;  // the folders between the linked one and the file
    } cases[] = {
        {"in the linked folder", ""},
        {"in a folder still to be made below it", "d/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string first = dir / ("m/a/" + std::string(c.Below) + "y.flac");
        const std::string second = dir / ("m/c/" + std::string(c.Below) + "y.flac");
        fs::create_directories(fs::path(first).parent_path());
        fs::create_directories(fs::path(second).parent_path());
        fs::create_directories(dir / "out/c");
        fs::create_directory_symlink("c", dir / "out/a");
        fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), first);
        fs::copy_file(FixturePath("flac-u8-1ch-48k.flac"), second);

        const TRunResult r = Convert({"-r", "-j2", "-o", dir / "out", dir / "m"});
        EXPECT_EQ(r.Status, 1);
        // Collisions are settled, and reported, before anything starts.
        EXPECT_EQ(r.Err, "skipped: " + second + ": same output as " + first + "\nconverted: " + first + " -> " +
                             (dir / ("out/a/" + std::string(c.Below) + "y.flac.wav")) + "\n");
        const std::vector<std::string> made =
            c.Below[0] == '\0' ? std::vector<std::string>{"y.flac.wav"} : std::vector<std::string>{"d", "d/y.flac.wav"};
        EXPECT_EQ(Tree(dir / "out/c"), made);
        ExpectPcmOf(dir / ("out/c/" + std::string(c.Below) + "y.flac.wav"), FixturePath("flac-s16-2ch-44k.raw"));
    }
}

// ---- names longer than the system takes -------------------------------------

TEST(CliFiles, AFileBelowAPathLongerThanTheSystemTakesFailsByNameInsteadOfVanishing) {
    TTempDir dir;
    // The temporary folder's own removal cannot name the deep levels.
    struct TDeepRemoval {
        std::string Tree;
        ~TDeepRemoval() { RunProgram("/bin/rm", {"-rf", Tree}); }
    } removal{dir / "m"};
    fs::create_directory(dir / "m");
    fs::create_directory(dir / "out");
    fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), dir / "m/s.flac");
    // 21 folders of 200 characters, made one below the other by descriptor,
    // since no name of the whole path can be opened.
    const std::string level(200, 'd');
    std::string deep = dir / "m";
    int at = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < 21; ++i) {
        ASSERT_EQ(::mkdirat(at, level.c_str(), 0777), 0);
        const int below = ::openat(at, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(below, 0);
        at = below;
        deep += "/" + level;
    }
    const std::vector<std::uint8_t> flac = FixtureBytes("flac-s16-2ch-44k.flac");
    const int file = ::openat(at, "y.flac", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ::close(at);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, flac.data(), flac.size()), static_cast<ssize_t>(flac.size()));
    ::close(file);
    deep += "/y.flac";
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    WriteFileBytes(dir / "list", std::vector<std::uint8_t>(deep.begin(), deep.end()));

    const std::string failed = "failed: " + deep + ": Cannot read the file: File name too long\n";
    const std::vector<std::vector<std::string>> ways = {
        {"-r", "-o", dir / "out", "--report", dir / "report", dir / "m"},
        {"-o", dir / "out", "--report", dir / "report", "--files-from", dir / "list", dir / "m/s.flac"},
    };
    for (const auto& args : ways) {
        SCOPED_TRACE(args[0]);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        fs::remove(dir / "report");
        const TRunResult r = Convert(args);
        EXPECT_EQ(r.Status, 1);
        EXPECT_TRUE(Contains(r.Err, failed)) << r.Err.substr(0, 300);
        EXPECT_TRUE(Contains(r.Err, "converted: " + (dir / "m/s.flac") + " -> " + (dir / "out/s.flac.wav") + "\n"));
        const std::vector<std::uint8_t> report = ReadFileBytes(dir / "report");
        EXPECT_TRUE(Contains(std::string(report.begin(), report.end()),
                             "\"status\":\"failed\",\"message\":\"Cannot read the file: File name too long\""));
        EXPECT_EQ(Tree(dir / "out"), std::vector<std::string>{"s.flac.wav"});
    }
}

// ---- a file size limit --------------------------------------------------------

TEST(CliFiles, AFileSizeLimitFailsTheFileThatPassesItUndoesItAndTheNextFileGoesOn) {
    TTempDir dir;
    MakeToneFlac(dir / "big", 10);  // 1.7 MB of WAV
    fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), dir / "small.flac");
    const std::string failed = "failed: " + (dir / "big.flac") + ": Cannot write file " + (dir / "big.flac.wav") +
                               ": File too large\n";
    const std::string small = "converted: " + (dir / "small.flac") + " -> " + (dir / "small.flac.wav") + "\n";

    const TRunResult fresh = ConvertLimited(1000, {"-j2", dir / "big.flac", dir / "small.flac"});
    EXPECT_EQ(fresh.Status, 1);
    EXPECT_TRUE(Contains(fresh.Err, failed)) << fresh.Err;
    EXPECT_TRUE(Contains(fresh.Err, small)) << fresh.Err;
    EXPECT_EQ(Tree(dir.Path()), (std::vector<std::string>{"big.flac", "big.raw", "small.flac", "small.flac.wav"}));
    ExpectPcmOf(dir / "small.flac.wav", FixturePath("flac-s16-2ch-44k.raw"));

    // An append past the limit puts the file back as it was.
    fs::remove(dir / "small.flac.wav");
    ASSERT_EQ(Convert({dir / "big.flac"}).Status, 0);
    const std::vector<std::uint8_t> before = ReadFileBytes(dir / "big.flac.wav");
    const TRunResult appended = ConvertLimited(1000, {"-j2", "--append", dir / "big.flac", dir / "small.flac"});
    EXPECT_EQ(appended.Status, 1);
    EXPECT_TRUE(Contains(appended.Err, failed)) << appended.Err;
    EXPECT_TRUE(Contains(appended.Err, small)) << appended.Err;
    EXPECT_EQ(ReadFileBytes(dir / "big.flac.wav"), before);
    EXPECT_EQ(Tree(dir.Path()),
              (std::vector<std::string>{"big.flac", "big.flac.wav", "big.raw", "small.flac", "small.flac.wav"}));
}

// ---- a run paused half-way ------------------------------------------------------

// Starts the program, pauses it once a temporary file in `watched` holds
// more than a megabyte, runs `meanwhile`, lets it go on and waits for it.
// The temporary file is still there after the pause, so the run had not
// committed when `meanwhile` ran.
TRunResult PausedMidWrite(const std::vector<std::string>& args, const std::string& watched,
                          const std::function<void()>& meanwhile) {
    TTempDir capture;
    const std::string err = capture / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {CORVANEL_CONVERT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, {}, "cannot start"};
    auto partial = [&] {
        for (const auto& entry : fs::directory_iterator(watched))
            if (entry.path().extension() == ".part" && entry.file_size() > 1'000'000) return entry.path().string();
        return std::string();
    };
    std::string part;
    for (int i = 0; i < 10000 && part.empty(); ++i) {
        part = partial();
        if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int status = 0;
    // Stopped for certain once waitpid says so.
    const bool caught = !part.empty() && ::kill(pid, SIGSTOP) == 0 && ::waitpid(pid, &status, WUNTRACED) == pid &&
                        WIFSTOPPED(status);
    if (caught && fs::exists(part)) {
        meanwhile();
    } else {
        ADD_FAILURE() << "the run was not caught half-way";
    }
    ::kill(pid, SIGCONT);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::vector<std::uint8_t> text = ReadFileBytes(err);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, std::string(text.begin(), text.end())};
}

TEST(CliFiles, NoClobberKeepsAnOutputThatAppearedWhileTheRunWrote) {
    const struct {
        const char* Name;
        std::function<void(const std::string&)> Make;
    } cases[] = {
        {"a file", [](const std::string& p) { WriteFileBytes(p, {'m', 'i', 'n', 'e'}); }},
        {"a dangling link", [](const std::string& p) { fs::create_symlink("nowhere", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        fs::create_directory(dir / "out");
        const std::string output = dir / "out/long.flac.wav";
        const TRunResult r = PausedMidWrite({"-n", "-j1", "-o", dir / "out", LongFlac()}, dir / "out",
                                            [&] { c.Make(output); });
        EXPECT_EQ(r.Status, 0);
        EXPECT_EQ(r.Err, "skipped: " + LongFlac() + ": output exists\n");
        EXPECT_EQ(Tree(dir / "out"), std::vector<std::string>{"long.flac.wav"});
        if (fs::is_symlink(output)) {
            EXPECT_EQ(fs::read_symlink(output), "nowhere");
        } else {
            EXPECT_EQ(ReadFileBytes(output), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
        }
    }
}

TEST(CliFiles, AnOutputFolderMovedMidRunFailsTheRestAndNothingLandsAnywhere) {
    const struct {
        const char* Name;
        std::function<void(const std::string& out, const std::string& elsewhere)> Replace;
    } cases[] = {
        {"a link in its place", [](const std::string& out, const std::string& elsewhere) {
             fs::create_symlink(elsewhere, out);
         }},
        {"a new folder in its place", [](const std::string& out, const std::string&) { fs::create_directory(out); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "elsewhere");
        fs::create_directories(dir / "m/sub");
        fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), dir / "m/sub/a.flac");
        const std::string out = dir / "out";
        const TRunResult r = PausedMidWrite({"-j1", "-o", out, LongFlac(), "-r", dir / "m"}, out, [&] {
            fs::rename(out, dir / "moved");
            c.Replace(out, dir / "elsewhere");
        });
        EXPECT_EQ(r.Status, 1);
        const std::string lost = ": The output folder was moved or replaced\n";
        const std::string renaming = "failed: " + LongFlac() + ": Cannot rename " + out + "/.long.flac.wav.";
        const std::size_t at = r.Err.find(renaming);
        ASSERT_NE(at, std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.substr(r.Err.find(".part to ", at)), ".part to " + out + "/long.flac.wav" + lost + "failed: " +
                                                                 (dir / "m/sub/a.flac") + ": Cannot create file " +
                                                                 out + "/sub/a.flac.wav" + lost);
        EXPECT_TRUE(fs::is_empty(dir / "moved"));
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        EXPECT_TRUE(fs::is_empty(out));
    }
}

}  // namespace
}  // namespace corvanel::test
