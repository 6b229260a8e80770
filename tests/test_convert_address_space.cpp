// corvanel-convert under an address-space limit (ulimit -v): several workers
// over one-minute files of four formats, long enough that the last files are
// decoded in segments. Each file converts or fails with its reason; the
// program never ends by a signal and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

// The sources, made once with the codecs' own encoders from one minute of a
// sweep and pink noise: three Ogg Vorbis, three FLAC, an MP3 and a WMA file
// (which loads FFmpeg).
class TSources {
public:
    TSources() {
        const std::string wav = Dir / "source.wav";
        const std::string make =
            "sox -q -n -r 44100 -c 2 -b 16 -e signed " + Quote(wav) + " synth 60 sine 220-880 pinknoise vol 0.5" +
            " && sox -q " + Quote(wav) + " -t raw " + Quote(Dir / "source.raw") + " && oggenc -Q -q 3 -o " +
            Quote(Dir / "a.ogg") + " " + Quote(wav) + " && flac -s -f -o " + Quote(Dir / "a.flac") + " " + Quote(wav) +
            " && lame --quiet " + Quote(wav) + " " + Quote(Dir / "a.mp3") + " && ffmpeg -loglevel error -y -i " +
            Quote(wav) + " -c:a wmav2 " + Quote(Dir / "a.wma");
        EXPECT_EQ(std::system(make.c_str()), 0) << make;
        Pcm = ReadFileBytes(Dir / "source.raw");
        for (const char* copy : {"b.ogg", "c.ogg"}) fs::copy_file(Dir / "a.ogg", Dir / copy);
        for (const char* copy : {"b.flac", "c.flac"}) fs::copy_file(Dir / "a.flac", Dir / copy);
        for (const char* name : {"a.ogg", "b.ogg", "c.ogg", "a.flac", "b.flac", "c.flac", "a.mp3", "a.wma"})
            Names.push_back(Dir / name);

        fs::create_directory(Dir / "unlimited");
        std::vector<std::string> args{"-q", "-j", "1", "-o", Dir / "unlimited"};
        args.insert(args.end(), Names.begin(), Names.end());
        const TRunResult run = RunProgram(CORVANEL_CONVERT, args);
        EXPECT_EQ(run.Status, 0) << run.Err;
        for (const std::string& name : Names)
            Unlimited[name] = ReadWavWithLibsndfile(Dir / ("unlimited/" + OutputName(name))).Data;
    }

    static std::string OutputName(const std::string& source) { return fs::path(source).filename().string() + ".wav"; }

    TTempDir Dir;
    std::vector<std::string> Names;
    // The signal the FLAC files hold.
    std::vector<std::uint8_t> Pcm;
    // Each name's output from a run without a limit.
    std::map<std::string, std::vector<std::uint8_t>> Unlimited;
};

const TSources& Sources() {
    static const TSources sources;
    return sources;
}

// Each name's report line ("converted: NAME -> ..." or "failed: NAME: ...").
std::map<std::string, std::string> LinesByName(const std::string& err, const std::vector<std::string>& names) {
    std::map<std::string, std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        for (const std::string& name : names)
            if (line.rfind("converted: " + name + " -> ", 0) == 0 || line.rfind("failed: " + name + ": ", 0) == 0)
                lines[name] = line;
    return lines;
}

TEST(ConvertAddressSpace, FilesConvertOrFailUnderALimitAndTheProgramEndsByItself) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve terabytes of address space, which no such limit allows";
#endif
    const TSources& sources = Sources();
    ASSERT_EQ(sources.Unlimited.at(sources.Names[3]), sources.Pcm) << "the FLAC file's output is its source";
    const struct {
        const char* Limit;  // KiB, as ulimit -v takes it
        const char* Jobs;
        bool AllConvert;
    } cases[] = {
        // Before threads took small stacks and malloc few arenas, -j 4 here
        // ended by SIGSEGV in libvorbis, whose failed allocation it did not
        // check; every file fits now.
        {"300000", "4", true},
        {"300000", "64", true},
        // Too little for FFmpeg's libraries: the WMA file fails.
        {"150000", "4", false},
        // Little beyond the program itself: fewer workers, or failures.
        {"20000", "4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ulimit -v ") + c.Limit + " -j " + c.Jobs);
        TTempDir out;
        std::vector<std::string> args{"-c", std::string("ulimit -v ") + c.Limit + " && exec \"$0\" \"$@\"",
                                      CORVANEL_CONVERT,  "-j",
                                      c.Jobs,            "-o",
                                      out.Path()};
        args.insert(args.end(), sources.Names.begin(), sources.Names.end());
        const TRunResult run = RunProgram("/bin/bash", args);
        ASSERT_GE(run.Status, 0) << "ended by a signal; its report:\n" << run.Err;
        const std::map<std::string, std::string> lines = LinesByName(run.Err, sources.Names);
        std::vector<std::string> expectedFiles;
        bool anyFailed = false;
        for (const std::string& name : sources.Names) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(lines.contains(name)) << "no report line:\n" << run.Err;
            const std::string output = TSources::OutputName(name);
            if (lines.at(name).rfind("converted: ", 0) == 0) {
                const TWavReadBack back = ReadWavWithLibsndfile(out / output);
                ASSERT_TRUE(back.Opened);
                EXPECT_EQ(back.Data, sources.Unlimited.at(name)) << "differs from the run without a limit";
                expectedFiles.push_back(output);
            } else {
                anyFailed = true;
                // A reason follows the name.
                EXPECT_GT(lines.at(name).size(), std::string("failed: ").size() + name.size() + 2) << lines.at(name);
            }
        }
        EXPECT_EQ(run.Status, anyFailed ? 1 : 0) << run.Err;
        if (c.AllConvert) {
            EXPECT_FALSE(anyFailed) << run.Err;
        }
        // Nothing else in the folder: no temporary file of a failed run.
        std::vector<std::string> present;
        for (const auto& entry : fs::directory_iterator(out.Path())) present.push_back(entry.path().filename());
        std::sort(present.begin(), present.end());
        std::sort(expectedFiles.begin(), expectedFiles.end());
        EXPECT_EQ(present, expectedFiles);
    }
}

}  // namespace
}  // namespace corvanel::test
