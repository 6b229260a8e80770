// test-layer: app
// The tags of a WMA file's ASF header, read without FFmpeg: the texts the
// ffmpeg program wrote come back under the keys the WAV tag chunks take, and
// no length in the header, cut or lying, reads past what is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using TTags = std::vector<std::pair<std::string, std::string>>;

std::vector<std::uint8_t> MakeTaggedWma(const TTempDir& dir, const std::string& extra = {}) {
    const std::string wma = dir / "t.wma";
    const TRunResult made = Bash("ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a wmav2 -metadata title='Ein Lied' "
                                 "-metadata artist='Künstler' -metadata album='夜明け' -metadata date=2001 "
                                 "-metadata genre=Jazz -metadata comment='Say so' " +
                                 extra + " " + Quote(wma));
    EXPECT_EQ(made.Status, 0) << made.Err;
    return ReadFileBytes(wma);
}

std::string Find(const TTags& tags, const std::string& key) {
    const auto found = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == key; });
    return found == tags.end() ? std::string("<none>") : found->second;
}

TEST(AsfTags, TheTextsFfmpegWroteComeBackUnderTheirKeys) {
    TTempDir dir;
    const struct {
        const char* Case;
        std::string Extra;
        std::string Track;
    } cases[] = {
        {"a track number", "-metadata track=7", "7"},
        {"no track number", "", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        TMemoryStream file(MakeTaggedWma(dir, c.Extra));
        const TTags tags = ReadAsfTags(file);
        EXPECT_EQ(Find(tags, "title"), "Ein Lied");
        EXPECT_EQ(Find(tags, "artist"), "Künstler");
        EXPECT_EQ(Find(tags, "album"), "夜明け");
        EXPECT_EQ(Find(tags, "date"), "2001");
        EXPECT_EQ(Find(tags, "genre"), "Jazz");
        EXPECT_EQ(Find(tags, "comment"), "Say so");
        EXPECT_EQ(Find(tags, "tracknumber"), c.Track);
    }
}

// What --info shows and --tags writes of a WMA file.
TEST(AsfTags, AWmaFilesTagsReachInfoAndTheTagChunks) {
    TTempDir dir;
    MakeTaggedWma(dir, "-metadata track=7");
    const TRunResult info = RunProgram(CORVANEL_CONVERT, {"--info", dir / "t.wma"});
    ASSERT_EQ(info.Status, 0) << info.Err;
    for (const char* line : {"title=Ein Lied\n", "artist=Künstler\n", "album=夜明け\n", "tracknumber=7\n"})
        EXPECT_NE(info.Out.find(line), std::string::npos) << line << info.Out;
    const TRunResult converted = RunProgram(CORVANEL_CONVERT, {"--tags", "-o", dir / "", dir / "t.wma"});
    ASSERT_EQ(converted.Status, 0) << converted.Err;
    const TRunResult probe = Bash("ffprobe -v error -show_entries format_tags=title,artist,album,track -of "
                                  "default=nw=1 " + Quote(dir / "t.wma.wav"));
    EXPECT_EQ(probe.Out, "TAG:title=Ein Lied\nTAG:artist=Künstler\nTAG:album=夜明け\nTAG:track=7\n");
}

// The names Windows Media's own tools write, WM/Track counting from zero.
TEST(AsfTags, WindowsMediaNamesAreTakenForTheirFields) {
    TTempDir dir;
    const std::string wma = dir / "wm.wma";
    ASSERT_EQ(Bash("ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a wmav2 -metadata WM/Year=1999 -metadata WM/Track=4 "
                   "-metadata WM/AlbumTitle=Alb -metadata WM/Genre=Folk " + Quote(wma))
                  .Status,
              0);
    TMemoryStream file(ReadFileBytes(wma));
    const TTags tags = ReadAsfTags(file);
    EXPECT_EQ(Find(tags, "date"), "1999");
    EXPECT_EQ(Find(tags, "tracknumber"), "5");
    EXPECT_EQ(Find(tags, "album"), "Alb");
    EXPECT_EQ(Find(tags, "genre"), "Folk");
}

TEST(AsfTags, ACutOrLyingHeaderGivesWhatItHoldsAndNoMore) {
    TTempDir dir;
    const std::vector<std::uint8_t> whole = MakeTaggedWma(dir, "-metadata track=7");
    // Cut anywhere in the first kilobytes, where the header lies: never more
    // texts than the whole file has, and no read beyond the bytes (the
    // sanitizer runs of this suite see any).
    const std::size_t full = [&] {
        TMemoryStream file(whole);
        return ReadAsfTags(file).size();
    }();
    ASSERT_GE(full, 7u);
    for (std::size_t cut = 0; cut < std::min<std::size_t>(whole.size(), 2048); cut += 7) {
        TMemoryStream file(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_LE(ReadAsfTags(file).size(), full) << cut;
    }
    // Every 16-bit length field set to its largest: each length is caught.
    for (std::size_t at = 30; at + 1 < std::min<std::size_t>(whole.size(), 2048); ++at) {
        std::vector<std::uint8_t> lying = whole;
        lying[at] = 0xff;
        lying[at + 1] = 0xff;
        TMemoryStream file(std::move(lying));
        const TTags tags = ReadAsfTags(file);
        for (const auto& [key, text] : tags) EXPECT_LE(text.size(), 3 * 0xffffu) << at;
    }
    // Not an ASF file at all.
    TMemoryStream text(std::vector<std::uint8_t>(64, 'x'));
    EXPECT_TRUE(ReadAsfTags(text).empty());
}

}  // namespace
}  // namespace corvanel::test
