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
#include <filesystem>
#include <functional>
#include <regex>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

namespace fs = std::filesystem;

// Runs the real corvanel-convert program as a child process and judges it by its exit status, its
// two output streams and the files it leaves. Most tests fill a TTempDir with fixtures, go through
// Convert, which quotes the arguments and passes a shell line to RunCommand, and read the outputs
// back with libsndfile or as bytes. Tests that send a signal spawn the program themselves, so that
// the pid is the program's own. The tests expect status 0 for success, 1 when a file failed or a
// name could not be used, and 2 for a usage error. The long FLAC file is made on first use and
// shared through links.
struct RunResult {
    int Status;
    std::string Err;
    std::string Out;
};

// Runs a shell command line, standard input from /dev/null.
RunResult RunCommand(const std::string& command) {
    TTempDir capture;
    // The braces make the three redirections cover the whole line, so that in "a && b" the output
    // of both is captured. A pipe or redirection inside the command still takes precedence over
    // /dev/null, which the tests that feed a list into standard input rely on. The shell needs the
    // ";" before the closing brace.
    const std::string cmd = "{ " + command + "; } >" + Quote(capture / "out") + " 2>" + Quote(capture / "err") + " </dev/null";
    // std::system uses sh, so a command that needs bash features has to start bash itself, as
    // Shell does.
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // A result of -1 means that the shell itself did not exit normally. A program ended by a
    // signal below a shell that waits for it shows as 128 plus the signal's number instead. The
    // files are read while the temporary folder is still in scope, and the order is that of the
    // fields: Err before Out.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(capture / "err"), slurp(capture / "out")};
}

// `environment` is put before the command, as "NAME=value".
RunResult Convert(const std::vector<std::string>& args, const std::string& environment = "") {
    // The environment text stays unquoted, because the shell takes NAME=value as an assignment
    // only when it is a plain word before the command. The arguments are quoted one by one, so
    // names with spaces, quotes or new lines arrive unchanged.
    std::string cmd = environment + " " + Quote(CORVANEL_CONVERT);
    for (const auto& a : args) cmd += " " + Quote(a);
    return RunCommand(cmd);
}

std::string Fixture(const std::string& name) {
    return std::string(CORVANEL_FIXTURES) + "/" + name;
}

// Info starts zeroed because libsndfile expects a zero format field when it opens a file for
// reading. Samples are interleaved and converted to 16 bits, so a byte comparison with a raw
// fixture makes sense for 16-bit sources alone; ExpectSourcePcm serves the other widths.
struct WavInfo {
    SF_INFO Info{};
    std::vector<short> Samples;
};

// A file that cannot be opened is recorded as a failure without ending the test, and the caller
// gets no samples back. Callers that go on to compare memory therefore check the sizes first where
// that matters.
WavInfo ReadWav(const std::string& path) {
    WavInfo w;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.Info);
    if (f == nullptr) {
        ADD_FAILURE() << "libsndfile cannot open " << path << ": " << sf_strerror(nullptr);
        return w;
    }
    // A frame holds one sample for each channel, so a stereo file of 6615 frames needs 13230
    // elements. The read call below counts in frames, not in elements.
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
    // The report lines go to standard error; standard output is left for what --info prints.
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

// Every case but the one without arguments also names a song that could be converted. That no
// output exists after all of them shows that the whole command line is checked before any file is
// converted.
TEST(ConvertCli, UsageErrorsAreOneLineAndExitWithTwoAndConvertNothing) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    WriteFileBytes(dir / "afile", {1});
    const std::string song = dir / "song.flac";
    const struct {
        std::vector<std::string> Args;
        std::string Message;
    } cases[] = {
        {{"-o", dir / "missing", song}, "not an existing folder: " + (dir / "missing")},
        {{"-o", dir / "afile", song}, "not an existing folder: " + (dir / "afile")},
        {{"-j", "0", song}, "--jobs takes a whole number from 1 to 1024, not '0'"},
        {{"-qj", "x", song}, "--jobs takes a whole number from 1 to 1024, not 'x'"},
        {{"--format", "mp3", song}, "--format takes pcm or ima-adpcm, not 'mp3'"},
        {{"--bogus", song}, "unrecognized option '--bogus'"},
        {{"-qx", song}, "invalid option -- 'x'"},
        {{"--re", "x", song}, "option '--re' is ambiguous"},
        {{"--list", song}, "unrecognized option '--list'"},
        {{"--quiet=yes", song}, "option '--quiet' doesn't allow an argument"},
        {{song, "-o"}, "option requires an argument -- 'o'"},
        {{song, "--jobs"}, "option '--jobs' requires an argument"},
        {{"-0", song}, "--null describes the lists of --files-from, and none was given"},
        {{"-n", "--append", song}, "--no-clobber keeps existing outputs, which --append extends: choose one"},
        {{"--files-from", dir / "nolist", song}, "cannot read the list " + (dir / "nolist") + ": No such file or directory"},
        {{"--info", "--report", dir / "r", song}, "--report describes conversions, and --info converts nothing"},
        {{}, "no files given"},
    };
    // The text ends inside an open quote, and each size adds its value and the closing quote: for
    // "6" the message ends in "not '6'".
    const std::string blockSizes = "--block-size takes a multiple of 4 from 8 to 32768 (mono or stereo) or of 8 up to "
                                   "65528 (stereo), not '";
    std::vector<std::pair<std::vector<std::string>, std::string>> all;
    for (const auto& c : cases) all.emplace_back(c.Args, c.Message);
    // Sizes no channel count can use: too small for mono, not a multiple of 4,
    // past mono's 32768 and not a multiple of 8 for stereo, past 16 bits.
    for (const char* size : {"0", "4", "6", "32772", "65532", "65536"})
        all.emplace_back(std::vector<std::string>{"--block-size", size, song}, blockSizes + size + "'");
    for (const auto& [args, message] : all) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        const RunResult r = Convert(args);
        EXPECT_EQ(r.Status, 2);
        // The whole of standard error is compared, so an additional line, such as a report about
        // the song, would fail the case as well.
        EXPECT_EQ(r.Err, "corvanel-convert: " + message + "\nTry 'corvanel-convert --help'.\n");
    }
    EXPECT_FALSE(fs::exists(dir / "song.flac.wav"));
    // The rejected --report option must not have created its file either.
    EXPECT_FALSE(fs::exists(dir / "r"));

    // The sizes at the ends of what each channel count takes are accepted.
    const std::string mono = Fixture("vorbis-1ch-44k.ogg");
    // 32768 is the largest size for mono, 32776 is the next multiple of 8, which stereo alone may
    // use, and 65528 is the largest multiple of 8 that fits in 16 bits. The first element is
    // spelled std::pair because bare braces would give the list no element type to deduce. Sizes
    // for the same source overwrite one output.
    for (const auto& [size, source] : {std::pair{"8", mono}, {"32768", mono}, {"32768", song}, {"16", song},
                                       {"32776", song}, {"65528", song}}) {
        const RunResult r = Convert({"-q", "--format", "ima-adpcm", "--block-size", size, "-o", dir.Path(), source});
        EXPECT_EQ(r.Status, 0) << size << r.Err;
    }
}

TEST(ConvertCli, OptionsBundleAndTakeTheirValuesAsGetoptDoes) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "-dash.flac");
    fs::create_directory(dir / "out");
    const std::string out = dir / "out";
    // The path begins with the folder, so the dash in the file's own name is not at the start of
    // the argument and the name is not taken for an option.
    const std::string source = dir / "-dash.flac";
    const std::vector<std::vector<std::string>> cases = {
        {"-qj4", "-o", out, source},
        {"-q", "-j4", "-o" + out, source},
        {"-qo", out, source},
        {"-qo" + out, "-j", "2", source},
        {source, "--output-dir=" + out, "-q"},
        {"--out", out, "--qui", "--jobs=3", source},
        {"-q", "-o", out, "--", source},
        // After "--" an option is a name, and no such file.
        {"-q", "-o", out, "--", source, "-j4"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Without this, the output of the case before would satisfy the comparison below even if
        // this case wrote nothing.
        fs::remove(dir / "out/-dash.flac.wav");
        const RunResult r = Convert(cases[i]);
        // The last case adds a name that does not exist. The real source must still convert, so
        // the samples are compared for this case too, while the status becomes 1 and the skipped
        // line appears in spite of -q.
        const bool strayName = i + 1 == cases.size();
        EXPECT_EQ(r.Status, strayName ? 1 : 0);
        EXPECT_EQ(r.Err, strayName ? "skipped: -j4: no such file\n" : "");
        EXPECT_EQ(ReadWavWithLibsndfile(dir / "out/-dash.flac.wav").Data, ReadFileBytes(Fixture("flac-s16-2ch-44k.raw")));
    }
}

// The words differ by how far a file gets: a missing file or an unsupported extension is skipped,
// while an empty file with a supported extension is accepted and then fails. Neither keeps the
// good file, named last, from being converted.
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
    // Five fixed arguments come before the sources. The reversal below counts on that number.
    auto args = [&](const char* jobs, const std::string& out) {
        std::vector<std::string> a = {"-q", "-j", jobs, "-o", out};
        a.insert(a.end(), sources.begin(), sources.end());
        return a;
    };
    EXPECT_EQ(Convert(args("1", dir / "one")).Status, 0);
    // Reversed order as well: a file's output must not depend on its neighbours.
    auto four = args("4", dir / "four");
    // Skips "-q", "-j", the job count, "-o" and the folder, and reverses the six sources after
    // them. An argument added to the lambda above must be counted here, or an option would be
    // moved in among the names.
    std::reverse(four.begin() + 5, four.end());
    EXPECT_EQ(Convert(four).Status, 0);
    for (const auto& f : fixtures) {
        const auto a = ReadFileBytes(dir / ("one/" + f + ".wav"));
        // Two empty results would compare as equal, so the reference has to hold something first.
        EXPECT_FALSE(a.empty()) << f;
        EXPECT_EQ(a, ReadFileBytes(dir / ("four/" + f + ".wav"))) << f;
    }
}

// A file over a minute long, met with two cores and no other file, is cut
// into segments decoded side by side: more decoders open the source (strace
// records each open), and the file written is the one a single core writes,
// the source's PCM for a lossless format. The files are made here from one
// 70-second 8 kHz signal by the formats' own encoders.
TEST(ConvertCli, ALongFileOnTwoCoresIsDecodedInSegmentsIntoTheFileOneCoreWrites) {
    TTempDir dir;
    const std::string raw = dir / "long.raw";
    // The raw file has no header: 70 seconds at 8000 frames of 4 bytes are 2,240,000 bytes. Each
    // encoder command below must repeat the same rate, channels and sample format, or the decoded
    // samples would not match this file.
    ASSERT_EQ(RunCommand("sox -n -r 8000 -b 16 -c 2 -e signed -t raw " + Quote(raw) +
                         " synth 70 sine 100-3000 pinknoise gain -6")
                  .Status,
              0);
    const std::string rawIn = "-f s16le -ar 8000 -ac 2 -i " + Quote(raw);
    const struct {
        const char* Name;
        std::string Encode;  // a shell command that makes the file from long.raw
        bool Lossless;
    } cases[] = {
        {"long.flac",
         "flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=8000 -o " +
             Quote(dir / "long.flac") + " " + Quote(raw),
         true},
        {"long.tta", "ffmpeg -v error " + rawIn + " -c:a tta " + Quote(dir / "long.tta"), true},
        {"long.ogg", "oggenc -Q -r -R 8000 -C 2 -B 16 -o " + Quote(dir / "long.ogg") + " " + Quote(raw), false},
    };
    const std::vector<std::uint8_t> pcm = ReadFileBytes(raw);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(RunCommand(c.Encode).Status, 0) << c.Encode;
        const std::string source = dir / c.Name;
        // How often the source is opened by a run on `jobs` cores into `folder`.
        const auto opensOf = [&](const char* jobs, const std::string& folder) {
            // Each run gets its own output folder, so that both files still exist for the
            // comparison. The trace file is overwritten by each run and is counted before the next
            // one starts.
            fs::create_directories(folder);
            const std::string trace = dir / "trace";
            // LeakSanitizer cannot run under a tracer: the sanitizer build's
            // other runs look for leaks.
            const RunResult r = RunCommand("ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -qq -e trace=openat -o " +
                                           Quote(trace) + " " + Quote(CORVANEL_CONVERT) + " -q -j " + jobs + " -o " +
                                           Quote(folder) + " " + Quote(source));
            EXPECT_EQ(r.Status, 0) << r.Err;
            std::ifstream lines(trace);
            int opens = 0;
            // A line counts when it holds the source's path in quotes and the call did not fail.
            // The closing quote matters: the output's name begins with the source's name, and
            // "long.flac.wav" must not count as an open of "long.flac". The -f option above makes
            // strace follow the worker threads, whose opens would be missed otherwise.
            for (std::string line; std::getline(lines, line);)
                opens += line.find('"' + source + '"') != std::string::npos && line.find("= -1") == std::string::npos;
            return opens;
        };
        // The run on one core sets the baseline, since the program may open a source more than
        // once even without segments. With a baseline of 2, for example, the run on two cores must
        // reach 4.
        const int straight = opensOf("1", dir / "one");
        const int segmented = opensOf("2", dir / "two");
        EXPECT_GT(straight, 0);
        EXPECT_GE(segmented, straight + 2) << "two more decoders at least";
        const std::string name = std::string(c.Name) + ".wav";
        const std::vector<std::uint8_t> one = ReadFileBytes(dir / ("one/" + name));
        EXPECT_FALSE(one.empty());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two files of over two
        // million bytes.
        EXPECT_TRUE(ReadFileBytes(dir / ("two/" + name)) == one);
        if (c.Lossless) {
            const WavInfo w = ReadWav(dir / ("two/" + name));
            EXPECT_EQ(w.Samples.size() * 2, pcm.size());
            // The size check before this does not stop the test, so the comparison is limited to
            // the shorter of the two buffers.
            EXPECT_TRUE(std::memcmp(w.Samples.data(), pcm.data(), std::min(pcm.size(), w.Samples.size() * 2)) == 0);
        }
    }
}

TEST(ConvertCli, ImaAdpcmOutputDecodesInAnIndependentReader) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    const RunResult r = Convert({"--format", "ima-adpcm", "--block-size", "1024", dir / "song.flac"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    const WavInfo w = ReadWav(dir / "song.flac.wav");
    // The mask removes the container part of the format and leaves the sample encoding.
    EXPECT_EQ(w.Info.format & SF_FORMAT_SUBMASK, SF_FORMAT_IMA_ADPCM);
    EXPECT_EQ(w.Info.channels, 2);
    // ADPCM is stored in whole blocks, so a reader may see more frames than were encoded. A stereo
    // block of 1024 bytes decodes to 1017 frames; the fixture's 6615 frames need 7 blocks, which
    // hold up to 7119 frames. Hence "at least" and not equality.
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
    // This has to stop the test on a mismatch: the comparisons below walk through the second file
    // without knowing its end, and a shorter one would be read past its last sample.
    ASSERT_EQ(twice.Info.frames, 2 * once.Info.frames);
    EXPECT_TRUE(std::equal(once.Samples.begin(), once.Samples.end(), twice.Samples.begin()));
    // The second half starts where the first conversion ended, so any header bytes or gap written
    // between the two copies would shift it and fail here.
    EXPECT_TRUE(std::equal(once.Samples.begin(), once.Samples.end(), twice.Samples.begin() + once.Samples.size()));
}

TEST(ConvertCli, InfoPrintsTheFormatAndConvertsNothing) {
    TTempDir dir;
    fs::copy_file(Fixture("flac-s24-6ch-96k.flac"), dir / "six.flac");
    const RunResult r = Convert({"--info", dir / "six.flac"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    for (const char* line : {"sample_rate=96000\n", "channels=6\n", "bits_per_sample=24\n"})
        EXPECT_NE(r.Out.find(line), std::string::npos) << r.Out;
    // The printed count is for one channel: the raw size is divided by 18, which is 6 channels of
    // 3 bytes each.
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
// FFmpeg's codecs only for the formats it decodes, and its containers'
// library (forty more libraries) only for the containers we do not read.
TEST(ConvertCli, OnlyFilesDecodedThroughFfmpegLoadIt) {
    const struct {
        const char* Fixture;
        bool LoadsCodecs;
        bool LoadsContainers;
    } cases[] = {
        {"flac-s16-2ch-44k.flac", false, false},
        {"vorbis-2ch-48k.ogg", false, false},
        {"platform/xing.mp3", false, false},  // libmpg123 decodes MP3
        {"platform/tta16s.tta", false, false},  // the TTA module decodes its frames itself
        {"platform/mac16s.ape", true, false},
        {"platform/wmav2.wma", true, false},  // a plain WMA file's packets are read by our own code
        {"platform/asf-pcm-10ch.wma", true, true},  // PCM in ASF is left to FFmpeg's demuxer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fixture);
        TTempDir dir;
        // The dynamic linker names every library it looks for.
        const RunResult r = Convert({"-q", "-o", dir.Path(), Fixture(c.Fixture)}, "LD_DEBUG=libs");
        EXPECT_EQ(r.Status, 0) << r.Err;
        // A library linked to the program directly would be named as soon as the program starts.
        // The cases that expect false therefore also show that FFmpeg is loaded during the run and
        // not at start. The names are searched without a version number, so any installed version
        // matches.
        EXPECT_EQ(r.Err.find("libavcodec.so") != std::string::npos, c.LoadsCodecs);
        EXPECT_EQ(r.Err.find("libavformat.so") != std::string::npos, c.LoadsContainers);
    }
}

// ---- a conversion completes or changes nothing ------------------------------

// The files in a folder, by name.
std::vector<std::string> Names(const std::string& folder) {
    // Hidden files and folders are listed too, so a temporary file left behind shows up in every
    // comparison with an exact list. Sorting is needed because a directory is read in no fixed
    // order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A copy of a fixture cut to the given share of its length.
void CutCopy(const std::string& fixture, const std::string& to, double share) {
    std::vector<std::uint8_t> bytes = ReadFileBytes(Fixture(fixture));
    // The length is rounded down: 0.60 of 1001 bytes keeps 600. A share above 1 would not cut the
    // file but lengthen it with zero bytes.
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
    // These 14 bytes are no WAV file, so even a rewritten header would be noticed. They must
    // survive unchanged when the new conversion fails.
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
            // Searching backwards from position 0 can match at the very start alone, which makes
            // this a test for a prefix. The reason after it differs from format to format and is
            // not compared.
            EXPECT_EQ(r.Err.rfind("failed: " + source + ": ", 0), 0u) << r.Err;
            // The source's name is a prefix of the output's name and sorts before it, so the
            // expected list is already in the order that Names returns.
            std::vector<std::string> expected = {c.Name};
            if (existing) expected.push_back(std::string(c.Name) + ".wav");
            EXPECT_EQ(Names(dir.Path()), expected);
            if (existing) {
                EXPECT_EQ(ReadFileBytes(source + ".wav"), earlier);
            }
        }
    }
}

// The status stays 1 although an output is written: the option changes what is kept, not how the
// file is judged.
TEST(ConvertCli, KeepPartialKeepsWhatACutFileHeld) {
    TTempDir dir;
    CutCopy("flac-s16-2ch-44k.flac", dir / "cut.flac", 0.60);
    const RunResult r = Convert({"--keep-partial", dir / "cut.flac"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("The file ends early: "), std::string::npos) << r.Err;
    const WavInfo w = ReadWav(dir / "cut.flac.wav");
    const std::vector<std::uint8_t> raw = ReadFileBytes(Fixture("flac-s16-2ch-44k.raw"));
    // The output must hold something, yet less than the whole source, and be an exact beginning of
    // it. Both bounds stop the test, because the comparison below reads as many bytes from the raw
    // data as the output holds.
    ASSERT_GT(w.Samples.size(), 0u);
    ASSERT_LT(w.Samples.size() * 2, raw.size());
    EXPECT_EQ(std::memcmp(w.Samples.data(), raw.data(), w.Samples.size() * 2), 0);
}

TEST(ConvertCli, AnOutputThatLeadsToTheSourceIsRefusedAndOneThatLeadsElsewhereReplacesOnlyTheLink) {
    TTempDir dir;
    const std::string source = dir / "c.flac";
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), source);
    const std::vector<std::uint8_t> original = ReadFileBytes(source);
    // The two links need different checks. A symbolic link can be resolved to the source's path,
    // but a hard link is a second name for the same file, which comparing paths would not reveal.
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
        // Removes the link's name alone and leaves the source. The next link is created under the
        // same name, which would throw if that name still existed.
        fs::remove(source + ".wav");
    }

    const std::vector<std::uint8_t> other = {'k', 'e', 'e', 'p'};
    WriteFileBytes(dir / "other", other);
    fs::create_symlink(dir / "other", source + ".wav");
    const RunResult r = Convert({source});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // Writing through the link would have changed the file it points to. Instead the link itself
    // is replaced by a regular file, and its former target keeps its four bytes.
    EXPECT_EQ(ReadFileBytes(dir / "other"), other);
    EXPECT_FALSE(fs::is_symlink(source + ".wav"));
    // A stereo 16-bit frame is 4 bytes, so the frame count times 4 gives the size of the raw
    // fixture.
    EXPECT_EQ(ReadWav(source + ".wav").Info.frames * 4, static_cast<sf_count_t>(fs::file_size(Fixture("flac-s16-2ch-44k.raw"))));
}

TEST(ConvertCli, CollidingSourcesGiveTheSameResultWhateverTheJobs) {
    TTempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "a/s.flac");
    // This file is mono while the one in folder a is stereo, although both want the output
    // s.flac.wav. The channel count read below therefore tells which of the two was converted.
    fs::copy_file(Fixture("flac-u8-1ch-48k.flac"), dir / "b/s.flac");
    fs::copy_file(Fixture("flac-s12-2ch-44k.flac"), dir / "t.flac");
    std::vector<std::uint8_t> first;
    // Each job count is used twice, which gives an outcome that depends on the timing of the
    // threads another chance to show.
    for (const char* jobs : {"1", "2", "4", "1", "2", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        // The last file is named twice, so its second mention collides with its own first one and
        // the skipped line has the same path on both sides.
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
        // The first round supplies the bytes that each round, itself included, is compared with.
        if (first.empty()) first = converted;
        EXPECT_EQ(converted, first);
    }
}

TEST(ConvertCli, FoldersAndReasonsAreNamed) {
    TTempDir dir;
    // The folder has a supported extension, so it would pass a check of the name alone. It must be
    // reported as a folder and not as a file that cannot be decoded.
    fs::create_directory(dir / "album.flac");
    fs::copy_file(Fixture("flac-s16-2ch-44k.flac"), dir / "song.flac");
    const RunResult folder = Convert({dir / "album.flac"});
    EXPECT_EQ(folder.Status, 1);
    EXPECT_EQ(folder.Err, "skipped: " + (dir / "album.flac") + ": is a folder\n");

    // A full disk, as a file size limit gives it (its signal ignored, so that
    // writes fail instead of ending the program).
    TTempDir capture;
    // An ignored signal stays ignored across exec, so the trap set by bash still holds in the
    // program. Bash counts this limit in KiB: 16 allows 16384 bytes, while the samples of this
    // file alone take 26460, so the conversion fails part of the way through.
    const std::string cmd = "trap '' XFSZ; ulimit -f 16; exec " + Quote(CORVANEL_CONVERT) + " " +
                            Quote(dir / "song.flac") + " 2>" + Quote(capture / "err");
    const int raw = std::system(("bash -c " + Quote(cmd)).c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    const std::vector<std::uint8_t> err = ReadFileBytes(capture / "err");
    EXPECT_EQ(std::string(err.begin(), err.end()), "failed: " + (dir / "song.flac") + ": Cannot write file " +
                                                       (dir / "song.flac.wav") + ": File too large\n");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"album.flac", "song.flac"}));
}

// A 25-minute FLAC file, made once: long enough to be stopped half-way, and
// for the progress line to be drawn a few times on one core.
const std::string& LongFlac() {
    // Both statics are set up on the first call, so a run without the tests that need this file
    // does not pay for it. The folder is declared first because the second initializer writes into
    // it, and both last until the process ends.
    static TTempDir dir;
    static const std::string path = [] {
        const std::string wav = dir / "long.wav";
        const std::string flac = dir / "long.flac";
        const std::string cmd = "sox -q -n -r 44100 -c 2 -b 16 " + Quote(wav) +
                                " synth 1500 sine 440 sine 660 && flac -s -0 -f -o " + Quote(flac) + " " + Quote(wav);
        // An ASSERT cannot be used here, because it returns without a value and this lambda has to
        // return the path.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        // The uncompressed file takes about 264 MB (1500 seconds at 44100 frames of 4 bytes) and
        // is not needed once the FLAC file exists.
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
        // The program is spawned directly and its standard error goes to a file. With a shell in
        // between, the pid could be the shell's, and both the signal and the exit status would
        // pass through it.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {CORVANEL_CONVERT, "-o", dir / "out", source};
        fs::create_directory(dir / "out");
        // The pointers refer to the strings in args, which must stay alive and unchanged until the
        // spawn call returns. The list ends with a null pointer, as the call requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Signalled once the output is being written.
        bool writing = false;
        // Polls for at least six seconds in total (3000 rounds of 2 ms) for any file in the output
        // folder above one million bytes. No particular name is expected, because an unfinished
        // output need not have its final name yet.
        for (int i = 0; i < 3000 && !writing; ++i) {
            for (const auto& entry : fs::directory_iterator(dir / "out"))
                writing = writing || entry.file_size() > 1'000'000;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(writing);
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The program has to end by its own exit after cleaning up, not by the signal's default
        // action. The status follows the shells' convention: 130 for SIGINT, 143 for SIGTERM and
        // 129 for SIGHUP.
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
    // The reference outputs come from runs with a working standard error, one file at a time, so
    // that both commands below can be compared with them byte by byte.
    for (const auto& f : fixtures) ASSERT_EQ(Convert({"-q", "-o", dir / "expected", dir / f}).Status, 0);

    const std::string convert = Quote(CORVANEL_CONVERT);
    // A newly opened file gets the lowest free descriptor, so with standard error closed an output
    // could become descriptor 2 and receive the report lines in its samples. In the second command
    // PIPESTATUS passes on the converter's status instead of head's; a program ended by SIGPIPE
    // would give 141 there.
    const std::vector<std::string> commands = {
        // Standard error closed: the first output must not take its place.
        "exec " + convert + " -j 1" + names + " 2>&-",
        // Standard error a pipe whose reader leaves after one line.
        convert + " -j 1" + names + " 2>&1 | head -1 >/dev/null; exit ${PIPESTATUS[0]}",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // Removes what the command before wrote, so that each command has to produce all three
        // files itself. In the first round there is nothing to remove, which is no error.
        for (const auto& f : fixtures) fs::remove(dir / (f + ".wav"));
        const int raw = std::system(("bash -c " + Quote(command)).c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
        for (const auto& f : fixtures)
            EXPECT_EQ(ReadFileBytes(dir / (f + ".wav")), ReadFileBytes(dir / ("expected/" + f + ".wav"))) << f;
    }
}

// ---- whole libraries ----------------------------------------------------------

// Runs a bash script with the program's path in $CONVERT and `args` as $1...
RunResult Shell(const std::string& script, const std::vector<std::string>& args) {
    // The "_" takes the place of $0, so that the first argument becomes $1. The script is quoted
    // for the outer shell, which leaves $1, $2 and $CONVERT for the inner bash to expand.
    std::string command = "CONVERT=" + Quote(CORVANEL_CONVERT) + " bash -c " + Quote(script) + " _";
    for (const std::string& a : args) command += " " + Quote(a);
    return RunCommand(command);
}

// Every file below a folder, as paths relative to it, sorted.
std::vector<std::string> Tree(const std::string& folder) {
    // The iterator does not enter linked folders by default, and a link to a folder counts as a
    // folder here, so such links are neither listed nor followed. Hidden files are listed.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Compares the samples in their own width, so it also fits the 8-bit and 24-bit fixtures. The
// sizes are checked separately, because the comparison of the contents does not say how they
// differ. The ASSERT leaves this function alone; the calling test goes on.
void ExpectSourcePcm(const std::string& wav, const std::string& raw) {
    const TWavReadBack back = ReadWavWithLibsndfile(wav);
    ASSERT_TRUE(back.Opened) << wav;
    const std::vector<std::uint8_t> expected = ReadFileBytes(raw);
    EXPECT_EQ(back.Data.size(), expected.size()) << wav;
    EXPECT_TRUE(back.Data == expected) << wav;
}

// Lossless fixtures and the PCM they were encoded from.
const struct {
    // The order of the rows matters to the tests that index them. The test that kills a batch
    // pairs them with frame sizes of 4, 1 and 18 bytes: 16-bit stereo, 8-bit mono and 24-bit with
    // six channels.
    const char* Flac;
    const char* Raw;
} kLossless[] = {
    {"flac-s16-2ch-44k.flac", "flac-s16-2ch-44k.raw"},
    {"flac-u8-1ch-48k.flac", "flac-u8-1ch-48k.raw"},
    {"flac-s24-6ch-96k.flac", "flac-s24-6ch-96k.raw"},
};

TEST(ConvertCli, RecursiveMirrorsATreeOfMixedFilesUnderTheOutputFolder) {
    TTempDir dir;
    const std::string src = dir / "music";
    fs::create_directories(src + "/b/deep");
    fs::create_directories(src + "/a");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory(dir / "out");
    fs::copy_file(Fixture(kLossless[0].Flac), src + "/b/deep/one.flac");
    // The upper-case extension must be recognised, and it must keep its case in the output's name.
    fs::copy_file(Fixture(kLossless[1].Flac), src + "/b/two.FLAC");
    fs::copy_file(Fixture(kLossless[2].Flac), src + "/top.flac");
    fs::copy_file(Fixture("vorbis-2ch-48k.ogg"), src + "/a/v.ogg");
    WriteFileBytes(src + "/a/cover.jpg", {1, 2, 3});
    WriteFileBytes(src + "/b/notes.txt", {'x'});
    // A link to a file is converted; a link to a folder is not followed, and
    // the loop it would make through its parent cannot start.
    fs::create_symlink(src + "/top.flac", src + "/b/linked.flac");
    fs::copy_file(Fixture(kLossless[0].Flac), dir / "elsewhere/away.flac");
    fs::create_directory_symlink(dir / "elsewhere", src + "/a/away");
    fs::create_directory_symlink(src, src + "/b/deep/loop");

    // The folder named may end in "/"; a name given beside it keeps its place.
    const RunResult r = Convert({"-r", "-j1", "-o", dir / "out", src + "/", Fixture(kLossless[1].Flac)});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The picture and the text file are passed over without a line or an effect on the status,
    // because the walk found them. The same kind of file named on the command line is reported as
    // skipped and gives status 1.
    EXPECT_EQ(Tree(dir / "out"), (std::vector<std::string>{"a/v.ogg.wav", "b/deep/one.flac.wav", "b/linked.flac.wav",
                                                           "b/two.FLAC.wav", "flac-u8-1ch-48k.flac.wav",
                                                           "top.flac.wav"}));
    // In byte order, a folder's content where the folder sorts.
    std::string expected;
    // One job keeps the report in the order of the walk. The names are expected with a single "/"
    // after the folder, although the folder was given with one at its end.
    for (const char* name : {"a/v.ogg", "b/deep/one.flac", "b/linked.flac", "b/two.FLAC", "top.flac"})
        expected += "converted: " + src + "/" + name + " -> " + (dir / "out/") + name + ".wav\n";
    expected += "converted: " + Fixture(kLossless[1].Flac) + " -> " + (dir / "out/flac-u8-1ch-48k.flac.wav\n");
    EXPECT_EQ(r.Err, expected);
    ExpectSourcePcm(dir / "out/b/deep/one.flac.wav", Fixture(kLossless[0].Raw));
    ExpectSourcePcm(dir / "out/b/two.FLAC.wav", Fixture(kLossless[1].Raw));
    ExpectSourcePcm(dir / "out/top.flac.wav", Fixture(kLossless[2].Raw));
    ExpectSourcePcm(dir / "out/b/linked.flac.wav", Fixture(kLossless[2].Raw));

    // Without -o each output lands beside its source; the same tree converts.
    const RunResult beside = Convert({"-rq", src});
    EXPECT_EQ(beside.Status, 0) << beside.Err;
    ExpectSourcePcm(src + "/b/deep/one.flac.wav", Fixture(kLossless[0].Raw));
    // The linked folder would have received an output here if the walk had entered it, since
    // without -o the output lands beside its source.
    EXPECT_FALSE(fs::exists(dir / "elsewhere/away.flac.wav"));

    // An output folder below it that cannot be made fails its files only.
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    // A plain file stands where folder b is needed. The three sources below b fail, and the
    // message names out/b even for the one in b/deep, because that is the first folder that cannot
    // be made.
    WriteFileBytes(dir / "out/b", {'x'});
    const RunResult blocked = Convert({"-rqj1", "-o", dir / "out", src});
    EXPECT_EQ(blocked.Status, 1);
    EXPECT_EQ(blocked.Err, "failed: " + src + "/b/deep/one.flac: Cannot create folder " + (dir / "out/b") +
                               ": Not a directory\nfailed: " + src + "/b/linked.flac: Cannot create folder " +
                               (dir / "out/b") + ": Not a directory\nfailed: " + src +
                               "/b/two.FLAC: Cannot create folder " + (dir / "out/b") + ": Not a directory\n");
    EXPECT_EQ(Tree(dir / "out"), (std::vector<std::string>{"a/v.ogg.wav", "b", "top.flac.wav"}));
}

TEST(ConvertCli, NamesComeFromListsOnStandardInputOrInAFile) {
    const struct {
        const char* Label;
        const char* Script;  // $1: the sources' folder, $2: the output folder
        bool NewlineName;    // a name holding a new line can only be NUL-separated
    } cases[] = {
        {"find -print0 into standard input", "find \"$1\" -name '*.flac' -print0 | $CONVERT -q --files-from - -0 -o \"$2\"",
         true},
        {"NUL list in a file", "find \"$1\" -name '*.flac' -print0 >\"$2/../list\"; $CONVERT -q --null --files-from=\"$2/../list\" -o \"$2\"", true},
        {"one name a line, with names on the command line too",
         "find \"$1\" -name '*.flac' ! -name 'two*' >\"$2/../list\"; $CONVERT -q \"$1/two words.flac\" --files-from \"$2/../list\" -o\"$2\"",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        TTempDir dir;
        fs::create_directory(dir / "src");
        fs::create_directory(dir / "out");
        std::vector<std::string> names = {"one.flac", "two words.flac", "three.flac"};
        // A list with one name a line would split this name in two, so it is added just for the
        // scripts that separate names with NUL.
        if (c.NewlineName) names.push_back("new\nline.flac");
        for (std::size_t i = 0; i < names.size(); ++i)
            fs::copy_file(Fixture(kLossless[i % 3].Flac), dir / ("src/" + names[i]));
        const RunResult r = Shell(c.Script, {dir / "src", dir / "out"});
        ASSERT_EQ(r.Status, 0) << r.Err;
        // The fixture is chosen by the same index as when the files were copied, the fourth name
        // using the first row again. Outputs written under each other's names would show as wrong
        // samples for the first three names, which hold different audio.
        for (std::size_t i = 0; i < names.size(); ++i)
            ExpectSourcePcm(dir / ("out/" + names[i] + ".wav"), Fixture(kLossless[i % 3].Raw));
        // The scripts write their list beside the output folder and not into it, so the count
        // covers the outputs alone.
        EXPECT_EQ(Names(dir / "out").size(), names.size());
    }
}

// One line a report line: its status, source bytes, destination bytes (or
// "-") and samples, tab-separated, as Python's JSON reader parsed it; a line
// that is not a whole JSON object of those six fields fails the parse.
std::vector<std::string> ParseReport(const std::string& file) {
    // The surrogateescape handler turns bytes that are not UTF-8 into placeholders, and
    // os.fsencode turns them back, so a name with the byte 0xff survives the trip. Printing names
    // as hexadecimal keeps tabs and new lines in them from breaking the columns. An assertion that
    // fails ends Python with a nonzero status, which the check below reports.
    const RunResult r = RunCommand(
        "python3 -c " + Quote("import json, os, sys\n"
                              "for line in open(sys.argv[1], 'rb'):\n"
                              "    o = json.loads(line.decode('utf-8', 'surrogateescape'))\n"
                              "    assert sorted(o) == ['destination', 'message', 'samples', 'seconds', 'source', 'status'], o\n"
                              "    assert isinstance(o['samples'], int) and isinstance(o['seconds'], float)\n"
                              "    d = o['destination']\n"
                              "    print(o['status'], os.fsencode(o['source']).hex(), '-' if d is None else "
                              "os.fsencode(d).hex(), o['samples'], sep='\\t')\n") +
        " " + Quote(file));
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines;
    std::istringstream in(r.Out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    // The bytes are read as unsigned, because a negative char would be widened and 0xff would give
    // "ffffffff". The lower-case digits match those that Python's hex() prints in ParseReport.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// A stereo 16-bit FLAC file of `seconds` of a tone, and the PCM it holds.
void MakeToneFlac(const std::string& stem, int seconds, int hertz) {
    // The raw file stays beside the FLAC file as the expected result. It has no header, so the
    // rate, channels and sample format given to flac must match those given to sox.
    const std::string cmd = "sox -q -n -r 44100 -c 2 -b 16 -e signed-integer -t raw " + Quote(stem + ".raw") +
                            " synth " + std::to_string(seconds) + " sine " + std::to_string(hertz) +
                            " && flac -s -0 -f --force-raw-format --endian=little --sign=signed --channels=2 "
                            "--bps=16 --sample-rate=44100 -o " + Quote(stem + ".flac") + " " + Quote(stem + ".raw");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ConvertCli, ABatchKilledHalfWayAndRunAgainWithNoClobberConvertsEachFileOnce) {
    TTempDir dir;
    fs::create_directories(dir / "src/long");
    fs::create_directory(dir / "pcm");
    fs::create_directory(dir / "out");
    // Sources and their PCM: long ones first in the walk, so that the kill
    // lands while some run and others wait.
    struct TFile {
        std::string Name;  // below src/
        std::string Raw;
        // The size of one sample across all channels. Dividing the raw size by it gives the sample
        // count that the report must show.
        std::uintmax_t FrameBytes;
    };
    std::vector<TFile> files;
    for (int i = 0; i < 4; ++i) {
        const std::string stem = "long/" + std::to_string(i) + "-tone";
        MakeToneFlac(dir / ("pcm/" + std::to_string(i)), 60, 300 + 100 * i);
        // The FLAC file is made beside its raw file and then moved, so that the source folder
        // holds nothing but sources. The tones differ by 100 Hz from file to file, so an output
        // with another file's audio would be noticed.
        fs::rename(dir / ("pcm/" + std::to_string(i) + ".flac"), dir / ("src/" + stem + ".flac"));
        files.push_back({stem + ".flac", dir / ("pcm/" + std::to_string(i) + ".raw"), 4});
    }
    // The vector holds the four long files at the start and grows by one in each round, so its
    // size minus 4 runs through rows 0, 1 and 2. The frame sizes are listed in the same order as
    // those rows.
    for (const std::uintmax_t frameBytes : {4, 1, 18}) {
        const auto& l = kLossless[files.size() - 4];
        fs::copy_file(Fixture(l.Flac), dir / ("src/s-" + std::string(l.Flac)));
        files.push_back({"s-" + std::string(l.Flac), Fixture(l.Raw), frameBytes});
    }

    std::vector<std::string> args = {CORVANEL_CONVERT, "-rqj2", "-o", dir / "out", "--report", dir / "first.jsonl",
                                     dir / "src"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Spawned without a shell, so that the kill below hits the converter itself and the wait sees
    // how it ended.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Killed once the first file is reported.
    for (int i = 0; i < 5000 && !(fs::exists(dir / "first.jsonl") && fs::file_size(dir / "first.jsonl") > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the program was still running when the kill arrived. Had the batch finished
    // first, it would have exited normally and the second run would have had nothing left to
    // convert.
    ASSERT_TRUE(WIFSIGNALED(status));

    // With -n, outputs that exist are kept, and keeping them leaves the status at 0. This is right
    // after a kill only if an unfinished output never carries its final name, which the
    // comparisons below check.
    const RunResult again = Convert({"-rqnj2", "-o", dir / "out", "--report", dir / "second.jsonl", dir / "src"});
    EXPECT_EQ(again.Status, 0) << again.Err;

    const std::vector<std::string> first = ParseReport(dir / "first.jsonl");
    const std::vector<std::string> second = ParseReport(dir / "second.jsonl");
    EXPECT_GE(first.size(), 1u);
    EXPECT_LT(first.size(), files.size()) << "the kill came after the batch";
    // The second report has a line for each of the seven files, whether it was converted now or
    // kept from the first run.
    ASSERT_EQ(second.size(), files.size());
    std::size_t convertedAgain = 0;
    for (const auto& [name, raw, frameBytes] : files) {
        SCOPED_TRACE(name);
        const std::string source = dir / ("src/" + name);
        const std::string output = dir / ("out/" + name + ".wav");
        const std::string prefix = Hex(source) + "\t" + Hex(output) + "\t";
        // The expected line for a complete conversion. A long file's raw data is 10,584,000 bytes,
        // which at 4 bytes a frame gives 2,646,000 samples.
        const std::string converted = "converted\t" + prefix + std::to_string(fs::file_size(raw) / frameBytes);
        const auto before = std::count(first.begin(), first.end(), converted);
        const auto after = std::count(second.begin(), second.end(), converted);
        // A kept file is reported as skipped with its destination and 0 samples, unlike a missing
        // source, whose destination is null.
        const auto kept = std::count(second.begin(), second.end(), "skipped\t" + prefix + "0");
        EXPECT_LE(before, 1);
        // Kept when the first run finished it; the first run may have
        // renamed its last output before it could report it.
        EXPECT_EQ(after + kept, 1);
        if (before == 1) {
            EXPECT_EQ(kept, 1);
        }
        convertedAgain += static_cast<std::size_t>(after);
        ExpectSourcePcm(output, raw);
    }
    // With two jobs, no more than two files can be finished but not yet reported when the kill
    // comes. If the first report has one line, at least 7 - 1 - 2 = 4 files must be converted
    // again.
    EXPECT_GE(convertedAgain, files.size() - first.size() - 2) << "at most the two running files were unreported";
    // Whatever the kill left is hidden and unfinished; the outputs are whole.
    std::vector<std::string> shown;
    // SIGKILL cannot be caught, so the first run had no chance to remove its temporary files.
    // Their names begin with a dot and are left out here; anything else must be an expected
    // output.
    for (const std::string& name : Tree(dir / "out"))
        if (fs::path(name).filename().string()[0] != '.') shown.push_back(name);
    std::vector<std::string> expected;
    for (const auto& f : files) expected.push_back(f.Name + ".wav");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
}

TEST(ConvertCli, NamesWithControlCharactersAreQuotedAsLsQuotesThemAndKeptWholeInTheReport) {
    TTempDir dir;
    // Each name but the last needs quoting: a new line, an escape sequence, a quote with a tab, a
    // byte that is not UTF-8, a control character encoded as valid UTF-8 and a leading carriage
    // return. The literal with \xff is split because the "b" after it would be read as another
    // hexadecimal digit.
    const std::vector<std::string> names = {
        "new\nline.flac", "esc\x1b[31mred.flac", "it's\ttab.flac", "bad\xff" "byte.flac", "c1\xc2\x85.flac",
        "\rstart.flac", "caf\xc3\xa9 \xe6\x97\xa5.flac",
    };
    std::vector<std::string> args = {"-j1", "--report", dir / "report.jsonl"};
    for (const std::string& name : names) {
        fs::copy_file(Fixture(kLossless[0].Flac), dir / name);
        args.push_back(dir / name);
    }
    args.push_back(dir / "gone\n.flac");
    const RunResult r = Convert(args);
    EXPECT_EQ(r.Status, 1);

    // ls in a UTF-8 locale is the reference for the quoting; it quotes a
    // printable name only for the shell's sake, and such a name stays as it is.
    auto ls = [](const std::string& path) {
        RunResult q = RunCommand("LC_ALL=C.UTF-8 ls -d --quoting-style=shell-escape " + Quote(path));
        EXPECT_EQ(q.Status, 0) << q.Err;
        // Drops the new line that ls prints after the name. A new line inside the name is already
        // written as an escape and is not affected.
        q.Out.pop_back();
        return q.Out;
    };
    std::string expected;
    // The last name is left out because ls would quote it for its space, while the program prints
    // it as it is.
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
        expected += "converted: " + ls(dir / names[i]) + " -> " + ls(dir / (names[i] + ".wav")) + "\n";
    expected += "converted: " + (dir / names.back()) + " -> " + (dir / (names.back() + ".wav")) + "\n";
    // Written by hand, because ls cannot show a file that does not exist. The new line appears as
    // the two characters backslash and n between the quoted parts.
    expected += "skipped: '" + dir.Path() + "/gone'$'\\n''.flac': no such file\n";
    EXPECT_EQ(r.Err, expected);

    // The report holds the very bytes of every name.
    const std::vector<std::string> report = ParseReport(dir / "report.jsonl");
    // One line for each name and one for the missing file, in the order of the arguments because a
    // single job runs.
    ASSERT_EQ(report.size(), names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(report[i], "converted\t" + Hex(dir / names[i]) + "\t" + Hex(dir / (names[i] + ".wav")) + "\t6615");
    EXPECT_EQ(report.back(), "skipped\t" + Hex(dir / "gone\n.flac") + "\t-\t0");
}

TEST(ConvertCli, ImaAdpcmSaysOnItsLineWhenASourceKeepsPcm) {
    const struct {
        const char* Fixture;
        int Subformat;
        const char* Note;  // after the line's destination
    } cases[] = {
        {"flac-s16-2ch-44k.flac", SF_FORMAT_IMA_ADPCM, ""},
        {"flac-s24-6ch-96k.flac", SF_FORMAT_PCM_24, " (PCM: IMA ADPCM takes 16-bit mono or stereo)"},
        {"flac-s32-1ch-44k.flac", SF_FORMAT_PCM_32, " (PCM: IMA ADPCM takes 16-bit mono or stereo)"},
        {"vorbis-6ch-44k.ogg", SF_FORMAT_PCM_16, " (PCM: IMA ADPCM takes 16-bit mono or stereo)"},
        {"wv-float-1ch-44k.wv", SF_FORMAT_FLOAT, " (float: IMA ADPCM takes 16-bit mono or stereo)"},
    };
    // The cases separate the two conditions: the 32-bit file has a suitable channel count but too
    // wide samples, the six-channel Vorbis file gives 16-bit samples but too many channels, and
    // the 24-bit file misses both. A source that cannot be ADPCM still converts with status 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fixture);
        TTempDir dir;
        const RunResult r = Convert({"--format=ima-adpcm", "-o", dir.Path(), Fixture(c.Fixture)});
        EXPECT_EQ(r.Status, 0);
        const std::string output = dir / (std::string(c.Fixture) + ".wav");
        EXPECT_EQ(r.Err, "converted: " + Fixture(c.Fixture) + " -> " + output + c.Note + "\n");
        SF_INFO info{};
        SNDFILE* f = sf_open(output.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        sf_close(f);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.Subformat);
        // The note is no failure: -q still shows it, alone.
        const RunResult quiet = Convert({"-q", "--format=ima-adpcm", "-o", dir.Path(), Fixture(c.Fixture)});
        // An empty note begins with the terminating zero, so the test is false and nothing may be
        // printed. With a note, the quiet run must print the same line as the run before, which
        // wrote to the same output.
        EXPECT_EQ(quiet.Err, *c.Note ? r.Err : "");
    }
}

TEST(ConvertCli, ProgressShowsNameShareSpeedAndFilesDoneOnATerminalOnly) {
    TTempDir dir;
    // The name has 52 characters, more than the whole terminal is wide, so it has to be shortened
    // on each redraw. It holds just lower-case letters and hyphens before its extension, which the
    // pattern below relies on.
    const std::string longName = "a-name-far-too-long-for-a-forty-column-terminal.flac";
    fs::create_symlink(LongFlac(), dir / longName);
    fs::copy_file(Fixture(kLossless[0].Flac), dir / "first.flac");
    // script(1) gives the program a terminal of 40 columns; its output is
    // what the terminal received.
    auto onTerminal = [&](const std::string& options) {
        // The width is set inside the new terminal before the program starts. With one job the
        // short file is finished before the long one begins, so each redraw for the long file says
        // "1 of 2 done".
        const std::string inner = "stty cols 40; " + Quote(CORVANEL_CONVERT) + " -j1 " + options + " -o " +
                                  Quote(dir / "out") + " " + Quote(dir / "first.flac") + " " + Quote(dir / longName);
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        // The -e option makes script return the status of the command it runs. The terminal joins
        // standard output and standard error, so the report lines and the progress both arrive in
        // Out.
        return RunCommand("script -qec " + Quote(inner) + " /dev/null");
    };
    const RunResult shown = onTerminal("");
    ASSERT_EQ(shown.Status, 0) << shown.Err;
    std::vector<std::string> redraws;
    std::istringstream in(shown.Out);
    // Each redraw returns to the start of the line and clears it, so splitting at the carriage
    // return gives one piece a redraw. The three bytes of the clearing sequence are cut off.
    // Pieces about the short file are passed over, since its name is not shortened and does not
    // begin with dots.
    for (std::string piece; std::getline(in, piece, '\r');)
        if (piece.rfind("\x1b[K...", 0) == 0) redraws.push_back(piece.substr(3));
    ASSERT_GE(redraws.size(), 2u) << shown.Out;
    const std::regex line(R"(\.\.\.[-a-z]+\.flac +(\d+)%(  [0-9.]+x)?  1 of 2 done)");
    int lastPercent = -1;
    int withSpeed = 0;
    for (const std::string& redraw : redraws) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(redraw, m, line)) << redraw;
        // One column less than the 40 of the terminal. The line is plain ASCII, so its length in
        // bytes is its width.
        EXPECT_LE(redraw.size(), 39u) << "wider than the terminal: " << redraw;
        // The part between the dots and the first space has to be the end of the real name, so the
        // beginning is what gets cut. The minimum below keeps the position from wrapping around if
        // the shown part were longer than the name.
        const std::string end = redraw.substr(3, redraw.find(' ') - 3);
        EXPECT_EQ(longName.substr(longName.size() - std::min(end.size(), longName.size())), end) << redraw;
        // The share may stand still but not fall back. Starting from -1 lets the first redraw show
        // 0 %.
        EXPECT_GE(std::stoi(m[1]), lastPercent);
        withSpeed += m[2].matched ? 1 : 0;
        lastPercent = std::stoi(m[1]);
    }
    // The speed is optional in the pattern, because a redraw may come before there is one to show,
    // but at least one redraw must have it.
    EXPECT_GE(withSpeed, 1);
    // The report lines stay whole, each on a cleared line.
    EXPECT_NE(shown.Out.find("\x1b[Kconverted: " + (dir / longName)), std::string::npos) << shown.Out;

    const RunResult quiet = onTerminal("-q");
    EXPECT_EQ(quiet.Status, 0);
    EXPECT_EQ(quiet.Out, "") << "-q shows no progress";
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
    // The limit is in KiB, so four workers share about 195 MiB of address space. With exec the
    // limit applies to the converter directly, in place of the bash that set it.
    const std::string command = "ulimit -v 200000; exec " + Quote(CORVANEL_CONVERT) + " -q -j 4" + names;
    const int raw = std::system(("bash -c " + Quote(command) + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
    // Both 0 and 1 are accepted, since how many files fit depends on the system. If a shell in
    // between turned an end by a signal into a status, it would be above 128 and fail here too.
    EXPECT_LE(WEXITSTATUS(raw), 1);
}
#endif

}  // namespace
}  // namespace corvanel::test
