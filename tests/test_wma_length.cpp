// test-layer: inputs
// The length a WMA file states must be what the whole file decodes to,
// whatever its header's duration (to the millisecond, rounded either way)
// says, and a file cut short must still fail as cut by the header's count.
// The files come from FFmpeg's encoders at every frame length and at the
// rates where the millisecond falls on either side of a frame's end; the
// ffmpeg program's decode is the reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/AsfHeader.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct TMade {
    int Version;
    int Rate;
    int Channels;
    const char* Seconds;
};

std::string Describe(const TMade& m) {
    return "wmav" + std::to_string(m.Version) + " " + std::to_string(m.Rate) + " Hz " +
           std::to_string(m.Channels) + " ch " + m.Seconds + " s";
}

// Encodes a tone (with a little noise, so that every band codes something);
// false when ffmpeg failed. The bit rate suits the rate, without noise
// coding where the tables allow it.
bool MakeWma(const TMade& m, const std::string& path) {
    const char* bitRate = m.Rate <= 8000 ? "32k" : m.Rate <= 16000 ? "48k" : m.Rate <= 22050 ? "64k" : "128k";
    const std::string rate = std::to_string(m.Rate);
    const TRunResult r = Bash("ffmpeg -nostdin -v error -y -f lavfi -i " +
                              Quote("sine=f=440:r=" + rate + ":d=" + m.Seconds) + " -f lavfi -i " +
                              Quote("anoisesrc=r=" + rate + ":a=0.05:seed=7:d=" + m.Seconds) +
                              " -filter_complex amix=inputs=2 -ac " + std::to_string(m.Channels) + " -c:a wmav" +
                              std::to_string(m.Version) + " -b:a " + bitRate + " " + Quote(path));
    return r.Status == 0;
}

// Where the ASF data packets lie: the first one's offset and their one size.
struct TAsfPackets {
    std::size_t First = 0;
    std::size_t Size = 0;
    std::size_t Count = 0;
    std::size_t PropertiesAt = 0;  // the file properties object
};

TAsfPackets FindPackets(const Bytes& file) {
    TAsfPackets found;
    if (file.size() < 30) return found;
    static constexpr std::uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    const std::uint64_t headerSize = bytes::GetLE64(file.data() + 16);
    for (std::size_t at = 30; at + 24 <= headerSize && at + 24 <= file.size();) {
        const std::uint64_t size = bytes::GetLE64(file.data() + at + 16);
        if (size < 24) break;
        if (std::equal(std::begin(kFileProperties), std::end(kFileProperties), file.begin() + static_cast<long>(at)) &&
            at + 100 <= file.size()) {
            found.PropertiesAt = at;
            found.Size = bytes::GetLE32(file.data() + at + 92);
        }
        at += size;
    }
    // The data object: identity, size, file identity, packet count, two reserved bytes.
    if (headerSize + 50 <= file.size()) {
        found.First = headerSize + 50;
        found.Count = bytes::GetLE64(file.data() + headerSize + 40);
    }
    return found;
}

std::string WavOf(const std::string& wma) {
    return wma + ".wav";
}

// Every rate's frame length (512, 1024, 2048 samples; version 1 at 32 kHz
// has 1024), mono and stereo, at lengths that end a frame early, late and
// near a frame's end. At 48 kHz the header of FFmpeg's file states a
// millisecond more than its frames last and crosses a frame's end.
TEST(WmaLength, AWholeFileConvertsToWhatFfmpegDecodes) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    std::vector<TMade> made;
    for (const int version : {1, 2})
        for (const int rate : {8000, 16000, 22050, 32000, 44100, 48000})
            for (const int channels : {1, 2})
                for (const char* seconds : {"1", "0.37", "2.5"}) made.push_back({version, rate, channels, seconds});
    int index = 0;
    for (const TMade& m : made) {
        SCOPED_TRACE(Describe(m));
        const std::string path = dir / ("f" + std::to_string(index++) + ".wma");
        ASSERT_TRUE(MakeWma(m, path));
        const Bytes reference = FfmpegS16(path);
        ASSERT_FALSE(reference.empty());
        const TRunResult converted = RunProgram(CORVANEL_CONVERT, {"-o", dir / "", path});
        ASSERT_EQ(converted.Status, 0) << converted.Out << converted.Err;
        const TWavReadBack wav = ReadWavWithLibsndfile(WavOf(path));
        ASSERT_TRUE(wav.Opened);
        EXPECT_EQ(wav.SampleRate, m.Rate);
        ASSERT_EQ(wav.Channels, m.Channels);
        EXPECT_EQ(wav.Data.size() / (2u * m.Channels), reference.size() / (2u * m.Channels));
        // The same decoder on both sides: the float samples round alike
        // but for a step.
        const int difference = LargestDifference(wav.Data, reference);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1);
    }
}

// A file that lacks packets has only its header to state its length: it
// fails as cut, naming the header's count, whether it lost its middle on
// or only its last packets. (One that lacks only the padding of its last
// packet delivers all its frames, and fails only where the header states
// one more.)
TEST(WmaLength, ACutFileFailsByTheHeadersCount) {
    BindCodecLibrariesOnce();
    TTempDir dir;
    const TMade made[] = {
        {2, 48000, 2, "3"},
        {1, 48000, 1, "3"},
        {2, 44100, 2, "3"},
        {1, 22050, 1, "3"},
        {2, 8000, 2, "3"},
    };
    int index = 0;
    for (const TMade& m : made) {
        const std::string whole = dir / ("w" + std::to_string(index++) + ".wma");
        ASSERT_TRUE(MakeWma(m, whole));
        const Bytes file = ReadFileBytes(whole);
        const TAsfPackets packets = FindPackets(file);
        ASSERT_GT(packets.Size, 0u);
        ASSERT_GT(packets.Count, 4u);
        const std::int64_t wholeSamples = static_cast<std::int64_t>(FfmpegS16(whole).size()) / (2 * m.Channels);
        TMemoryStream stream(file);
        const TAsfHeader asf = InspectAsfHeader(stream);
        const std::int64_t stated =
            WmaDeliveredSamples(asf.Duration, static_cast<std::uint32_t>(m.Rate),
                                WmaFrameLength(static_cast<std::uint32_t>(m.Rate), m.Version));
        // The header's rule never states less than the whole file holds.
        ASSERT_GE(stated, wholeSamples);
        const struct {
            const char* What;
            std::size_t Keep;
        } cuts[] = {
            {"in the middle", file.size() / 2},
            {"two packets short", packets.First + (packets.Count - 2) * packets.Size},
        };
        for (const auto& cut : cuts) {
            SCOPED_TRACE(Describe(m) + ", cut " + cut.What);
            const std::string path = dir / ("cut" + std::to_string(index++) + ".wma");
            WriteFileBytes(path, Bytes(file.begin(), file.begin() + static_cast<long>(cut.Keep)));
            const TRunResult converted = RunProgram(CORVANEL_CONVERT, {"-o", dir / "", path});
            EXPECT_NE(converted.Status, 0);
            std::smatch match;
            const std::string said = converted.Out + converted.Err;
            ASSERT_TRUE(std::regex_search(said, match, std::regex("The file ends early: ([0-9]+) of ([0-9]+) samples")))
                << said;
            EXPECT_EQ(std::stoll(match[2]), stated);
            EXPECT_LT(std::stoll(match[1]), wholeSamples);
        }
    }
}

// The data object counts its packets and the file properties give their
// one size: the file is whole only while the stream holds every one of them
// and the counts are a stored file's.
TEST(WmaLength, TheHeaderTellsAWholeFileFromOneThatLacksPackets) {
    const Bytes whole = ReadFileBytes(PlatformFixture("wmav2.wma"));
    const TAsfPackets packets = FindPackets(whole);
    ASSERT_GT(packets.Count, 1u);
    ASSERT_GT(packets.PropertiesAt, 0u);
    const std::size_t dataAt = packets.First - 50;
    const std::size_t end = packets.First + packets.Count * packets.Size;
    ASSERT_LE(end, whole.size());
    const auto changed = [&](auto change) {
        Bytes file = whole;
        change(file);
        return file;
    };
    const struct {
        const char* What;
        Bytes File;
        bool Whole;
    } cases[] = {
        {"as made", whole, true},
        // An index object after them, as a seekable muxer writes.
        {"with objects after its packets", changed([&](Bytes& f) { f.resize(f.size() + 100, 0x5A); }), true},
        {"a byte short", Bytes(whole.begin(), whole.begin() + static_cast<long>(end - 1)), false},
        {"a packet more counted", changed([&](Bytes& f) { bytes::PutLE64(f.data() + dataAt + 40, packets.Count + 1); }),
         false},
        {"no packet counted", changed([&](Bytes& f) { bytes::PutLE64(f.data() + dataAt + 40, 0); }), false},
        {"a data object too small for its packets",
         changed([&](Bytes& f) { bytes::PutLE64(f.data() + dataAt + 16, 50 + packets.Size); }), false},
        {"broadcast", changed([&](Bytes& f) { f[packets.PropertiesAt + 88] |= 1; }), false},
        {"packets of sizes up to a larger one", changed([&](Bytes& f) {
             bytes::PutLE32(f.data() + packets.PropertiesAt + 96, static_cast<std::uint32_t>(packets.Size + 1));
         }),
         false},
        {"no data object after the header", changed([&](Bytes& f) { f[dataAt] ^= 0xFF; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TMemoryStream stream(c.File);
        const TAsfHeader asf = InspectAsfHeader(stream);
        EXPECT_TRUE(asf.Present);
        EXPECT_EQ(asf.DataWhole, c.Whole);
        EXPECT_EQ(stream.Position(), 0);
    }
}

}  // namespace
}  // namespace corvanel::test
