// The FLAC input against the source PCM its fixtures were encoded from.
#include <gtest/gtest.h>


#include "audio/core/AuException.h"
#include "audio/inputs/FLACIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FLACTest : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TFLACIn> Open(const std::string& path) {
        auto input = std::make_unique<TFLACIn>();
        input->SetFileName(path);
        return input;
    }
};

struct FormatCase {
    const char* Name;  // fixture stem: <Name>.flac and its source <Name>.raw
    std::uint32_t Bits;
    std::uint32_t SourceBits;
    std::uint32_t Channels;
    std::uint32_t Rate;
};

class FLACFormats : public FLACTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(FLACFormats, DecodesBitExactlyToTheSourceInAnyRequestSize) {
    const FormatCase c = GetParam();
    const Bytes source = FixtureBytes(std::string(c.Name) + ".raw");
    auto input = Open(FixturePath(std::string(c.Name) + ".flac"));

    EXPECT_EQ(input->BitsPerSample(), c.Bits);
    EXPECT_EQ(input->SourceBitsPerSample(), c.SourceBits);
    EXPECT_EQ(input->Channels(), c.Channels);
    EXPECT_EQ(input->SampleRate(), c.Rate);
    EXPECT_EQ(input->Size(), static_cast<std::int64_t>(source.size()));
    EXPECT_EQ(input->TotalSamples(), static_cast<std::int64_t>(source.size() / (c.Bits / 8 * c.Channels)));

    for (std::uint32_t request : {1u, 3u, 7u, 1000u, 4097u, 16384u}) {
        EXPECT_EQ(ReadWholeRun(*input, request), source) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FLACFormats,
                         testing::Values(FormatCase{"flac-s16-2ch-44k", 16, 16, 2, 44100},
                                         FormatCase{"flac-u8-1ch-48k", 8, 8, 1, 48000},
                                         FormatCase{"flac-s24-6ch-96k", 24, 24, 6, 96000},
                                         FormatCase{"flac-s32-1ch-44k", 32, 32, 1, 44100},
                                         FormatCase{"flac-s12-2ch-44k", 16, 12, 2, 44100}),
                         [](const auto& info) { return TestNameOf(info.param.Name); });

TEST_F(FLACTest, WholeFrameRequestsAreRoundedDownToFrames) {
    auto input = Open(FixturePath("flac-s24-6ch-96k.flac"));
    input->BeginRead();
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 18 * 5 + 17;  // five frames and most of a sixth
    input->ReadData(buffer, bytes);
    EXPECT_EQ(bytes, 18u * 5);
    input->EndRead();
}

TEST_F(FLACTest, RangeBeforeTheRunDeliversExactlyThoseSamples) {
    const Bytes source = FixtureBytes("flac-u8-1ch-48k.raw");
    auto input = Open(FixturePath("flac-u8-1ch-48k.flac"));
    input->SetStartSample(1000);
    input->SetEndSample(1999);
    EXPECT_EQ(ReadWholeRun(*input, 333), Bytes(source.begin() + 1000, source.begin() + 2000));
    // The range is forgotten after the run.
    EXPECT_EQ(ReadWholeRun(*input, 4096), source);
}

TEST_F(FLACTest, CommentsFillTheTagsFirstNameWinsWithoutRegardToCase) {
    auto input = Open(FixturePath("flac-s16-2ch-44k.flac"));
    input->Channels();
    TVorbisTags& tags = input->VorbisTags();
    EXPECT_EQ(tags.Title(), u"First title");
    EXPECT_EQ(tags.Artist(), u"Someone");
    EXPECT_EQ(tags.Album(), u"a=b=c");
    EXPECT_EQ(tags.Date(), u"2004");
    EXPECT_EQ(tags.Genre(), u"Noise");
    EXPECT_EQ(tags.Track(), u"7");

    // A file without those comments assigns every key as empty text.
    input->SetFileName(FixturePath("flac-u8-1ch-48k.flac"));
    input->Channels();
    EXPECT_EQ(tags.Title(), u"");
    EXPECT_EQ(tags.Artist(), u"");
}

TEST_F(FLACTest, StreamOfUnstatedLengthIsReadToItsEnd) {
    auto input = Open(FixturePath("flac-unknown-length.flac"));
    EXPECT_EQ(input->Channels(), 1u);
    EXPECT_EQ(input->Size(), 0);
    EXPECT_EQ(ReadWholeRun(*input, 4096), FixtureBytes("flac-u8-1ch-48k.raw"));
}

TEST_F(FLACTest, TruncatedInsideAFrameFailsAfterTheWholeFramesBeforeTheCut) {
    const Bytes source = FixtureBytes("flac-s16-2ch-44k.raw");
    auto input = Open(FixturePath("flac-truncated.flac"));
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    EXPECT_TRUE(input->SizeExact());
    EXPECT_EQ(failure, "The file ends early: " + std::to_string(data.size() / 4) + " of " +
                           std::to_string(source.size() / 4) + " samples");
    EXPECT_EQ(FailureSample(*input), static_cast<std::int64_t>(data.size() / 4));
    ASSERT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), source.size());
    EXPECT_EQ(data.size() % (1152 * 4), 0u);
    EXPECT_EQ(data, Bytes(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(data.size())));
}

// The digest is checked over a whole run, once everything has been
// delivered; left off (the input's default) a wrong one goes unnoticed.
TEST_F(FLACTest, AWrongMD5SignatureFailsARunThatChecksIt) {
    TTempDir dir;
    Bytes file = FixtureBytes("flac-s16-2ch-44k.flac");
    // The digest sits at the end of the stream information block, bytes 26 to 41.
    file[30] ^= 0x5A;
    WriteFileBytes(dir / "bad-md5.flac", file);
    const Bytes source = FixtureBytes("flac-s16-2ch-44k.raw");
    const struct {
        std::string Path;
        bool Check;
        const char* Failure;
    } cases[] = {
        {dir / "bad-md5.flac", true, kDigestMismatchMessage},
        {dir / "bad-md5.flac", false, ""},
        {FixturePath("flac-s16-2ch-44k.flac"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path + (c.Check ? ", checked" : ", not checked"));
        auto input = Open(c.Path);
        EXPECT_FALSE(input->CheckMD5Signature());
        input->SetCheckMD5Signature(c.Check);
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(data, source);
        EXPECT_EQ(failure, c.Failure);
    }
}

// Damage the library reports and decodes past (a frame whose CRC fails, one
// whose header was lost) fails the run at the first sample it could not
// deliver as the file has it, after every frame before it.
TEST_F(FLACTest, DamageFailsTheRunWhereItBegins) {
    TTempDir dir;
    const Bytes file = FixtureBytes("flac-s16-2ch-44k.flac");
    const Bytes source = FixtureBytes("flac-s16-2ch-44k.raw");
    // A frame's start past the middle: its sync code and the reserved bit.
    std::size_t frame = file.size() / 2;
    while (frame + 1 < file.size() && !(file[frame] == 0xFF && file[frame + 1] == 0xF8)) ++frame;
    ASSERT_LT(frame + 1, file.size());
    const struct {
        const char* What;
        std::size_t At;
        std::uint8_t Mask;
    } cases[] = {
        {"a byte of coded samples", file.size() / 2, 0x10},
        {"a frame's sync code", frame, 0xFF},
        {"the last frame's coded samples", file.size() - 40, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes damaged = file;
        damaged[c.At] ^= c.Mask;
        WriteFileBytes(dir / "damaged.flac", damaged);
        auto input = Open(dir / "damaged.flac");
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        const std::int64_t delivered = static_cast<std::int64_t>(data.size() / 4);
        EXPECT_EQ(failure, DamagedMessage(delivered));
        EXPECT_EQ(FailureSample(*input), delivered);
        EXPECT_EQ(delivered % 1152, 0);
        EXPECT_LT(data.size(), source.size());
        EXPECT_EQ(data, Bytes(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(data.size())));
    }
}

TEST_F(FLACTest, FramesThatDisagreeWithTheStreamInformationAreAnError) {
    TTempDir dir;
    Bytes file = FixtureBytes("flac-s16-2ch-44k.flac");
    // Byte 20 holds the last bits of the sample rate, the channel count less
    // one and the top bit of the depth less one: 2 channels become 6.
    ASSERT_EQ(file[20], 0x42);
    file[20] = 0x4A;
    WriteFileBytes(dir / "six.flac", file);
    auto input = Open(dir / "six.flac");
    EXPECT_EQ(input->Channels(), 6u);
    input->BeginRead();
    EXPECT_EQ(FailureText([&] { ReadRest(*input, 4096); }), "Error reading FLAC file");
    input->EndRead();
}

TEST_F(FLACTest, LibraryWithoutTheEntryPointsRaisesAndHoldsNothing) {
    const int descriptors = OpenDescriptorCount();
    {
        // A library that loads but lacks the decoder's entry points: the call
        // raises naming the function, after the file was opened.
        TLibraryRebind rebind(FLACLibrary(), "libogg.so.0");
        auto input = Open(FixturePath("flac-s16-2ch-44k.flac"));
        EXPECT_NE(FailureText([&] { input->Channels(); }).find("FLAC__stream_decoder_new"), std::string::npos);
        EXPECT_FALSE(input->IsOpen());
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace corvanel::test
