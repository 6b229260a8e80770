// test-label: threads
// MP3 decoded from a later frame, as a segment of a file decoded on several
// cores is: a fresh decoder fed from the frame the pre-roll and ring rules
// pick must give, from its first kept sample on, the very bytes a decode
// from the start gives there. The files come from lame, over PCM sox makes,
// in the layouts whose reservoir reaches furthest back in frames: low bit
// rates, MPEG-2 and MPEG-2.5, mono and joint stereo, CBR and VBR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/SegmentedConversion.h"
#include "audio/core/SegmentedInput.h"
#include "audio/inputs/Mp3Header.h"
#include "audio/inputs/Mp3Source.h"
#include "audio/inputs/WMIn.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

struct Mp3Case {
    const char* Name;
    // sox's arguments after "-n" for the PCM, empty for a committed fixture.
    std::string Sox;
    std::string Lame;
    std::string Path;  // a committed fixture, or where the made one goes
    // Wrapped in an ID3v2 tag before it and an ID3v1 tag after it.
    bool Tagged = false;
};

int Run(const std::string& command) {
    return std::system(command.c_str());
}

// The files, made once for all tests of this program.
const std::vector<Mp3Case>& Cases() {
    static TTempDir dir;
    static const std::vector<Mp3Case> cases = [] {
        std::vector<Mp3Case> made = {
            {"CBR 128 kbit/s joint stereo", "-r 44100 -c 2", "-b 128", ""},
            {"VBR joint stereo", "-r 44100 -c 2", "-V 5", ""},
            {"CBR MPEG-2 64 kbit/s stereo", "-r 22050 -c 2", "-b 64 --resample 22.05", ""},
            // VBR held to the lowest rates: lame writes no header frame into
            // CBR frames this small. At 32 kbit/s and 48 kHz a frame holds
            // 96 bytes, and the reservoir reaches five frames back.
            {"MPEG-1 mono 32 kbit/s at 48 kHz", "-r 48000 -c 1", "-V 9 -B 32 -m m --resample 48", ""},
            {"MPEG-1 joint stereo 32 kbit/s at 48 kHz", "-r 48000 -c 2", "-V 9 -B 32 -m j --resample 48", ""},
            {"MPEG-2 stereo 24 kbit/s", "-r 24000 -c 2", "-V 9 -B 24 --resample 24", ""},
            {"MPEG-2.5 mono 8 kbit/s", "-r 8000 -c 1", "-V 9 -B 8 --resample 8", ""},
            {"MPEG-2.5 stereo 16 kbit/s", "-r 11025 -c 2", "-V 9 -B 16 --resample 11.025", ""},
            {"VBR joint stereo between tags", "-r 44100 -c 2", "-V 5", "", true},
        };
        for (std::size_t i = 0; i < made.size(); ++i) {
            Mp3Case& c = made[i];
            const std::string wav = dir / ("pcm" + std::to_string(i) + ".wav");
            c.Path = dir / ("made" + std::to_string(i) + ".mp3");
            // A sweep on one channel and noise on the other, so that joint
            // stereo has a side signal to code.
            const std::string synth = c.Sox.ends_with("-c 1") ? "synth 6 pinknoise sine 300-3000 gain -8"
                                                              : "synth 6 sine 100-5000 pinknoise gain -8";
            if (Run("sox -R -n -b 16 -e signed " + c.Sox + " '" + wav + "' " + synth + " && lame --quiet " + c.Lame +
                    " '" + wav + "' '" + c.Path + "'") != 0)
                c.Path.clear();
            if (c.Tagged && !c.Path.empty()) {
                Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 100};
                tagged.resize(tagged.size() + 100);
                const Bytes audio = ReadFileBytes(c.Path);
                tagged.insert(tagged.end(), audio.begin(), audio.end());
                const Bytes id3v1 = {'T', 'A', 'G'};
                tagged.insert(tagged.end(), id3v1.begin(), id3v1.end());
                tagged.resize(tagged.size() + 125);
                WriteFileBytes(c.Path, tagged);
            }
        }
        made.push_back({"committed LAME stereo", "", "", PlatformFixture("xing.mp3")});
        return made;
    }();
    return cases;
}

// A source over the file's bytes, in memory so that a test may damage them.
struct TOpenSource {
    std::unique_ptr<TMemoryStream> Stream;
    std::unique_ptr<TMp3Source> Source;
    TWmWaveFormat Format;
};

// 16 bits: the library's own rounding; 24: its floats, where the order of
// the synthesis sums shows in the low bits.
TOpenSource OpenSource(const Bytes& file, std::uint16_t bits) {
    TOpenSource open;
    open.Stream = std::make_unique<TMemoryStream>(file);
    open.Source = TMp3Source::Open(*open.Stream);
    if (open.Source == nullptr) return open;
    const TWmStream& stream = open.Source->Streams().front();
    open.Format = {static_cast<std::uint16_t>(stream.SourceChannels), stream.SampleRate, bits};
    open.Source->Start(0, open.Format);
    return open;
}

struct TFileFacts {
    std::int64_t SamplesPerFrame = 0;
    std::int64_t Period = 0;
    std::int64_t Frames = 0;
    std::int64_t Delay = 0;  // the samples cut at the start: frame k begins k * SamplesPerFrame - Delay in
};

TFileFacts Facts(const Bytes& file) {
    TMemoryStream stream(file);
    const TMp3Header header = InspectMp3Header(stream);
    const TMp3FrameIndex index = IndexMp3Frames(stream, header);
    return {index.SamplesPerFrame, index.RingPeriod(), index.Frames(),
            header.HasPadding ? header.StartPadding + 529 : 0};
}

// Samples at, just before and just after frame starts and inside frames:
// the first frames, both sides of the first ring periods, the middle and
// the end.
std::vector<std::int64_t> Targets(const TFileFacts& f, std::int64_t samples) {
    const std::int64_t p = f.Period, n = f.Frames;
    std::vector<std::int64_t> frames = {1,         2,         3,         p - 1,         p,         p + 1,
                                        2 * p - 1, 2 * p,     2 * p + 1, 3 * p + 2,     4 * p - 1, 4 * p,
                                        4 * p + 1, 8 * p - 1, 8 * p,     n / 4,         n / 3,     n / 3 + 1,
                                        n / 2 - 1, n / 2,     2 * n / 3, 3 * n / 4 + 1, n - 3,     n - 2,
                                        n - 1};
    std::vector<std::int64_t> targets;
    for (std::int64_t k : frames) {
        for (std::int64_t offset : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, f.SamplesPerFrame / 2 + 3}) {
            const std::int64_t at = k * f.SamplesPerFrame - f.Delay + offset;
            if (at > 0 && at < samples) targets.push_back(at);
        }
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

class Mp3Segments : public testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        BindCodecLibrariesOnce();
        ASSERT_FALSE(Case().Path.empty()) << "sox or lame failed for " << Case().Name;
        File = ReadFileBytes(Case().Path);
        Info = Facts(File);
        ASSERT_GT(Info.Frames, 4 * Info.Period);
    }
    const Mp3Case& Case() const { return Cases()[GetParam()]; }

    Bytes File;
    TFileFacts Info;
};

// Each target read from a fresh source restarted there, a few frames long,
// in both kinds of samples the library delivers; the restart must not have
// gone back to decoding from the start.
TEST_P(Mp3Segments, ARestartAtAnyTargetGivesTheStraightBytes) {
    for (std::uint16_t bits : {16, 24}) {
        TOpenSource straightOpen = OpenSource(File, bits);
        ASSERT_NE(straightOpen.Source, nullptr);
        const Bytes straight = ReadWmSource(*straightOpen.Source);
        const std::size_t frameBytes = straightOpen.Format.Channels * bits / 8u;
        const auto samples = static_cast<std::int64_t>(straight.size() / frameBytes);
        const std::vector<std::int64_t> targets = Targets(Info, samples);
        ASSERT_GE(targets.size(), 64u);
        std::size_t fromLater = 0;
        for (const std::int64_t target : targets) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, from sample " + std::to_string(target));
            TOpenSource open = OpenSource(File, bits);
            ASSERT_TRUE(open.Source->Restart(target));
            // Near the start the pre-roll reaches the first frame.
            const std::int64_t first = open.Source->RestartFrame(target);
            fromLater += first > 0 ? 1 : 0;
            const std::size_t want = std::min<std::size_t>(3 * Info.SamplesPerFrame * frameBytes,
                                                           straight.size() - target * frameBytes);
            const Bytes part = ReadWmSource(*open.Source, want);
            EXPECT_EQ(open.Source->DecodingFromStart(), first <= 0);
            ASSERT_EQ(part.size(), want);
            EXPECT_TRUE(SameBytesAt(part, straight, target * frameBytes));
        }
        EXPECT_GE(fromLater, 64u) << "of " << targets.size() << " targets, decoded from a later frame";
    }
}

// The input as a segment runs it: StartSample and EndSample on a fresh
// input, the pieces of a cut into nine (the last to the end) joined into the
// straight run's bytes.
TEST_P(Mp3Segments, FreshInputsOverTheSegmentsGiveTheStraightRun) {
    ExpectFreshInputsOverSegmentsGiveTheStraightRun([] { return std::make_unique<TMP3In>(); }, Case().Path);
}

// The pre-roll matters: a decoder fed from the kept frame itself gives
// other samples.
TEST_P(Mp3Segments, WithoutPreRollTheSamplesDiffer) {
    TOpenSource straightOpen = OpenSource(File, 24);
    const Bytes straight = ReadWmSource(*straightOpen.Source);
    const std::size_t frameBytes = straightOpen.Format.Channels * 3u;
    int tried = 0;
    for (std::int64_t k = 2 * Info.Period; k + 3 < Info.Frames; k += Info.Period + 1, ++tried) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const std::int64_t target = k * Info.SamplesPerFrame - Info.Delay;
        const std::size_t want = 2 * Info.SamplesPerFrame * frameBytes;
        ASSERT_LE(target * frameBytes + want, straight.size());
        TOpenSource open = OpenSource(File, 24);
        ASSERT_TRUE(open.Source->RestartFrom(target, k));
        const Bytes part = ReadWmSource(*open.Source, want);
        EXPECT_FALSE(std::equal(part.begin(), part.end(), straight.begin() + target * frameBytes));
    }
    EXPECT_GT(tried, 3);
}

INSTANTIATE_TEST_SUITE_P(Files, Mp3Segments, testing::Range<std::size_t>(0, Cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (char ch : std::string(Cases()[info.param].Name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The ring matters: one frame off the rule's start, with more pre-roll than
// it, gives other samples. How much the ring shows depends on the back-end
// (the plain C one sums in ring order everywhere; the vector ones group the
// sums, and for some layouts every start agrees), so the files are taken
// together: on any back-end some of them show it.
TEST(Mp3SegmentsRing, AStartOffTheRingGivesOtherSamples) {
    BindCodecLibrariesOnce();
    int tried = 0, differ = 0;
    for (const Mp3Case& c : Cases()) {
        if (c.Path.empty()) continue;
        const Bytes file = ReadFileBytes(c.Path);
        const TFileFacts info = Facts(file);
        TOpenSource straightOpen = OpenSource(file, 24);
        const Bytes straight = ReadWmSource(*straightOpen.Source);
        const std::size_t frameBytes = straightOpen.Format.Channels * 3u;
        for (std::int64_t k = 3 * info.Period; k + 3 < info.Frames; k += info.Period * 2 + 1) {
            const std::int64_t target = k * info.SamplesPerFrame - info.Delay;
            const std::size_t want = 2 * info.SamplesPerFrame * frameBytes;
            TOpenSource open = OpenSource(file, 24);
            const std::int64_t rule = open.Source->RestartFrame(target);
            if (rule < 2) continue;
            ASSERT_TRUE(open.Source->RestartFrom(target, rule - 1));
            const Bytes part = ReadWmSource(*open.Source, want);
            ++tried;
            differ += std::equal(part.begin(), part.end(), straight.begin() + target * frameBytes) ? 0 : 1;
        }
    }
    EXPECT_GT(tried, 50);
    EXPECT_GT(differ, tried / 8) << "of " << tried << " starts one frame before the rule's";
}

// The byte of a frame header (its bit rate) about halfway into the file:
// changed, the frame's size changes and the library must resynchronise.
std::size_t HeaderByteNear(const Bytes& file, std::size_t from) {
    TMemoryStream stream(file);
    const TMp3FrameIndex index = IndexMp3Frames(stream, InspectMp3Header(stream));
    for (std::int64_t at : index.Offset)
        if (static_cast<std::size_t>(at) >= from) return static_cast<std::size_t>(at) + 2;
    return 0;
}

Bytes Damaged(Bytes file, std::size_t at, std::uint8_t mask) {
    file[at] ^= mask;
    return file;
}

// A restart may begin at a later frame only where the file is exactly the
// frames its header counts, one after another.
TEST(Mp3SegmentsChoice, OnlyFilesOfExactlyTheStatedFramesSeekWithoutDecodingFromTheStart) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const Bytes good = ReadFileBytes(Cases().front().Path);
    const std::size_t header = HeaderByteNear(good, good.size() / 2);
    ASSERT_GT(header, 0u);
    Bytes cut = good;
    cut.resize(good.size() * 3 / 5);
    const struct {
        const char* What;
        Bytes File;
        bool SeeksByDecoding;
    } cases[] = {
        {"lame's file", good, false},
        {"its main data damaged", Damaged(good, good.size() / 2 + 100, 0x10), false},
        {"a frame header damaged", Damaged(good, header, 0x40), true},
        {"cut short", cut, true},
        {"no header frame", ReadFileBytes(PlatformFixture("noxing.mp3")), true},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "file.mp3";
        WriteFileBytes(path, c.File);
        TMP3In input;
        input.SetFileName(path);
        input.SampleRate();
        EXPECT_EQ(input.SeeksByDecoding(), c.SeeksByDecoding) << c.What;
    }
    // A WMA file coded with noise restarts by decoding from its start, and says so.
    TWMIn wma;
    wma.SetFileName(PlatformFixture("wmav2-16k-mono.wma"));
    wma.SampleRate();
    EXPECT_TRUE(wma.SeeksByDecoding());
}

// A source whose file was whole when it was opened and then lost a frame
// header: a restart before the damage meets the resynchronisation inside
// its run, and goes on as a decode from the start, whose bytes it gives.
TEST(Mp3SegmentsDamage, AResyncInsideARunFallsBackToADecodeFromTheStart) {
    BindCodecLibrariesOnce();
    for (const Mp3Case& c : Cases()) {
        if (c.Path.empty()) continue;
        SCOPED_TRACE(c.Name);
        const Bytes good = ReadFileBytes(c.Path);
        const TFileFacts info = Facts(good);
        const std::size_t header = HeaderByteNear(good, good.size() * 2 / 3);
        ASSERT_GT(header, 0u);
        const Bytes bad = Damaged(good, header, 0x40);
        TOpenSource reference = OpenSource(bad, 16);
        EXPECT_TRUE(reference.Source->DecodingFromStart());
        const Bytes straight = ReadWmSource(*reference.Source);
        const std::size_t frameBytes = reference.Format.Channels * 2u;
        for (const std::int64_t target : {info.Frames / 3 * info.SamplesPerFrame, info.Frames / 2 * info.SamplesPerFrame + 5}) {
            TOpenSource open = OpenSource(good, 16);
            ASSERT_TRUE(open.Source->RestartsExactly());
            TMemoryStream& bytes = *open.Stream;
            ASSERT_EQ(bytes.Seek(static_cast<std::int64_t>(header), TSeekOrigin::soBeginning), static_cast<std::int64_t>(header));
            const std::uint8_t changed = bad[header];
            ASSERT_EQ(bytes.Write(&changed, 1), 1);
            ASSERT_TRUE(open.Source->Restart(target));
            ASSERT_GT(open.Source->RestartFrame(target), 0);
            const Bytes rest = ReadWmSource(*open.Source);
            EXPECT_TRUE(open.Source->DecodingFromStart()) << "from " << target;
            ASSERT_GE(straight.size(), target * frameBytes);
            EXPECT_TRUE(rest.size() == straight.size() - target * frameBytes &&
                        std::equal(rest.begin(), rest.end(), straight.begin() + target * frameBytes))
                << "from " << target;
        }
    }
}

// Converted on two cores as on one: the same outcome, message and bytes,
// whether the damage keeps the file straight (a header) or not (main data,
// which the library decodes as it finds it either way).
TEST(Mp3SegmentsDamage, ADamagedFileConvertsOnTwoCoresAsOnOne) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const Bytes good = ReadFileBytes(Cases().front().Path);
    const std::size_t header = HeaderByteNear(good, good.size() / 2);
    const struct {
        const char* What;
        Bytes File;
        unsigned Segments;
    } cases[] = {
        {"main data damaged", Damaged(good, good.size() / 2 + 100, 0x10), 2},
        {"main data damaged at a segment's start", Damaged(good, header + 40, 0xFF), 2},
        {"a frame header damaged", Damaged(good, header, 0x40), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string source = dir / "damaged.mp3";
        WriteFileBytes(source, c.File);
        {
            const TDecoderRow& row = *FindDecoder(StandardDecoderTable(), source);
            auto input = row.Create();
            input->SetFileName(source);
            TWaveOut writer;
            EXPECT_EQ(SegmentsFor(row, *input, writer, 2, 0.5), c.Segments);
        }
        std::vector<std::pair<TJobReport, Bytes>> results;
        for (unsigned cores : {1u, 2u}) {
            const std::string folder = dir / ("out" + std::to_string(cores));
            fs::create_directory(folder);
            TConversionSettings settings;
            settings.OutputFolder = folder + "/";
            settings.OutputFolderSettled = true;
            TWaveOut writer;
            std::mutex lock;
            TCoreBudget budget(cores);
            const TCoreBudget::TLease lease = budget.Take(1);
            const TJobReport report = ConvertFileOnCores(source, writer, lock, settings, lease, 0.5);
            results.push_back({report, fs::exists(report.Destination) ? ReadFileBytes(report.Destination) : Bytes{}});
        }
        EXPECT_EQ(results[1].first.Outcome, results[0].first.Outcome);
        EXPECT_EQ(results[1].first.Message, results[0].first.Message);
        EXPECT_FALSE(results[0].second.empty());
        EXPECT_TRUE(results[1].second == results[0].second);
    }
}

}  // namespace
}  // namespace corvanel::test
