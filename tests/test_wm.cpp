// The Windows Media input (WMA and MP3) and its sources: the length
// arithmetic, the format walk, the PCM compared with what the ffmpeg program
// decodes, seeking, protected and unreadable files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/Mp3Header.h"
#include "audio/inputs/WMIn.h"
#include "audio/inputs/WmSource.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The input's protected operations, callable one by one.
class TExposedWMIn : public TWMIn {
public:
    using TWMIn::SeekToSample;
};

template <typename TInput = TWMIn>
std::unique_ptr<TInput> OpenInput(const std::string& path) {
    // The reader decodes MP3 with libmpg123 where it is loaded.
    BindCodecLibrariesOnce();
    auto input = std::make_unique<TInput>();
    input->SetFileName(path);
    return input;
}

// The part of the ffmpeg program's output that an input announcing `size` bytes delivers.
Bytes Expected(Bytes reference, std::int64_t size) {
    if (size > 0 && static_cast<std::int64_t>(reference.size()) > size) reference.resize(static_cast<std::size_t>(size));
    return reference;
}

// The WMA fixture with one more object in its ASF header.
Bytes WithHeaderObject(const std::uint8_t (&guid)[16]) {
    const Bytes file = ReadFileBytes(PlatformFixture("wmav2.wma"));
    Bytes object;
    bytes::ByteWriter w(object);
    w.Raw(guid);
    const std::uint64_t size = 24 + 4 + (4 + 4) + (4 + 1) + (4 + 1);
    w.LE64(size);
    w.LE32(0);                                  // no secret data
    w.LE32(4).Raw(Bytes{'D', 'R', 'M', 0});    // protection type
    w.LE32(1).Raw(Bytes{0});                    // key id
    w.LE32(1).Raw(Bytes{0});                    // licence address
    Bytes out = file;
    out.insert(out.begin() + 30, object.begin(), object.end());
    bytes::PutLE64(out.data() + 16, bytes::GetLE64(out.data() + 16) + size);
    bytes::PutLE32(out.data() + 24, bytes::GetLE32(out.data() + 24) + 1);
    return out;
}

constexpr std::uint8_t kContentEncryption[16] = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                                0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
constexpr std::uint8_t kExtendedContentEncryption[16] = {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C,
                                                        0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
constexpr std::uint8_t kUnknownObject[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(WmLength, DurationGivesHundredthsFramesAndBytes) {
    struct Case {
        std::uint64_t Duration;
        std::uint32_t Rate, Channels, Bits;
        std::int32_t DurationCs;
        std::int64_t SampleCount, Size;
    };
    const Case cases[] = {
        {2'345'678'900, 44100, 2, 16, 23457, 10'344'537, 41'378'148},
        {50'000, 44100, 2, 16, 0, 0, 0},               // half a hundredth: to the even 0
        {150'000, 48000, 1, 16, 2, 960, 1920},         // one and a half: to the even 2
        {250'000, 48000, 1, 8, 2, 960, 960},           // two and a half: to the even 2
        {10'000'000, 22050, 6, 24, 100, 22050, 396900},
        {0, 44100, 2, 16, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const TWmLength length = WmLength(c.Duration, c.Rate, c.Channels, c.Bits);
        EXPECT_EQ(length.DurationCs, c.DurationCs) << c.Duration;
        EXPECT_EQ(length.SampleCount, c.SampleCount) << c.Duration;
        EXPECT_EQ(length.Size, c.Size) << c.Duration;
    }
    // A header that claims more than the file can hold at 2 kbit/s is cut to that.
    EXPECT_EQ(PlausibleDuration(2'345'678'900, 1'000'000), 2'345'678'900u);
    EXPECT_EQ(PlausibleDuration(2'345'678'900, 50'000), 2'000'000'000u);
    EXPECT_EQ(PlausibleDuration(UINT64_MAX, UINT64_MAX / 2), UINT64_MAX);
    EXPECT_EQ(PlausibleDuration(10, 0), 0u);
}

TEST(WmFormatWalk, EachRequestPicksTheLastQualifyingFormat) {
    auto pcm = [](std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
        return TWmWaveFormat{channels, rate, bits};
    };
    const std::vector<TWmWaveFormat> offered = {
        pcm(2, 48000, 8),  pcm(2, 48000, 16), pcm(2, 44100, 24), pcm(1, 48000, 24),
        pcm(2, 48000, 16), pcm(2, 48000, 8),  pcm(6, 48000, 16),
        pcm(6, 48000, 24), pcm(8, 44100, 16), pcm(6, 96000, 8),
    };
    struct Case {
        int Request;
        int Chosen;
        TWmWaveFormat Recorded;
    };
    const Case cases[] = {
        // Only 2 channels at 48 kHz, as the output stands; of those the last with the most bits.
        {0, 4, {2, 48000, 16}},
        {6, 9, {6, 96000, 8}},
        {8, 8, {8, 44100, 16}},
        // Climbs while channels, rate and bits all stay at least as large.
        {-1, 7, {6, 48000, 24}},
    };
    const TWmWaveFormat native{2, 48000, 16};
    for (const Case& c : cases) {
        TWmSelection selection;
        EXPECT_EQ(WalkOutputFormats(c.Request, native, 3, offered, selection), c.Chosen) << c.Request;
        EXPECT_EQ((TWmWaveFormat{static_cast<std::uint16_t>(selection.Channels), selection.SampleRate,
                                 static_cast<std::uint16_t>(selection.BitsPerSample)}),
                  c.Recorded)
            << c.Request;
        EXPECT_TRUE(selection.HasAudio);
        EXPECT_EQ(selection.OutputNumber, 3u);
    }

    // A second output that offers nothing better leaves the first one's selection whole.
    TWmSelection selection;
    ASSERT_EQ(WalkOutputFormats(0, native, 0, offered, selection), 4);
    const std::vector<TWmWaveFormat> mono = {pcm(1, 22050, 8)};
    EXPECT_EQ(WalkOutputFormats(0, {1, 22050, 16}, 1, mono, selection), -1);
    EXPECT_EQ(selection.OutputNumber, 0u);
    EXPECT_EQ(selection.Channels, 2u);
    EXPECT_EQ(selection.SampleRate, 48000u);
    EXPECT_EQ(selection.BitsPerSample, 16u);
    EXPECT_EQ(WalkOutputFormats(0, native, 1, {}, selection), -1);
}

TEST(WmFormatWalk, OutputsOfferTheirRateAtEightSixteenAndTwentyFourBits) {
    struct Case {
        std::uint32_t Channels, Bits;
        bool Discrete;
        std::uint32_t Speakers;
        std::vector<std::uint16_t> OfferedChannels;
        std::vector<std::uint16_t> OfferedBits;
    };
    const Case cases[] = {
        {2, 16, false, 0, {2}, {8, 16}},
        {1, 16, false, 0, {1}, {8, 16}},
        {6, 24, false, 0, {2}, {8, 16, 24}},
        {6, 24, true, 0, {2, 6}, {8, 16, 24}},
        {2, 16, true, 6, {2, 6}, {8, 16}},
        {2, 16, true, 8, {2, 8}, {8, 16}},
        {2, 16, true, 5, {2}, {8, 16}},
    };
    for (const Case& c : cases) {
        const std::vector<TWmWaveFormat> formats = OfferedFormats(c.Channels, 32000, c.Bits, c.Discrete, c.Speakers);
        std::vector<TWmWaveFormat> expected;
        for (std::uint16_t channels : c.OfferedChannels)
            for (std::uint16_t bits : c.OfferedBits) expected.push_back({channels, 32000, bits});
        EXPECT_EQ(formats, expected) << c.Channels << " channels, " << c.Bits << " bits, speakers " << c.Speakers;
    }
    EXPECT_EQ(ChannelRequest(TChannelsNumber::cnMaxAvailable), -1);
    EXPECT_EQ(ChannelRequest(TChannelsNumber::cnMonoOrStereo), 0);
    EXPECT_EQ(ChannelRequest(TChannelsNumber::cn5dot1), 6);
    EXPECT_EQ(ChannelRequest(TChannelsNumber::cn7dot1), 8);
    EXPECT_EQ(ChannelRequest(static_cast<TChannelsNumber>(9)), 0);
}

// The references the fixture script made with the ffmpeg program (and lame).
Bytes Reference(const std::string& fixture, const char* kind = "ref") {
    return ReadFileBytes(PlatformFixture(fixture.substr(0, fixture.rfind('.')) + "." + kind + ".raw"));
}


std::unique_ptr<TWMIn> OpenAny(const std::string& path) {
    return path.ends_with(".mp3") ? std::unique_ptr<TWMIn>(OpenInput<TMP3In>(path)) : OpenInput<TWMIn>(path);
}

struct TFixtureCase {
    const char* File;
    std::uint32_t Channels, Rate;
    bool Exact;  // the file states its length
    // The largest difference from the ffmpeg program's samples: MP3 is
    // decoded by libmpg123, whose floats round to FFmpeg's 16-bit values
    // give or take one step; WMA goes through FFmpeg itself.
    int Tolerance;
};
// Two LAME files (MPEG-1 and MPEG-2.5), an MP3 with no header frame, WMA at
// two frame lengths, and PCM in ASF with channels past eight and no layout.
const TFixtureCase FixtureCases[] = {
    {"xing.mp3", 2, 44100, true, 1},         {"mp3-8k-mono.mp3", 1, 8000, true, 1},
    {"noxing.mp3", 2, 44100, false, 1},      {"wmav2.wma", 2, 44100, true, 0},
    {"wmav2-16k-mono.wma", 1, 16000, true, 0}, {"asf-pcm-10ch.wma", 10, 8000, true, 0},
    {"asf-pcm-16ch.wma", 16, 8000, true, 0}, {"asf-pcm-24ch.wma", 24, 8000, true, 0},
};

// Within the case's tolerance, and of the same length (a different length
// gives -1).
void ExpectCloseTo(const TFixtureCase& c, const Bytes& decoded, const Bytes& reference, const std::string& what) {
    const int difference = LargestDifference(decoded, reference);
    EXPECT_GE(difference, 0) << what << ": lengths differ";
    EXPECT_LE(difference, c.Tolerance) << what;
}

TEST(WmInput, DeliversTheSamplesFfmpegDecodesWithinItsRounding) {
    for (const TFixtureCase& c : FixtureCases) {
        SCOPED_TRACE(c.File);
        const Bytes reference = Reference(c.File);
        for (std::uint32_t request : {333u, 65536u}) {
            auto input = OpenAny(PlatformFixture(c.File));
            EXPECT_EQ(input->Channels(), c.Channels);
            EXPECT_EQ(input->SampleRate(), c.Rate);
            EXPECT_EQ(input->BitsPerSample(), 16u);
            // The announced length is what comes: no silence to pad, nothing cut.
            EXPECT_EQ(input->Size(), static_cast<std::int64_t>(reference.size()));
            EXPECT_EQ(input->SizeExact(), c.Exact);
            ExpectCloseTo(c, ReadWholeRun(*input, request), reference, "request " + std::to_string(request));
        }
    }
}

TEST(WmInput, LameHeaderFilesMatchLameWithinRounding) {
    for (const char* file : {"xing.mp3", "mp3-8k-mono.mp3"}) {
        auto input = OpenAny(PlatformFixture(file));
        const int difference = LargestDifference(ReadWholeRun(*input, 65536), Reference(file, "lame"));
        EXPECT_GE(difference, 0) << file << ": lengths differ";
        EXPECT_LE(difference, 2) << file;
    }
}

TEST(WmInput, ChannelsPastEightConvertAsTheyAreOrFailWithAMessage) {
    for (const char* file : {"asf-pcm-10ch.wma", "asf-pcm-24ch.wma"}) {
        SCOPED_TRACE(file);
        const std::string path = PlatformFixture(file);
        // The widest output: all channels, as they are.
        auto widest = OpenInput(path);
        widest->SetOutputChannels(TChannelsNumber::cnMaxAvailable);
        EXPECT_EQ(LargestDifference(ReadWholeRun(*widest, 4096), Reference(file)), 0);
        // Nothing says which speaker each channel feeds, so there is no 5.1 mix.
        auto mixed = OpenInput(path);
        mixed->SetOutputChannels(TChannelsNumber::cn5dot1);
        EXPECT_EQ(FailureText([&] { mixed->Channels(); }), "File has no audio stream in a format this input delivers");
        EXPECT_FALSE(mixed->IsOpen());
        EXPECT_TRUE(ReadWholeRun(*mixed, 4096).empty());
    }
}

TEST(WmInput, SeeksLandOnTheSampleAskedForBeforeAndDuringARun) {
    for (const TFixtureCase& c : FixtureCases) {
        SCOPED_TRACE(c.File);
        const Bytes reference = Reference(c.File);
        const std::size_t frameBytes = c.Channels * 2;
        const std::int64_t frames = static_cast<std::int64_t>(reference.size() / frameBytes);
        for (std::int64_t target : {std::int64_t{1}, frames / 3, frames - 5}) {
            const Bytes tail(reference.begin() + static_cast<std::ptrdiff_t>(target * frameBytes), reference.end());
            auto before = OpenAny(PlatformFixture(c.File));
            before->SetStartSample(target);
            // An open end runs one frame past the source (the range is
            // inclusive); the last frame is named to ask for what is there.
            before->SetEndSample(frames - 1);
            ExpectCloseTo(c, ReadWholeRun(*before, 4096), tail, "start " + std::to_string(target));

            auto during = OpenAny(PlatformFixture(c.File));
            during->BeginRead();
            const std::uint8_t* buffer = nullptr;
            std::uint32_t bytes = 1000;
            during->ReadData(buffer, bytes);
            ASSERT_TRUE(during->Seek(target));
            ExpectCloseTo(c, ReadRest(*during, 4096), tail, "seek " + std::to_string(target));
            during->EndRead();
        }
    }
}

TEST(WmLength, HeadersGiveTheSamplesTheDecoderDelivers) {
    struct Mp3Case {
        TMp3Header Header;
        std::int64_t Samples;
    };
    const Mp3Case mp3[] = {
        {{40, 1152, true, 576, 1404}, 44100},     // LAME: delay and padding cut
        {{23, 576, true, 576, 672}, 12000},
        {{10, 1152, true, 576, 100}, 11520 - 576 - 529},  // padding within the decoder's delay cuts nothing
        {{10, 1152, false, 0, 0}, 11520},         // Xing or VBRI without delays: every frame
        {{-1, 0, false, 0, 0}, -1},               // no header frame
    };
    for (const Mp3Case& c : mp3) EXPECT_EQ(Mp3DeliveredSamples(c.Header), c.Samples) << c.Header.Frames;
    // 22 frames in the packets, cut to the millisecond; the first one never comes.
    EXPECT_EQ(WmaDeliveredSamples(10'210'000, 44100, 2048), 21 * 2048);
    EXPECT_EQ(WmaDeliveredSamples(14'080'000, 8000, 512), 21 * 512);
    EXPECT_EQ(WmaDeliveredSamples(0, 8000, 512), 0);
    EXPECT_EQ(WmaFrameLength(8000, 2), 512u);
    EXPECT_EQ(WmaFrameLength(22050, 1), 1024u);
    EXPECT_EQ(WmaFrameLength(32000, 1), 1024u);
    EXPECT_EQ(WmaFrameLength(32000, 2), 2048u);
    EXPECT_EQ(WmaFrameLength(44100, 2), 2048u);
}

TEST(WmInput, MoreSpeakersAreMixedAsFfmpegMixesThem) {
    const std::string path = PlatformFixture("wmav2.wma");
    auto input = OpenInput(path);
    EXPECT_FALSE(input->HighPrecision());
    input->SetOutputChannels(TChannelsNumber::cn5dot1);
    EXPECT_TRUE(input->HighPrecision());
    input->SetHighPrecision(false);  // ignored while more than stereo is asked for
    EXPECT_TRUE(input->HighPrecision());
    EXPECT_EQ(input->Channels(), 6u);
    EXPECT_EQ(input->BitsPerSample(), 16u);
    EXPECT_TRUE(ReadWholeRun(*input, 65536) == Expected(FfmpegS16(path, "-ac 6"), input->Size()));

    // Back to stereo: open again in the new format.
    input->SetOutputChannels(TChannelsNumber::cnMonoOrStereo);
    input->SetHighPrecision(false);
    EXPECT_FALSE(input->HighPrecision());
    EXPECT_EQ(input->Channels(), 2u);
}

// MP3 speakers are placed by the reader itself, not by FFmpeg's mixer:
// mono feeds the centre, stereo the front pair, as the ffmpeg program mixes,
// within the rounding of the two decoders.
TEST(WmInput, Mp3SpeakersArePlacedAsFfmpegMixesThem) {
    const struct {
        const char* File;
        TChannelsNumber Request;
        std::uint32_t Channels;
    } cases[] = {
        {"mp3-8k-mono.mp3", TChannelsNumber::cn5dot1, 6},
        {"xing.mp3", TChannelsNumber::cn7dot1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string path = PlatformFixture(c.File);
        auto input = OpenInput<TMP3In>(path);
        input->SetOutputChannels(c.Request);
        ASSERT_EQ(input->Channels(), c.Channels);
        ASSERT_EQ(input->BitsPerSample(), 16u);
        const Bytes decoded = ReadWholeRun(*input, 65536);
        const int difference =
            LargestDifference(decoded, FfmpegS16(path, "-ac " + std::to_string(c.Channels)));
        EXPECT_GE(difference, 0) << "lengths differ";
        EXPECT_LE(difference, 1);
    }
}

// With no frame count in the file, the length announced is what the frames
// add up to: the tagged file (ID3v2 before its frames, ID3v1 after) was
// once announced a frame longer than it is and padded with silence.
TEST(WmInput, AnMp3WithoutAFrameCountAnnouncesWhatItsFramesHold) {
    for (const std::string& path : {PlatformFixture("noxing.mp3"), FixturePath("tags/tagged-id3v2.mp3")}) {
        SCOPED_TRACE(path);
        auto input = OpenInput<TMP3In>(path);
        ASSERT_EQ(input->Channels(), 2u);  // opens
        const Bytes reference = FfmpegS16(path);
        EXPECT_EQ(input->Size(), static_cast<std::int64_t>(reference.size()));
        EXPECT_FALSE(input->SizeExact());
        const int difference = LargestDifference(ReadWholeRun(*input, 4096), reference);
        EXPECT_GE(difference, 0) << "lengths differ";
        EXPECT_LE(difference, 1);
    }
}

TEST(WmInput, AnAttachedStreamAndAFileStartingThirtyBytesLateReadTheSame) {
    const Bytes file = ReadFileBytes(PlatformFixture("wmav2.wma"));
    const Bytes reference = FfmpegS16(PlatformFixture("wmav2.wma"));
    TWMIn input;
    const auto [first, second] = TwoRunsOverAttachedStream(input, file, 4096);
    EXPECT_TRUE(first == Expected(reference, static_cast<std::int64_t>(first.size())));
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(second == first);

    TTempDir dir;
    Bytes late = file;
    late.insert(late.begin(), 30, 0);
    WriteFileBytes(dir / "late.wma", late);
    auto lateInput = OpenInput(dir / "late.wma");
    EXPECT_TRUE(ReadWholeRun(*lateInput, 4096) == first);
}

// A damaged header can name any position: one past what a view of the
// file from a later start can reach is refused, never wrapped around
// (the sanitizer builds catch the overflow itself).
TEST(WmInput, AViewFromALaterStartRefusesPositionsPastAnyFile) {
    TMemoryStream file(Bytes(100, 0));
    TStreamFrom view(file, 30);
    EXPECT_EQ(view.Seek(70, TSeekOrigin::soBeginning), 70);
    EXPECT_EQ(view.Seek(-10, TSeekOrigin::soEnd), 60);
    // The last position the file's stream can stand at, and one past it.
    EXPECT_EQ(view.Seek(INT64_MAX - 30, TSeekOrigin::soBeginning), INT64_MAX - 30);
    EXPECT_EQ(view.Seek(INT64_MAX - 29, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(view.Seek(INT64_MAX, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(view.Seek(INT64_MAX - 70, TSeekOrigin::soEnd), -1);
    EXPECT_EQ(view.Seek(-71, TSeekOrigin::soEnd), -1);
}

TEST(WmInput, SeekingDropsTheBufferInHandAndStartsAtTheNewPosition) {
    const std::string path = PlatformFixture("wmav2.wma");
    const Bytes reference = FfmpegS16(path);
    TExposedWMIn input;
    input.SetFileName(path);
    std::int64_t sample = 5000;
    EXPECT_FALSE(input.SeekToSample(sample));  // not running
    // Naming the file opened it; the refused seek neither closed it nor moved it.
    EXPECT_TRUE(input.IsOpen());

    input.BeginRead();
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 1000;  // leaves the rest of a decoded buffer in hand
    input.ReadData(buffer, bytes);
    ASSERT_EQ(bytes, 1000u);
    EXPECT_TRUE(Bytes(buffer, buffer + bytes) == Bytes(reference.begin(), reference.begin() + bytes));
    EXPECT_TRUE(input.Seek(0));
    const Bytes again = ReadRest(input, 4096);
    input.EndRead();
    EXPECT_TRUE(again == Expected(reference, input.Size()));
}

TEST(WmInput, ProtectedContentIsRefusedAndLeavesNothingOpen) {
    TTempDir dir;
    WriteFileBytes(dir / "plain.wma", WithHeaderObject(kUnknownObject));
    WriteFileBytes(dir / "protected.wma", WithHeaderObject(kContentEncryption));
    WriteFileBytes(dir / "protected2.wma", WithHeaderObject(kExtendedContentEncryption));

    // The object inserted as such does not stop the file from opening.
    auto plain = OpenInput(dir / "plain.wma");
    EXPECT_EQ(plain->Channels(), 2u);

    const int descriptors = OpenDescriptorCount();
    for (const char* name : {"protected.wma", "protected2.wma"}) {
        auto input = OpenInput(dir / name);
        EXPECT_EQ(FailureText([&] { input->Channels(); }), "File is protected") << name;
        EXPECT_FALSE(input->IsOpen()) << name;
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << name;
    }
}

TEST(WmInput, FilesTheReaderCannotOpenEndWithAMessage) {
    TTempDir dir;
    Bytes zeroedHeader = ReadFileBytes(PlatformFixture("wmav2.wma"));
    std::fill(zeroedHeader.begin(), zeroedHeader.begin() + 4096, 0);
    WriteFileBytes(dir / "zeroed.wma", zeroedHeader);
    WriteFileBytes(dir / "zeros.mp3", Bytes(20000, 0));
    const int descriptors = OpenDescriptorCount();
    // Text, an empty, a missing and an unnamed file are in the input contract test.
    for (const char* name : {"zeroed.wma", "zeros.mp3"}) {
        auto input = OpenInput(dir / name);
        EXPECT_EQ(FailureText([&] { input->SampleRate(); }), "File is not a readable WMA or MP3 file") << name;
        EXPECT_FALSE(input->IsOpen()) << name;
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << name;
        EXPECT_TRUE(ReadWholeRun(*input, 4096).empty()) << name;
    }
}

// Opens `path` with the process allowed `spare` descriptors past those it
// holds, writes the failure's message and reason to standard error, and ends.
// Naming the file opens it, so it is named under the limit; the format read
// raises the failure the open kept.
[[noreturn]] void OpenUnderDescriptorLimit(const std::string& path, int spare) {
    BindCodecLibrariesOnce();
    const std::unique_ptr<TWMIn> input =
        path.ends_with(".mp3") ? std::make_unique<TMP3In>() : std::make_unique<TWMIn>();
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ::close(lowestFree);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    input->SetFileName(path);
    try {
        input->SampleRate();
        std::fputs("opened\n", stderr);
    } catch (const EAuException& e) {
        std::fprintf(stderr, "%s|%s\n", e.what(), e.Reason().c_str());
    }
    std::_Exit(0);
}

// A descriptor limit met while opening the file, or while loading FFmpeg
// for it, fails with the system's reason in each of the input's paths. Each
// case runs in a fresh process, where FFmpeg is not loaded yet.
TEST(WmInputDeathTest, ADescriptorLimitFailsWithTheSystemsReason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer, built in beside AddressSanitizer, probes memory through a pipe, "
                    "which the descriptor limit refuses it, and then reports a false invalid vptr";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* File;
        int Spare;
        const char* Failure;
    };
    const Case cases[] = {
        {"wmav2.wma", 0, "Cannot open file [^|]*/wmav2\\.wma\\|Too many open files"},
        {"xing.mp3", 0, "Cannot open file [^|]*/xing\\.mp3\\|Too many open files"},
        {"wmav2.wma", 1, "The FFmpeg libraries could not be loaded\\.\\|Too many open files"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(OpenUnderDescriptorLimit(PlatformFixture(c.File), c.Spare), testing::ExitedWithCode(0), c.Failure)
            << c.File << " with " << c.Spare << " spare";
    }
}

TEST(WmInput, AnMp3HeaderClaimingHoursAnnouncesNoMoreThanTheFileCanHold) {
    Bytes file = ReadFileBytes(PlatformFixture("xing.mp3"));
    const auto tag = std::search(file.begin(), file.end(), std::begin("Info"), std::end("Info") - 1);
    ASSERT_NE(tag, file.end());
    const std::size_t frames = static_cast<std::size_t>(tag - file.begin()) + 8;  // after the flags
    ASSERT_NE(bytes::GetBE32(file.data() + frames - 4) & 1, 0u) << "no frame count in the tag";
    bytes::PutBE32(file.data() + frames, 0x7FFFFFFF);  // some 25 000 hours
    TTempDir dir;
    WriteFileBytes(dir / "long.mp3", file);
    auto input = OpenInput<TMP3In>(dir / "long.mp3");
    EXPECT_EQ(input->SampleRate(), 44100u);  // opens
    const std::int64_t bytesPerSecond = 44100 * 4;
    EXPECT_GT(input->Size(), 0);
    EXPECT_LE(input->Size(), static_cast<std::int64_t>(file.size()) * 4 * bytesPerSecond / 1000);
}

// A file cut short of the length its header states fails rather than being
// padded; one whose length is an estimate ends where its data does.
TEST(WmInput, ACutFileFailsWhenItsHeaderStatesItsLength) {
    TTempDir dir;
    Bytes cutMp3 = ReadFileBytes(PlatformFixture("xing.mp3"));
    cutMp3.resize(cutMp3.size() / 2);
    WriteFileBytes(dir / "xing.mp3", cutMp3);
    Bytes cutEstimate = ReadFileBytes(PlatformFixture("noxing.mp3"));
    cutEstimate.resize(cutEstimate.size() / 2);
    WriteFileBytes(dir / "noxing.mp3", cutEstimate);
    struct Case {
        std::string Path;
        const char* Reference;
        const char* Failure;  // the start of it
        int Tolerance;        // as in FixtureCases
    };
    const Case cases[] = {
        {PlatformFixture("wmav2-cut.wma"), "wmav2.wma", "The file ends early: ", 0},
        {dir / "xing.mp3", "xing.mp3", "The file ends early: ", 1},
        {dir / "noxing.mp3", "noxing.mp3", "(none)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        auto input = OpenAny(c.Path);
        Bytes decoded;
        input->BeginRead();
        const std::string failure = ReadUntilFailure(*input, 4096, decoded);
        input->EndRead();
        EXPECT_EQ(failure.rfind(c.Failure, 0), 0u) << failure;
        EXPECT_FALSE(decoded.empty());
        // What came is the start of the whole file's samples, but for the
        // last frame (2048 stereo samples at most), which the cut damaged.
        const std::size_t lastFrame = 2048 * 4;
        const Bytes whole = Reference(c.Reference);
        ASSERT_GT(decoded.size(), lastFrame);
        ASSERT_LE(decoded.size(), whole.size());
        const auto sound = static_cast<std::ptrdiff_t>(decoded.size() - lastFrame);
        const int difference =
            LargestDifference(Bytes(decoded.begin(), decoded.begin() + sound), Bytes(whole.begin(), whole.begin() + sound));
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, c.Tolerance);
    }
}

}  // namespace
}  // namespace corvanel::test
