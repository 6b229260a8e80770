// corvanel-convert's report lines, options and manual page: the lines through
// the command line's own reporter, the rest through the real program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/FileConversion.h"
#include "audio/inputs/DecoderTable.h"
#include "app/cli/ReportText.h"
#include "app/cli/Reporter.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<std::uint8_t>;

std::string Text(const TBytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string SourceFile(const std::string& relative) {
    return std::string(CORVANEL_FIXTURES) + "/../../" + relative;
}

// ---- report lines --------------------------------------------------------------

// The note of a concealing decoder travels from the conversion's report to
// the line, the JSON report and -q's lines, joined to the PCM note.
TEST(CliReport, ANoteOnAConvertedFileReachesTheLineTheJsonAndQuietOutput) {
    // 41.3 s into a 44.1 kHz file.
    const std::string damage = ConcealmentNote({2, 1821330, 44100});
    ASSERT_EQ(damage, "damaged: 2 frames concealed near 0:41.3");
    const std::string pcm = "PCM: IMA ADPCM takes 16-bit mono or stereo";
    const std::string both = "PCM: IMA ADPCM takes 16-bit mono or stereo; damaged: 2 frames concealed near 0:41.3";
    const struct {
        const char* Label;
        TJobReport Report;
        std::string Line;
        std::string Json;  // the report's message
        bool Quiet;        // shown under -q
    } cases[] = {
        {"plain", {TJobReport::jrConverted, "/m/a.mp3", "/w/a.mp3.wav", ""}, "converted: /m/a.mp3 -> /w/a.mp3.wav",
         "", false},
        {"damage concealed", {TJobReport::jrConverted, "/m/a.mp3", "/w/a.mp3.wav", damage},
         "converted: /m/a.mp3 -> /w/a.mp3.wav (" + damage + ")", damage, true},
        {"PCM kept and damage", {TJobReport::jrConverted, "/m/a.mp3", "/w/a.mp3.wav", JoinNotes(pcm, damage)},
         "converted: /m/a.mp3 -> /w/a.mp3.wav (" + both + ")", both, true},
        {"PCM kept", {TJobReport::jrConverted, "/m/a.mp3", "/w/a.mp3.wav", JoinNotes(pcm, "")},
         "converted: /m/a.mp3 -> /w/a.mp3.wav (" + pcm + ")", pcm, true},
        {"damage under --strict", {TJobReport::jrFailed, "/m/a.mp3", "/w/a.mp3.wav", "The file is damaged at sample 9"},
         "failed: /m/a.mp3: The file is damaged at sample 9", "The file is damaged at sample 9", true},
        {"missing", {TJobReport::jrMissing, "/m/b.mp3", "", ""}, "skipped: /m/b.mp3: no such file", "no such file", true},
    };
    TTempDir dir;
    {
        std::FILE* lines = std::fopen((dir / "lines").c_str(), "w");
        ASSERT_NE(lines, nullptr);
        TReporter reporter(true, std::size(cases) + 1, dir / "report.jsonl", lines);
        for (const auto& c : cases) reporter.Report(ResultOf(c.Report));
        // Kept by -n: a success -q does not show.
        reporter.Report({TFileResult::fsKept, "/m/c.mp3", "/w/c.mp3.wav", "output exists"});
        reporter.Finish(false);
        std::fclose(lines);
    }
    std::string quiet;
    std::istringstream json(Text(ReadFileBytes(dir / "report.jsonl")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        EXPECT_EQ(ReportLine(ResultOf(c.Report)), c.Line);
        if (c.Quiet) quiet += c.Line + "\n";
        std::string line;
        ASSERT_TRUE(std::getline(json, line));
        EXPECT_NE(line.find(",\"message\":\"" + c.Json + "\","), std::string::npos) << line;
    }
    EXPECT_EQ(Text(ReadFileBytes(dir / "lines")), quiet);
}

TEST(CliReport, DurationsReadAsAPersonWouldSayThem) {
    const std::pair<double, const char*> cases[] = {
        {0, "0.0 s"},       {1.44, "1.4 s"},         {59.94, "59.9 s"},        {59.96, "1 min 0 s"},
        {123.4, "2 min 3 s"}, {3599.4, "59 min 59 s"}, {3725, "1 h 2 min"},      {-1, "0.0 s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(DurationText(seconds), text) << seconds;
}

// ---- options -------------------------------------------------------------------

// Kept by -n is a success: -q shows nothing of it, and the status stays 0.
TEST(CliOptions, QuietShowsNothingOfOutputsKeptByNoClobber) {
    TTempDir dir;
    fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), dir / "a.flac");
    ASSERT_EQ(RunProgram(CORVANEL_CONVERT, {"-q", dir / "a.flac"}).Status, 0);
    const TBytes before = ReadFileBytes(dir / "a.flac.wav");
    const struct {
        std::vector<std::string> Args;
        int Status;
        std::string Err;
    } cases[] = {
        {{"-q", "-n", dir / "a.flac"}, 0, ""},
        {{"-qn", "--strict", dir / "a.flac"}, 0, ""},
        {{"-n", dir / "a.flac"}, 0, "skipped: " + (dir / "a.flac") + ": output exists\n"},
        {{"-q", "-n", dir / "a.flac", dir / "gone.flac"}, 1, "skipped: " + (dir / "gone.flac") + ": no such file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args[1]);
        const TRunResult r = RunProgram(CORVANEL_CONVERT, c.Args);
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_EQ(r.Err, c.Err);
    }
    EXPECT_EQ(ReadFileBytes(dir / "a.flac.wav"), before);
    // --strict leaves a file without damage to convert as it always did.
    fs::create_directory(dir / "strict");
    const std::string ogg = FixturePath("vorbis-2ch-48k.ogg");
    ASSERT_EQ(RunProgram(CORVANEL_CONVERT, {"-q", "-o", dir.Path(), ogg}).Status, 0);
    const TRunResult strict = RunProgram(CORVANEL_CONVERT, {"--strict", "-o", dir / "strict", ogg});
    EXPECT_EQ(strict.Status, 0) << strict.Err;
    EXPECT_EQ(ReadFileBytes(dir / "strict/vorbis-2ch-48k.ogg.wav"), ReadFileBytes(dir / "vorbis-2ch-48k.ogg.wav"));
}

// A WAV file of 8-bit mono at 48 kHz, as the FLAC fixture of that format
// decodes, holding `data` and then `after` behind its data chunk.
TBytes U8MonoWav(const TBytes& data, const TBytes& after) {
    auto le32 = [](std::uint32_t v) {
        return TBytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    TBytes body = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
    for (const TBytes& part : {le32(48000), le32(48000), TBytes{1, 0, 8, 0, 'd', 'a', 't', 'a'},
                               le32(static_cast<std::uint32_t>(data.size())), data, after})
        body.insert(body.end(), part.begin(), part.end());
    TBytes file = {'R', 'I', 'F', 'F'};
    for (const TBytes& part : {le32(static_cast<std::uint32_t>(body.size())), body})
        file.insert(file.end(), part.begin(), part.end());
    return file;
}

// RIFF pads a data chunk of odd length with a zero byte: --append takes its
// place, and refuses anything else after the data, leaving the file as it was.
TEST(CliOptions, AppendTakesThePlaceOfThePadByteOfAnOddDataChunk) {
    const TBytes odd = {10, 20, 30};
    const std::string refused = "Cannot append data to this .wav file. Something follows its audio data.";
    const struct {
        const char* Label;
        TBytes Data;
        TBytes After;
        std::string Source;   // a fixture
        std::string Failure;  // empty: appended
    } cases[] = {
        {"pad byte", odd, {0}, "flac-u8-1ch-48k.flac", ""},
        {"no pad byte", odd, {}, "flac-u8-1ch-48k.flac", ""},
        {"pad byte, then a chunk", odd, {0, 'L', 'I', 'S', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 'd'},
         "flac-u8-1ch-48k.flac", refused},
        {"pad byte that is not zero", odd, {7}, "flac-u8-1ch-48k.flac", refused},
        {"two bytes", odd, {0, 0}, "flac-u8-1ch-48k.flac", refused},
        {"a byte after even data", {10, 20}, {0}, "flac-u8-1ch-48k.flac", refused},
        // Refused after the pad byte was taken: the cut back restores it.
        {"pad byte, another format", odd, {0}, "flac-s16-2ch-44k.flac", "Cannot append data in different audio format."},
    };
    const TBytes raw = ReadFileBytes(FixturePath("flac-u8-1ch-48k.raw"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        TTempDir dir;
        const std::string source = dir / "s.flac";
        fs::copy_file(FixturePath(c.Source), source);
        const TBytes before = U8MonoWav(c.Data, c.After);
        WriteFileBytes(dir / "s.flac.wav", before);
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--append", source});
        if (!c.Failure.empty()) {
            EXPECT_EQ(r.Status, 1);
            EXPECT_EQ(r.Err, "failed: " + source + ": " + c.Failure + "\n");
            EXPECT_EQ(ReadFileBytes(dir / "s.flac.wav"), before);
            continue;
        }
        EXPECT_EQ(r.Status, 0) << r.Err;
        // The old samples, then the source's, and not the pad byte between.
        TBytes expected = c.Data;
        expected.insert(expected.end(), raw.begin(), raw.end());
        const TWavReadBack back = ReadWavWithLibsndfile(dir / "s.flac.wav");
        ASSERT_TRUE(back.Opened);
        EXPECT_EQ(back.Channels, 1);
        EXPECT_EQ(back.Data, expected);
        EXPECT_EQ(fs::file_size(dir / "s.flac.wav"), 44 + expected.size());
    }
}

// An MP3 whose middle is zeroed: the decoder finds its way past the hole and
// the input notes the frames it concealed. The note is a success worth a
// look, and --strict makes it a failure that leaves the output as it was.
TEST(CliOptions, ConcealedDamageIsANoteUnlessStrict) {
    TTempDir dir;
    TBytes mp3 = ReadFileBytes(FixturePath("platform/noxing.mp3"));
    std::fill_n(mp3.begin() + static_cast<std::ptrdiff_t>(mp3.size() / 2), 600, std::uint8_t{0});
    const std::string source = dir / "hurt.mp3", output = dir / "hurt.mp3.wav";
    WriteFileBytes(source, mp3);

    const TRunResult noted = RunProgram(CORVANEL_CONVERT, {"-q", "--report", dir / "r.jsonl", source});
    EXPECT_EQ(noted.Status, 0);
    std::smatch note;
    ASSERT_TRUE(std::regex_match(noted.Err, note,
                                 std::regex("converted: " + source + " -> " + output +
                                            R"( \((damaged: \d+ frames? concealed near 0:0\d\.\d)\)\n)")))
        << noted.Err;
    EXPECT_NE(Text(ReadFileBytes(dir / "r.jsonl")).find(",\"message\":\"" + note[1].str() + "\","), std::string::npos);
    const TWavReadBack back = ReadWavWithLibsndfile(output);
    EXPECT_TRUE(back.Opened);
    EXPECT_FALSE(back.Data.empty());

    const TBytes before = ReadFileBytes(output);
    const TRunResult strict = RunProgram(CORVANEL_CONVERT, {"--strict", source});
    EXPECT_EQ(strict.Status, 1);
    EXPECT_TRUE(std::regex_match(strict.Err, std::regex("failed: " + source + R"(: The file is damaged at sample \d+\n)")))
        << strict.Err;
    EXPECT_EQ(ReadFileBytes(output), before);
}

// ---- signals -------------------------------------------------------------------

// The set of signals the process has pending for the whole process, from
// /proc: a signal taken by the program's watch is no longer pending.
bool SignalPending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0) return line.find_first_not_of("0\t ", 7) != std::string::npos;
    return false;
}

// A SIGTERM that comes once the last file has been converted stops nothing:
// the batch keeps its own status. The JSON report is a FIFO kept full, so
// that the program waits in its last report write, after its line.
TEST(CliOptions, ASignalAfterTheLastFileEndedLeavesTheBatchsStatus) {
    TTempDir dir;
    const std::string report = dir / "report.fifo";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    // Open for both ends: the program's open does not wait for a reader.
    const int fifo = ::open(report.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const std::vector<char> block(4096, 'x');
    while (::write(fifo, block.data(), block.size()) > 0) {
    }
    fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), dir / "a.flac");
    const std::string err = dir / "err";
    const pid_t pid = StartProgram(CORVANEL_CONVERT, {"-j1", "--report", report, dir / "a.flac"}, "/dev/null", err);
    ASSERT_GT(pid, 0);
    bool converted = false;
    for (int i = 0; i < 5000 && !converted; ++i) {
        converted = Text(ReadFileBytes(err)).rfind("converted: ", 0) == 0;
        if (!converted) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(converted);
    ::kill(pid, SIGTERM);
    // Taken by the program before it may go on.
    for (int i = 0; i < 5000 && SignalPending(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int raw = 0;
    std::vector<char> drain(65536);
    while (::waitpid(pid, &raw, WNOHANG) == 0) {
        if (::read(fifo, drain.data(), drain.size()) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fifo);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_EQ(Text(ReadFileBytes(err)), "converted: " + (dir / "a.flac") + " -> " + (dir / "a.flac.wav") + "\n");
    EXPECT_EQ(ReadWavWithLibsndfile(dir / "a.flac.wav").Data, ReadFileBytes(FixturePath("flac-s16-2ch-44k.raw")));
}

// ---- on a terminal -------------------------------------------------------------

// A 10-minute FLAC file, made once: long enough to show progress.
const std::string& LongSource() {
    static TTempDir dir;
    static const std::string path = [] {
        const std::string flac = dir / "long.flac";
        const std::string command = "sox -q -n -r 44100 -c 2 -b 16 " + Quote(flac) + " synth 600 sine 440 sine 660";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return flac;
    }();
    return path;
}

// What a terminal of `columns` received from a shell command run on it.
TRunResult OnTerminal(int columns, const std::string& command) {
    const std::string inner = "stty cols " + std::to_string(columns) + "; " + command;
    return Bash("exec script -qec " + Quote(inner) + " /dev/null </dev/null");
}

const char* const kDuration = R"((\d+\.\d s|\d+ min \d+ s|\d+ h \d+ min))";

TEST(CliOptions, OnATerminalTheProgressLineTellsTheTimeLeftAndALastLineCountsTheFiles) {
    TTempDir dir;
    fs::create_symlink(LongSource(), dir / "long.flac");
    fs::copy_file(FixturePath("flac-s16-2ch-44k.flac"), dir / "first.flac");
    WriteFileBytes(dir / "bad.flac", {'f', 'L', 'a', 'C'});
    fs::create_directory(dir / "out");
    const std::string convert = Quote(CORVANEL_CONVERT) + " -j1 -o " + Quote(dir / "out") + " ";
    const TRunResult shown = OnTerminal(100, convert + Quote(dir / "first.flac") + " " + Quote(dir / "long.flac") +
                                                 " " + Quote(dir / "gone.flac") + " " + Quote(dir / "bad.flac"));
    EXPECT_EQ(shown.Status, 1);
    const std::regex redraw(R"(\x1b\[K(long\.flac +\d+%(  [0-9.]+x)?  1 of 4 done)(, )" + std::string(kDuration) +
                            R"( left)?)");
    int withTimeLeft = 0;
    int redraws = 0;
    for (auto it = std::sregex_iterator(shown.Out.begin(), shown.Out.end(), redraw); it != std::sregex_iterator();
         ++it) {
        ++redraws;
        withTimeLeft += (*it)[3].matched ? 1 : 0;
        EXPECT_LE((*it)[0].length() - 3, 99) << "wider than the terminal: " << (*it)[0];
    }
    EXPECT_GE(redraws, 1) << shown.Out;
    EXPECT_GE(withTimeLeft, 1) << shown.Out;
    // After every report line, one count of them all.
    EXPECT_TRUE(std::regex_search(shown.Out, std::regex("failed: [^\r\n]*bad\\.flac: [^\r\n]*\r\n2 converted, "
                                                        "1 skipped, 1 failed in " + std::string(kDuration) +
                                                        "\r\n$")))
        << shown.Out;

    // In a narrow terminal the time left gives way to the name.
    const TRunResult narrow = OnTerminal(40, convert + Quote(dir / "long.flac"));
    EXPECT_EQ(narrow.Status, 0);
    EXPECT_EQ(narrow.Out.find(" left"), std::string::npos) << narrow.Out;
    EXPECT_NE(narrow.Out.find("\x1b[Klong.flac"), std::string::npos) << narrow.Out;

    // Stopped: the running file and the one never started are interrupted.
    const std::string stopped = convert + Quote(dir / "long.flac") + " " + Quote(dir / "first.flac") +
                                " & p=$!; until find " + Quote(dir / "out") +
                                " -name '*.part' -size +1000k | grep -q .; do sleep 0.01; done; kill -INT $p; wait $p";
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const TRunResult interrupted = OnTerminal(100, stopped);
    EXPECT_EQ(interrupted.Status, 130);
    EXPECT_TRUE(std::regex_search(interrupted.Out, std::regex("interrupted: [^\r\n]*long\\.flac\r\n0 converted, 0 "
                                                              "skipped, 0 failed, 2 interrupted in " +
                                                              std::string(kDuration) + "\r\n$")))
        << interrupted.Out;
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // -q: neither line.
    const TRunResult quiet = OnTerminal(100, convert + "-q " + Quote(dir / "first.flac"));
    EXPECT_EQ(quiet.Status, 0);
    EXPECT_EQ(quiet.Out, "");
}

// ---- the manual page, the README and the completion ---------------------------

std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// Every option --help lists is in the manual page, the README's table and the
// completion, and none of them offers another.
TEST(CliDocs, TheManualPageTheReadmeAndTheCompletionNameTheProgramsOptions) {
    const TRunResult help = RunProgram(CORVANEL_CONVERT, {"--help"});
    ASSERT_EQ(help.Status, 0);
    const std::set<std::string> options = Matches(help.Out, R"((?:^|\n) +(?:-\w, )?--([a-z][a-z0-9-]*))");
    ASSERT_GE(options.size(), 16u) << help.Out;
    ASSERT_EQ(options.count("strict"), 1u);

    const std::string page = Text(ReadFileBytes(SourceFile("doc/corvanel-convert.1")));
    // The entries of the OPTIONS section, and every option named anywhere.
    const std::string section = page.substr(page.find(".SH OPTIONS"), page.find(".SH OUTPUT") - page.find(".SH OPTIONS"));
    EXPECT_EQ(Matches(section, R"(\n\.[BIR]+ [^\n]*?\\-\\-([a-z][a-z0-9\\-]*))"),
              [&] {
                  std::set<std::string> escaped;
                  for (std::string o : options) {
                      for (std::size_t at = 0; (at = o.find('-', at)) != std::string::npos; at += 2) o.insert(at, "\\");
                      escaped.insert(o);
                  }
                  return escaped;
              }());
    // Elsewhere (the examples name other programs' options) an option may
    // be shortened as the program allows.
    const std::string own = page.substr(0, page.find(".SH EXAMPLES"));
    for (const std::string& named : Matches(own, R"(\\-\\-([a-z][a-z0-9\\-]*[a-z0-9]))")) {
        std::string plain = named;
        for (std::size_t at; (at = plain.find('\\')) != std::string::npos;) plain.erase(at, 1);
        const auto prefixed = std::count_if(options.begin(), options.end(),
                                            [&](const std::string& o) { return o.rfind(plain, 0) == 0; });
        EXPECT_TRUE(options.count(plain) == 1 || prefixed == 1) << "the page names --" << plain;
    }

    const std::string readme = Text(ReadFileBytes(SourceFile("README.md")));
    std::string table;
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("| `-", 0) == 0) table += line.substr(0, line.find("` |")) + "\n";
    EXPECT_EQ(Matches(table, R"(`--([a-z][a-z0-9-]*))"), options);

    // The completion asks the program itself for its options.
    const TRunResult completion = Bash(
        "source /usr/share/bash-completion/bash_completion; source " + Quote(SourceFile("packaging/bash-completion/corvanel-convert")) +
        "; COMP_WORDS=(" + Quote(CORVANEL_CONVERT) + " --); COMP_CWORD=1; COMP_LINE=\"${COMP_WORDS[*]}\"; "
        "COMP_POINT=${#COMP_LINE}; _corvanel_convert \"${COMP_WORDS[0]}\" -- \"${COMP_WORDS[0]}\"; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"");
    EXPECT_EQ(Matches(completion.Out, R"((?:^|\n)--([a-z][a-z0-9-]*))"), options) << completion.Err;
}

// The sizes the page offers for --block-size are ones the program takes.
TEST(CliDocs, TheBlockSizesTheManualPageOffersAreAccepted) {
    const std::string page = Text(ReadFileBytes(SourceFile("doc/corvanel-convert.1")));
    const std::size_t entry = page.find("\\-\\-block\\-size=");
    ASSERT_NE(entry, std::string::npos);
    const std::string text = page.substr(entry, page.find(".TP", entry) - entry);
    const std::set<std::string> sizes = Matches(text, R"((?:from|to|default) (\d+))");
    EXPECT_GE(sizes.size(), 4u) << text;
    for (const std::string& size : sizes) {
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--block-size", size, "--version"});
        EXPECT_EQ(r.Status, 0) << size << ": " << r.Err;
    }
}

// The pages read well from the tree (no placeholder, no groff warning), and
// the one the build installs carries the version.
TEST(CliDocs, TheManualPagesReadWellAndTheInstalledOneCarriesTheVersion) {
    for (const char* name : {"doc/corvanel-convert.1", "doc/corvanel.1"}) {
        SCOPED_TRACE(name);
        const std::string page = Text(ReadFileBytes(SourceFile(name)));
        EXPECT_FALSE(std::regex_search(page, std::regex("@[A-Z_]+@")));
        const TRunResult groff = Bash("groff -k -Tutf8 -man -ww -z " + Quote(SourceFile(name)));
        EXPECT_EQ(groff.Status, 0);
        EXPECT_EQ(groff.Err, "");
    }
    const std::string built = Text(ReadFileBytes(CORVANEL_BUILT_MAN_PAGE));
    EXPECT_NE(built.find("\n.TH CORVANEL-CONVERT 1 \"20"), std::string::npos);
    EXPECT_NE(built.find("\"Corvanel " CORVANEL_VERSION "\" \"User Commands\"\n"), std::string::npos) << built.substr(0, 200);
}

// The prose that lists the formats (the pages' descriptions, the package's,
// the README's opening) names every row of the decoder table: a new format
// cannot be left out of them.
TEST(CliDocs, EveryListOfFormatsNamesEveryRowOfTheTable) {
    // Line breaks and roff's escaped hyphens aside, as a reader sees the text.
    const auto plain = [](std::string text) {
        for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
        std::string folded;
        for (char c : text) {
            if (c == '\n' || c == '\t') c = ' ';
            if (c != ' ' || folded.empty() || folded.back() != ' ') folded += c;
        }
        return folded;
    };
    const auto between = [](const std::string& text, const std::string& from, const std::string& to) {
        const std::size_t start = text.find(from);
        EXPECT_NE(start, std::string::npos) << from;
        if (start == std::string::npos) return std::string();
        return text.substr(start, text.find(to, start) - start);
    };
    const std::string readme = Text(ReadFileBytes(SourceFile("README.md")));
    const std::string package = Text(ReadFileBytes(SourceFile("packaging/CMakeLists.txt")));
    const struct {
        std::string Where;
        std::string Text;
    } lists[] = {
        {"corvanel-convert.1", plain(between(Text(ReadFileBytes(SourceFile("doc/corvanel-convert.1"))),
                                             ".SH DESCRIPTION", "files\n"))},
        {"corvanel.1", plain(between(Text(ReadFileBytes(SourceFile("doc/corvanel.1"))), ".SH DESCRIPTION", "WAV"))},
        {"package description", plain(between(package, "CPACK_PACKAGE_DESCRIPTION \"", "WAV"))},
        {"README", plain(between(readme, "Corvanel turns", "WAV"))},
    };
    for (const auto& list : lists) {
        for (const TDecoderRow& row : StandardDecoderTable())
            EXPECT_NE(list.Text.find(row.Name), std::string::npos) << list.Where << " leaves out " << row.Name;
    }
}

}  // namespace
}  // namespace corvanel::test
