// The TTA input and its decoder module: bit-exact decoding against the source
// WAV files, the packing table, the carry-over between requests, attached
// streams read in place, and every failure path.
#include <gtest/gtest.h>


#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/TTAIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TTATest : public ::testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TTTAIn> Open(const std::string& path) {
        auto input = std::make_unique<TTTAIn>();
        input->SetFileName(path);
        return input;
    }
};

// The decoder-side operations, callable one by one.
class TExposedTTAIn : public TTTAIn {
public:
    using TTTAIn::ReadBlock;
    using TTTAIn::SeekToSample;
};

struct FixtureCase {
    const char* Tta;
    const char* Source;
    std::uint32_t Bits;
    std::uint32_t Channels;
    std::uint32_t Rate;
};

const FixtureCase Fixtures[] = {
    {"tta16s.tta", "src16s.wav", 16, 2, 44100},
    {"tta24s.tta", "src24s.wav", 24, 2, 44100},
    {"tta8m.tta", "src8m.wav", 8, 1, 44100},
    {"tta8k.tta", "src8k.wav", 8, 1, 8000},  // two TTA frames
};

TEST_F(TTATest, DecodesEveryDepthToTheSourceSamplesWhateverTheRequestSize) {
    for (const FixtureCase& c : Fixtures) {
        const Bytes source = SourcePcm(PlatformFixture(c.Source));
        ASSERT_FALSE(source.empty());
        for (std::uint32_t request : {1u, 7u, 1000u, 65536u, 1u << 20}) {
            auto input = Open(PlatformFixture(c.Tta));
            EXPECT_EQ(input->BitsPerSample(), c.Bits) << c.Tta;
            EXPECT_EQ(input->Channels(), c.Channels) << c.Tta;
            EXPECT_EQ(input->SampleRate(), c.Rate) << c.Tta;
            EXPECT_EQ(input->Size(), static_cast<std::int64_t>(source.size())) << c.Tta;
            EXPECT_TRUE(ReadWholeRun(*input, request) == source) << c.Tta << " request " << request;
        }
    }
}

// The module reads an attached stream where it is: no temporary file is
// made, not even an unnamed one, which only a descriptor would show (a
// temporary folder that does not exist would fail one at once).
TEST_F(TTATest, AnAttachedStreamIsReadInPlaceWithoutATemporaryFile) {
    TTempDir temporary;
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", (temporary / "absent").c_str(), 1);
    const Bytes source = SourcePcm(PlatformFixture("src24s.wav"));
    const int descriptors = OpenDescriptorCount();
    {
        TTTAIn input;
        TMemoryStream stream(ReadFileBytes(PlatformFixture("tta24s.tta")));
        input.AttachStream(&stream);  // opens
        EXPECT_TRUE(input.IsOpen());
        EXPECT_EQ(input.Channels(), 2u);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        input.AttachStream(nullptr);

        const auto [first, second] = TwoRunsOverAttachedStream(input, ReadFileBytes(PlatformFixture("tta24s.tta")), 4096);
        EXPECT_TRUE(first == source);
        EXPECT_TRUE(second == source);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.Path()));
    if (saved != nullptr)
        ::setenv("TMPDIR", previous.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TEST(TTAPacking, ValuesBecomeSamplesOfTheirWidth) {
    struct Case {
        std::int32_t Value;
        unsigned Width;
        Bytes Expected;
    };
    auto bits = [](float f) { return std::bit_cast<std::int32_t>(f); };
    const Case cases[] = {
        {0, 1, {0x80}},
        {-128, 1, {0x00}},
        {127, 1, {0xFF}},
        {0x1234, 2, {0x34, 0x12}},
        {-1, 2, {0xFF, 0xFF}},
        {0x7FFFFF, 3, {0xFF, 0xFF, 0x7F}},
        {-8388608, 3, {0x00, 0x00, 0x80}},
        {0x12345678, 3, {0x78, 0x56, 0x34}},  // the low 24 bits
        {bits(1.5f), 4, {0xFF, 0xFF, 0xFF, 0x7F}},
        {bits(1.0f), 4, {0xFF, 0xFF, 0xFF, 0x7F}},
        {bits(-1.0f), 4, {0x00, 0x00, 0x00, 0x80}},
        {bits(-3.0f), 4, {0x00, 0x00, 0x00, 0x80}},
        {bits(std::numeric_limits<float>::quiet_NaN()), 4, {0x00, 0x00, 0x00, 0x80}},
        {bits(0.5f), 4, {0x00, 0x00, 0x00, 0x40}},  // scaled by 2^31
        {bits(0.0f), 4, {0x00, 0x00, 0x00, 0x00}},
        {bits(-0.25f), 4, {0x00, 0x00, 0x00, 0xE0}},
        {1, 5, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},  // nothing written
        {1, 0, {}},
    };
    for (const Case& c : cases) {
        Bytes out(c.Expected.size(), 0xAA);
        PackTTAValue(c.Value, c.Width, out.data());
        EXPECT_EQ(out, c.Expected) << c.Value << " in " << c.Width;
    }
}

TEST_F(TTATest, RequestsAreCutAtSizeAndZeroRequestsTouchNothing) {
    const Bytes source = SourcePcm(PlatformFixture("src16s.wav"));
    TExposedTTAIn input;
    input.SetFileName(PlatformFixture("tta16s.tta"));
    input.BeginRead();
    const std::uint8_t* untouched = reinterpret_cast<const std::uint8_t*>(&input);
    const std::uint8_t* buffer = untouched;
    std::uint32_t bytes = 0;
    input.ReadBlock(buffer, bytes);
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(bytes, 0u);

    bytes = static_cast<std::uint32_t>(source.size()) + 1000;  // more than the file holds
    input.ReadData(buffer, bytes);
    EXPECT_EQ(bytes, source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), buffer));
    EXPECT_EQ(input.Position(), input.Size());
    bytes = 100;
    input.ReadBlock(buffer, bytes);
    EXPECT_EQ(bytes, 0u);
    input.EndRead();
}

TEST_F(TTATest, ARunStoppedEarlyLeavesNothingForTheNextRun) {
    const Bytes source = SourcePcm(PlatformFixture("src16s.wav"));
    auto input = Open(PlatformFixture("tta16s.tta"));
    input->BeginRead();
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 10;  // the rest of the decoded block is carried over
    input->ReadData(buffer, bytes);
    ASSERT_EQ(bytes, 10u);
    input->EndRead();
    EXPECT_TRUE(ReadWholeRun(*input, 4096) == source);
}

// Where seeks land is tested with the other inputs' (test_seek_exact).
TEST_F(TTATest, TheInputStaysSeekableWhileOpenAndRefusesSamplesPastTheEnd) {
    TExposedTTAIn input;
    input.SetFileName(PlatformFixture("tta16s.tta"));
    EXPECT_TRUE(input.Seekable());  // before the run
    input.BeginRead();
    EXPECT_TRUE(input.Seekable());
    std::int64_t past = 6616;
    EXPECT_FALSE(input.SeekToSample(past));
    std::int64_t sample = 100;
    EXPECT_TRUE(input.SeekToSample(sample));
    EXPECT_EQ(sample, 100);
    input.EndRead();
    EXPECT_TRUE(input.Seekable());
}

TEST_F(TTATest, FailuresToOpenNameTheirCauseAndLeakNoDescriptor) {
    TTempDir dir;
    Bytes zeroedHeader = ReadFileBytes(PlatformFixture("tta16s.tta"));
    std::fill(zeroedHeader.begin(), zeroedHeader.begin() + 22, 0);
    WriteFileBytes(dir / "zeroed.tta", zeroedHeader);
    const std::string openFailure = "Unable to open TrueAudio-file! Error: \"";
    struct Case {
        std::string Path;
        std::string Message;  // the start of the message
    };
    // An empty, a missing and an unnamed file are in the input contract test.
    const Case cases[] = {
        {dir / "zeroed.tta", openFailure},
    };
    const int descriptors = OpenDescriptorCount();
    for (const Case& c : cases) {
        auto input = Open(c.Path);
        const std::string message = FailureText([&] { input->Channels(); });
        EXPECT_EQ(message.rfind(c.Message, 0), 0u) << c.Path << ": " << message;
        EXPECT_FALSE(input->IsOpen()) << c.Path;
        EXPECT_TRUE(input->Seekable()) << c.Path;
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << c.Path;
    }
}

// The module reads the container itself, as FFmpeg's reader of it did: ID3v2
// tags in front (one with a footer) are stepped over, and a header or frame
// table whose CRC does not match refuses the file.
TEST_F(TTATest, TheContainerIsReadPastTagsInFrontAndRefusedWhenAChecksumFails) {
    const Bytes whole = ReadFileBytes(PlatformFixture("tta8k.tta"));
    const Bytes source = SourcePcm(PlatformFixture("src8k.wav"));
    Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    tagged.resize(tagged.size() + 20);
    const Bytes withFooter = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 5, 1, 2, 3, 4, 5,
                              '3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 5};
    tagged.insert(tagged.end(), withFooter.begin(), withFooter.end());
    tagged.insert(tagged.end(), whole.begin(), whole.end());
    Bytes header = whole;
    header[12] ^= 0x01;  // the sample rate
    Bytes table = whole;
    table[22] ^= 0x01;  // the first frame's size
    const struct {
        const char* Name;
        const Bytes& File;
        bool Decodes;
    } cases[] = {{"tagged", tagged, true}, {"header", header, false}, {"table", table, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        WriteFileBytes(dir / "file.tta", c.File);
        auto input = Open(dir / "file.tta");
        if (c.Decodes) {
            EXPECT_TRUE(ReadWholeRun(*input, 4096) == source);
        } else {
            const std::string message = FailureText([&] { input->Channels(); });
            EXPECT_EQ(message, "Unable to open TrueAudio-file! Error: \"Invalid data found when processing input\"");
        }
    }
}

// The second frame of tta8k.tta is its last 404 bytes but a 93-byte tag: cut
// inside it, the file delivers the first frame and ends early; with one bit
// of its coded samples changed (which only its CRC shows), it delivers the
// first frame and fails as damaged where the second begins, also when the
// run starts inside that frame.
TEST_F(TTATest, ACutOrDamagedSecondFrameDeliversTheFirstThenFailsForWhatItIs) {
    const Bytes whole = ReadFileBytes(PlatformFixture("tta8k.tta"));
    const Bytes source = SourcePcm(PlatformFixture("src8k.wav"));
    Bytes cut = whole;
    cut.resize(whole.size() - 200);
    Bytes flipped = whole;
    flipped[whole.size() - 350] ^= 0x01;
    struct Case {
        const char* Name;
        const Bytes& File;
        std::string Failure;
    };
    const Case cases[] = {
        {"cut", cut, EndsEarlyMessage(8359, 9600)},
        {"flipped", flipped, DamagedMessage(8359)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        WriteFileBytes(dir / "damaged.tta", c.File);
        auto input = Open(dir / "damaged.tta");
        input->BeginRead();
        Bytes decoded;
        const std::string message = ReadUntilFailure(*input, 1000, decoded);
        input->EndRead();
        EXPECT_EQ(message, c.Failure);
        EXPECT_EQ(decoded.size(), 8359u);  // the first frame
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), source.begin()));
    }
    TTempDir dir;
    WriteFileBytes(dir / "damaged.tta", flipped);
    auto input = Open(dir / "damaged.tta");
    input->SetStartSample(9000);
    EXPECT_EQ(ReadRunToFailure(*input, 1000).Failure, DamagedMessage(8359));
}

// The program's client of the module, which the input opens through.
TEST_F(TTATest, AMissingModuleOrEntryPointIsReportedByTheClient) {
    TAuFileStream file(PlatformFixture("tta16s.tta"), TAuFileStream::fmOpenRead);
    {
        TLibraryRebind missing(TTALibrary(), "libcorvanel-tta-absent.so");
        EXPECT_EQ(FailureText([&] { TModuleDecoder decoder(TTALibrary(), file); }),
                  "libcorvanel-tta-absent.so library could not be loaded.");
    }
    {
        // Another library of the program: loaded, but none of the entry points.
        TLibraryRebind wrong(TTALibrary(), MACLibrary().FileName());
        EXPECT_EQ(FailureText([&] { TModuleDecoder decoder(TTALibrary(), file); }),
                  "Entry point TTADecoder_Open is missing in " + MACLibrary().FileName());
    }
    TModuleDecoder decoder(TTALibrary(), file);
    EXPECT_EQ(decoder.Format().Channels, 2);
    EXPECT_EQ(decoder.Format().Bits, 16);
    EXPECT_EQ(decoder.Format().SampleRate, 44100);
    EXPECT_EQ(decoder.Format().Samples, 6615);
    EXPECT_EQ(decoder.Format().FrameLength, 46080);
}

// Found by fuzzing: an APEv2 tag behind the audio whose binary item declares
// half a gigabyte. The demuxer reads such tags while opening; the item is
// refused without the process ever holding a block of that size.
TEST_F(TTATest, ATagItemCannotMakeTheDecoderAskForAHugeBlock) {
    const std::int64_t peak = PeakVirtualBytesWithFfmpegLoaded();
    auto input = Open(PlatformFixture("tta-oversized-tag-item.tta"));
    // The frame table reaches past the file's end: its one frame is cut.
    const TCutRun run = ReadRunToFailure(*input, 4096);
    EXPECT_EQ(run.Failure, EndsEarlyMessage(0, 9600));
    EXPECT_TRUE(run.Data.empty());
    EXPECT_LT(PeakVirtualBytes() - peak, 128 << 20);
}

}  // namespace
}  // namespace corvanel::test
