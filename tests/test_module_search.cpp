// Where the programs look for their own decoder modules: beside the
// executable and in the modules' folder relative to it (as installed), never
// in the folder of the build that made them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

struct TLayoutCase {
    const char* Label;
    const char* ModuleFolder;  // relative to the program's folder; nullptr: no module copied
    bool Finds;
};

// A copy of the converter, away from the build tree, with the Monkey's Audio
// module placed as each row says; the build tree's own module stays where it
// is, so a program that looked there would always find it.
TEST(ModuleSearch, AProgramFindsItsModulesOnlyRelativeToItself) {
    const std::string ape = std::string(CORVANEL_FIXTURES) + "/platform/mac16s.ape";
    const std::vector<TLayoutCase> rows = {
        {"beside the executable", ".", true},
        {"in the modules' folder relative to it", CORVANEL_MODULE_DIR_FROM_BIN, true},
        // The public library folder is not the modules' place.
        {"in ../lib from it", "../lib", false},
        {"nowhere near it", nullptr, false},
    };
    ASSERT_TRUE(fs::exists(CORVANEL_MAC_MODULE));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        TTempDir root;
        fs::create_directories(root / "bin");
        const std::string program = root / "bin/corvanel-convert";
        fs::copy_file(CORVANEL_CONVERT, program);
        if (row.ModuleFolder != nullptr) {
            const fs::path folder = (fs::path(root / "bin") / row.ModuleFolder).lexically_normal();
            fs::create_directories(folder);
            fs::copy_file(CORVANEL_MAC_MODULE, folder / "libcorvanel-mac.so");
        }
        const TRunResult r = RunProgram(program, {"--info", ape});
        if (row.Finds) {
            EXPECT_EQ(r.Status, 0) << r.Err;
            EXPECT_NE(r.Out.find("sample_rate=44100\n"), std::string::npos) << r.Out;
        } else {
            EXPECT_EQ(r.Status, 1) << r.Out;
            EXPECT_NE(r.Err.find("libcorvanel-mac.so library could not be loaded."), std::string::npos) << r.Err;
        }
    }
}

}  // namespace
}  // namespace corvanel::test
