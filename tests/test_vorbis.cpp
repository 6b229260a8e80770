// The Ogg Vorbis input against oggdec's 16-bit output of the same files.
#include <gtest/gtest.h>

#include <random>

#include "audio/core/AuException.h"
#include "audio/core/Stream.h"
#include "audio/inputs/VorbisIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class VorbisTest : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TVorbisIn> Open(const std::string& path) {
        auto input = std::make_unique<TVorbisIn>();
        input->SetFileName(path);
        return input;
    }
};

struct FormatCase {
    const char* Name;  // <Name>.ogg and oggdec's output <Name>.ref.raw
    std::uint32_t Channels;
    std::uint32_t Rate;
};

class VorbisFormats : public VorbisTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(VorbisFormats, DeliversWhatOggdecDeliversInAnyRequestSize) {
    const FormatCase c = GetParam();
    const Bytes reference = FixtureBytes(std::string(c.Name) + ".ref.raw");
    auto input = Open(FixturePath(std::string(c.Name) + ".ogg"));
    EXPECT_EQ(input->BitsPerSample(), 16u);
    EXPECT_EQ(input->Channels(), c.Channels);
    EXPECT_EQ(input->SampleRate(), c.Rate);
    EXPECT_EQ(input->Size(), static_cast<std::int64_t>(reference.size()));
    EXPECT_TRUE(input->FileValid());
    for (std::uint32_t request : {1u, 3u, 4097u, TVorbisIn::kDecodeBufferBytes, 16384u}) {
        EXPECT_EQ(ReadWholeRun(*input, request), reference) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
    }
}

TEST_P(VorbisFormats, SeeksAgreeWithAStraightDecodeFromThatSample) {
    const FormatCase c = GetParam();
    const Bytes reference = FixtureBytes(std::string(c.Name) + ".ref.raw");
    const std::int64_t frameBytes = 2 * c.Channels;
    const std::int64_t frames = static_cast<std::int64_t>(reference.size()) / frameBytes;
    std::mt19937 random(77);
    std::vector<std::int64_t> targets = {0, 1, frames - 1};
    for (int i = 0; i < 6; ++i) targets.push_back(std::uniform_int_distribution<std::int64_t>(0, frames - 1)(random));

    auto input = Open(FixturePath(std::string(c.Name) + ".ogg"));
    for (const std::int64_t target : targets) {
        input->BeginRead();
        Bytes head(10);
        ASSERT_EQ(input->CopyData(head.data(), 10), 10u);
        ASSERT_TRUE(input->Seek(target));
        EXPECT_EQ(ReadRest(*input, 5000), Bytes(reference.begin() + target * frameBytes, reference.end()))
            << "seek to " << target;
        input->EndRead();
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VorbisFormats,
                         testing::Values(FormatCase{"vorbis-1ch-44k", 1, 44100}, FormatCase{"vorbis-2ch-48k", 2, 48000},
                                         FormatCase{"vorbis-6ch-44k", 6, 44100}),
                         [](const auto& info) { return TestNameOf(info.param.Name); });

TEST_F(VorbisTest, RequestsAreNotRoundedToFrames) {
    auto input = Open(FixturePath("vorbis-2ch-48k.ogg"));
    input->BeginRead();
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 3;
    input->ReadData(buffer, bytes);
    EXPECT_EQ(bytes, 3u);
    input->EndRead();
}

TEST_F(VorbisTest, CommentsFillTheTagsLaterNameWins) {
    auto input = Open(FixturePath("vorbis-2ch-48k.ogg"));
    input->Channels();
    TVorbisTags& tags = input->VorbisTags();
    EXPECT_EQ(tags.Artist(), u"Second artist");
    EXPECT_EQ(tags.Title(), u"x=y");
    EXPECT_EQ(tags.Album(), u"Album");
    EXPECT_EQ(tags.Date(), u"2004");
    EXPECT_EQ(tags.Genre(), u"Noise");
    EXPECT_EQ(tags.Track(), u"3");

    // The next file's comments replace them; keys it lacks stay cleared.
    input->SetFileName(FixturePath("vorbis-1ch-44k.ogg"));
    input->Channels();
    EXPECT_EQ(tags.Artist(), u"");
    EXPECT_EQ(tags.Title(), u"");
}

// An input whose stream cannot seek: the library cannot tell the length.
class TUnseekableVorbisIn : public TVorbisIn {
public:
    TUnseekableVorbisIn() { FSeekable = false; }
};

TEST_F(VorbisTest, UnknownLengthIsMinusOneAndTheWholeStreamIsRead) {
    TUnseekableVorbisIn input;
    input.SetFileName(FixturePath("vorbis-2ch-48k.ogg"));
    EXPECT_EQ(input.Channels(), 2u);
    EXPECT_EQ(input.Size(), -1);
    EXPECT_EQ(ReadWholeRun(input, 4000), FixtureBytes("vorbis-2ch-48k.ref.raw"));
}

TEST_F(VorbisTest, DataAfterAHoleIsStillDelivered) {
    // Two links of the same stream, the first with a damaged audio page (its
    // only one, from byte 3244 on): reading straight through, the library
    // reports a hole, then decodes the second link whole.
    const Bytes file = FixtureBytes("vorbis-1ch-44k.ogg");
    Bytes chained = file;
    chained.insert(chained.end(), file.begin(), file.end());
    chained[4000] ^= 0x55;
    TUnseekableVorbisIn input;
    TMemoryStream stream(chained);
    input.AttachStream(&stream);
    EXPECT_EQ(ReadWholeRun(input, 4096), FixtureBytes("vorbis-1ch-44k.ref.raw"));
}

TEST_F(VorbisTest, WhatIsNotOggVorbisIsRefusedWithTheLibraryCode) {
    TTempDir dir;
    WriteFileBytes(dir / "empty.ogg", {});
    WriteFileBytes(dir / "flac.ogg", FixtureBytes("flac-u8-1ch-48k.flac"));
    const int descriptors = OpenDescriptorCount();
    for (const std::string& path : {dir / "empty.ogg", dir / "flac.ogg"}) {
        auto input = Open(path);
        const std::string message = FailureText([&] { input->Channels(); });
        const std::string prefix = "Failed to open an ogg file: -";
        ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
        EXPECT_GT(std::stoi(message.substr(prefix.size())), 0) << message;
        EXPECT_EQ(input->OpenCount(), 0);
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << path;
        // The run start swallows the failure: the run simply has no data.
        EXPECT_TRUE(ReadWholeRun(*input, 4096).empty());
    }
}

TEST_F(VorbisTest, FileThatCannotBeOpenedRaisesNothing) {
    auto input = Open("/nonexistent/folder/none.ogg");
    EXPECT_EQ(input->Channels(), 0u);
    EXPECT_EQ(input->SampleRate(), 0u);
    EXPECT_EQ(input->BitsPerSample(), 0u);
    EXPECT_FALSE(input->FileValid());
    EXPECT_EQ(input->OpenCount(), 0);
}

TEST_F(VorbisTest, EachMissingLibraryFailsConstructionInOrder) {
    const std::pair<TLibraryBinding*, const char*> libraries[] = {
        {&OggLibrary(), "missing-ogg.so"},
        {&VorbisLibrary(), "missing-vorbis.so"},
        {&VorbisFileLibrary(), "missing-vorbisfile.so"},
        {&VorbisEncLibrary(), "missing-vorbisenc.so"},
    };
    for (const auto& [library, name] : libraries) {
        TLibraryRebind rebind(*library, name);
        EXPECT_EQ(FailureText([] { TVorbisIn input; }), std::string(name) + " library could not be loaded.");
    }
    // With two missing, the first in the order is named.
    TLibraryRebind first(VorbisEncLibrary(), "missing-vorbisenc.so");
    TLibraryRebind second(VorbisLibrary(), "missing-vorbis.so");
    EXPECT_EQ(FailureText([] { TVorbisIn input; }), "missing-vorbis.so library could not be loaded.");
}

TEST_F(VorbisTest, LibraryWithoutTheEntryPointsRaisesNamingTheFunction) {
    const int descriptors = OpenDescriptorCount();
    {
        TLibraryRebind rebind(VorbisFileLibrary(), "libogg.so.0");
        auto input = Open(FixturePath("vorbis-1ch-44k.ogg"));
        EXPECT_NE(FailureText([&] { input->Channels(); }).find("ov_test_callbacks"), std::string::npos);
        EXPECT_EQ(input->OpenCount(), 0);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(VorbisTest, ReadingOutsideARunIsRefused) {
    auto input = Open(FixturePath("vorbis-1ch-44k.ogg"));
    EXPECT_EQ(ReadOutsideRunFailure(*input), "The Stream is not opened");
}

TEST_F(VorbisTest, AttachedStreamIsDecodedAgainInEveryRun) {
    TVorbisIn input;
    const auto [first, second] = TwoRunsOverAttachedStream(input, FixtureBytes("vorbis-6ch-44k.ogg"), 777);
    EXPECT_EQ(first, FixtureBytes("vorbis-6ch-44k.ref.raw"));
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace corvanel::test
