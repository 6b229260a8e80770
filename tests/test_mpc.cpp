// The Musepack input against mpcdec's 16-bit output of the same files.
//
// The bound: mpcdec and this input convert the library's floats differently.
// Here a sample is floor(f * 32767); a reference decoder rounds f * 32768 (or
// near it) to the nearest step. The scales differ by |f| <= 1 step and the
// roundings by less than one more, so no sample may be more than 2 steps
// (of 16 bits) away from mpcdec's. A channel swap, a shifted sample or a lost
// frame puts the sweep-with-noise fixtures thousands of steps away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>

#include "audio/core/AuException.h"
#include "audio/inputs/MPCIn.h"
#include "audio/inputs/ffmpeg/FfmpegSource.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kBoundSteps = 2;

class MPCTest : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TMPCIn> Open(const std::string& path, std::uint32_t bits = 16) {
        auto input = std::make_unique<TMPCIn>();
        input->SetOutBitsPerSample(bits);
        input->SetFileName(path);
        return input;
    }
};

// Samples of `width` bytes as values on the 16-bit scale.
std::vector<double> On16BitScale(const Bytes& pcm, unsigned width) {
    std::vector<double> out;
    for (std::size_t i = 0; i + width <= pcm.size(); i += width) {
        std::uint32_t v = 0;
        for (unsigned k = 0; k < width; ++k) v |= static_cast<std::uint32_t>(pcm[i + k]) << (8 * k);
        if (width == 1) {
            out.push_back((static_cast<int>(v) - 128) * 256.0);
            continue;
        }
        const unsigned unused = 32 - 8 * width;
        const std::int32_t s = static_cast<std::int32_t>(v << unused) >> unused;
        out.push_back(std::ldexp(static_cast<double>(s), 16 - 8 * static_cast<int>(width)));
    }
    return out;
}

// The largest distance, in steps of the coarser of the two scales.
double WorstDistance(const Bytes& ours, unsigned width, const Bytes& reference) {
    const std::vector<double> a = On16BitScale(ours, width);
    const std::vector<double> b = On16BitScale(reference, 2);
    EXPECT_EQ(a.size(), b.size());
    const double step = width == 1 ? 256.0 : 1.0;
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]) / step);
    return worst;
}

struct FormatCase {
    const char* Name;  // <Name>.mpc and mpcdec's output <Name>.ref.raw
    std::uint32_t Channels;
    std::uint32_t Rate;
};

class MPCFormats : public MPCTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(MPCFormats, MatchesMpcdecInEveryWidthAndRequestSize) {
    const FormatCase c = GetParam();
    const Bytes reference = FixtureBytes(std::string(c.Name) + ".ref.raw");
    const std::int64_t frames = static_cast<std::int64_t>(reference.size()) / (2 * c.Channels);
    for (std::uint32_t bits : {8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(bits);
        auto input = Open(FixturePath(std::string(c.Name) + ".mpc"), bits);
        EXPECT_EQ(input->BitsPerSample(), bits);
        EXPECT_EQ(input->Channels(), c.Channels);
        EXPECT_EQ(input->SampleRate(), c.Rate);
        EXPECT_EQ(input->Size(), frames * c.Channels * (bits / 8));
        EXPECT_TRUE(input->IsOpen());
        const Bytes data = ReadWholeRun(*input, 4096);
        EXPECT_LE(WorstDistance(data, bits / 8, reference), kBoundSteps);
        if (bits != 16) continue;
        for (std::uint32_t request : {1u, 3u, 999u, 4608u, 16384u})
            EXPECT_EQ(ReadWholeRun(*input, request), data) << "request " << request;
    }
}

TEST_P(MPCFormats, SeeksAgreeWithAStraightDecodeFromThatSample) {
    const FormatCase c = GetParam();
    auto input = Open(FixturePath(std::string(c.Name) + ".mpc"));
    const Bytes straight = ReadWholeRun(*input, 4096);
    const std::int64_t frameBytes = 2 * c.Channels;
    const std::int64_t frames = static_cast<std::int64_t>(straight.size()) / frameBytes;
    std::mt19937 random(4242);
    std::vector<std::int64_t> targets = {0, 1, 1151, 1152, 5000, frames - 1};
    for (int i = 0; i < 6; ++i) targets.push_back(std::uniform_int_distribution<std::int64_t>(0, frames - 1)(random));
    for (const std::int64_t target : targets) {
        input->BeginRead();
        Bytes head(10);
        // Leaves most of a decoded frame carried over, which the seek must drop.
        ASSERT_EQ(input->CopyData(head.data(), 10), 10u);
        ASSERT_TRUE(input->Seek(target));
        EXPECT_EQ(ReadRest(*input, 5000), Bytes(straight.begin() + target * frameBytes, straight.end()))
            << "seek to " << target;
        input->EndRead();
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MPCFormats,
                         testing::Values(FormatCase{"mpc-2ch-44k", 2, 44100}, FormatCase{"mpc-1ch-48k", 1, 48000},
                                         FormatCase{"mpc-1ch-32k-packets", 1, 32000}),
                         [](const auto& info) { return TestNameOf(info.param.Name); });

TEST_F(MPCTest, OutBitsPerSampleTakesWholeBytesAndIsFixedDuringARun) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 8},   {8, 8},   {9, 16},  {12, 16},
                                                             {16, 16}, {20, 24}, {25, 32}, {40, 32}};
    TMPCIn input;
    EXPECT_EQ(input.OutBitsPerSample(), 16u);
    for (auto [value, expected] : cases) {
        input.SetOutBitsPerSample(value);
        EXPECT_EQ(input.OutBitsPerSample(), expected) << value;
    }
    input.SetOutBitsPerSample(24);
    input.SetFileName(FixturePath("mpc-1ch-48k.mpc"));
    EXPECT_EQ(input.BitsPerSample(), 24u);
    const std::int64_t frames = input.TotalSamples();

    // A run delivers the width it started with throughout.
    input.BeginRead();
    input.SetOutBitsPerSample(8);
    EXPECT_EQ(input.OutBitsPerSample(), 24u);
    EXPECT_EQ(input.BitsPerSample(), 24u);
    EXPECT_EQ(ReadRest(input, 4096).size(), static_cast<std::size_t>(frames * 3));
    input.EndRead();

    // Outside a run the format read already follows the new width, and so
    // does the next run.
    input.SetOutBitsPerSample(8);
    EXPECT_EQ(input.OutBitsPerSample(), 8u);
    EXPECT_EQ(input.BitsPerSample(), 8u);
    EXPECT_EQ(input.Size(), frames);
    EXPECT_EQ(ReadWholeRun(input, 4096).size(), static_cast<std::size_t>(frames));
}

TEST_F(MPCTest, RangeBeforeTheRunDeliversExactlyThoseSamples) {
    auto input = Open(FixturePath("mpc-2ch-44k.mpc"));
    const Bytes straight = ReadWholeRun(*input, 4096);
    input->SetStartSample(1000);
    input->SetEndSample(1999);
    EXPECT_EQ(ReadWholeRun(*input, 333), Bytes(straight.begin() + 4000, straight.begin() + 8000));
}

TEST_F(MPCTest, AnEarlyEndedRunLeavesNoBytesForTheNext) {
    auto input = Open(FixturePath("mpc-2ch-44k.mpc"));
    const Bytes straight = ReadWholeRun(*input, 4096);
    input->BeginRead();
    Bytes head(3);
    ASSERT_EQ(input->CopyData(head.data(), 3), 3u);
    input->EndRead();
    EXPECT_EQ(ReadWholeRun(*input, 4096), straight);
}

TEST_F(MPCTest, APEv2TagIsReadAtEveryOpen) {
    auto input = Open(FixturePath("mpc-2ch-44k.mpc"));
    input->Channels();
    TAPEv2Tags& tags = input->APEv2Tags();
    EXPECT_EQ(tags.Artist(), u"Some Artist");
    EXPECT_EQ(tags.Album(), u"Some Album");
    EXPECT_EQ(tags.Title(), u"Title=With=Equals");
    EXPECT_EQ(tags.Year(), "2004");
    EXPECT_EQ(tags.Track(), "5");
    EXPECT_EQ(tags.Genre(), u"Noise");
    // The reader fills only its seven keys.
    EXPECT_EQ(tags.Composer(), u"");

    // A file without a tag leaves every value null.
    input->SetFileName(FixturePath("mpc-1ch-48k.mpc"));
    input->Channels();
    EXPECT_TRUE(tags.Empty());
    EXPECT_EQ(tags.Artist(), u"");
}

TEST_F(MPCTest, TruncatedInsideAFrameFailsAfterWhatCameBeforeTheCut) {
    auto whole = Open(FixturePath("mpc-2ch-44k.mpc"));
    const Bytes straight = ReadWholeRun(*whole, 4096);
    auto input = Open(FixturePath("mpc-truncated.mpc"));
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    EXPECT_TRUE(input->SizeExact());
    EXPECT_THAT(failure, testing::StartsWith("The file ends early: "));
    EXPECT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), straight.size());
    // What came decodes as in the whole file.
    EXPECT_EQ(data, Bytes(straight.begin(), straight.begin() + static_cast<std::ptrdiff_t>(data.size())));
}

// Samples delivered by the first `frames` frames: the decoder's first 481
// output samples are its start-up delay.
constexpr std::int64_t ByFrames(std::int64_t frames) {
    return frames * MPC_FRAME_LENGTH - MPC_DECODER_SYNTH_DELAY;
}

struct CutCase {
    const char* Name;
    const char* Fixture;  // <Fixture>.mpc
    std::size_t Kept;     // bytes of the file kept
    // Samples the cut file delivers, at least and at most. The whole count
    // means it converts: the cut lies past every audio packet.
    std::int64_t Fewest;
    std::int64_t Most;
};

// The packets of the fixtures, by byte offset:
//   mpc-2ch-44k (8820 samples, 9 frames): audio 44-4224 (all 9 frames),
//     seek table 4224-4230, end 4230-4233, APEv2 tag 4233-4454.
//   mpc-1ch-32k-packets (9600 samples, 9 frames): audio 44-2099 (frames
//     1-4, header 4 bytes), 2099-2829 (5-8), 2829-3090 (9), seek table
//     3090-3098, end 3098-3101.
// Frames come out only when all their bits are in the file; the frame the
// cut falls in, and all after it, do not, even though the library decodes
// them from whatever lies past the end without a complaint.
const CutCase kCuts[] = {
    {"Share60", "mpc-2ch-44k", 2672, 1, 8819},
    {"Share90", "mpc-2ch-44k", 4008, 1, 8819},
    // The last frame's bits end in the audio packet's last byte.
    {"LastAudioByte", "mpc-2ch-44k", 4223, ByFrames(8), ByFrames(8)},
    {"SeekTableAndEnd", "mpc-2ch-44k", 4224, 8820, 8820},
    {"Share95InsideTheEndPacket", "mpc-2ch-44k", 4231, 8820, 8820},
    {"Share99InsideTheTag", "mpc-2ch-44k", 4409, 8820, 8820},
    {"AudioHeaderWithoutData", "mpc-1ch-32k-packets", 48, 0, 0},
    {"FirstAudioPacketEnd", "mpc-1ch-32k-packets", 2099, ByFrames(4), ByFrames(4)},
    {"InsideTheSecondAudioHeader", "mpc-1ch-32k-packets", 2101, ByFrames(4), ByFrames(4)},
    {"InsideTheSecondAudioPacket", "mpc-1ch-32k-packets", 2464, ByFrames(4), ByFrames(7)},
    {"SecondAudioPacketEnd", "mpc-1ch-32k-packets", 2829, ByFrames(8), ByFrames(8)},
    {"LastAudioPacketLessOneByte", "mpc-1ch-32k-packets", 3089, ByFrames(8), 9599},
    {"OnlyTheEndPacket", "mpc-1ch-32k-packets", 3098, 9600, 9600},
};

class MPCCuts : public MPCTest, public testing::WithParamInterface<CutCase> {};

// A file cut inside its audio ends early after delivering what came before
// the cut as the whole file does; one cut after its audio converts.
TEST_P(MPCCuts, DeliverOnlyFramesWhollyInsideTheFile) {
    const CutCase c = GetParam();
    const Bytes straight = ReadWholeRun(*Open(FixturePath(std::string(c.Fixture) + ".mpc")), 4096);
    Bytes file = FixtureBytes(std::string(c.Fixture) + ".mpc");
    ASSERT_LT(c.Kept, file.size());
    file.resize(c.Kept);
    TTempDir dir;
    WriteFileBytes(dir / "cut.mpc", file);
    auto input = Open(dir / "cut.mpc");
    const std::int64_t frameBytes = 2 * static_cast<std::int64_t>(input->Channels());
    const std::int64_t total = input->SampleCount();
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    const std::int64_t samples = static_cast<std::int64_t>(data.size()) / frameBytes;
    EXPECT_GE(samples, c.Fewest);
    EXPECT_LE(samples, c.Most);
    EXPECT_EQ(failure, samples == total ? "" : "The file ends early: " + std::to_string(samples) + " of " +
                                                   std::to_string(total) + " samples");
    ASSERT_LE(data.size(), straight.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), straight.begin()));
}

INSTANTIATE_TEST_SUITE_P(Cuts, MPCCuts, testing::ValuesIn(kCuts), [](const auto& info) { return info.param.Name; });

TEST_F(MPCTest, AnID3v2TagBeforeTheStreamMovesNoCut) {
    const Bytes straight = ReadWholeRun(*Open(FixturePath("mpc-1ch-32k-packets.mpc")), 4096);
    // A version 2.4 tag: header, 20 bytes of padding, footer.
    Bytes file = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 20};
    file.resize(30);
    const Bytes footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 20};
    const Bytes stream = FixtureBytes("mpc-1ch-32k-packets.mpc");
    file.insert(file.end(), footer.begin(), footer.end());
    file.insert(file.end(), stream.begin(), stream.end());
    TTempDir dir;
    WriteFileBytes(dir / "whole.mpc", file);
    EXPECT_EQ(ReadWholeRun(*Open(dir / "whole.mpc"), 4096), straight);
    // One byte short of the last audio packet's end, whose frame needs it.
    file.resize(40 + 3089);
    WriteFileBytes(dir / "cut.mpc", file);
    auto input = Open(dir / "cut.mpc");
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    EXPECT_EQ(failure, "The file ends early: " + std::to_string(data.size() / 2) + " of 9600 samples");
    EXPECT_GE(data.size(), 2u * ByFrames(8));
    EXPECT_EQ(data, Bytes(straight.begin(), straight.begin() + static_cast<std::ptrdiff_t>(data.size())));
}

TEST_F(MPCTest, WhatIsNotMusepackIsRefusedAndHoldsNothing) {
    TTempDir dir;
    WriteFileBytes(dir / "empty.mpc", {});
    WriteFileBytes(dir / "flac.mpc", FixtureBytes("flac-u8-1ch-48k.flac"));
    // Cut inside the packets ahead of the audio, and inside the first audio
    // packet's header.
    Bytes headers = FixtureBytes("mpc-1ch-32k-packets.mpc");
    headers.resize(47);
    WriteFileBytes(dir / "audio-header.mpc", headers);
    headers.resize(30);
    WriteFileBytes(dir / "headers.mpc", headers);
    const int descriptors = OpenDescriptorCount();
    for (const std::string& path : {dir / "empty.mpc", dir / "flac.mpc", dir / "headers.mpc", dir / "audio-header.mpc"}) {
        auto input = Open(path);
        EXPECT_EQ(FailureText([&] { input->Channels(); }), "Unable to read stream info!") << path;
        EXPECT_THROW(input->Channels(), EAuException);
        EXPECT_FALSE(input->IsOpen());
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << path;
        EXPECT_TRUE(ReadWholeRun(*input, 4096).empty());
    }
    auto missing = Open(dir / "missing.mpc");
    EXPECT_THROW(missing->Channels(), EAuException);
    TMPCIn unnamed;
    EXPECT_EQ(FailureText([&] { unnamed.Channels(); }), "File name is not assigned");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

struct DamageCase {
    const char* Name;
    // Offset into mpc-2ch-44k.mpc and the bytes written over what is there.
    std::size_t At;
    Bytes Replacement;
    // The opening failure, or empty where the file decodes as the whole one.
    const char* Failure;
};

// mpc-2ch-44k.mpc: "MPCK", then the stream header "SH" at 4 (size 13: its
// CRC at 7, version 8, samples c4 74 = 8820, leading silence 00), ..., the
// seek table "ST" at 4224 (size 6, holding 01 = one entry).
const DamageCase kDamages[] = {
    // A seek table that holds no entry: the library's own seek indexed
    // before its table with it.
    {"EmptySeekTable", 4227, {0x00}, ""},
    // 5 samples (in two bytes, as 8820 took), 127 of them leading silence:
    // the length would be negative.
    {"SilenceBeyondTheLength", 12, {0x80, 0x05, 0x7F}, "Unable to initialize MPC decoder!"},
};

class MPCDamages : public MPCTest, public testing::WithParamInterface<DamageCase> {};

// A damaged header either opens and decodes, seeks included, as the whole
// file does, or is refused on opening.
TEST_P(MPCDamages, AreRefusedOrDecodeAsTheWholeFile) {
    const DamageCase c = GetParam();
    Bytes file = FixtureBytes("mpc-2ch-44k.mpc");
    std::copy(c.Replacement.begin(), c.Replacement.end(), file.begin() + static_cast<std::ptrdiff_t>(c.At));
    // The header's CRC covers its 6 bytes after the CRC.
    const std::uint32_t crc = ff::Crc32(0, &file[11], 6);
    for (int i = 0; i < 4; ++i) file[7 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    TTempDir dir;
    WriteFileBytes(dir / "damaged.mpc", file);
    auto input = Open(dir / "damaged.mpc");
    if (*c.Failure != 0) {
        EXPECT_EQ(FailureText([&] { input->Channels(); }), c.Failure);
        EXPECT_FALSE(input->IsOpen());
        return;
    }
    const Bytes straight = ReadWholeRun(*Open(FixturePath("mpc-2ch-44k.mpc")), 4096);
    EXPECT_EQ(ReadWholeRun(*input, 4096), straight);
    for (const std::int64_t target : {0, 1153, 8000}) {
        input->BeginRead();
        ASSERT_TRUE(input->Seek(target));
        EXPECT_EQ(ReadRest(*input, 5000), Bytes(straight.begin() + target * 4, straight.end())) << "seek to " << target;
        input->EndRead();
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, MPCDamages, testing::ValuesIn(kDamages),
                         [](const auto& info) { return info.param.Name; });

TEST_F(MPCTest, LibraryFailuresAreNamed) {
    const int descriptors = OpenDescriptorCount();
    {
        // Loaded, but not the library: the first entry point called is named.
        TLibraryRebind rebind(MPCLibrary(), "libogg.so.0");
        auto input = Open(FixturePath("mpc-2ch-44k.mpc"));
        EXPECT_EQ(FailureText([&] { input->Channels(); }),
                  "Function \"mpc_demux_exit\" not found in MPC decoding library!");
    }
    {
        // Made while the library was there, given its file after it went.
        TMPCIn input;
        TLibraryRebind rebind(MPCLibrary(), "nonexistent-mpcdec.so");
        input.SetFileName(FixturePath("mpc-2ch-44k.mpc"));
        EXPECT_EQ(FailureText([&] { input.Channels(); }),
                  "MPC decoding library \"nonexistent-mpcdec.so\" not loaded!");
        EXPECT_FALSE(input.IsOpen());
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace corvanel::test
