// test-label: threads
// WMA decoded from a later packet, as a segment of a file decoded on several
// cores is: a fresh decoder fed from the packet the pre-roll rule picks,
// which drops nothing of its own, must give from its first kept sample on
// the very bytes a decode from the start gives there. The files come from
// FFmpeg's encoders over PCM sox makes with a fixed seed, in both versions,
// at the rates whose tables code no noise at these bit rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/SegmentedConversion.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/SegmentedInput.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/WMIn.h"
#include "audio/inputs/WmaSource.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

struct WmaCase {
    const char* Name;
    std::string Sox;     // sox's arguments after "-n" for the PCM
    std::string Encode;  // ffmpeg's codec and bit rate
    std::string Path;    // where the made file goes; empty when it could not be made
};

int Run(const std::string& command) {
    return std::system(command.c_str());
}

// Encodes `sox` PCM of `seconds` into `path`; false when a tool failed.
bool MakeWma(const std::string& sox, const std::string& encode, const std::string& path, int seconds = 8) {
    const std::string wav = path + ".wav";
    // -R: the noise is the same on every run. A sweep on one channel and
    // noise on the other, so that mid/side coding has a side to code.
    const std::string synth = sox.ends_with("-c 1") ? "pinknoise sine 300-3000" : "sine 100-5000 pinknoise";
    return Run("sox -R -n -b 16 -e signed " + sox + " '" + wav + "' synth " + std::to_string(seconds) + " " + synth +
               " gain -8 && ffmpeg -nostdin -v error -y -i '" + wav + "' " + encode + " '" + path + "'") == 0;
}

// The files, made once for all tests of this program.
const std::vector<WmaCase>& Cases() {
    static TTempDir dir;
    static const std::vector<WmaCase> cases = [] {
        std::vector<WmaCase> made = {
            {"version 2 stereo 128 kbit/s", "-r 44100 -c 2", "-c:a wmav2 -b:a 128k", ""},
            {"version 1 stereo 128 kbit/s", "-r 44100 -c 2", "-c:a wmav1 -b:a 128k", ""},
            // 1024-sample frames.
            {"version 2 stereo 22.05 kHz", "-r 22050 -c 2", "-c:a wmav2 -b:a 64k", ""},
            {"version 2 mono 64 kbit/s", "-r 44100 -c 1", "-c:a wmav2 -b:a 64k", ""},
            // By the 44.1 kHz tables; its header states a millisecond past its frames.
            {"version 2 stereo 48 kHz", "-r 48000 -c 2", "-c:a wmav2 -b:a 128k", ""},
        };
        for (std::size_t i = 0; i < made.size(); ++i) {
            WmaCase& c = made[i];
            c.Path = dir / ("made" + std::to_string(i) + ".wma");
            if (!MakeWma(c.Sox, c.Encode, c.Path)) c.Path.clear();
        }
        return made;
    }();
    return cases;
}

// A source over the file's bytes, in memory, started on its one stream in
// 16-bit samples.
struct TOpenSource {
    std::unique_ptr<TMemoryStream> Stream;
    std::unique_ptr<TWmaSource> Source;
    TWmWaveFormat Format;
    std::size_t FrameBytes = 0;
};

TOpenSource OpenSource(const Bytes& file) {
    TOpenSource open;
    open.Stream = std::make_unique<TMemoryStream>(file);
    const TAsfHeader asf = InspectAsfHeader(*open.Stream);
    if (TWmaSource::Open(*open.Stream, asf, open.Source) != 0) return open;
    const TWmStream& stream = open.Source->Streams().front();
    open.Format = {static_cast<std::uint16_t>(stream.SourceChannels), stream.SampleRate, 16};
    open.FrameBytes = open.Format.Channels * 2u;
    open.Source->Start(0, open.Format);
    return open;
}

// Where the decode from the start delivers the first sample of packet p's
// first frame's output: it drops two frames, so decoded frame k comes out
// at sample (k - 2) * L.
std::int64_t PacketSample(const TWmaSource& source, std::size_t packet) {
    return (source.PacketFrames()[packet] - 2) * source.FrameLength();
}

// Samples at, just before and just after packet starts (each packet of
// these files holds one frame, so frame starts too) and inside frames: the
// first frames a restart passes over, the middle and the end.
std::vector<std::int64_t> Targets(const TWmaSource& source, std::int64_t samples) {
    const auto packets = static_cast<std::int64_t>(source.PacketFrames().size()) - 1;
    const std::int64_t frame = source.FrameLength();
    std::vector<std::int64_t> chosen = {8,           9,           10,          11,          12,
                                        13,          17,          packets / 5, packets / 4, packets / 3,
                                        packets / 2, packets / 2 + 1,          2 * packets / 3,
                                        3 * packets / 4,          packets - 4, packets - 3,
                                        packets - 2, packets - 1};
    std::vector<std::int64_t> targets;
    for (const std::int64_t p : chosen) {
        if (p < 0 || p >= packets) continue;
        const std::int64_t at = PacketSample(source, static_cast<std::size_t>(p));
        for (const std::int64_t offset : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, frame / 2 + 3})
            if (at + offset > 0 && at + offset < samples) targets.push_back(at + offset);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

class WmaSegments : public testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        BindCodecLibrariesOnce();
        ASSERT_FALSE(Case().Path.empty()) << "sox or ffmpeg failed for " << Case().Name;
        File = ReadFileBytes(Case().Path);
    }
    const WmaCase& Case() const { return Cases()[GetParam()]; }

    Bytes File;
};

// Each target read from a fresh source restarted there, three frames long,
// and from the last targets on to the end; the restart must not have gone
// back to decoding from the start.
TEST_P(WmaSegments, ARestartAtAnyTargetGivesTheStraightBytes) {
    TOpenSource straightOpen = OpenSource(File);
    ASSERT_NE(straightOpen.Source, nullptr);
    ASSERT_TRUE(straightOpen.Source->RestartsExactly());
    const Bytes straight = ReadWmSource(*straightOpen.Source);
    const std::size_t frameBytes = straightOpen.FrameBytes;
    const auto samples = static_cast<std::int64_t>(straight.size() / frameBytes);
    EXPECT_EQ(samples, straightOpen.Source->Streams().front().Length);
    const std::vector<std::int64_t> targets = Targets(*straightOpen.Source, samples);
    ASSERT_GE(targets.size(), 64u);
    const std::int64_t frame = straightOpen.Source->FrameLength();
    std::size_t fromLater = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::int64_t target = targets[i];
        SCOPED_TRACE("from sample " + std::to_string(target));
        TOpenSource open = OpenSource(File);
        ASSERT_TRUE(open.Source->Restart(target));
        const std::int64_t packet = open.Source->RestartPacket(target);
        EXPECT_EQ(open.Source->DecodingFromStart(), packet < 0);
        fromLater += packet >= 0 ? 1 : 0;
        const std::size_t rest = straight.size() - target * frameBytes;
        const std::size_t want = i + 6 >= targets.size() ? rest : std::min<std::size_t>(3 * frame * frameBytes, rest);
        const Bytes part = ReadWmSource(*open.Source, want);
        EXPECT_FALSE(open.Source->DecodingFromStart() && packet >= 0) << "fell back to a decode from the start";
        ASSERT_EQ(part.size(), want);
        EXPECT_TRUE(SameBytesAt(part, straight, target * frameBytes));
    }
    EXPECT_GE(fromLater, 64u) << "of " << targets.size() << " targets, decoded from a later packet";
}

// The input as a segment runs it: StartSample and EndSample on a fresh
// input, the pieces of a cut into nine (the last to the end) joined into the
// straight run's bytes.
TEST_P(WmaSegments, FreshInputsOverTheSegmentsGiveTheStraightRun) {
    ExpectFreshInputsOverSegmentsGiveTheStraightRun([] { return std::make_unique<TWMIn>(); }, Case().Path);
}

// The rule matters: a decoder fed from the packet of the sample's own frame
// (no frame of pre-roll), or one that drops its start delay as a decoder at
// the file's start does, gives other samples.
TEST_P(WmaSegments, WithoutPreRollOrWithTheDecodersOwnDropTheSamplesDiffer) {
    TOpenSource straightOpen = OpenSource(File);
    const Bytes straight = ReadWmSource(*straightOpen.Source);
    const TWmaSource& facts = *straightOpen.Source;
    const std::size_t frameBytes = straightOpen.FrameBytes;
    const auto packets = facts.PacketFrames().size() - 1;
    const std::size_t want = 2 * facts.FrameLength() * frameBytes;
    int tried = 0;
    for (std::size_t p = 10; p + 3 < packets; p += packets / 7, ++tried) {
        // The first sample of the packet's own frame.
        const std::int64_t target = (facts.PacketFrames()[p] - 2) * facts.FrameLength() + 5;
        SCOPED_TRACE("from sample " + std::to_string(target));
        ASSERT_LE(target * frameBytes + want, straight.size());
        const auto same = [&](const Bytes& part) {
            return part.size() == want && std::equal(part.begin(), part.end(), straight.begin() + target * frameBytes);
        };
        const std::int64_t rule = straightOpen.Source->RestartPacket(target);
        ASSERT_GE(rule, 0);
        ASSERT_LT(static_cast<std::size_t>(rule), p) << "the rule's packet lies before the sample's own frame's";
        TOpenSource byRule = OpenSource(File);
        ASSERT_TRUE(byRule.Source->RestartFrom(target, static_cast<std::size_t>(rule)));
        EXPECT_TRUE(same(ReadWmSource(*byRule.Source, want)));
        // Two frames further back works as well: pre-roll is a minimum.
        TOpenSource further = OpenSource(File);
        ASSERT_TRUE(further.Source->RestartFrom(target, static_cast<std::size_t>(rule) - 2));
        EXPECT_TRUE(same(ReadWmSource(*further.Source, want)));
        TOpenSource noPreRoll = OpenSource(File);
        ASSERT_TRUE(noPreRoll.Source->RestartFrom(target, p));
        EXPECT_FALSE(same(ReadWmSource(*noPreRoll.Source, want)));
        TOpenSource dropping = OpenSource(File);
        ASSERT_TRUE(dropping.Source->RestartFrom(target, static_cast<std::size_t>(rule), true));
        EXPECT_FALSE(same(ReadWmSource(*dropping.Source, want)));
    }
    EXPECT_GT(tried, 3);
}

INSTANTIATE_TEST_SUITE_P(Files, WmaSegments, testing::Range<std::size_t>(0, Cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (char ch : std::string(Cases()[info.param].Name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The ASF data packets of a file: where the first begins and how long each
// is (the file properties' minimum size, which FFmpeg's muxer makes the
// size of all of them).
struct TAsfPackets {
    std::size_t First = 0;
    std::size_t Size = 0;
};

TAsfPackets FindPackets(const Bytes& file) {
    static constexpr std::uint8_t kData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    static constexpr std::uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    TAsfPackets packets;
    const auto find = [&](const std::uint8_t (&guid)[16]) {
        return std::search(file.begin(), file.end(), std::begin(guid), std::end(guid)) - file.begin();
    };
    const auto data = static_cast<std::size_t>(find(kData));
    const auto properties = static_cast<std::size_t>(find(kFileProperties));
    // The data object's header: identity, size, file identity, packet count, two reserved bytes.
    if (data + 50 < file.size()) packets.First = data + 50;
    // Identity and size, file identity, file size, creation date, packet
    // count, play and send durations, preroll and flags before it.
    if (properties + 96 < file.size()) packets.Size = bytes::GetLE32(&file[properties + 92]);
    return packets;
}

// Which files restart at a later packet: those whose header rules out noise
// and whose packets are whole and stamped where their frames lie.
TEST(WmaSegmentsChoice, OnlyFilesWithoutNoiseWhosePacketsAreInPlaceRestartLater) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const Bytes good = ReadFileBytes(Cases().front().Path);
    const TAsfPackets packets = FindPackets(good);
    ASSERT_GT(packets.First, 0u);
    ASSERT_GT(packets.Size, 0u);
    Bytes lost = good;  // one packet of the middle gone
    const std::size_t middle = packets.First + (good.size() - packets.First) / packets.Size / 2 * packets.Size;
    lost.erase(lost.begin() + static_cast<std::ptrdiff_t>(middle),
               lost.begin() + static_cast<std::ptrdiff_t>(middle + packets.Size));
    Bytes cut = good;
    cut.resize(good.size() * 3 / 5);
    const struct {
        const char* What;
        std::string Sox, Encode;  // made, when no file is given
        Bytes File;
        bool SeeksByDecoding;
    } cases[] = {
        {"FFmpeg's 128 kbit/s file", "", "", good, false},
        {"the committed 128 kbit/s file", "", "", ReadFileBytes(PlatformFixture("wmav2.wma")), false},
        {"a packet lost", "", "", lost, true},
        {"cut short", "", "", cut, true},
        // Noise coding: below 0.61 bits a sample (times 1.6 in stereo) at
        // 44.1 kHz, below 1.16 at 22.05 kHz, always at 16 kHz, and in
        // version 1 at every rate but 44.1, 22.05 and 8 kHz.
        {"stereo at 32 kbit/s", "-r 44100 -c 2", "-c:a wmav2 -b:a 32k", {}, true},
        {"mono 22.05 kHz at 24 kbit/s", "-r 22050 -c 1", "-c:a wmav2 -b:a 24k", {}, true},
        {"mono 22.05 kHz at 32 kbit/s, which codes no noise", "-r 22050 -c 1", "-c:a wmav2 -b:a 32k", {}, false},
        {"the committed 16 kHz file", "", "", ReadFileBytes(PlatformFixture("wmav2-16k-mono.wma")), true},
        {"version 1 at 48 kHz", "-r 48000 -c 2", "-c:a wmav1 -b:a 128k", {}, true},
        // Version 2 codes 48 kHz without noise by its 44.1 kHz tables; the
        // header of FFmpeg's file states a frame more than the file holds,
        // but the whole file's packets state its length.
        {"version 2 at 48 kHz", "-r 48000 -c 2", "-c:a wmav2 -b:a 128k", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string path = dir / "file.wma";
        if (c.File.empty()) {
            ASSERT_TRUE(MakeWma(c.Sox, c.Encode, path, 3));
        } else {
            WriteFileBytes(path, c.File);
        }
        TWMIn input;
        input.SetFileName(path);
        input.SampleRate();
        EXPECT_EQ(input.SeeksByDecoding(), c.SeeksByDecoding);
    }
}

// The single-precision steps of the decoder's choice, where a double
// computation would choose otherwise or a bit rate lies at the edge.
TEST(WmaSegmentsChoice, NoiseCodingIsDecidedAsTheDecoderDecidesIt) {
    const struct {
        int Version, Rate, Channels;
        std::int64_t BitRate;
        bool Noise;
    } cases[] = {
        // 0.61 / 1.6 bits a sample of 88 200 a second: 33 626.25 bit/s.
        {2, 44100, 2, 33626, true},
        {2, 44100, 2, 33627, false},
        {2, 48000, 2, 128000, false},
        {1, 48000, 2, 128000, true},
        {2, 44100, 1, 26901, false},  // 0.61 * 44 100 = 26 901
        {2, 44100, 1, 26900, true},
        // 1.16 * 22 050 = 25 578, but 1.16 as a float lies below the double 1.16.
        {2, 22050, 1, 25578, true},
        {2, 22050, 1, 25579, false},
        {2, 16000, 2, 320000, true},
        {2, 8000, 1, 6001, false},
        {2, 8000, 1, 6000, true},
        {2, 96000, 2, 320000, true},  // the decoder opens no such stream
        {2, 44100, 3, 320000, true},
        {2, 44100, 2, 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WmaNoiseCoded(c.Version, c.Rate, c.Channels, c.BitRate), c.Noise)
            << "version " << c.Version << ", " << c.Rate << " Hz, " << c.Channels << " channels, " << c.BitRate;
}

Bytes Damaged(Bytes file, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count && i < file.size(); ++i) file[i] ^= 0xA5;
    return file;
}

// A frame the decoder refuses, met by a decode from a later packet: the
// source goes on as a decode from the start, whose bytes and concealment it
// gives; a restart past the frame never meets it.
TEST(WmaSegmentsDamage, AnUndecodableFrameInsideARunFallsBackToADecodeFromTheStart) {
    BindCodecLibrariesOnce();
    const Bytes good = ReadFileBytes(Cases().front().Path);
    const TAsfPackets packets = FindPackets(good);
    ASSERT_GT(packets.Size, 0u);
    const std::size_t count = (good.size() - packets.First) / packets.Size;
    // 30 bytes into a packet lie the first frame's coefficients: one changed
    // byte there makes the decoder refuse the frame.
    const Bytes bad = Damaged(good, packets.First + count / 2 * packets.Size + 30, 1);
    TOpenSource reference = OpenSource(bad);
    ASSERT_TRUE(reference.Source->RestartsExactly());
    const Bytes straight = ReadWmSource(*reference.Source);
    std::vector<std::int64_t> concealed;
    reference.Source->TakeConcealed(concealed);
    ASSERT_EQ(concealed.size(), 1u);
    const std::int64_t damage = concealed.front();
    const std::int64_t frame = reference.Source->FrameLength();
    const std::size_t frameBytes = reference.FrameBytes;
    for (const std::int64_t target : {damage / 3, damage - 3 * frame - 7, damage - frame, damage + 2 * frame + 11}) {
        SCOPED_TRACE("from sample " + std::to_string(target));
        TOpenSource open = OpenSource(bad);
        ASSERT_TRUE(open.Source->Restart(target));
        ASSERT_FALSE(open.Source->DecodingFromStart());
        const Bytes rest = ReadWmSource(*open.Source);
        std::vector<std::int64_t> met;
        open.Source->TakeConcealed(met);
        const bool before = target < damage;
        EXPECT_EQ(open.Source->DecodingFromStart(), before);
        EXPECT_EQ(met, before ? concealed : std::vector<std::int64_t>{});
        EXPECT_TRUE(rest.size() == straight.size() - target * frameBytes &&
                    std::equal(rest.begin(), rest.end(), straight.begin() + target * frameBytes));
    }
}

// Converted on two cores as on one: the same outcome, message and bytes,
// whether the damage keeps the file straight (a lost packet) or not (the
// audio data, which a segment meets as a decode from the start meets it).
TEST(WmaSegmentsDamage, ADamagedFileConvertsOnTwoCoresAsOnOne) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const Bytes good = ReadFileBytes(Cases().front().Path);
    const TAsfPackets packets = FindPackets(good);
    ASSERT_GT(packets.Size, 0u);
    const std::size_t count = (good.size() - packets.First) / packets.Size;
    const auto packetAt = [&](std::size_t n) { return packets.First + n * packets.Size; };
    Bytes lost = good;
    lost.erase(lost.begin() + static_cast<std::ptrdiff_t>(packetAt(count / 3)),
               lost.begin() + static_cast<std::ptrdiff_t>(packetAt(count / 3 + 1)));
    const struct {
        const char* What;
        Bytes File;
        unsigned Segments;
    } cases[] = {
        // Decoded as it is, into other samples.
        {"audio data changed in the middle", Damaged(good, packetAt(count / 2) + 200, 40), 2},
        // 30 bytes into a packet lie the first frame's coefficients: one
        // changed byte there makes the decoder refuse the frame.
        {"a frame of the second half undecodable", Damaged(good, packetAt(count * 3 / 4) + 30, 1), 2},
        {"a frame at the second segment's start undecodable", Damaged(good, packetAt(count / 2) + 30, 1), 2},
        {"a frame of each segment undecodable",
         Damaged(Damaged(good, packetAt(count / 4) + 30, 1), packetAt(count * 2 / 3) + 30, 1), 2},
        {"the first frame undecodable", Damaged(good, packetAt(0) + 30, 1), 1},
        {"a packet lost", lost, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string source = dir / "damaged.wma";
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
            fs::create_directories(folder);
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
            TConversionSettings settings;
            settings.OutputFolder = folder + "/";
            settings.OutputFolderSettled = true;
            TWaveOut writer;
            writer.SetKeepPartial(true);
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
