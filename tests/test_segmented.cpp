// test-label: threads
// One file decoded in segments side by side, each by an input of its own
// written at its place in the output, must give the very file a straight
// conversion gives: byte for byte when it succeeds, with the same message
// and (with --keep-partial) the same kept bytes when the source is cut or
// damaged, and nothing at all when it is stopped. The first suite is the
// proof behind each decoder table row that allows segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/DecodeThread.h"
#include "app/SegmentedConversion.h"
#include "audio/core/AuException.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/SyntheticInput.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Cuts = std::vector<std::int64_t>;
namespace fs = std::filesystem;

// Segments, and how many workers share them (0: one each).
struct Split {
    Cuts At;
    unsigned Workers = 0;
};

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

std::string Describe(const Split& split) {
    std::ostringstream text;
    for (std::int64_t c : split.At) text << c << ' ';
    if (split.Workers != 0) text << "on " << split.Workers << " workers";
    return text.str();
}

// Converts `source` into `folder` through the job's conversion, straight
// (no cuts) or in the given segments.
struct TConversion {
    TJobReport Report;
    Bytes Output;  // empty when no file was left
};

TConversion Convert(const std::string& source, const std::string& folder, const Split& split, bool keepPartial,
                    const std::vector<TDecoderRow>& table = StandardDecoderTable(),
                    std::function<bool()> stopWanted = {}) {
    // What an earlier conversion left must not pass for this one's output.
    for (const std::string& name : FilesIn(folder)) fs::remove_all(folder + "/" + name);
    TWaveOut writer;
    writer.SetKeepPartial(keepPartial);
    std::mutex lock;
    const TConversionSettings settings{&table, folder + "/", true, std::move(stopWanted)};
    TInputMaker make;
    // The threads beside the caller's: as many as the split asks for.
    const std::size_t segments = split.At.empty() ? 1 : split.At.size() - 1;
    TWorkerPool pool(static_cast<unsigned>((split.Workers != 0 ? split.Workers : segments) - 1));
    if (!split.At.empty()) {
        make = [&](const TDecoderRow& row, const std::string& name) -> std::unique_ptr<TAuInput> {
            return std::make_unique<TSegmentedInput>(row.Create, MakeFileInput(row, name), split.At, &pool,
                                                     split.Workers);
        };
    }
    TConversion result{ConvertFile(source, writer, lock, settings, make), {}};
    if (fs::exists(result.Report.Destination)) result.Output = ReadFileBytes(result.Report.Destination);
    EXPECT_EQ(FilesIn(folder).size(), result.Output.empty() ? 0u : 1u) << "no temporary file stays behind";
    return result;
}

// The samples of a source, as its own input counts them.
std::int64_t SampleCount(const std::string& path) {
    const TDecoderRow* row = FindDecoder(StandardDecoderTable(), path);
    auto input = row->Create();
    input->SetFileName(path);
    return input->TotalSamples();
}

struct FormatCase {
    const char* Name;
    std::string Path;
    // A sample inside a decoder frame well past the start.
    std::int64_t InsideFrame;
};

std::vector<FormatCase> Formats() {
    return {
        {"FLAC 16-bit stereo", FixturePath("flac-s16-2ch-44k.flac"), 1152 * 3 + 517},
        {"FLAC 24-bit 6 channels", FixturePath("flac-s24-6ch-96k.flac"), 576 + 301},
        {"TTA 16-bit stereo", PlatformFixture("tta16s.tta"), 5001},
        {"TTA 8-bit mono, two frames", PlatformFixture("tta8k.tta"), 8359 + 123},
        {"Monkey's Audio 16-bit stereo", PlatformFixture("mac16s.ape"), 4608 + 1111},
        {"Monkey's Audio 8-bit mono, two frames", PlatformFixture("mac8k-two-frames.ape"), 73728 + 333},
        {"Ogg Vorbis stereo", FixturePath("vorbis-2ch-48k.ogg"), 2048 + 1000 + 77},
        {"Ogg Vorbis 6 channels", FixturePath("vorbis-6ch-44k.ogg"), 1024 + 77},
        {"Musepack stereo", FixturePath("mpc-2ch-44k.mpc"), 1152 * 2 + 77},
        {"Musepack mono", FixturePath("mpc-1ch-48k.mpc"), 1152 + 3},
        {"WavPack 16-bit stereo", FixturePath("wv-s16-2ch-44k.wv"), 1024 * 3 + 517},
        {"WavPack 24-bit 6 channels", FixturePath("wv-s24-6ch-96k.wv"), 512 + 301},
        {"WavPack hybrid with its correction file", FixturePath("wv-hybrid-2ch-44k.wv"), 2048 + 1001},
        // One block; a float file's fact chunk is patched in both paths.
        {"WavPack 32-bit float mono", FixturePath("wv-float-1ch-44k.wv"), 441},
        // Frames of PCM: any sample starts one.
        {"AIFF 16-bit stereo", FixturePath("aiff-s16-2ch-44k.aiff"), 1234},
        {"AIFF-C 16-bit sowt stereo", FixturePath("aiff-sowt-2ch-48k.aifc"), 777},
        {"AIFF-C 32-bit float stereo", FixturePath("aiff-fl32.aifc"), 123},
        // ALAC packets of 4096 samples, placed by the container's index.
        {"M4A ALAC 16-bit stereo", FixturePath("m4a-alac-s16-2ch-44k.m4a"), 4096 + 1001},
        {"M4A ALAC 24-bit stereo", FixturePath("m4a-alac-s24-2ch-48k.m4a"), 4096 + 77},
        // A fresh libmpg123 decoder fed from a frame a few before the cut
        // (test_mp3_segments.cpp holds the many cuts and layouts behind it).
        {"MP3 with a frame count", PlatformFixture("xing.mp3"), 1152 * 2 + 77},
        {"MP3 8 kHz mono", PlatformFixture("mp3-8k-mono.mp3"), 576 * 2 + 77},
        // Without noise coding, a fresh decoder fed from a packet before the
        // cut (test_wma_segments.cpp holds the many cuts behind it); with
        // it, exact only by decoding from the start, so such a file goes
        // straight.
        {"WMA stereo", PlatformFixture("wmav2.wma"), 2048 + 333},
        {"WMA 16 kHz mono", PlatformFixture("wmav2-16k-mono.wma"), 2048 + 333},
        // Its row allows segments for ALAC; the reader of an AAC track says
        // that it seeks by decoding, and its file goes straight.
        {"M4A AAC stereo", FixturePath("m4a-aac-2ch-44k.m4a"), 1024 * 3 + 5},
    };
}

// Even cuts into 2, 3 and 7 segments (which fall inside frames), the 7
// shared by 2 workers, and segments of one sample and one that starts
// inside a frame.
std::vector<Split> SplitsOf(std::int64_t samples, std::int64_t insideFrame) {
    return {{SegmentBoundaries(samples, 2)},
            {SegmentBoundaries(samples, 3)},
            {SegmentBoundaries(samples, 7), 2},
            {{0, 1, insideFrame, samples - 1, samples}}};
}

class SegmentedFormat : public testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }
    TTempDir Dir;
};

TEST_P(SegmentedFormat, SegmentsGiveTheStraightFileByteForByte) {
    const FormatCase& c = GetParam();
    const TConversion straight = Convert(c.Path, Dir.Path(), {}, false);
    ASSERT_EQ(straight.Report.Outcome, TJobReport::jrConverted) << straight.Report.Message;
    const std::int64_t samples = SampleCount(c.Path);
    ASSERT_GT(samples, c.InsideFrame + 1);
    for (const Split& split : SplitsOf(samples, c.InsideFrame)) {
        SCOPED_TRACE("cut at " + Describe(split));
        const TConversion segmented = Convert(c.Path, Dir.Path(), split, false);
        EXPECT_EQ(segmented.Report.Outcome, TJobReport::jrConverted) << segmented.Report.Message;
        EXPECT_EQ(segmented.Output.size(), straight.Output.size());
        EXPECT_TRUE(segmented.Output == straight.Output);
    }
}

// A source cut short fails the same way in segments, leaves nothing, and
// with --keep-partial keeps the same bytes. Its last segment starts past
// the cut, so the failure comes from a segment that never reads a sample.
TEST_P(SegmentedFormat, ACutSourceFailsAsItDoesStraight) {
    const FormatCase& c = GetParam();
    Bytes whole = ReadFileBytes(c.Path);
    whole.resize(whole.size() * 3 / 5);
    const std::string cut = Dir / ("cut" + fs::path(c.Path).extension().string());
    WriteFileBytes(cut, whole);
    const std::int64_t samples = SampleCount(c.Path);
    fs::create_directory(Dir / "out");
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keeping what was decoded" : "leaving nothing");
        const TConversion straight = Convert(cut, Dir / "out", {}, keep);
        ASSERT_EQ(straight.Report.Outcome, TJobReport::jrFailed);
        for (const Split& split : {Split{SegmentBoundaries(samples, 3)}, Split{SegmentBoundaries(samples, 7), 2}}) {
            SCOPED_TRACE("cut at " + Describe(split));
            const TConversion segmented = Convert(cut, Dir / "out", split, keep);
            EXPECT_EQ(segmented.Report.Outcome, TJobReport::jrFailed);
            EXPECT_EQ(segmented.Report.Message, straight.Report.Message);
            EXPECT_TRUE(segmented.Output == straight.Output)
                << segmented.Output.size() << " bytes kept, straight " << straight.Output.size();
        }
    }
}

// Damage in a source (one byte changed) ends the same way in segments as
// straight: the same outcome and message and the same kept bytes. (These
// fixtures are short, and a byte of their headers may be hit; long files
// below show damage in the audio of each format that names it. A damaged
// file whose length is no longer stated is converted straight.)
TEST_P(SegmentedFormat, ADamagedSourceEndsAsItDoesStraight) {
    const FormatCase& c = GetParam();
    const Bytes whole = ReadFileBytes(c.Path);
    fs::create_directory(Dir / "out");
    for (const std::size_t at : {whole.size() / 2, whole.size() * 3 / 4}) {
        Bytes damaged = whole;
        damaged[at] ^= 0x10;
        const std::string name = Dir / ("damaged" + fs::path(c.Path).extension().string());
        WriteFileBytes(name, damaged);
        auto input = FindDecoder(StandardDecoderTable(), name)->Create();
        input->SetFileName(name);
        std::int64_t samples = 0;
        try {
            samples = input->TotalSamples();
        } catch (const std::exception&) {
            continue;  // a header that cannot be read: a straight run's start fails
        }
        if (!input->SizeExact() || samples < 2) continue;
        input.reset();
        for (bool keep : {false, true}) {
            SCOPED_TRACE("byte " + std::to_string(at) + (keep ? ", keeping what was decoded" : ", leaving nothing"));
            const TConversion straight = Convert(name, Dir / "out", {}, keep);
            for (const Split& split : {Split{SegmentBoundaries(samples, 3)}, Split{SegmentBoundaries(samples, 7), 2}}) {
                SCOPED_TRACE("cut at " + Describe(split));
                const TConversion segmented = Convert(name, Dir / "out", split, keep);
                EXPECT_EQ(segmented.Report.Outcome, straight.Report.Outcome);
                EXPECT_EQ(segmented.Report.Message, straight.Report.Message);
                EXPECT_TRUE(segmented.Output == straight.Output)
                    << segmented.Output.size() << " bytes kept, straight " << straight.Output.size();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SegmentedFormat, testing::ValuesIn(Formats()),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.Name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The digest a FLAC file keeps of its audio is checked straight and in
// segments, for every depth the program delivers otherwise than the encoder
// hashed it (8 bits unsigned, 12 bits moved to the top of 16). A digest that
// does not match fails the file either way, and --keep-partial keeps all
// that was decoded, which is then the whole.
TEST(SegmentedDigest, AFlacWhoseAudioDiffersFromItsDigestFailsInBothPaths) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    fs::create_directory(dir / "out");
    for (const std::string fixture :
         {"flac-u8-1ch-48k", "flac-s12-2ch-44k", "flac-s16-2ch-44k", "flac-s24-6ch-96k", "flac-s32-1ch-44k"}) {
        const std::string good = FixturePath(fixture + ".flac");
        Bytes file = ReadFileBytes(good);
        // The digest: bytes 26 to 41, the end of the stream information.
        file[30] ^= 0x5A;
        const std::string wrong = dir / "wrong.flac";
        WriteFileBytes(wrong, file);
        const std::int64_t samples = SampleCount(good);
        for (const Split& split : {Split{}, Split{SegmentBoundaries(samples, 3)}, Split{SegmentBoundaries(samples, 7), 2}}) {
            SCOPED_TRACE(fixture + (split.At.empty() ? ", straight" : ", cut at " + Describe(split)));
            const TConversion right = Convert(good, dir / "out", split, false);
            ASSERT_EQ(right.Report.Outcome, TJobReport::jrConverted) << right.Report.Message;
            const TConversion failed = Convert(wrong, dir / "out", split, false);
            EXPECT_EQ(failed.Report.Outcome, TJobReport::jrFailed);
            EXPECT_EQ(failed.Report.Message, kDigestMismatchMessage);
            EXPECT_TRUE(failed.Output.empty());
            const TConversion kept = Convert(wrong, dir / "out", split, true);
            EXPECT_EQ(kept.Report.Message, kDigestMismatchMessage);
            EXPECT_TRUE(kept.Output == right.Output);
        }
    }
}

// Long files made by the formats' own encoders, each damaged by one changed
// byte at one of several places in its audio: straight, the file fails with
// the damage named at its first sample and keeps (with --keep-partial) the
// audio before it; in segments it fails with the same message and keeps the
// same bytes, whichever segment met the damage.
TEST(SegmentedDamage, OneChangedByteFailsTheFileAtTheSameSampleStraightAndInSegments) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const std::string raw = dir / "long.raw";
    const auto run = [](const std::string& command) { return std::system(command.c_str()); };
    ASSERT_EQ(run("sox -n -r 22050 -b 16 -c 2 -e signed -t raw '" + raw + "' synth 20 sine 100-3000 pinknoise gain -6"), 0);
    const struct {
        const char* Name;
        std::string Encode;
    } cases[] = {
        {"long.flac", "flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                      "--sample-rate=22050 -o '" + (dir / "long.flac") + "' '" + raw + "'"},
        {"long.ogg", "oggenc -Q -r -R 22050 -C 2 -B 16 -o '" + (dir / "long.ogg") + "' '" + raw + "'"},
    };
    fs::create_directory(dir / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(run(c.Encode), 0) << c.Encode;
        const std::string good = dir / c.Name;
        const Bytes whole = ReadFileBytes(good);
        const std::int64_t samples = SampleCount(good);
        const TConversion reference = Convert(good, dir / "out", {}, false);
        ASSERT_EQ(reference.Report.Outcome, TJobReport::jrConverted) << reference.Report.Message;
        const std::string damagedName = dir / ("damaged" + fs::path(c.Name).extension().string());
        for (const double place : {0.2, 0.45, 0.6, 0.85}) {
            const auto at = static_cast<std::size_t>(static_cast<double>(whole.size()) * place);
            SCOPED_TRACE("byte " + std::to_string(at));
            Bytes damaged = whole;
            damaged[at] ^= 0x10;
            WriteFileBytes(damagedName, damaged);
            const TConversion straight = Convert(damagedName, dir / "out", {}, true);
            EXPECT_EQ(straight.Report.Outcome, TJobReport::jrFailed);
            const std::string prefix = "The file is damaged at sample ";
            ASSERT_TRUE(straight.Report.Message.starts_with(prefix)) << straight.Report.Message;
            const std::int64_t sample = std::stoll(straight.Report.Message.substr(prefix.size()));
            EXPECT_GT(sample, 0);
            EXPECT_LT(sample, samples);
            ASSERT_EQ(straight.Output.size(), 44 + static_cast<std::size_t>(sample) * 4);
            EXPECT_TRUE(std::equal(straight.Output.begin() + 44, straight.Output.end(), reference.Output.begin() + 44))
                << "what precedes the damage is the file's own audio";
            for (const Split& split : {Split{SegmentBoundaries(samples, 4)}, Split{SegmentBoundaries(samples, 7), 2}}) {
                SCOPED_TRACE("cut at " + Describe(split));
                for (bool keep : {false, true}) {
                    const TConversion segmented = Convert(damagedName, dir / "out", split, keep);
                    EXPECT_EQ(segmented.Report.Outcome, TJobReport::jrFailed);
                    EXPECT_EQ(segmented.Report.Message, straight.Report.Message);
                    EXPECT_TRUE(keep ? segmented.Output == straight.Output : segmented.Output.empty());
                }
            }
        }
    }
}

// A chained Ogg file whose second link changes the rate cannot be one WAV
// file: the failure names the sample, from the file's start, where the
// change comes, whichever segment meets it.
TEST(SegmentedDamage, AFormatChangeIsNamedAtTheSameSampleStraightAndInSegments) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const auto run = [](const std::string& command) { return std::system(command.c_str()); };
    for (const char* link : {"8000 8", "22050 3"}) {
        const std::string rate = std::string(link).substr(0, std::string(link).find(' '));
        const std::string seconds = std::string(link).substr(rate.size() + 1);
        ASSERT_EQ(run("sox -n -r " + rate + " -b 16 -c 1 -e signed -t raw '" + (dir / "link.raw") + "' synth " +
                      seconds + " sine 300 && oggenc -Q -r -R " + rate + " -C 1 -B 16 -o '" +
                      (dir / ("link" + rate + ".ogg")) + "' '" + (dir / "link.raw") + "'"),
                  0);
    }
    // Each oggenc run draws its own stream serial, as a chain needs.
    Bytes chained = ReadFileBytes(dir / "link8000.ogg");
    const Bytes second = ReadFileBytes(dir / "link22050.ogg");
    chained.insert(chained.end(), second.begin(), second.end());
    const std::string name = dir / "chained.ogg";
    WriteFileBytes(name, chained);
    fs::create_directory(dir / "out");
    const std::int64_t samples = SampleCount(name);
    const std::string expected = "The stream changes its format at sample " + std::to_string(8 * 8000);
    for (bool keep : {false, true}) {
        const TConversion straight = Convert(name, dir / "out", {}, keep);
        EXPECT_EQ(straight.Report.Message, expected);
        for (const Split& split : {Split{SegmentBoundaries(samples, 4)}, Split{SegmentBoundaries(samples, 7), 2}}) {
            SCOPED_TRACE("cut at " + Describe(split));
            const TConversion segmented = Convert(name, dir / "out", split, keep);
            EXPECT_EQ(segmented.Report.Message, expected);
            EXPECT_TRUE(segmented.Output == straight.Output);
        }
    }
}

TEST(SegmentedTable, EveryRowThatAllowsSegmentsHasItsProofAbove) {
    for (const TDecoderRow& row : StandardDecoderTable()) {
        if (!row.ExactRanges) continue;
        const std::vector<FormatCase> formats = Formats();
        const auto proven = std::count_if(formats.begin(), formats.end(), [&](const FormatCase& c) {
            return FindDecoder(StandardDecoderTable(), c.Path) == &row;
        });
        EXPECT_GE(proven, 2) << row.Name << " allows segments without two files proving them";
    }
}

// A synthetic source of exact length that fails with "Damaged frame" when
// its reading reaches byte DamageAt of the source.
class TDamagedIn : public TSyntheticIn {
public:
    TDamagedIn(TSyntheticSpec spec, std::int64_t damageAt) : TSyntheticIn(spec), DamageAt(damageAt) {}

protected:
    TAuFormat OpenPattern() override {
        TAuFormat format = TSyntheticIn::OpenPattern();
        format.SizeExact = true;
        Offset = 0;
        return format;
    }
    void ReadPattern(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override {
        if (Offset >= DamageAt) throw EAuException("Damaged frame");
        Bytes = static_cast<std::uint32_t>(std::min<std::int64_t>(Bytes, DamageAt - Offset));
        TSyntheticIn::ReadPattern(Buffer, Bytes);
        Offset += Bytes;
    }
    bool SeekPattern(std::int64_t& SampleNo) override {
        Offset = SampleNo * FFrameBytes;
        return TSyntheticIn::SeekPattern(SampleNo);
    }

private:
    const std::int64_t DamageAt;
    std::int64_t Offset = 0;
};

class SegmentedSynthetic : public testing::Test {
protected:
    // 16-bit stereo: 4 bytes a sample.
    std::vector<TDecoderRow> Table(TSyntheticSpec spec, std::int64_t damageAt) const {
        return {TDecoderRow(".syn", [=] { return std::make_unique<TDamagedIn>(spec, damageAt); })};
    }
    std::string Source() {
        const std::string name = Dir / "source.syn";
        if (!fs::exists(name)) WriteFileBytes(name, {});
        fs::create_directories(Dir / "out");
        return name;
    }
    TTempDir Dir;
};

// The damage lies in the second of three segments; the first is slow, so it
// is still decoding when the second fails. It must go on to its end (what
// precedes the damage is kept), and the third, which may complete, must not
// be kept past the gap. With six segments on two workers the damage lies in
// the third, which a worker takes while the other is in the second.
TEST_F(SegmentedSynthetic, ADamagedMiddleKeepsWhatPrecedesItAndNothingAfter) {
    const TSyntheticSpec spec{.SourceBytes = 120000, .BlockBytes = 1000, .BlockDelayMs = 1};
    const std::int64_t damageAt = 50000;
    const auto table = Table(spec, damageAt);
    for (const Split& split : {Split{{0, 10000, 20000, 30000}}, Split{SegmentBoundaries(30000, 6), 2}}) {
        for (bool keep : {false, true}) {
            SCOPED_TRACE(Describe(split) + (keep ? ", keeping what was decoded" : ", leaving nothing"));
            const TConversion straight = Convert(Source(), Dir / "out", {}, keep, table);
            const TConversion segmented = Convert(Source(), Dir / "out", split, keep, table);
            EXPECT_EQ(straight.Report.Message, "Damaged frame");
            EXPECT_EQ(segmented.Report.Outcome, TJobReport::jrFailed);
            EXPECT_EQ(segmented.Report.Message, "Damaged frame");
            if (keep) {
                EXPECT_EQ(segmented.Output.size(), 44u + damageAt);
            }
            EXPECT_TRUE(segmented.Output == straight.Output);
        }
    }
}

// A stop ends every segment at once and leaves nothing; the progress read
// meanwhile sums the segments.
TEST_F(SegmentedSynthetic, AStopEndsEverySegmentAndLeavesNothing) {
    // Each of 4 segments alone takes 2 seconds.
    const TSyntheticSpec spec{.SourceBytes = 400000, .BlockBytes = 1000, .BlockDelayMs = 20};
    const auto table = Table(spec, spec.SourceBytes);
    const auto started = std::chrono::steady_clock::now();
    const auto stopAt = started + std::chrono::milliseconds(300);
    const TConversion stopped = Convert(Source(), Dir / "out", {SegmentBoundaries(100000, 4)}, false, table,
                                        [&] { return std::chrono::steady_clock::now() >= stopAt; });
    EXPECT_EQ(stopped.Report.Outcome, TJobReport::jrInterrupted);
    EXPECT_TRUE(stopped.Output.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(SegmentedSynthetic, ProgressCountsEverySegment) {
    const TSyntheticSpec spec{.SourceBytes = 40000, .BlockBytes = 1000, .BlockDelayMs = 5};
    const auto table = Table(spec, spec.SourceBytes);
    auto first = table[0].Create();
    first->SetFileName(Source());
    TWorkerPool pool(3);
    TSegmentedInput input(table[0].Create, std::move(first), SegmentBoundaries(10000, 4), &pool);
    TAsyncOutput<TWaveOut> writer;
    writer.SetFileName(Dir / "out/progress.wav");
    writer.SetInput(&input);
    writer.Run();
    // Each segment is a quarter: one segment's count alone never passes 25 %.
    std::int32_t most = 0;
    while (!writer.WaitWorkerIdle(std::chrono::milliseconds(2))) most = std::max(most, writer.Progress());
    writer.Stop(false);
    EXPECT_EQ(writer.RunEnd(), reCompleted) << writer.ErrorMessage();
    EXPECT_GT(most, 40);
    EXPECT_EQ(input.Position(), input.Size());
}

TEST(SegmentedChoice, OnlyLongFilesOfExactFormatsIntoNewPcmFilesOnSeveralCores) {
    BindCodecLibrariesOnce();
    // The FLAC fixture lasts about a second.
    const std::string flac = FixturePath("flac-s16-2ch-44k.flac");
    struct Case {
        const char* What;
        std::string Path;
        unsigned Cores;
        double MinSeconds;
        TWavType Type;
        TFileOutputMode Mode;
        unsigned Segments;
    };
    const Case cases[] = {
        {"long enough on 4 cores", flac, 4, 0.1, wtPCM, foRewrite, 4},
        {"on one core", flac, 1, 0.1, wtPCM, foRewrite, 1},
        {"too short", flac, 4, 60, wtPCM, foRewrite, 1},
        {"into ADPCM", flac, 4, 0.1, wtDVIADPCM, foRewrite, 1},
        {"appended", flac, 4, 0.1, wtPCM, foAppend, 1},
        {"of unstated length", FixturePath("flac-unknown-length.flac"), 4, 0.1, wtPCM, foRewrite, 1},
        {"MP3 with a frame count", PlatformFixture("xing.mp3"), 4, 0.1, wtPCM, foRewrite, 4},
        {"MP3 without one", PlatformFixture("noxing.mp3"), 4, 0.1, wtPCM, foRewrite, 1},
        {"Musepack, whose seeks decode from the start", FixturePath("mpc-2ch-44k.mpc"), 4, 0.1, wtPCM, foRewrite,
         1},
        {"WMA coded without noise", PlatformFixture("wmav2.wma"), 4, 0.1, wtPCM, foRewrite, 4},
        {"WMA coded with noise", PlatformFixture("wmav2-16k-mono.wma"), 4, 0.1, wtPCM, foRewrite, 1},
        {"a cut file", FixturePath("flac-truncated.flac"), 2, 0, wtPCM, foRewrite, 2},
    };
    for (const Case& c : cases) {
        TWaveOut writer;
        writer.SetWavType(c.Type);
        writer.SetFileMode(c.Mode);
        const TDecoderRow& row = *FindDecoder(StandardDecoderTable(), c.Path);
        auto input = row.Create();
        input->SetFileName(c.Path);
        EXPECT_EQ(SegmentsFor(row, *input, writer, c.Cores, c.MinSeconds), c.Segments) << c.What;
    }
}

// A long file is cut into more segments than cores, so that a core that is
// done early takes more; cuts fall on frame starts where the format's
// frames decode from their start.
TEST(SegmentedChoice, CutsShareOutEvenlyAndFallOnFrameStarts) {
    constexpr std::int64_t kRate = 44100;
    struct Case {
        const char* What;
        std::int64_t Samples;
        unsigned Workers;
        std::int64_t Spacing;
        Cuts Expected;  // empty: checked by the rules below only
    };
    const std::int64_t tenMinutes = 600 * kRate;
    const Case cases[] = {
        {"a 40-second file on 2 cores: a segment each", 40 * kRate, 2, 1, {0, 20 * kRate, 40 * kRate}},
        {"a 10-minute file on 2 cores: four each", tenMinutes, 2, 1, SegmentBoundaries(tenMinutes, 8)},
        {"TTA frames", tenMinutes, 2, kRate * 256 / 245, {}},
        {"Monkey's Audio frames", tenMinutes, 3, 73728, {}},
        {"frames longer than a segment merge cuts", 70 * kRate, 2, 1179648, {0, 1179648, 2359296, 70 * kRate}},
        {"one frame: no cut", 20 * kRate, 2, 1179648, {0, 20 * kRate}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const Cuts cuts = SegmentCuts(c.Samples, kRate, c.Workers, c.Spacing);
        if (!c.Expected.empty()) {
            EXPECT_EQ(cuts, c.Expected);
        }
        ASSERT_GE(cuts.size(), 2u);
        EXPECT_EQ(cuts.front(), 0);
        EXPECT_EQ(cuts.back(), c.Samples);
        for (std::size_t i = 1; i < cuts.size(); ++i) {
            EXPECT_GT(cuts[i], cuts[i - 1]);
            if (i + 1 < cuts.size()) {
                EXPECT_EQ(cuts[i] % c.Spacing, 0) << cuts[i];
            }
        }
        if (c.Expected.empty()) {
            EXPECT_EQ((cuts.size() - 1) % c.Workers, 0u) << Describe({cuts});
        }
    }
}

TEST(SegmentedChoice, FramedInputsTellTheirFrameSpacing) {
    BindCodecLibrariesOnce();
    const struct {
        std::string Path;
        std::int64_t Spacing;
    } cases[] = {
        {PlatformFixture("tta8k.tta"), 8000 * 256 / 245},
        {PlatformFixture("mac8k-two-frames.ape"), 73728},
        {FixturePath("flac-s16-2ch-44k.flac"), 1},
    };
    for (const auto& c : cases) {
        auto input = FindDecoder(StandardDecoderTable(), c.Path)->Create();
        input->SetFileName(c.Path);
        EXPECT_EQ(input->FrameSpacing(), c.Spacing) << c.Path;
    }
}

// The window's job takes the same path: a long file, met with cores free,
// is decoded by as many inputs as it was given cores, into the file a job
// on one core writes.
TEST(SegmentedChoice, TheWindowsJobDecodesALongFileOnTheCoresItIsGiven) {
    BindCodecLibrariesOnce();
    std::atomic<int> made{0};
    std::vector<TDecoderRow> table = StandardDecoderTable();
    for (TDecoderRow& row : table) {
        if (row.Name != "FLAC") continue;
        row.Create = [&made, create = row.Create] {
            ++made;
            return create();
        };
    }
    TTempDir dir;
    const auto convert = [&](unsigned cores, const std::string& folder) {
        fs::create_directory(folder);
        TCoreBudget budget(cores);
        TDecodeThread job;
        job.SourceFiles = {FixturePath("flac-s16-2ch-44k.flac")};
        job.OutputFolder = folder + "/";
        job.Writer = std::make_unique<TWaveOut>();
        job.Decoders = &table;
        job.Cores = &budget;
        job.SegmentingMinSeconds = 0.1;
        made = 0;
        job.Execute();
        return ReadFileBytes(folder + "/flac-s16-2ch-44k.flac.wav");
    };
    const Bytes straight = convert(1, dir / "one");
    EXPECT_EQ(made, 1);
    const Bytes segmented = convert(3, dir / "three");
    EXPECT_EQ(made, 3);
    EXPECT_FALSE(straight.empty());
    EXPECT_TRUE(segmented == straight);
}

TEST(SegmentedChoice, CoresAreSharedAmongTheFilesLeft) {
    TCoreBudget budget(4);
    {
        const auto a = budget.Take(3);  // 4 cores, 3 files: one each
        const auto b = budget.Take(2);  // 3 free, 2 files
        const auto c = budget.Take(1);  // the last file takes what is free
        EXPECT_EQ(a.Count() + b.Count() + c.Count(), 4u);
        EXPECT_EQ(a.Count(), 1u);
        EXPECT_EQ(c.Count(), 2u);
        EXPECT_EQ(budget.Take(1).Count(), 1u) << "a file always gets a core";
    }
    EXPECT_EQ(budget.Take(1).Count(), 4u) << "every lease gave its cores back";
}

}  // namespace
}  // namespace corvanel::test
