// test-layer: inputs
// The M4A input: ALAC against the source PCM its fixtures were encoded from,
// AAC against what the ffmpeg program decodes, and the container's length,
// damage, tags and seeks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/inputs/DecoderTable.h"
#include "audio/inputs/Mp4In.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Mp4Test : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TMp4In> Open(const std::string& path) {
        auto input = std::make_unique<TMp4In>();
        input->SetFileName(path);
        return input;
    }
};

Bytes Tail(const Bytes& all, std::size_t from) {
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

Bytes Head(const Bytes& all, std::size_t count) {
    return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
}

std::int16_t Sample16(const Bytes& pcm, std::size_t index) {
    return static_cast<std::int16_t>(pcm[2 * index] | pcm[2 * index + 1] << 8);
}

// Where each packet of a file's only track starts, from its sample-size box
// and the start of its media data box (the fixtures keep one chunk).
std::vector<std::size_t> PacketStarts(const Bytes& file) {
    const auto find = [&](const char* type) {
        const std::string text(file.begin(), file.end());
        const std::size_t at = text.find(type);
        EXPECT_NE(at, std::string::npos) << type;
        return at;
    };
    const auto be32 = [&](std::size_t at) {
        return std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 |
               std::size_t{file[at + 3]};
    };
    const std::size_t sizes = find("stsz");
    std::vector<std::size_t> starts = {find("mdat") + 4};
    const std::size_t count = be32(sizes + 12);
    for (std::size_t i = 0; i + 1 < count; ++i) starts.push_back(starts.back() + be32(sizes + 16 + 4 * i));
    return starts;
}

// ---- ALAC: bit for bit --------------------------------------------------------

struct TAlacCase {
    const char* Name;  // fixture stem: <Name>.m4a and its source <Name>.raw
    std::uint32_t Bits;
    std::uint32_t Channels;
    std::uint32_t Rate;
};

class Mp4Alac : public Mp4Test, public testing::WithParamInterface<TAlacCase> {};

TEST_P(Mp4Alac, DecodesBitExactlyToTheSourceWithItsStatedLength) {
    const TAlacCase c = GetParam();
    const Bytes source = FixtureBytes(std::string(c.Name) + ".raw");
    auto input = Open(FixturePath(std::string(c.Name) + ".m4a"));

    EXPECT_EQ(input->BitsPerSample(), c.Bits);
    EXPECT_EQ(input->SourceBitsPerSample(), c.Bits);
    EXPECT_EQ(input->Channels(), c.Channels);
    EXPECT_EQ(input->SampleRate(), c.Rate);
    // The header's length is the source's, to the sample, and says so.
    EXPECT_EQ(input->Size(), static_cast<std::int64_t>(source.size()));
    EXPECT_TRUE(input->SizeExact());
    EXPECT_EQ(input->TotalSamples(), static_cast<std::int64_t>(source.size() / (c.Bits / 8 * c.Channels)));

    for (std::uint32_t request : {1u, 7u, 1000u, 4097u, 65536u}) {
        EXPECT_TRUE(ReadWholeRun(*input, request) == source) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
    }
}

// Runs that start at a StartSample (before packet boundaries, on them, just
// after, in the short last packet) give exactly the straight decode from
// there: the container's index places ALAC seeks to the sample.
TEST_P(Mp4Alac, RunsFromAStartSampleAreTheStraightDecodeFromThere) {
    const TAlacCase c = GetParam();
    const Bytes source = FixtureBytes(std::string(c.Name) + ".raw");
    const std::size_t frameBytes = c.Bits / 8 * c.Channels;
    const auto frames = static_cast<std::int64_t>(source.size() / frameBytes);
    auto input = Open(FixturePath(std::string(c.Name) + ".m4a"));
    for (const std::int64_t start : {std::int64_t{1}, std::int64_t{4095}, std::int64_t{4096}, std::int64_t{4097},
                                     frames / 2 + 3, frames - 1}) {
        if (start >= frames) continue;
        input->SetStartSample(start);
        EXPECT_TRUE(ReadWholeRun(*input, 3001) == Tail(source, static_cast<std::size_t>(start) * frameBytes))
            << "from " << start;
    }
    // A range inside the file, across a packet boundary.
    const std::int64_t first = std::min<std::int64_t>(frames / 3, 4000);
    const std::int64_t last = std::min<std::int64_t>(frames - 1, first + 300);
    input->SetStartSample(first);
    input->SetEndSample(last);
    const auto from = source.begin() + static_cast<std::ptrdiff_t>(first * frameBytes);
    EXPECT_TRUE(ReadWholeRun(*input, 777) == Bytes(from, from + (last - first + 1) * frameBytes));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4Alac,
                         testing::Values(TAlacCase{"m4a-alac-s16-2ch-44k", 16, 2, 44100},
                                         TAlacCase{"m4a-alac-s16-1ch-44k", 16, 1, 44100},
                                         TAlacCase{"m4a-alac-s24-2ch-48k", 24, 2, 48000},
                                         TAlacCase{"m4a-alac-s24-1ch-44k", 24, 1, 44100},
                                         TAlacCase{"m4a-alac-s16-6ch-48k", 16, 6, 48000}),
                         [](const auto& info) { return TestNameOf(info.param.Name); });

// ---- AAC: the ffmpeg program's samples, the edit list's length ------------------

struct TAacCase {
    const char* Name;  // fixture stem: <Name><Extension> and ffmpeg's s16le output <Name>.ref.raw
    std::uint32_t Channels;
    std::uint32_t Rate;
    std::int64_t SourceSamples;  // the length of the PCM it was encoded from
    const char* Extension = ".m4a";
};

class Mp4Aac : public Mp4Test, public testing::WithParamInterface<TAacCase> {};

// The encoder's delay and padding are not delivered: the length is the edit
// list's, the source's own. The ffmpeg program drops the delay too but keeps
// the padding after it, so its output is the same samples, then more.
TEST_P(Mp4Aac, DeliversTheSourceLengthWithinOneStepOfFfmpeg) {
    const TAacCase c = GetParam();
    const Bytes reference = FixtureBytes(std::string(c.Name) + ".ref.raw");
    auto input = Open(FixturePath(std::string(c.Name) + c.Extension));
    EXPECT_EQ(input->BitsPerSample(), 16u);
    EXPECT_EQ(input->SourceBitsPerSample(), 0u);
    EXPECT_EQ(input->Channels(), c.Channels);
    EXPECT_EQ(input->SampleRate(), c.Rate);
    EXPECT_EQ(input->TotalSamples(), c.SourceSamples);
    EXPECT_TRUE(input->SizeExact());

    const Bytes decoded = ReadWholeRun(*input, 4097);
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(c.SourceSamples) * 2 * c.Channels);
    ASSERT_GT(reference.size(), decoded.size());
    int worst = 0;
    for (std::size_t i = 0; i < decoded.size() / 2; ++i)
        worst = std::max(worst, std::abs(Sample16(decoded, i) - Sample16(reference, i)));
    EXPECT_LE(worst, 1);
}

// AAC is decoded again from the start for a seek, so its ranges are exact too.
TEST_P(Mp4Aac, RunsFromAStartSampleAreTheStraightDecodeFromThere) {
    const TAacCase c = GetParam();
    auto input = Open(FixturePath(std::string(c.Name) + c.Extension));
    const Bytes straight = ReadWholeRun(*input, 65536);
    const std::size_t frameBytes = 2 * c.Channels;
    for (const std::int64_t start : {std::int64_t{1}, std::int64_t{1023}, std::int64_t{1024}, c.SourceSamples / 2 + 5,
                                     c.SourceSamples - 1}) {
        input->SetStartSample(start);
        EXPECT_TRUE(ReadWholeRun(*input, 3001) == Tail(straight, static_cast<std::size_t>(start) * frameBytes))
            << "from " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mp4Aac,
                         testing::Values(TAacCase{"m4a-aac-2ch-44k", 2, 44100, 13230},
                                         TAacCase{"m4a-aac-1ch-48k", 1, 48000, 9600},
                                         // An audiobook: the same container under its own name.
                                         TAacCase{"m4b-aac-1ch-22k", 1, 22050, 4410, ".m4b"}),
                         [](const auto& info) { return TestNameOf(info.param.Name); });

// ---- The row -------------------------------------------------------------------

TEST_F(Mp4Test, TheRowTakesItsThreeExtensionsAndBindsFfmpegAtTheFirstFile) {
    for (const char* name : {"a.m4a", "b.M4B", "c.mp4"}) {
        const TDecoderRow* row = FindDecoder(StandardDecoderTable(), name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->Name, "M4A") << name;
        EXPECT_TRUE(row->Libraries.empty());
        EXPECT_TRUE(row->ExactRanges);
    }
}

// The row allows segments: an ALAC track seeks by the container's index, an
// AAC track only by decoding from its start, which its reader says, so that
// its file is converted straight.
TEST_F(Mp4Test, OnlyAnAacTrackSeeksByDecoding) {
    EXPECT_FALSE(Open(FixturePath("m4a-alac-s16-2ch-44k.m4a"))->SeeksByDecoding());
    EXPECT_FALSE(Open(FixturePath("m4a-alac-s24-1ch-44k.m4a"))->SeeksByDecoding());
    EXPECT_TRUE(Open(FixturePath("m4a-aac-2ch-44k.m4a"))->SeeksByDecoding());
}

// ---- Files it refuses ----------------------------------------------------------

TEST_F(Mp4Test, AFileWithoutAnAudioTrackIsRefusedSayingSo) {
    auto input = Open(FixturePath("m4a-video-only.mp4"));
    EXPECT_EQ(FailureText([&] { input->Channels(); }), "The file holds no audio track");
    input->BeginRead();
    EXPECT_EQ(input->StartFailure(), "The file holds no audio track");
    input->EndRead();
    EXPECT_FALSE(input->IsOpen());
}

// The mono fixture keeps its index ahead of the audio, so cut it still opens
// and states its full length; what it delivers is the source up to the last
// whole packet.
TEST_F(Mp4Test, ACutFileDeliversItsWholePacketsAndEndsEarly) {
    const Bytes source = FixtureBytes("m4a-alac-s16-1ch-44k.raw");
    const Bytes file = FixtureBytes("m4a-alac-s16-1ch-44k.m4a");
    const std::int64_t stated = static_cast<std::int64_t>(source.size() / 2);
    TTempDir dir;
    for (const std::size_t keep : {file.size() * 6 / 10, file.size() - 5}) {
        SCOPED_TRACE(keep);
        WriteFileBytes(dir / "cut.m4a", Head(file, keep));
        auto input = Open(dir / "cut.m4a");
        EXPECT_EQ(input->TotalSamples(), stated);
        const TCutRun run = ReadRunToFailure(*input, 4096);
        ASSERT_FALSE(run.Data.empty());
        ASSERT_LT(run.Data.size(), source.size());
        EXPECT_EQ(run.Failure, EndsEarlyMessage(static_cast<std::int64_t>(run.Data.size() / 2), stated));
        EXPECT_TRUE(run.Data == Head(source, run.Data.size()));
        EXPECT_EQ(run.Data.size() % (4096 * 2), 0u) << "whole packets only";
    }
}

// ALAC carries no check of its own: a damaged packet header decodes to a
// frame of another length, or does not decode, and the run stops at that
// packet's first sample, the last packet included, having delivered the
// source up to it.
TEST_F(Mp4Test, ADamagedPacketFailsAtItsFirstSample) {
    const Bytes source = FixtureBytes("m4a-alac-s16-1ch-44k.raw");
    const Bytes file = FixtureBytes("m4a-alac-s16-1ch-44k.m4a");
    const std::vector<std::size_t> packets = PacketStarts(file);
    ASSERT_EQ(packets.size(), 3u);
    TTempDir dir;
    for (std::size_t packet = 0; packet < packets.size(); ++packet) {
        for (const std::size_t offset : {0u, 2u}) {
            SCOPED_TRACE("packet " + std::to_string(packet) + ", byte " + std::to_string(offset));
            Bytes damaged = file;
            damaged[packets[packet] + offset] ^= 0xFF;
            WriteFileBytes(dir / "damaged.m4a", damaged);
            auto input = Open(dir / "damaged.m4a");
            const TCutRun run = ReadRunToFailure(*input, 4096);
            const std::int64_t at = static_cast<std::int64_t>(packet) * 4096;
            EXPECT_EQ(run.Failure, DamagedMessage(at));
            EXPECT_TRUE(run.Data == Head(source, static_cast<std::size_t>(at) * 2));
        }
    }
}

// ---- Tags through the program ----------------------------------------------------

std::vector<std::string> InfoLines(const std::string& path) {
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", path});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines;
    std::istringstream text(r.Out);
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("file=", 0) != 0) lines.push_back(line);
    }
    return lines;
}

TEST_F(Mp4Test, InfoShowsTheItemsOfTheFileInTheirOrderAndNoOthers) {
    const struct {
        const char* Fixture;
        std::vector<std::string> Lines;
    } cases[] = {
        {"m4a-alac-s16-2ch-44k.m4a",
         {"sample_rate=44100", "channels=2", "bits_per_sample=16", "samples=6615", "duration=0.150",
          "title=Some Title", "artist=Some Artist", "album_artist=Album Artist", "album=Some Album", "date=2004",
          "track=3/12", "disc=1/2", "genre=Noise", "comment=A comment"}},
        // The encoder's own item and the file type's brands are no tags.
        {"m4a-aac-1ch-48k.m4a",
         {"sample_rate=48000", "channels=1", "bits_per_sample=16", "samples=9600", "duration=0.200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fixture);
        EXPECT_EQ(InfoLines(FixturePath(c.Fixture)), c.Lines);
    }
}

}  // namespace
}  // namespace corvanel::test
