// test-label: threads
// The conversion job: name rules, skipping, the shared count and its status
// line, output names, failures, cue sheets split into their tracks, several
// jobs at once and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/DecodeThread.h"
#include "audio/core/AuException.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/StandInUiThread.h"
#include "tests/support/SyntheticInput.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestOutput.h"

namespace corvanel::test {
namespace {

using namespace std::chrono_literals;

// One path with the answers expected for it. Row is the first extension listed in the matching
// decoder row, which is lower case even when the path is not.
struct NameCase {
    const char* Name;
    const char* Final;
    const char* Extension;
    const char* Row;  // extension of the row chosen, or "" for none
};

TEST(JobNames, FinalComponentExtensionAndDecoderRow) {
    // Edge cases to keep: a dot in a folder name gives no extension, the last dot of several
    // counts, a name that starts with its dot is all extension, a colon is an ordinary character,
    // and a trailing slash leaves an empty final component. ExtensionOf keeps the case and
    // trailing space it finds, while the row lookup ignores case but not the space, so ".MP3"
    // finds a row and ".ogg " does not.
    const NameCase cases[] = {
        {"/music/song.mp3", "song.mp3", ".mp3", ".mp3"},
        {"/music/SONG.MP3", "SONG.MP3", ".MP3", ".mp3"},
        {"/music/a.Flac", "a.Flac", ".Flac", ".flac"},
        {"/dir.x/noext", "noext", "", ""},
        {"/music/song.ogg ", "song.ogg ", ".ogg ", ""},
        {"/music/c:d.ape", "c:d.ape", ".ape", ".ape"},
        {"/music/x.tar.mpc", "x.tar.mpc", ".mpc", ".mpc"},
        {"/music/.tta", ".tta", ".tta", ".tta"},
        {"/music/\xe6\x9b\xb2.wma", "\xe6\x9b\xb2.wma", ".wma", ".wma"},
        {"/music/song.txt", "song.txt", ".txt", ""},
        {"song.flac", "song.flac", ".flac", ".flac"},
        {"/music/dir/", "", "", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(FinalComponent(c.Name), c.Final) << c.Name;
        EXPECT_EQ(ExtensionOf(c.Name), c.Extension) << c.Name;
        const TDecoderRow* row = FindDecoder(StandardDecoderTable(), c.Name);
        // FindDecoder answers null when no row fits; the empty string put in its place makes that
        // comparable with a Row of "".
        EXPECT_EQ(row ? row->Extensions.front() : std::string(), c.Row) << c.Name;
    }
}

TEST(JobNames, TheTableKeepsItsOrder) {
    std::vector<std::string> extensions;
    for (const TDecoderRow& row : StandardDecoderTable()) extensions.push_back(row.Extensions.front());
    // Compared as an ordered list, so adding, removing or moving a row fails here until this list
    // is changed with it.
    EXPECT_EQ(extensions, (std::vector<std::string>{".mp3", ".wma", ".ogg", ".flac", ".tta", ".ape", ".mpc",
                                                       ".wv", ".opus", ".m4a", ".aiff"}));
}

// The suffix is added to the whole name, so song.flac becomes song.flac.wav and cannot collide
// with the output of song.mp3. Folders are passed with their trailing slash.
TEST(JobNames, OutputGoesToAnExistingFolderOrBesideTheSource) {
    TTempDir dir;
    std::filesystem::create_directory(dir / "out");
    // A regular file where a folder is expected must lead to the same fallback as a folder that is
    // missing.
    WriteFileBytes(dir / "plain", {1});
    const std::string source = "/music/song.flac";
    EXPECT_EQ(OutputNameFor(source, ""), "/music/song.flac.wav");
    EXPECT_EQ(OutputNameFor(source, dir / "out/"), dir / "out/song.flac.wav");
    EXPECT_EQ(OutputNameFor(source, dir / "missing/"), "/music/song.flac.wav");
    EXPECT_EQ(OutputNameFor(source, dir / "plain/"), "/music/song.flac.wav");
}

TEST(JobNames, StatusTexts) {
    EXPECT_EQ(StatusText(0), "待機中");
    EXPECT_EQ(StatusText(3), "残りファイル数 3");
    EXPECT_EQ(StatusText(12), "残りファイル数 12");
}

// Records every status update with the count at that moment.
class StatusRecorder {
public:
    StatusRecorder() {
        // The sink reads RemainingFiles() from inside the update, so that call has to work while
        // an update is under way. Lock guards both vectors because updates may come from job
        // threads while the test reads.
        SetStatusSink([this](const std::string& text) {
            std::lock_guard lock(Lock);
            Texts.push_back(text);
            Counts.push_back(RemainingFiles());
        });
    }
    // The installed lambda captures this, so it has to be replaced before the recorder goes; a
    // later update would otherwise write into destroyed vectors.
    ~StatusRecorder() { SetStatusSink({}); }
    // Hands out a copy made under the lock, so the caller can walk it while further updates
    // arrive.
    std::vector<std::string> TextsSeen() {
        std::lock_guard lock(Lock);
        return Texts;
    }
    std::vector<std::int32_t> CountsSeen() {
        std::lock_guard lock(Lock);
        return Counts;
    }

private:
    std::mutex Lock;
    std::vector<std::string> Texts;
    std::vector<std::int32_t> Counts;
};

// Jobs made here keep pointers into the fixture: the decoder table, and through its factories the
// Spec. A job handed to Resume must therefore have ended before the test returns, which is what
// WaitForJobs is for.
struct JobFixture : testing::Test {
    JobFixture() {
        // Captures this rather than a copy of Spec, so a test can change Spec after construction
        // and the next source created follows it. Set it before a job starts, since job threads
        // read it without a lock.
        Table.push_back({".syn", [this] { return std::make_unique<TSyntheticIn>(Spec); }});
        // Fails while the decoder is being made, before there is a source to open. The return type
        // is spelled out because a body that only throws would be deduced as returning void.
        Table.push_back({".nolib", []() -> std::unique_ptr<TAuFileIn> {
                             throw EAuException("libnothing.so.1 library could not be loaded.");
                         }});
    }

    // Builds a job that has not started. The caller either runs it on its own thread with Execute
    // or gives it away to Resume.
    std::unique_ptr<TDecodeThread> MakeJob(std::vector<std::string> names, std::string folder = {}) {
        auto job = std::make_unique<TDecodeThread>();
        job->SourceFiles = std::move(names);
        job->OutputFolder = std::move(folder);
        auto writer = std::make_unique<TTestOut>();
        // Taken before the move, which empties the local pointer. Writer points into the newest
        // job only, and is valid just as long as that job lives and keeps this writer.
        Writer = writer.get();
        job->Writer = std::move(writer);
        job->Decoders = &Table;
        return job;
    }

    static void WaitForJobs() {
        // Polls because Resume takes the job over and leaves nothing to join. 2000 rounds of 5 ms
        // give up after about ten seconds, so a stuck job becomes a failure instead of a hang. The
        // assertion below leaves this helper only; the calling test carries on.
        for (int i = 0; i < 2000 && TDecodeThread::RunningJobs() > 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(TDecodeThread::RunningJobs(), 0);
    }

    // The bytes a synthetic source of this length must produce, for comparison with a whole output
    // file.
    std::vector<std::uint8_t> Pattern(std::int64_t count) {
        std::vector<std::uint8_t> out;
        for (std::int64_t i = 0; i < count; ++i) out.push_back(PatternByte(i));
        return out;
    }

    TTempDir Dir;
    TSyntheticSpec Spec{.SourceBytes = 3000};
    std::vector<TDecoderRow> Table;
    // Null until the first MakeJob.
    TTestOut* Writer = nullptr;
    // Declared last so that it is destroyed first: the sink is gone before the members above it
    // are.
    StatusRecorder Status;
};

TEST_F(JobFixture, AMixedListCountsDownOneNameAtATime) {
    WriteFileBytes(Dir / "a.syn", {0});
    WriteFileBytes(Dir / "notes.txt", {0});
    WriteFileBytes(Dir / "b.SYN", {0});
    std::filesystem::create_directory(Dir / "folder.syn");
    std::filesystem::create_directory(Dir / "dir.x");
    WriteFileBytes(Dir / "dir.x/noext", {0});
    // The count belongs to the whole process, and a job ended by a missing library leaves names in
    // it. Tests therefore compare against the value they started from, not against zero.
    const std::int32_t base = RemainingFiles();

    std::vector<TJobReport> reports;
    auto job = MakeJob({Dir / "a.syn", Dir / "missing.syn", Dir / "folder.syn", Dir / "notes.txt",
                        Dir / "dir.x/noext", Dir / "b.SYN"});
    job->Observer = [&](const TJobReport& r) { reports.push_back(r); };
    job->Execute();

    std::vector<std::int32_t> expected;
    // Seven updates for six names: one when the list is added, giving base + 6, then one for each
    // name handled, down to base. Names that are skipped count down like those converted.
    for (int n = 6; n >= 0; --n) expected.push_back(base + n);
    EXPECT_EQ(Status.CountsSeen(), expected);
    const auto texts = Status.TextsSeen();
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts.front(), StatusText(base + 6));
    // The idle text appears only when the total reaches zero, so the literal texts are checked
    // only if nothing was left over before.
    if (base == 0) {
        EXPECT_EQ(texts.front(), "残りファイル数 6");
        EXPECT_EQ(texts.back(), "待機中");
    }

    EXPECT_EQ(ReadFileBytes(Dir / "a.syn.wav"), Pattern(3000));
    EXPECT_EQ(ReadFileBytes(Dir / "b.SYN.wav"), Pattern(3000));
    EXPECT_FALSE(std::filesystem::exists(Dir / "folder.syn.wav"));
    EXPECT_FALSE(std::filesystem::exists(Dir / "notes.txt.wav"));

    ASSERT_EQ(reports.size(), 6u);
    // In list order. folder.syn has an extension the table knows and is still reported as a
    // folder, so being a folder outranks the decoder match.
    const TJobReport::Kind kinds[] = {TJobReport::jrConverted,   TJobReport::jrMissing,
                                      TJobReport::jrFolder,      TJobReport::jrUnsupported,
                                      TJobReport::jrUnsupported, TJobReport::jrConverted};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(reports[i].Outcome, kinds[i]) << i;
    EXPECT_EQ(reports[5].Destination, Dir / "b.SYN.wav");
}

TEST_F(JobFixture, LaterFilesOfAJobEndAsStoppedRuns) {
    WriteFileBytes(Dir / "a.syn", {0});
    WriteFileBytes(Dir / "b.syn", {0});
    std::vector<bool> sawStop;
    auto job = MakeJob({Dir / "a.syn", Dir / "b.syn"});
    // Reads the writer at each report, which comes after that file's finish. The first file
    // finishes without a stop being seen and the second with one, and this difference is pinned
    // here.
    job->Observer = [&](const TJobReport&) { sawStop.push_back(Writer->LastFinishSawStop); };
    job->Execute();
    EXPECT_EQ(sawStop, (std::vector<bool>{false, true}));
}

TEST_F(JobFixture, OutputFolderTakesTheFinalComponent) {
    WriteFileBytes(Dir / "a.syn", {0});
    std::filesystem::create_directory(Dir / "out");
    // The temporary job lives until the end of this statement, so Execute has returned before it
    // is destroyed.
    MakeJob({Dir / "a.syn"}, Dir / "out/")->Execute();
    EXPECT_EQ(ReadFileBytes(Dir / "out/a.syn.wav"), Pattern(3000));
    EXPECT_FALSE(std::filesystem::exists(Dir / "a.syn.wav"));
}

TEST_F(JobFixture, ASettledFolderThatIsGoneFailsTheFileInsteadOfWritingBesideIt) {
    WriteFileBytes(Dir / "a.syn", {0});
    std::vector<TJobReport> reports;
    auto job = MakeJob({Dir / "a.syn"}, Dir / "gone/");
    // With the folder settled, OutputNameFor's fallback to the source's folder must not apply: the
    // missing folder stays in the destination and creating the file fails.
    job->OutputFolderSettled = true;
    job->Observer = [&](const TJobReport& r) { reports.push_back(r); };
    job->Execute();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Outcome, TJobReport::jrFailed);
    EXPECT_EQ(reports[0].Destination, Dir / "gone/a.syn.wav");
    EXPECT_EQ(reports[0].Message, "Cannot create file " + (Dir / "gone/a.syn.wav") + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(Dir / "a.syn.wav"));
}

TEST_F(JobFixture, AFailingSourceCountsAsHandledAndTheJobGoesOn) {
    WriteFileBytes(Dir / "bad.syn", {0});
    const std::int32_t base = RemainingFiles();
    Spec.FailOpen = true;
    std::vector<TJobReport> reports;
    // The same name twice is two entries, each tried, reported and counted down on its own.
    auto job = MakeJob({Dir / "bad.syn", Dir / "bad.syn"});
    job->Observer = [&](const TJobReport& r) { reports.push_back(r); };
    job->Execute();
    EXPECT_EQ(RemainingFiles(), base);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].Outcome, TJobReport::jrFailed);
    EXPECT_EQ(reports[0].Message, "Cannot open synthetic source");
}

// Unlike a source that fails to open, a decoder that cannot be made stops the whole job. Three
// names are added and only a.syn is taken off, so b.nolib and c.syn stay in the count, also for
// tests run later in this process.
TEST_F(JobFixture, AMissingLibraryEndsTheJobAndLeavesTheRestCounted) {
    WriteFileBytes(Dir / "a.syn", {0});
    WriteFileBytes(Dir / "b.nolib", {0});
    WriteFileBytes(Dir / "c.syn", {0});
    const std::int32_t base = RemainingFiles();
    TDecodeThread::Resume(MakeJob({Dir / "a.syn", Dir / "b.nolib", Dir / "c.syn"}));
    WaitForJobs();
    EXPECT_EQ(RemainingFiles(), base + 2);
    EXPECT_TRUE(std::filesystem::exists(Dir / "a.syn.wav"));
    EXPECT_FALSE(std::filesystem::exists(Dir / "c.syn.wav"));
}

// Both cases must return before the count is touched, so no status update is seen at all, not even
// one with an unchanged number.
TEST_F(JobFixture, AnEmptyListOrNoWriterChangesNothing) {
    const std::int32_t base = RemainingFiles();
    MakeJob({})->Execute();
    auto noWriter = MakeJob({Dir / "a.syn"});
    noWriter->Writer.reset();
    noWriter->Execute();
    EXPECT_EQ(RemainingFiles(), base);
    EXPECT_TRUE(Status.TextsSeen().empty());
}

// Looks at one level and ignores subfolders. As a set it does not depend on directory order, and
// comparing it whole also catches files that should not have been left behind.
std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
}

// Two seconds of 16-bit stereo noise, no two blocks of which are alike, so
// that a track off by one sample cannot pass; encoded by the flac tool.
constexpr std::int64_t kImageSamples = 44100 * 2;
// Two channels of two bytes each.
constexpr std::int64_t kFrameBytes = 4;

// Writes the samples as raw PCM and has the flac tool encode them. An assertion that fails here
// only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void MakeNoiseImage(const std::string& flac) {
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(kImageSamples * kFrameBytes));
    std::uint32_t noise = 4321;
    for (std::size_t at = 0; at < pcm.size(); at += 2) {
        // Unsigned arithmetic wraps by definition, and the fixed start value gives the same image
        // on each run.
        noise = noise * 1103515245u + 12345u;
        // The top ten bits of noise give 0 to 1023, shifted to -512 to 511. Added to a sine of at
        // most 6000 the sum stays within about 6512 either way, well inside 16 bits.
        const auto sample = static_cast<std::int16_t>(6000 * std::sin(static_cast<double>(at) * 0.003) +
                                                      static_cast<int>(noise >> 22) - 512);
        // Low byte first, to match the --endian=little passed to the encoder.
        pcm[at] = static_cast<std::uint8_t>(sample & 0xff);
        pcm[at + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
    }
    const std::string raw = flac + ".raw";
    WriteFileBytes(raw, pcm);
    const TRunResult encoded = Bash("flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 "
                                    "--bps=16 --sample-rate=44100 -o " + Quote(flac) + " " + Quote(raw));
    ASSERT_EQ(encoded.Status, 0) << encoded.Err;
    // The cue test lists this folder's files exactly, so the raw copy must not remain in it.
    std::filesystem::remove(raw);
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST_F(JobFixture, ACueSheetBecomesItsTracksEachTheSliceOfTheImagesDecode) {
    namespace fs = std::filesystem;
    BindCodecLibrariesOnce();
    fs::create_directories(Dir / "in");
    ASSERT_NO_FATAL_FAILURE(MakeNoiseImage(Dir / "in/album.flac"));
    // Index times are minutes, seconds and frames, with 75 frames to a second: 00:01:10 is 75 + 10
    // = 85 frames. Track 02 has no title on purpose, to show the name made from the number alone.
    WriteFileBytes(Dir / "in/album.cue", Bytes("FILE \"album.flac\" WAVE\n"
                                               "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
                                               "  TRACK 02 AUDIO\n    INDEX 01 00:00:40\n"
                                               "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 01 00:01:10\n"));
    // The image dropped on its own converts whole: the decode the tracks are cut from.
    fs::create_directories(Dir / "whole");
    auto whole = MakeJob({Dir / "in/album.flac"}, Dir / "whole/");
    whole->Decoders = &StandardDecoderTable();
    // Replacing the writer destroys the TTestOut that the fixture's Writer points at, so Writer
    // must not be used in this test.
    whole->Writer = std::make_unique<TWaveOut>();
    whole->Execute();
    const TWavReadBack image = ReadWavWithLibsndfile(Dir / "whole/album.flac.wav");
    ASSERT_TRUE(image.Opened);
    ASSERT_EQ(static_cast<std::int64_t>(image.Data.size()), kImageSamples * kFrameBytes);

    // Each track ends where the next begins and the last runs to the end of the image. 44100
    // samples over 75 frames is 588, so track 02 starts at 40 * 588 = 23520.
    const struct {
        const char* Name;
        std::int64_t First, End;  // samples of the image; a CD frame is 588
    } tracks[] = {{"01 - One.wav", 0, 40 * 588},
                  {"02.wav", 40 * 588, 85 * 588},
                  {"03 - Three.wav", 85 * 588, kImageSamples}};
    // Into the output folder, or beside the sheet without one.
    for (const std::string& folder : {Dir / "out/", std::string()}) {
        SCOPED_TRACE("output folder \"" + folder + "\"");
        const std::string expectedFolder = folder.empty() ? Dir / "in/" : folder;
        if (!folder.empty()) fs::create_directories(folder);
        const std::int32_t base = RemainingFiles();
        // The recorder also holds the updates of the whole-image job and of the earlier pass; only
        // those after this point belong to the job below.
        const std::size_t statusBefore = Status.CountsSeen().size();
        std::vector<TJobReport> reports;
        auto job = MakeJob({Dir / "in/album.cue"}, folder);
        job->Decoders = &StandardDecoderTable();
        job->Writer = std::make_unique<TWaveOut>();
        job->Observer = [&](const TJobReport& r) { reports.push_back(r); };
        job->Execute();

        // The sheet counts as one name until it is read, then as its tracks.
        const std::vector<std::int32_t> counts = Status.CountsSeen();
        // Five updates: the sheet enters as one name, reading it swaps that one for three, and
        // each finished track takes one off.
        EXPECT_EQ(std::vector<std::int32_t>(counts.begin() + static_cast<std::ptrdiff_t>(statusBefore), counts.end()),
                  (std::vector<std::int32_t>{base + 1, base + 3, base + 2, base + 1, base}));
        EXPECT_EQ(RemainingFiles(), base);
        ASSERT_EQ(reports.size(), std::size(tracks));
        std::set<std::string> names;
        for (std::size_t t = 0; t < std::size(tracks); ++t) {
            SCOPED_TRACE(tracks[t].Name);
            EXPECT_EQ(reports[t].Outcome, TJobReport::jrConverted) << reports[t].Message;
            // The source of a track's report is the sheet, not the image it names, so several
            // reports can share one source.
            EXPECT_EQ(reports[t].Source, Dir / "in/album.cue");
            EXPECT_EQ(reports[t].Destination, expectedFolder + tracks[t].Name);
            const TWavReadBack wav = ReadWavWithLibsndfile(expectedFolder + tracks[t].Name);
            ASSERT_TRUE(wav.Opened);
            EXPECT_EQ(wav.SampleRate, 44100);
            EXPECT_EQ(wav.Channels, 2);
            // Samples become byte offsets by the frame size: track 02 covers bytes 94080 to
            // 199920. EXPECT_TRUE on the comparison keeps a failure from printing the contents of
            // both vectors.
            EXPECT_TRUE(wav.Data == std::vector<std::uint8_t>(image.Data.begin() + tracks[t].First * kFrameBytes,
                                                              image.Data.begin() + tracks[t].End * kFrameBytes))
                << wav.Data.size() << " bytes";
            names.insert(tracks[t].Name);
        }
        // Beside the sheet the tracks share the folder with the inputs. The full listing also
        // shows that no WAV of the whole image is left over.
        if (folder.empty()) names.insert({"album.flac", "album.cue"});
        EXPECT_EQ(FilesIn(expectedFolder), names);
    }
}

TEST_F(JobFixture, ABadCueSheetIsOneFailureWritesNothingAndTheJobGoesOn) {
    // Each sheet has one thing wrong, and image.syn exists for those that name it, so the expected
    // message can come only from that fault. The line numbers in the messages count from one.
    const struct {
        const char* Case;
        std::string Sheet;
        std::string Message;  // how the failure starts
    } cases[] = {
        {"missing image", "FILE \"gone.syn\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n",
         "Cue sheet line 1: file not found: "},
        {"indexes out of order",
         "FILE \"image.syn\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:05\n"
         "  TRACK 02 AUDIO\n    INDEX 01 00:00:02\n",
         "Cue sheet line 5: indexes out of order"},
        {"unknown time format", "FILE \"image.syn\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 0:0.5\n",
         "Cue sheet line 3: unknown time format"},
        {"no tracks", "FILE \"image.syn\" WAVE\n", "Cue sheet has no tracks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        // A fresh folder for each case keeps an earlier case's a.syn.wav from passing for this
        // one's.
        TTempDir dir;
        WriteFileBytes(dir / "image.syn", {0});
        WriteFileBytes(dir / "a.syn", {0});
        WriteFileBytes(dir / "album.cue", Bytes(c.Sheet));
        const std::int32_t base = RemainingFiles();
        std::vector<TJobReport> reports;
        // A good file follows the sheet, to show that the job outlives the failure.
        auto job = MakeJob({dir / "album.cue", dir / "a.syn"});
        job->Observer = [&](const TJobReport& r) { reports.push_back(r); };
        job->Execute();
        EXPECT_EQ(RemainingFiles(), base);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].Outcome, TJobReport::jrFailed);
        EXPECT_EQ(reports[0].Source, dir / "album.cue");
        // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
        // rest of the message, such as a path, open.
        EXPECT_EQ(reports[0].Message.rfind(c.Message, 0), 0u) << reports[0].Message;
        EXPECT_EQ(reports[1].Outcome, TJobReport::jrConverted);
        EXPECT_EQ(FilesIn(dir.Path()), (std::set<std::string>{"image.syn", "a.syn", "album.cue", "a.syn.wav"}));
    }
}

TEST_F(JobFixture, TwoJobsAtOnceShowTheSumOfTheirNames) {
    // 20 blocks with a delay of 10 ms make each file take about 200 ms, long enough for both lists
    // to be counted before either job finishes a name.
    Spec = {.SourceBytes = 20000, .BlockBytes = 1000, .BlockDelayMs = 10};
    for (const char* n : {"a.syn", "b.syn", "c.syn", "d.syn", "e.syn"}) WriteFileBytes(Dir / n, {0});
    const std::int32_t base = RemainingFiles();
    TDecodeThread::Resume(MakeJob({Dir / "a.syn", Dir / "b.syn"}));
    TDecodeThread::Resume(MakeJob({Dir / "c.syn", Dir / "d.syn", Dir / "e.syn"}));
    WaitForJobs();
    const auto counts = Status.CountsSeen();
    // One update for each list added and one for each of the five names.
    ASSERT_EQ(counts.size(), 2u + 5u);
    // The peak is reached only if the second list is added on top of the first while none of its
    // names is done. The order in between depends on the threads and is left unchecked.
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), base + 5);
    EXPECT_EQ(counts.back(), base);
    for (const char* n : {"a.syn", "b.syn", "c.syn", "d.syn", "e.syn"})
        EXPECT_EQ(ReadFileBytes(Dir / (std::string(n) + ".wav")), Pattern(20000)) << n;
}

TEST_F(JobFixture, StatusRunsOnTheUiThreadWhileTheJobHoldsTheLock) {
    WriteFileBytes(Dir / "a.syn", {0});
    auto ui = std::make_unique<TStandInUiThread>();
    const std::thread::id uiId = ui->Id();

    std::atomic<int> calls{0};
    std::atomic<bool> wrongThread{false};
    std::atomic<bool> lockFree{false};
    // Another change of the count must wait until this update has ended.
    std::vector<std::thread> changers;
    // Takes the place of the fixture's recorder. It uses this test's locals by reference, so the
    // job must have ended before they go out of scope.
    SetStatusSink([&](const std::string&) {
        ++calls;
        if (std::this_thread::get_id() != uiId) wrongThread = true;
        std::promise<void> changed;
        std::future<void> done = changed.get_future();
        // The thread tries to change the count, by zero, while this update is still running. The
        // promise is moved in and fulfilled only once that call has returned.
        changers.emplace_back([changed = std::move(changed)]() mutable {
            ChangeRemainingFiles(0, false);
            changed.set_value();
        });
        // Ready within 20 ms would mean the change went through in the middle of the update. The
        // wait is bounded because the change is expected to block until this sink returns.
        if (done.wait_for(20ms) == std::future_status::ready) lockFree = true;
    });
    TDecodeThread::Resume(MakeJob({Dir / "a.syn", Dir / "a.syn"}));
    WaitForJobs();
    ui.reset();
    // Joined here and not in the sink: there the update would wait for a thread that is itself
    // waiting for the update to end.
    for (std::thread& changer : changers) changer.join();
    // One update for the list of two names and one after each; the changes by zero made by the
    // extra threads add none.
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(wrongThread);
    EXPECT_FALSE(lockFree);
}

// Shutting down ends the program's jobs for good: it runs in a child
// process (started afresh, as ThreadSanitizer wants of a process with
// threads), so that the tests after it, linked into the same runner, still
// have jobs that run. The child checks what it leaves and says what failed.
using JobShutdownDeathTest = JobFixture;

TEST_F(JobShutdownDeathTest, StopsRunningWritersAndStartsNoFurtherName) {
    // This style runs the test binary again for the child, which repeats this test up to the
    // EXPECT_EXIT and builds its own fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // What went wrong, or nullptr.
    const auto shutDown = [this]() -> const char* {
        // 100000 blocks at 2 ms each would take over three minutes, so a.syn cannot finish by
        // itself before the shutdown.
        Spec = {.SourceBytes = 100000000, .BlockBytes = 1000, .BlockDelayMs = 2};
        WriteFileBytes(Dir / "a.syn", {0});
        WriteFileBytes(Dir / "b.syn", {0});
        TDecodeThread::Resume(MakeJob({Dir / "a.syn", Dir / "b.syn"}));
        // Waits up to about ten seconds for the output to appear, then a little longer so that
        // some blocks are in it when the shutdown comes.
        for (int i = 0; i < 2000 && !std::filesystem::exists(Dir / "a.syn.wav"); ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        TDecodeThread::ShutdownAll();
        const auto written = ReadFileBytes(Dir / "a.syn.wav");
        // Checked with no waiting in between, so ShutdownAll must not return before the running
        // jobs have ended. The file is read after it for the same reason.
        if (TDecodeThread::RunningJobs() != 0) return "a job still runs";
        if (written.empty() || written.size() >= 100000000u) return "a.syn was not cut short";
        // A file cut short must still be an exact prefix of the source's data, with nothing
        // missing or out of place before the cut.
        if (written != Pattern(static_cast<std::int64_t>(written.size()))) return "a.syn.wav is not its data";
        if (std::filesystem::exists(Dir / "b.syn.wav")) return "b.syn was started";
        return nullptr;
    };
    // The exit code carries the verdict and the empty pattern accepts whatever is on stderr, where
    // the child puts its reason for the failure report.
    EXPECT_EXIT(
        {
            const char* failure = shutDown();
            if (failure != nullptr) std::fprintf(stderr, "%s\n", failure);
            std::exit(failure == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvanel::test
