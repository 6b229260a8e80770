// The sonames corvanel-convert says it binds at run time (the hidden
// --list-libraries, from which the package's Depends are made) against what
// the dynamic loader sees it open while it converts a file of every kind: a
// library bound but not listed would be missing from an installed system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The sonames the loader reports as opened by dlopen from the program or
// from its own modules (LD_DEBUG=files: "file=libFLAC.so.12 [0];
// dynamically loaded by /…/corvanel-convert [0]"); libraries loaded because
// another needs them are those libraries' own Depends.
std::set<std::string> DlopenedSonames(const fs::path& logFolder) {
    static const std::regex kLine(R"(file=([^ /]+) \[0\];\s+dynamically loaded by (\S+))");
    std::set<std::string> sonames;
    for (const fs::directory_entry& entry : fs::directory_iterator(logFolder)) {
        std::ifstream log(entry.path());
        for (std::string line; std::getline(log, line);) {
            std::smatch match;
            if (!std::regex_search(line, match, kLine)) continue;
            const std::string by = fs::path(match[2].str()).filename();
            if (by == "corvanel-convert" || by.starts_with("libcorvanel-")) sonames.insert(match[1]);
        }
    }
    return sonames;
}

TEST(BoundLibraries, TheListNamesEveryLibraryAConversionOfEachKindOpens) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime intercepts dlopen, so the loader names it as the caller of every load";
#endif
    const TRunResult formats = RunProgram(CORVANEL_CONVERT, {"--list-formats"});
    ASSERT_EQ(formats.Status, 0) << formats.Err;
    for (const std::string& row : Lines(formats.Out)) {
        // "NAME<TAB>.ext..."; the kind's first extension is its usual one.
        const std::size_t tab = row.find('\t');
        ASSERT_NE(tab, std::string::npos) << row;
        const std::string extension = row.substr(tab + 1, row.find('\t', tab + 1) - tab - 1);
        bool covered = false;
        for (const TKindFixture& kind : OneFixtureOfEachKind()) covered = covered || kind.Fixture.ends_with(extension);
        EXPECT_TRUE(covered) << "no file of the kind " << row << " is converted here";
    }

    const TRunResult listed = RunProgram(CORVANEL_CONVERT, {"--list-libraries"});
    ASSERT_EQ(listed.Status, 0) << listed.Err;
    const std::vector<std::string> lines = Lines(listed.Out);
    const std::set<std::string> sonames(lines.begin(), lines.end());
    ASSERT_FALSE(sonames.empty());
    EXPECT_EQ(sonames.size(), lines.size()) << "a soname listed twice:\n" << listed.Out;
    for (const std::string& soname : sonames)
        EXPECT_TRUE(std::regex_match(soname, std::regex(R"(lib[A-Za-z0-9_+-]+\.so\.[0-9]+)"))) << soname;

    TTempDir temp;
    fs::create_directory(temp / "out");
    fs::create_directory(temp / "ld");
    std::vector<std::string> args = {"-q", "-j", "1", "-o", temp / "out"};
    for (const TKindFixture& kind : OneFixtureOfEachKind()) args.push_back(FixturePath(kind.Fixture));
    ::setenv("LD_DEBUG", "files", 1);
    ::setenv("LD_DEBUG_OUTPUT", (temp / "ld/log").c_str(), 1);
    const TRunResult converted = RunProgram(CORVANEL_CONVERT, args);
    ::unsetenv("LD_DEBUG");
    ::unsetenv("LD_DEBUG_OUTPUT");
    ASSERT_EQ(converted.Status, 0) << converted.Err;

    const std::set<std::string> opened = DlopenedSonames(temp / "ld");
    for (const std::string& soname : opened) EXPECT_TRUE(sonames.contains(soname)) << soname << " is bound but not listed";
    for (const std::string& soname : sonames) {
        // The containers' library is bound only for a container the program
        // does not read itself, which these files need not be.
        if (soname.starts_with("libavformat.")) continue;
        // The encoding detector guesses a cue sheet's text, which no
        // conversion reads.
        if (soname.starts_with("libuchardet.")) continue;
        EXPECT_TRUE(opened.contains(soname)) << soname << " is listed but no conversion opened it";
    }
}

// The scripts' options answer to their whole names only: an abbreviation
// of one is unknown rather than ambiguous between them, so that what a user
// types means what --help says.
TEST(BoundLibraries, HiddenOptionsAnswerToTheirWholeNamesOnly) {
    struct TCase {
        const char* Arg;
        int Status;
        const char* Err;  // a part of standard error
    };
    const TCase cases[] = {
        {"--list-libraries", 0, ""},
        {"--list-formats", 0, ""},
        {"--list-librar", 2, "unrecognized option '--list-librar'"},
        {"--list", 2, "unrecognized option '--list'"},
        {"--list-libraries=x", 2, "option '--list-libraries' doesn't allow an argument"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Arg);
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {c.Arg});
        EXPECT_EQ(r.Status, c.Status) << r.Err;
        EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out.empty(), c.Status != 0) << r.Out;
    }
}

}  // namespace
}  // namespace corvanel::test
