// test-layer: app
// corvanel-convert over sources it cannot open: every format's failure line
// names the file and gives the system's reason, as the run itself met it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

struct TFormat {
    std::string Name;  // the copy's name, whose extension picks the decoder
    std::string Fixture;
};

// One copy of each kind's fixture, named a.EXT, b.EXT, ...
std::vector<TFormat> Formats() {
    std::vector<TFormat> formats;
    std::string letter = "a";
    for (const TKindFixture& kind : OneFixtureOfEachKind()) {
        formats.push_back({letter + fs::path(kind.Fixture).extension().string(), FixturePath(kind.Fixture)});
        ++letter[0];
    }
    return formats;
}

// Copies of every format's fixture in one folder, and an empty output folder.
class OpenFailures : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(Out);
        for (const TFormat& format : Formats()) {
            fs::copy_file(format.Fixture, Sources / format.Name);
            Names.push_back(Sources / format.Name);
        }
    }

    // What the output folder holds after a run: a failed file leaves nothing.
    std::vector<std::string> Outputs() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Out)) names.push_back(entry.path().filename());
        return names;
    }

    TTempDir Sources;
    const std::string Out = Sources / "out";
    std::vector<std::string> Names;
};

// The program started through a shell that first runs `setup` (ending in
// ";" or "&&"), and through `wrapper` (a program that runs it) where one is
// named. The shell closes what the test process may hold above the standard
// descriptors, so that a descriptor limit counts the program's own files only.
TRunResult Convert(const std::string& setup, const std::string& wrapper, const std::vector<std::string>& args) {
    std::vector<std::string> shellArgs = {
        "-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + setup + " exec " + wrapper + " \"$0\" \"$@\"",
        CORVANEL_CONVERT};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", shellArgs);
}

// Whether a shell command line succeeds, with `argument` as its $0.
bool Succeeds(const std::string& command, const std::string& argument) {
    return RunProgram("/bin/sh", {"-c", command, argument}).Status == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(OpenFailures, AnUnreadableSourceGivesPermissionDeniedInEveryFormat) {
    for (const std::string& name : Names) ASSERT_EQ(::chmod(name.c_str(), 0), 0);
    // Root reads whatever its permissions say; without the capabilities that
    // let it (setpriv drops them all for the program) it is refused like
    // anyone else.
    std::string wrapper;
    if (::access(Names[0].c_str(), R_OK) == 0) {
        wrapper = "setpriv --inh-caps=-all --bounding-set=-all";
        if (!Succeeds(wrapper + " true", "") || Succeeds(wrapper + " /bin/sh -c 'exec 3<\"$0\"' \"$0\"", Names[0]))
            GTEST_SKIP() << "this user reads a file of mode 000, and setpriv cannot take that from it";
    }
    // A conversion, and --info, which reads the file the same way.
    for (const std::string mode : {"-o", "--info"}) {
        for (const std::string& name : Names) {
            SCOPED_TRACE(mode + " " + name);
            const TRunResult run =
                Convert("", wrapper, mode == "-o" ? std::vector<std::string>{"-o", Out, name} : std::vector{mode, name});
            EXPECT_EQ(run.Status, 1);
            EXPECT_EQ(run.Err, "failed: " + name + ": Cannot open file " + name + ": Permission denied\n");
            EXPECT_EQ(run.Out, "");
            EXPECT_TRUE(Outputs().empty());
        }
    }
}

// Standard input, output and error and the output folder, which a batch holds
// open while it runs, take the four descriptors a limit of 4 allows: each
// source's open is the one refused.
TEST_F(OpenFailures, AnOpenRefusedForLackOfDescriptorsSaysSoInEveryFormat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer, built in beside AddressSanitizer, probes memory through a pipe, "
                    "which the descriptor limit refuses it, and then reports a false invalid vptr";
#endif
    for (const std::string& name : Names) {
        SCOPED_TRACE(name);
        const TRunResult run = Convert("ulimit -n 4 &&", "", {"-o", Out, name});
        EXPECT_EQ(run.Status, 1);
        EXPECT_EQ(run.Err, "failed: " + name + ": Cannot open file " + name + ": Too many open files\n");
        EXPECT_TRUE(Outputs().empty());
    }
}

// Eight jobs and six descriptors: which files get one depends on the race,
// but a file that fails says why, and one that converts is whole.
TEST_F(OpenFailures, ABatchShortOfDescriptorsNamesTheReasonOnEveryFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer, built in beside AddressSanitizer, probes memory through a pipe, "
                    "which the descriptor limit refuses it, and then reports a false invalid vptr";
#endif
    std::vector<std::string> args = {"-j", "8", "-o", Out};
    args.insert(args.end(), Names.begin(), Names.end());
    const TRunResult run = Convert("ulimit -n 6 &&", "", args);
    const std::vector<std::string> lines = Lines(run.Err);
    EXPECT_EQ(lines.size(), Names.size()) << run.Err;
    std::size_t converted = 0;
    for (const std::string& line : lines) {
        if (line.rfind("converted: ", 0) == 0) {
            ++converted;
            continue;
        }
        EXPECT_EQ(line.rfind("failed: ", 0), 0u) << line;
        // "Cannot open file X: Too many open files", or, where FFmpeg's
        // loading was refused, its sentence followed by the reason's.
        EXPECT_TRUE(line.ends_with(": Too many open files") || line.ends_with(". Too many open files")) << line;
    }
    EXPECT_EQ(run.Status, converted == Names.size() ? 0 : 1);
    EXPECT_EQ(Outputs().size(), converted);
}

}  // namespace
}  // namespace corvanel::test
