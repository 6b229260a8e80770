// test-layer: inputs
// The WavPack input against the source PCM its fixtures were encoded from
// (which wvunpack reproduces too, checked where they are made), and a hybrid
// file's lossy part against wvunpack's decode of it alone.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/Md5.h"
#include "audio/core/Stream.h"
#include "audio/inputs/WavPackIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class WavPackTest : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TWavPackIn> Open(const std::string& path) {
        auto input = std::make_unique<TWavPackIn>();
        input->SetFileName(path);
        return input;
    }
};

Bytes Prefix(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
}

struct FormatCase {
    const char* Name;  // fixture stem: <Name>.wv and its source <Name>.raw
    std::uint32_t Bits;
    std::uint32_t Channels;
    std::uint32_t Rate;
    std::int64_t BlockSamples;
    int SndfileFormat;
    // The file's MD5 is one the run can check: 8-bit WAV sources are hashed
    // unsigned, which the digest check does not take.
    bool Digest;
};

class WavPackFormats : public WavPackTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(WavPackFormats, DecodesBitExactlyToTheSourceInAnyRequestSize) {
    const FormatCase c = GetParam();
    const Bytes source = FixtureBytes(std::string(c.Name) + ".raw");
    auto input = Open(FixturePath(std::string(c.Name) + ".wv"));

    EXPECT_EQ(input->BitsPerSample(), c.Bits);
    EXPECT_EQ(input->SourceBitsPerSample(), c.Bits);
    EXPECT_EQ(input->Channels(), c.Channels);
    EXPECT_EQ(input->SampleRate(), c.Rate);
    EXPECT_EQ(input->Size(), static_cast<std::int64_t>(source.size()));
    EXPECT_TRUE(input->SizeExact());
    EXPECT_EQ(input->TotalSamples(), static_cast<std::int64_t>(source.size() / (c.Bits / 8 * c.Channels)));
    EXPECT_EQ(input->FrameSpacing(), c.BlockSamples);

    for (std::uint32_t request : {1u, 3u, 7u, 1000u, 4097u, 65536u}) {
        EXPECT_TRUE(ReadWholeRun(*input, request) == source) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
    }
}

TEST_P(WavPackFormats, AWholeRunChecksTheStoredMD5) {
    const FormatCase c = GetParam();
    auto input = Open(FixturePath(std::string(c.Name) + ".wv"));
    EXPECT_FALSE(input->StoredDigest().has_value()) << "offered while the check is off";
    input->SetCheckMD5Signature(true);
    EXPECT_EQ(input->StoredDigest().has_value(), c.Digest);
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    EXPECT_TRUE(data == FixtureBytes(std::string(c.Name) + ".raw"));
    EXPECT_EQ(failure, "");
}

// Through the decoder table and the WAV writer, read back by libsndfile.
TEST_P(WavPackFormats, ConvertsToTheSourceAsWav) {
    const FormatCase c = GetParam();
    TTempDir dir;
    const std::vector<std::string> reports = ConvertWithJob({FixturePath(std::string(c.Name) + ".wv")}, dir.Path());
    EXPECT_EQ(reports, std::vector<std::string>{"converted: "});
    const TWavReadBack wav = ReadWavWithLibsndfile(dir / (std::string(c.Name) + ".wv.wav"));
    ASSERT_TRUE(wav.Opened);
    EXPECT_EQ(wav.Format & SF_FORMAT_SUBMASK, c.SndfileFormat);
    EXPECT_EQ(wav.Channels, static_cast<int>(c.Channels));
    EXPECT_EQ(wav.SampleRate, static_cast<int>(c.Rate));
    EXPECT_TRUE(wav.Data == FixtureBytes(std::string(c.Name) + ".raw"));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WavPackFormats,
    testing::Values(FormatCase{"wv-s16-2ch-44k", 16, 2, 44100, 1024, SF_FORMAT_PCM_16, true},
                    FormatCase{"wv-u8-1ch-48k", 8, 1, 48000, 1024, SF_FORMAT_PCM_U8, false},
                    FormatCase{"wv-s24-6ch-96k", 24, 6, 96000, 512, SF_FORMAT_PCM_24, true},
                    FormatCase{"wv-s32-8ch-44k", 32, 8, 44100, 512, SF_FORMAT_PCM_32, true},
                    // Written from a WAV file without an MD5; one block.
                    FormatCase{"wv-float-1ch-44k", 32, 1, 44100, 882, SF_FORMAT_FLOAT, false}),
    [](const auto& info) { return TestNameOf(info.param.Name); });

// A hybrid file decodes losslessly only with its correction file beside it;
// alone, or read from a stream that has no name to find one by, it gives
// what wvunpack gives of it alone, and its MD5 (of the lossless audio) is
// not offered.
TEST_F(WavPackTest, AHybridFileIsLosslessWithItsCorrectionFileAndLossyAlone) {
    TTempDir dir;
    const Bytes wv = FixtureBytes("wv-hybrid-2ch-44k.wv");
    const Bytes source = FixtureBytes("wv-hybrid-2ch-44k.raw");
    const Bytes lossy = FixtureBytes("wv-hybrid-2ch-44k.lossy.raw");
    ASSERT_FALSE(lossy == source);
    WriteFileBytes(dir / "alone.wv", wv);
    // The correction file is found by the file's own name only.
    WriteFileBytes(dir / "other.wvc", FixtureBytes("wv-hybrid-2ch-44k.wvc"));

    const struct {
        const char* What;
        std::string Path;  // empty: the .wv's bytes as an attached stream
        bool Corrected;
    } cases[] = {
        {"beside its correction file", FixturePath("wv-hybrid-2ch-44k.wv"), true},
        {"alone", dir / "alone.wv", false},
        {"as a stream", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TWavPackIn input;
        TMemoryStream stream(wv);
        if (c.Path.empty()) {
            input.AttachStream(&stream);
        } else {
            input.SetFileName(c.Path);
        }
        EXPECT_EQ(input.Channels(), 2u);
        EXPECT_TRUE(input.Hybrid());
        EXPECT_EQ(input.Corrected(), c.Corrected);
        input.SetCheckMD5Signature(true);
        EXPECT_EQ(input.StoredDigest().has_value(), c.Corrected);
        const auto [data, failure] = ReadRunToFailure(input, 4097);
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(data == (c.Corrected ? source : lossy));
        input.AttachStream(nullptr);
    }
    EXPECT_FALSE(Open(FixturePath("wv-s16-2ch-44k.wv"))->Hybrid());
}

// Float audio comes out as the source's floats (its rows above prove the
// bits) and is written as an IEEE float WAV file, which libsndfile and sox
// read as one; an integer file's samples are not floats, however wide.
TEST_F(WavPackTest, FloatAudioIsDeliveredAsFloatsAndWrittenAsAFloatWav) {
    EXPECT_FALSE(Open(FixturePath("wv-s32-8ch-44k.wv"))->FloatSamples());
    auto input = Open(FixturePath("wv-float-1ch-44k.wv"));
    EXPECT_TRUE(input->FloatSamples());
    EXPECT_EQ(input->BitsPerSample(), 32u);

    TTempDir dir;
    EXPECT_EQ(ConvertWithJob({FixturePath("wv-float-1ch-44k.wv")}, dir.Path()),
              std::vector<std::string>{"converted: "});
    const std::string path = dir / "wv-float-1ch-44k.wv.wav";
    const Bytes source = FixtureBytes("wv-float-1ch-44k.raw");
    const TWavReadBack wav = ReadWavWithLibsndfile(path);
    ASSERT_TRUE(wav.Opened);
    EXPECT_EQ(wav.Format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_TRUE(wav.Data == source);
    // The fact chunk counts the frames: 58-byte header, count at 46.
    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), 58 + source.size());
    EXPECT_EQ(bytes::GetLE32(&file[46]), source.size() / 4);
    const TRunResult info = Bash("sox --i " + Quote(path));
    ASSERT_EQ(info.Status, 0) << info.Err;
    EXPECT_NE(info.Out.find("Sample Encoding: 32-bit Floating Point PCM"), std::string::npos) << info.Out;
}

// A run from any start, and any range, gives exactly the straight decode's
// samples there, inside a block or on its edges.
TEST_F(WavPackTest, RangesGiveExactlyTheStraightDecodesSamples) {
    const struct {
        const char* Name;
        std::uint32_t FrameBytes;
    } files[] = {{"wv-s16-2ch-44k", 4}, {"wv-s24-6ch-96k", 18}, {"wv-hybrid-2ch-44k", 4}};
    for (const auto& file : files) {
        const Bytes source = FixtureBytes(std::string(file.Name) + ".raw");
        const std::int64_t frames = static_cast<std::int64_t>(source.size() / file.FrameBytes);
        auto input = Open(FixturePath(std::string(file.Name) + ".wv"));
        const struct {
            std::int64_t Start;
            std::int64_t End;  // -1: to the end
        } ranges[] = {{1, -1},    {511, -1},   {512, 1535},          {1023, 1024},
                      {1025, -1}, {2047, 2048}, {frames / 2 + 7, -1}, {frames - 1, -1}};
        for (const auto& r : ranges) {
            SCOPED_TRACE(std::string(file.Name) + " from " + std::to_string(r.Start) + " to " + std::to_string(r.End));
            input->SetStartSample(r.Start);
            input->SetEndSample(r.End);
            const std::int64_t last = r.End < 0 ? frames - 1 : r.End;
            EXPECT_TRUE(ReadWholeRun(*input, 3001) ==
                        Bytes(source.begin() + r.Start * file.FrameBytes, source.begin() + (last + 1) * file.FrameBytes));
        }
        // The range is forgotten after the run.
        EXPECT_TRUE(ReadWholeRun(*input, 4096) == source) << file.Name;
    }
}

// Where a block header lies: offsets of "wvpk" in the file.
std::vector<std::size_t> BlockOffsets(const Bytes& file) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 4 <= file.size(); ++at)
        if (file[at] == 'w' && file[at + 1] == 'v' && file[at + 2] == 'p' && file[at + 3] == 'k') offsets.push_back(at);
    return offsets;
}

// A changed byte fails the run at the first sample of the block it lies in,
// after every block before it and nothing of that block.
TEST_F(WavPackTest, DamageFailsTheRunAtTheFirstSampleOfItsBlock) {
    TTempDir dir;
    const Bytes file = FixtureBytes("wv-s16-2ch-44k.wv");
    const Bytes source = FixtureBytes("wv-s16-2ch-44k.raw");
    const std::vector<std::size_t> blocks = BlockOffsets(file);
    ASSERT_GT(blocks.size(), 6u);
    const struct {
        const char* What;
        std::size_t At;
        std::uint8_t Mask;
        std::int64_t Block;  // the block whose first sample the failure names
    } cases[] = {
        {"a byte of coded samples", blocks[3] + 200, 0x10, 3},
        {"the first block's coded samples", blocks[0] + 100, 0x01, 0},
        {"a block's magic", blocks[5], 0xFF, 5},
        {"a block's sample count", blocks[4] + 20, 0x01, 4},
        // Its whole block is decoded before any of it is delivered: a count
        // of two thousand million samples must not be asked of memory.
        {"a block's sample count far past any block", blocks[4] + 23, 0x7F, 4},
        {"the last block's coded samples", blocks[blocks.size() - 2] + 60, 0x04,
         static_cast<std::int64_t>(blocks.size()) - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes damaged = file;
        damaged[c.At] ^= c.Mask;
        WriteFileBytes(dir / "damaged.wv", damaged);
        auto input = Open(dir / "damaged.wv");
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(failure, DamagedMessage(c.Block * 1024));
        EXPECT_EQ(FailureSample(*input), c.Block * 1024);
        EXPECT_EQ(data.size(), static_cast<std::size_t>(c.Block * 1024 * 4));
        EXPECT_TRUE(data == Prefix(source, data.size()));
        // A run that starts inside the damaged block names the same sample.
        input->SetStartSample(c.Block * 1024 + 100);
        EXPECT_EQ(ReadRunToFailure(*input, 4096).Failure, DamagedMessage(c.Block * 1024));
    }
}

TEST_F(WavPackTest, DamageInTheCorrectionFileFailsTheRun) {
    TTempDir dir;
    WriteFileBytes(dir / "h.wv", FixtureBytes("wv-hybrid-2ch-44k.wv"));
    Bytes wvc = FixtureBytes("wv-hybrid-2ch-44k.wvc");
    const std::vector<std::size_t> blocks = BlockOffsets(wvc);
    ASSERT_GT(blocks.size(), 3u);
    wvc[blocks[2] + 300] ^= 0x20;
    WriteFileBytes(dir / "h.wvc", wvc);
    auto input = Open(dir / "h.wv");
    EXPECT_TRUE(input->Corrected());
    const auto [data, failure] = ReadRunToFailure(*input, 4096);
    EXPECT_EQ(failure, DamagedMessage(2 * 2048));
    EXPECT_TRUE(data == Prefix(FixtureBytes("wv-hybrid-2ch-44k.raw"), 2 * 2048 * 4));
}

// A file cut inside a block delivers the whole blocks before the cut and
// fails short of the length it states.
TEST_F(WavPackTest, ACutFileEndsEarlyAfterItsWholeBlocks) {
    TTempDir dir;
    const Bytes file = FixtureBytes("wv-s24-6ch-96k.wv");
    const Bytes source = FixtureBytes("wv-s24-6ch-96k.raw");
    const std::int64_t stated = static_cast<std::int64_t>(source.size() / 18);
    const std::vector<std::size_t> blocks = BlockOffsets(file);
    ASSERT_GT(blocks.size(), 9u);
    // Six channels (5.1) are four blocks for one range of 512 samples: two
    // channel pairs and two channels alone.
    const struct {
        const char* What;
        std::size_t Size;
        std::int64_t Delivered;  // -1: whatever the whole ranges before the cut hold
    } cases[] = {
        {"inside a header", blocks[4] + 10, 512},
        {"inside a range's second block", blocks[5] + 100, 512},
        {"inside a range's last block", blocks[8] - 1, 512},
        {"between two ranges", blocks[8], 1024},
        {"at two thirds", file.size() * 2 / 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFileBytes(dir / "cut.wv", Prefix(file, c.Size));
        auto input = Open(dir / "cut.wv");
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        const std::int64_t delivered = static_cast<std::int64_t>(data.size() / 18);
        if (c.Delivered >= 0) {
            EXPECT_EQ(delivered, c.Delivered);
        }
        EXPECT_EQ(delivered % 512, 0);
        EXPECT_LT(delivered, stated);
        EXPECT_EQ(failure, EndsEarlyMessage(delivered, stated));
        EXPECT_TRUE(data == Prefix(source, data.size()));
    }
}

// The digest is checked over a whole run, once everything has been
// delivered; left off (the input's default) a wrong one goes unnoticed.
TEST_F(WavPackTest, AWrongMD5FailsARunThatChecksIt) {
    TTempDir dir;
    Bytes file = FixtureBytes("wv-s16-2ch-44k.wv");
    const Bytes source = FixtureBytes("wv-s16-2ch-44k.raw");
    // The digest of the source, as wavpack stored it near the end of the file.
    TMd5 md5;
    md5.Update(source.data(), source.size());
    const TMd5::TDigest digest = md5.Final();
    const auto at = std::search(file.begin(), file.end(), digest.begin(), digest.end());
    ASSERT_NE(at, file.end());
    *(at + 5) ^= 0x5A;
    WriteFileBytes(dir / "bad-md5.wv", file);
    const struct {
        std::string Path;
        bool Check;
        const char* Failure;
    } cases[] = {
        {dir / "bad-md5.wv", true, kDigestMismatchMessage},
        {dir / "bad-md5.wv", false, ""},
        {FixturePath("wv-s16-2ch-44k.wv"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path + (c.Check ? ", checked" : ", not checked"));
        auto input = Open(c.Path);
        input->SetCheckMD5Signature(c.Check);
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        EXPECT_TRUE(data == source);
        EXPECT_EQ(failure, c.Failure);
    }
}

// A stream whose reads the system refuses once armed.
class TFailingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    bool Fail = false;

    std::int64_t Read(void* buffer, std::int64_t count) override {
        if (!Fail) return TMemoryStream::Read(buffer, count);
        errno = EIO;
        return -1;
    }
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t count) override {
        if (!Fail) return TMemoryStream::ReadAt(offset, buffer, count);
        errno = EIO;
        return -1;
    }
};

// Where the library cannot reach a sample the run fails, instead of going
// on from wherever its context was left, and so does every later seek.
TEST_F(WavPackTest, ASeekThatFailsFailsTheRun) {
    const Bytes source = FixtureBytes("wv-s16-2ch-44k.raw");
    // Back into a block the run has passed, which the library reads again,
    // and on into one whose header the input has not read yet.
    const struct {
        std::uint32_t ReadFirst;
        std::int64_t Target;
    } cases[] = {{6000 * 4, 100}, {1000, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("to " + std::to_string(c.Target));
        TFailingStream stream(FixtureBytes("wv-s16-2ch-44k.wv"));
        TWavPackIn input;
        input.AttachStream(&stream);
        input.BeginRead();
        std::uint32_t read = 0;
        while (read < c.ReadFirst) {
            const std::uint8_t* buffer = nullptr;
            std::uint32_t bytes = c.ReadFirst - read;
            input.ReadData(buffer, bytes);
            ASSERT_GT(bytes, 0u);
            read += bytes;
        }
        stream.Fail = true;
        EXPECT_FALSE(input.Seek(c.Target));
        stream.Fail = false;
        EXPECT_FALSE(input.Seek(0)) << "the context stays unusable";
        try {
            ReadRest(input, 4096);
            ADD_FAILURE() << "no failure";
        } catch (const EAuException& e) {
            EXPECT_EQ(e.what(), "Cannot seek to sample " + std::to_string(c.Target) + " of the WavPack file");
            EXPECT_EQ(e.Reason(), "Input/output error");
        }
        input.EndRead();
        // The next run opens the stream afresh.
        EXPECT_TRUE(ReadWholeRun(input, 4096) == source);
        input.AttachStream(nullptr);
    }
}

TEST_F(WavPackTest, APEv2TagIsReadAtEveryOpen) {
    auto input = Open(FixturePath("wv-s16-2ch-44k.wv"));
    TAPEv2Tags& tags = input->APEv2Tags();
    EXPECT_EQ(tags.Artist(), u"Some Artist");
    EXPECT_EQ(tags.Album(), u"Some Album");
    EXPECT_EQ(tags.Title(), u"Title=With=Equals");
    EXPECT_EQ(tags.Year(), "2004");
    EXPECT_EQ(tags.Track(), "5");
    EXPECT_EQ(tags.Genre(), u"Noise");
    // A file without a tag leaves nothing of the last one's.
    input->SetFileName(FixturePath("wv-u8-1ch-48k.wv"));
    EXPECT_EQ(tags.Artist(), u"");
    EXPECT_EQ(tags.Title(), u"");
}

TEST_F(WavPackTest, InfoPrintsTheAPEv2Tag) {
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", FixturePath("wv-s16-2ch-44k.wv")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines;
    std::istringstream out(r.Out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "Album=Some Album",
        "Artist=Some Artist",
        "Genre=Noise",
        "Title=Title=With=Equals",
        "Track=5",
        "Year=2004",
        "bits_per_sample=16",
        "channels=2",
        "duration=0.200",
        "file=" + FixturePath("wv-s16-2ch-44k.wv"),
        "sample_rate=44100",
        "samples=8820",
    };
    EXPECT_EQ(lines, expected) << r.Out;
}

TEST_F(WavPackTest, WhatIsNotWavPackIsRefusedAndHoldsNothing) {
    TTempDir dir;
    WriteFileBytes(dir / "empty.wv", {});
    WriteFileBytes(dir / "flac.wv", FixtureBytes("flac-s16-2ch-44k.flac"));
    const int descriptors = OpenDescriptorCount();
    for (const std::string& path : {dir / "empty.wv", dir / "flac.wv"}) {
        auto input = Open(path);
        const std::string failure = FailureText([&] { input->Channels(); });
        EXPECT_EQ(failure.rfind("Not a readable WavPack file: ", 0), 0u) << failure;
        EXPECT_GT(failure.size(), std::string("Not a readable WavPack file: ").size()) << "the library's reason";
        EXPECT_FALSE(input->IsOpen());
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST_F(WavPackTest, LibraryWithoutTheEntryPointsRaisesAndHoldsNothing) {
    const int descriptors = OpenDescriptorCount();
    {
        TLibraryRebind rebind(WavPackLibrary(), "libogg.so.0");
        auto input = Open(FixturePath("wv-s16-2ch-44k.wv"));
        EXPECT_NE(FailureText([&] { input->Channels(); }).find("WavpackOpenFileInputEx64"), std::string::npos);
        EXPECT_FALSE(input->IsOpen());
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace corvanel::test
