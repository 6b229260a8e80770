// The Ogg Vorbis input against oggdec's 16-bit output of the same files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/OggPages.h"
#include "audio/inputs/VorbisIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The file with every page moved to another logical stream (serial number),
// so that it can follow itself as a link of a chain.
Bytes WithSerial(Bytes file, std::uint32_t serial) {
    for (std::size_t at = 0; at + 27 <= file.size();) {
        std::uint8_t* page = file.data() + at;
        std::size_t size = 27 + page[26];
        for (std::size_t i = 0; i < page[26]; ++i) size += page[27 + i];
        bytes::PutLE32(page + 14, serial);
        bytes::PutLE32(page + kOggChecksumOffset, OggPageChecksum(page, size));
        at += size;
    }
    return file;
}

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
    // The length comes from a last page that marks the end of the stream.
    EXPECT_TRUE(input->SizeExact());
    // Naming the file opened it, and the first run reads through that reader.
    EXPECT_TRUE(input->IsOpen());
    for (std::uint32_t request : {1u, 3u, 4097u, TVorbisIn::kDecodeBufferBytes, 16384u}) {
        EXPECT_EQ(ReadWholeRun(*input, request), reference) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
        EXPECT_FALSE(input->IsOpen());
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
                                         FormatCase{"vorbis-6ch-44k", 6, 44100}, FormatCase{"vorbis-1ch-8k", 1, 8000}),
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

// An input whose stream cannot seek: the library cannot tell the length. Its
// readers keep that, so it stays unseekable however often it opens.
class TUnseekableVorbisIn : public TVorbisIn {
public:
    TUnseekableVorbisIn() { FSeekable = false; }
};

TEST_F(VorbisTest, UnknownLengthIsMinusOneAndTheWholeStreamIsRead) {
    TUnseekableVorbisIn input;
    input.SetFileName(FixturePath("vorbis-2ch-48k.ogg"));
    EXPECT_EQ(input.Channels(), 2u);
    EXPECT_EQ(input.Size(), -1);
    EXPECT_FALSE(input.Seekable());
    EXPECT_EQ(ReadWholeRun(input, 4000), FixtureBytes("vorbis-2ch-48k.ref.raw"));
    // The second run opens a reader of its own.
    EXPECT_FALSE(input.Seek(10));
    EXPECT_EQ(ReadWholeRun(input, 4000), FixtureBytes("vorbis-2ch-48k.ref.raw"));
    EXPECT_FALSE(input.Seekable());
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

TEST_F(VorbisTest, ChainedLinksConvertAsOneStreamOnlyWhileTheirFormatHolds) {
    struct ChainCase {
        const char* First;
        const char* Second;
        bool Seekable;
        bool FormatChanges;
    };
    const ChainCase cases[] = {
        {"vorbis-1ch-8k", "vorbis-1ch-8k", true, false},
        {"vorbis-1ch-8k", "vorbis-1ch-8k", false, false},
        // The rate alone changes; then the rate and the channel count.
        {"vorbis-1ch-8k", "vorbis-1ch-44k", true, true},
        {"vorbis-1ch-8k", "vorbis-1ch-44k", false, true},
        {"vorbis-1ch-8k", "vorbis-2ch-48k", true, true},
        {"vorbis-1ch-8k", "vorbis-2ch-48k", false, true},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(std::string(c.First) + " + " + c.Second + (c.Seekable ? ", seekable" : ", unseekable"));
        Bytes chained = FixtureBytes(std::string(c.First) + ".ogg");
        const Bytes second = WithSerial(FixtureBytes(std::string(c.Second) + ".ogg"), 0x5EC0D);
        chained.insert(chained.end(), second.begin(), second.end());
        // The first link is mono.
        Bytes expected = FixtureBytes(std::string(c.First) + ".ref.raw");
        const std::size_t firstFrames = expected.size() / 2;
        if (!c.FormatChanges) {
            const Bytes more = FixtureBytes(std::string(c.Second) + ".ref.raw");
            expected.insert(expected.end(), more.begin(), more.end());
        }
        TMemoryStream stream(chained);
        std::unique_ptr<TVorbisIn> input =
            c.Seekable ? std::make_unique<TVorbisIn>() : std::make_unique<TUnseekableVorbisIn>();
        input->AttachStream(&stream);
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(data, expected);
        EXPECT_EQ(failure, c.FormatChanges ? "The stream changes its format at sample " + std::to_string(firstFrames)
                                           : std::string());
        input->AttachStream(nullptr);
    }
}

TEST_F(VorbisTest, WhatFollowsTheLastPageIsNotSearchedAgainAndAgain) {
    // A partly downloaded file in a preallocated one: the stream, then zeros.
    // Before the zeros, in the second case, the first page again with one
    // byte changed: "OggS" and a sound page structure, but a false checksum,
    // which must not pass for the stream's last page (it has no end flag).
    const Bytes file = FixtureBytes("vorbis-2ch-48k.ogg");
    const Bytes reference = FixtureBytes("vorbis-2ch-48k.ref.raw");
    Bytes falsePage(file.begin(), file.begin() + 58);
    falsePage[40] ^= 0x01;
    TTempDir dir;
    for (const bool withFalsePage : {false, true}) {
        SCOPED_TRACE(withFalsePage ? "false page" : "zeros only");
        Bytes head = file;
        if (withFalsePage) head.insert(head.end(), falsePage.begin(), falsePage.end());
        const std::string path = dir / "tailed.ogg";
        WriteFileBytes(path, head);
        // Sparse: 64 MiB of zeros that take no room.
        std::filesystem::resize_file(path, head.size() + (std::uintmax_t{64} << 20));

        const auto start = std::chrono::steady_clock::now();
        auto input = Open(path);
        EXPECT_EQ(input->Channels(), 2u);
        EXPECT_EQ(input->Size(), static_cast<std::int64_t>(reference.size()));
        EXPECT_TRUE(input->SizeExact());
        EXPECT_EQ(ReadWholeRun(*input, 4096), reference);
        input.reset();
        // A hang guard only: searching the zeros again and again took over a
        // minute here, reading past them once takes well under a second.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        std::filesystem::remove(path);
    }
}

TEST_F(VorbisTest, StreamCutShortFailsAfterItsWholePages) {
    // Cut at 60 %, inside the third of four pages: the second, the first
    // audio page, is the last whole one, and it does not end the stream.
    const Bytes file = FixtureBytes("vorbis-1ch-8k.ogg");
    const Bytes reference = FixtureBytes("vorbis-1ch-8k.ref.raw");
    TTempDir dir;
    WriteFileBytes(dir / "cut.ogg", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 6 / 10)));
    auto input = Open(dir / "cut.ogg");
    EXPECT_EQ(input->Channels(), 1u);
    EXPECT_EQ(input->Size(), -1);
    EXPECT_FALSE(input->SizeExact());
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    EXPECT_EQ(failure, "The file ends early: the Ogg stream has no end page");
    ASSERT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), reference.size());
    EXPECT_EQ(data, Bytes(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(data.size())));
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
        EXPECT_FALSE(input->IsOpen());
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace corvanel::test
