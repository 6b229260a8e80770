// The Windows Media input over MP3 and WMA files whose headers or data do not
// tell the truth: frame counts the frames do not match, damage a decoder
// conceals, a play duration no file could last. Each file is made here from
// a committed fixture and compared with what the ffmpeg program decodes from
// the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/inputs/AsfHeader.h"
#include "audio/inputs/WMIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename TInput>
std::unique_ptr<TInput> OpenInput(const std::string& path) {
    BindCodecLibrariesOnce();
    auto input = std::make_unique<TInput>();
    input->SetFileName(path);
    return input;
}

// xing.mp3: a LAME header frame stating 40 frames of 1152 samples, a delay
// of 576 and a padding of 1404; 44100 samples delivered.
constexpr std::int64_t kXingSamples = 44100;
constexpr std::int64_t kLameDelay = 576 + 529;

// Where the frame count of xing.mp3's Info header lies.
std::size_t FrameCountAt(const Bytes& file) {
    const auto tag = std::search(file.begin(), file.end(), std::begin("Info"), std::end("Info") - 1);
    return static_cast<std::size_t>(tag - file.begin()) + 8;
}

Bytes WithFrameCount(std::uint32_t frames) {
    Bytes file = ReadFileBytes(PlatformFixture("xing.mp3"));
    bytes::PutBE32(file.data() + FrameCountAt(file), frames);
    return file;
}

Bytes Joined(const Bytes& between = {}) {
    Bytes file = ReadFileBytes(PlatformFixture("xing.mp3"));
    const Bytes second = file;
    file.insert(file.end(), between.begin(), between.end());
    file.insert(file.end(), second.begin(), second.end());
    return file;
}

// Where the frame count disagrees with the frames, every frame is decoded
// and cut as FFmpeg cuts it: files joined one after another keep all their
// samples (and the second header frame, which decodes as silence); a count
// too small drops the padding where it puts it and keeps the real end; a
// count of 0 still has the delay cut. The lengths are counted, not stated.
TEST(Mp3FrameCount, FramesTheCountDoesNotMatchDecodeAsFfmpegDecodesThem) {
    struct Case {
        const char* Name;
        Bytes File;
        std::int64_t Samples;  // what the ffmpeg program gives, checked below too
    };
    const Case cases[] = {
        {"joined", Joined(), 2 * 40 * 1152 + 1152 - kLameDelay},
        {"a quarter of the count", WithFrameCount(10), kXingSamples},
        {"a count of 0", WithFrameCount(0), 40 * 1152 - kLameDelay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        WriteFileBytes(dir / "x.mp3", c.File);
        const Bytes reference = FfmpegS16(dir / "x.mp3");
        ASSERT_EQ(static_cast<std::int64_t>(reference.size()), c.Samples * 4);
        auto input = OpenInput<TMP3In>(dir / "x.mp3");
        ASSERT_EQ(input->Channels(), 2u);  // opens
        EXPECT_EQ(input->Size(), c.Samples * 4);
        EXPECT_FALSE(input->SizeExact());
        const Bytes decoded = ReadWholeRun(*input, 4096);
        const int difference = LargestDifference(decoded, reference);
        EXPECT_GE(difference, 0) << "lengths differ: " << decoded.size() << " against " << reference.size();
        EXPECT_LE(difference, 1);
        EXPECT_EQ(input->Concealed().Frames, 0);
    }
}

// What a damage test reads: the whole run, or what came before it failed.
struct TDamagedRun {
    TCutRun Run;
    TConcealment Concealed;
};

TDamagedRun ReadDamaged(const std::string& path, bool strict) {
    auto input = path.ends_with(".mp3") ? std::unique_ptr<TWMIn>(OpenInput<TMP3In>(path)) : OpenInput<TWMIn>(path);
    input->SetStrictDamage(strict);
    TDamagedRun result;
    result.Run = ReadRunToFailure(*input, 4096);
    result.Concealed = input->Concealed();
    return result;
}

struct TDamageCase {
    const char* Fixture;
    std::size_t At;               // the damaged bytes
    std::size_t Count;
    std::uint8_t Fill;            // 0: a run of zeros; else a pattern
    std::int64_t Frames;          // concealed
    std::int64_t FrameSamples;
    std::int64_t FirstSample;     // of the concealed frame, from the file's start
};

// The middle of xing.mp3 (300 bytes of noise over the header of its 21st
// frame, which libmpg123 skips to find the next: 20 frames in, less the
// delay), and
// 64 zero bytes in an ASF packet of wmav2.wma that the container loses with
// the frame it held (its 12th).
const TDamageCase kDamageCases[] = {
    {"xing.mp3", 8567, 300, 0x5A, 1, 1152, 20 * 1152 - kLameDelay},
    {"wmav2.wma", 11000, 64, 0, 1, 2048, 11 * 2048},
};

// A lossy file damaged in its middle converts: the frame lost to the damage
// comes out as silence in its place, so the rest keeps its place and the
// file its length, and the input reports the frame and where it lay. A
// conversion strict about damage fails there instead; an intact file
// reports nothing.
TEST(WmConcealment, ALostFrameIsSilenceInItsPlaceAndIsReported) {
    for (const TDamageCase& c : kDamageCases) {
        SCOPED_TRACE(c.Fixture);
        const std::string fixture = PlatformFixture(c.Fixture);
        Bytes file = ReadFileBytes(fixture);
        for (std::size_t i = 0; i < c.Count; ++i)
            file[c.At + i] = c.Fill == 0 ? 0 : static_cast<std::uint8_t>(c.Fill + 37 * i);
        TTempDir dir;
        const std::string extension = fixture.substr(fixture.rfind('.'));
        const std::string path = dir / ("damaged" + extension);
        WriteFileBytes(path, file);

        const TDamagedRun intact = ReadDamaged(fixture, false);
        ASSERT_EQ(intact.Run.Failure, "");
        EXPECT_EQ(intact.Concealed.Frames, 0);
        EXPECT_EQ(intact.Concealed.FirstSample, -1);

        const TDamagedRun damaged = ReadDamaged(path, false);
        EXPECT_EQ(damaged.Run.Failure, "");
        EXPECT_EQ(damaged.Concealed.Frames, c.Frames);
        EXPECT_EQ(damaged.Concealed.FirstSample, c.FirstSample);
        ASSERT_EQ(damaged.Run.Data.size(), intact.Run.Data.size());
        const auto first = static_cast<std::ptrdiff_t>(c.FirstSample * 4);
        const auto lost = static_cast<std::ptrdiff_t>(c.Frames * c.FrameSamples * 4);
        const Bytes& data = damaged.Run.Data;
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + first, intact.Run.Data.begin()));
        EXPECT_TRUE(std::all_of(data.begin() + first, data.begin() + first + lost, [](std::uint8_t b) { return b == 0; }));
        if (extension == ".wma") {
            // FFmpeg decodes the same packets after the loss, without the silence.
            const Bytes reference = FfmpegS16(path);
            ASSERT_EQ(reference.size() + static_cast<std::size_t>(lost), data.size());
            EXPECT_TRUE(std::equal(data.begin() + first + lost, data.end(), reference.begin() + first));
        }

        const TDamagedRun strict = ReadDamaged(path, true);
        EXPECT_EQ(strict.Run.Failure, DamagedMessage(c.FirstSample));
        EXPECT_LE(strict.Run.Data.size(), static_cast<std::size_t>(first + lost));
    }
}

// Without a frame count the length is what the frames hold when counted,
// which leaves out what the library skips: the damage is reported, and
// nothing stands in for it.
TEST(WmConcealment, AnMp3WithoutAFrameCountReportsALostFrameWithoutSilence) {
    Bytes file = ReadFileBytes(PlatformFixture("noxing.mp3"));
    const std::size_t middle = file.size() / 2;
    for (std::size_t i = 0; i < 300; ++i) file[middle + i] = static_cast<std::uint8_t>(0x5A + 37 * i);
    TTempDir dir;
    WriteFileBytes(dir / "damaged.mp3", file);
    const TDamagedRun intact = ReadDamaged(PlatformFixture("noxing.mp3"), false);
    const TDamagedRun damaged = ReadDamaged(dir / "damaged.mp3", false);
    EXPECT_EQ(damaged.Run.Failure, "");
    EXPECT_EQ(damaged.Concealed.Frames, 1);
    const Bytes& data = damaged.Run.Data;
    ASSERT_EQ(data.size() + 1152 * 4, intact.Run.Data.size());
    const auto first = static_cast<std::ptrdiff_t>(damaged.Concealed.FirstSample * 4);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + first, intact.Run.Data.begin()));
}

// Tags between MP3 files joined one after another are passed over by the
// library as damage would be, but are none.
TEST(WmConcealment, ATagBetweenJoinedMp3FilesIsNoDamage) {
    Bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 100};
    tag.resize(tag.size() + 100);
    TTempDir dir;
    WriteFileBytes(dir / "joined.mp3", Joined(tag));
    const TDamagedRun run = ReadDamaged(dir / "joined.mp3", true);
    EXPECT_EQ(run.Run.Failure, "");
    EXPECT_EQ(run.Concealed.Frames, 0);
    EXPECT_EQ(static_cast<std::int64_t>(run.Run.Data.size()), (2 * 40 * 1152 + 1152 - kLameDelay) * 4);
}

// Found by fuzzing: a packet whose timestamp jumps hours past the last one.
// The frames it shows missing are silence only up to the stated length, and
// handed out a piece at a time: the process never holds a block the size of
// the gap, nor a note for every frame in it.
TEST(WmConcealment, ATimestampJumpingHoursAheadFillsNoMoreThanTheStatedLength) {
    const std::int64_t peak = PeakVirtualBytesWithFfmpegLoaded();
    auto input = OpenInput<TWMIn>(PlatformFixture("wma-stamp-gap.wma"));
    ASSERT_GT(input->SampleRate(), 0u);
    const TCutRun run = ReadRunToFailure(*input, 65536);
    EXPECT_EQ(run.Failure, "");
    EXPECT_LE(static_cast<std::int64_t>(run.Data.size()), input->Size());
    const std::int64_t frameBytes = input->Channels() * 2;
    EXPECT_GT(input->Concealed().Frames, 0);
    EXPECT_LE(input->Concealed().Frames * 512 * frameBytes, input->Size());
    EXPECT_LT(PeakVirtualBytes() - peak, 128 << 20);
}

// Found by fuzzing: an ASF file properties object stating a play duration of
// 738236625999126 x 100 ns (over two years). The sample count it gives
// overflowed 64 bits; now the length is bounded by what the file's bytes can
// hold at the lowest rate the codecs encode at, and taken as an estimate.
TEST(WmLengthBounds, APlayDurationNoFileCouldLastIsCappedToWhatTheFileHolds) {
    const std::string path = PlatformFixture("wma-play-duration-overflow.wma");
    auto input = OpenInput<TWMIn>(path);
    ASSERT_GT(input->SampleRate(), 0u);
    const std::int64_t fileBytes = static_cast<std::int64_t>(ReadFileBytes(path).size());
    // 2 kbit/s: 4 ms a byte.
    const std::int64_t longest = fileBytes * 4 * input->SampleRate() / 1000 * input->Channels() * 2;
    EXPECT_GT(input->Size(), 0);
    EXPECT_LE(input->Size(), longest);
    EXPECT_FALSE(input->SizeExact());
    // Its packets hold nothing that decodes: the run ends, without a length to fail.
    EXPECT_EQ(ReadRunToFailure(*input, 4096).Failure, "");

    // Durations to the largest a header can state stay lengths.
    for (const std::int64_t duration : {std::int64_t{738236625999126}, INT64_MAX}) {
        const std::int64_t samples = WmaDeliveredSamples(duration, 96000, 2048);
        EXPECT_GT(samples, 0) << duration;
        EXPECT_EQ(samples % 2048, 0) << duration;
    }
}

}  // namespace
}  // namespace corvanel::test
