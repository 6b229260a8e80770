// corvanel-convert --info end to end: the tags the real program prints.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using TBytes = std::vector<std::uint8_t>;

std::string Fixture(const std::string& name) {
    return std::string(CORVANEL_FIXTURES) + "/" + name;
}

TBytes Cat(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An untagged MP3: the audio the tags below are put around.
TBytes Audio() {
    return ReadFileBytes(Fixture("platform/xing.mp3"));
}

// A version 2.3 tag of text frames, each given as identifier and data
// (encoding byte first); every size here is below 128.
TBytes Id3v2(const std::vector<std::pair<std::string, std::string>>& frames) {
    TBytes body;
    for (const auto& [id, data] : frames) {
        body.insert(body.end(), id.begin(), id.end());
        body.insert(body.end(), {0, 0, 0, static_cast<std::uint8_t>(data.size()), 0, 0});
        body.insert(body.end(), data.begin(), data.end());
    }
    const TBytes header = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(body.size())};
    return Cat({header, body});
}

// An ID3v1 block with the given fields (offset and bytes); the rest is zero.
TBytes Id3v1(const std::vector<std::pair<std::size_t, std::string>>& fields) {
    TBytes block(128, 0);
    std::memcpy(block.data(), "TAG", 3);
    for (const auto& [at, bytes] : fields) std::memcpy(block.data() + at, bytes.data(), bytes.size());
    return block;
}

struct TInfoCase {
    const char* Label;
    std::string Name;  // the file's name in the temporary folder
    TBytes File;
    std::vector<std::string> Tags;  // sorted
};

TEST(ConvertInfo, PrintsTheTagsTheFileHoldsAndNoOthers) {
    const std::vector<TInfoCase> rows = {
        {"MP3, ID3v2.3 in UTF-16 by the MP3 encoder", "lame.mp3", ReadFileBytes(Fixture("tags/tagged-lame.mp3")),
         {"TALB=Lame Album", "TCON=Rock", "TIT2=Lame T\xc3\xaftle", "TPE1=Lame Artist", "TRCK=3", "TYER=1999"}},
        {"MP3 with both tags: the ID3v2 tag only", "both.mp3", ReadFileBytes(Fixture("tags/tagged-id3v2.mp3")),
         {"TALB=Id3v2 Album", "TCON=(17)", "TIT2=Id3v2 Title", "TPE1=Id3v2 Artist", "TRCK=5", "TYER=2011"}},
        {"MP3, ISO-8859-1 ID3v2 text", "latin1.mp3",
         Cat({Id3v2({{"TIT2", std::string("\0Caf\xe9", 5)}, {"TPE1", std::string("\0\xc4rtist", 7)}}), Audio()}),
         {"TIT2=Caf\xc3\xa9", "TPE1=\xc3\x84rtist"}},
        {"MP3 with only an ID3v1 block", "v1.mp3",
         Cat({Audio(), Id3v1({{3, "Caf\xe9"}, {33, "A"}, {93, "1987"}, {127, "\x11"}})}),
         {"artist=A", "genre=Rock", "title=Caf\xc3\xa9", "year=1987"}},
        {"ID3v1 with a track, no year, no genre", "v1track.mp3",
         Cat({Audio(), Id3v1({{3, "T"}, {97, "note"}, {126, "\x04"}, {127, "\xff"}})}),
         {"comment=note", "title=T", "track=4"}},
        {"MP3 without tags", "plain.mp3", Audio(), {}},
        {"FLAC without tags", "plain.flac", ReadFileBytes(Fixture("flac-s24-6ch-96k.flac")), {}},
        {"FLAC with comments", "tagged.flac", ReadFileBytes(Fixture("flac-s16-2ch-44k.flac")),
         {"album=a=b=c", "artist=Someone", "date=2004", "genre=Noise", "title=First title", "tracknumber=7"}},
    };
    TTempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        WriteFileBytes(dir / row.Name, row.File);
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", dir / row.Name});
        ASSERT_EQ(r.Status, 0) << r.Err;
        EXPECT_NE(r.Out.find("sample_rate="), std::string::npos) << r.Out;
        EXPECT_EQ(InfoTagLines(r.Out), row.Tags) << r.Out;
    }
}


// --info reports what it cannot read with the words a conversion uses, and
// prints the files it can read with one blank line between them.
TEST(ConvertInfo, NamesItCannotReadGetTheConversionsWords) {
    TTempDir dir;
    std::filesystem::create_directories(dir / "album/inner");
    WriteFileBytes(dir / "notes.txt", {'x'});
    WriteFileBytes(dir / "empty.flac", {});
    WriteFileBytes(dir / "album/inner/b.flac", ReadFileBytes(Fixture("flac-s24-6ch-96k.flac")));
    WriteFileBytes(dir / "album/a.flac", ReadFileBytes(Fixture("flac-u8-1ch-48k.flac")));
    const struct {
        std::vector<std::string> Args;
        int Status;
        std::string Err;
        std::vector<std::string> Files;  // the file= lines, in order
    } cases[] = {
        {{dir / "missing.flac"}, 1, "skipped: " + (dir / "missing.flac") + ": no such file\n", {}},
        {{dir / "album"}, 1, "skipped: " + (dir / "album") + ": is a folder\n", {}},
        {{dir / "notes.txt"}, 1, "skipped: " + (dir / "notes.txt") + ": not a supported file type\n", {}},
        {{dir / "empty.flac"}, 1, "failed: " + (dir / "empty.flac") + ": ", {}},
        {{"-r", dir / "album", dir / "notes.txt"}, 1,
         "skipped: " + (dir / "notes.txt") + ": not a supported file type\n",
         {dir / "album/a.flac", dir / "album/inner/b.flac"}},
        {{"-r", dir / "album"}, 0, "", {dir / "album/a.flac", dir / "album/inner/b.flac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args.back());
        std::vector<std::string> args = {"--info"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const TRunResult r = RunProgram(CORVANEL_CONVERT, args);
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_EQ(r.Err.substr(0, c.Err.size()), c.Err);
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), c.Err.empty() ? 0 : 1) << r.Err;
        std::string files;
        for (const std::string& f : c.Files) files += (files.empty() ? "" : "\n") + std::string("file=") + f + "\n";
        std::string shown;
        std::istringstream lines(r.Out);
        for (std::string line; std::getline(lines, line);)
            if (line.empty() || line.rfind("file=", 0) == 0) shown += line + "\n";
        EXPECT_EQ(shown, files) << r.Out;
    }
}

// A tag is the file's text, not ours: a new line in it would forge lines of
// the listing, and an escape would reach the terminal.
TEST(ConvertInfo, TagTextCannotForgeLinesOrReachTheTerminal) {
    TTempDir dir;
    WriteFileBytes(dir / "forged.mp3",
                   Cat({Id3v2({{"TIT2", std::string(1, '\0') + "Song\nfile=/forged\nsample_rate=1"},
                               {"TPE1", std::string(1, '\0') + "A\x1b[2JB"}}),
                        Audio()}));
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", dir / "forged.mp3"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::size_t files = 0, rates = 0;
    std::istringstream lines(r.Out);
    for (std::string line; std::getline(lines, line);) {
        files += line.rfind("file=", 0) == 0 ? 1 : 0;
        rates += line.rfind("sample_rate=", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(files, 1u) << r.Out;
    EXPECT_EQ(rates, 1u) << r.Out;
    EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
    // Quoted as names are, so that a shell reads the value back.
    EXPECT_EQ(InfoTagLines(r.Out), (std::vector<std::string>{"TIT2='Song'$'\\n''file=/forged'$'\\n''sample_rate=1'",
                                                          "TPE1='A'$'\\033''[2JB'"}))
        << r.Out;
}

// A listing cut short by a full disk must not pass for a whole one.
TEST(ConvertInfo, OutputThatCannotBeWrittenFailsTheRun) {
    const std::string flac = Fixture("flac-s16-2ch-44k.flac");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--info", flac}, {"--info", flac, flac}, {"--help"}, {"--version"}}) {
        SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
        TTempDir dir;
        std::string command = "exec '" + std::string(CORVANEL_CONVERT) + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        command += " >/dev/full 2>'" + (dir / "err") + "'";
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 1);
        const TBytes err = ReadFileBytes(dir / "err");
        EXPECT_EQ(std::string(err.begin(), err.end()),
                  "corvanel-convert: cannot write the standard output: No space left on device\n");
    }
}

}  // namespace
}  // namespace corvanel::test
