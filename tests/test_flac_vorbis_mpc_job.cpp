// FLAC, Ogg Vorbis and Musepack files converted by the job through the
// program's own decoder table into WAV files, read back with libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>

#include "audio/core/ByteOrder.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct JobCase {
    const char* Source;    // fixture converted
    const char* Expected;  // the PCM it must yield: the source's, or the reference decoder's
    int Format;
    int Channels;
    int Rate;
    int Tolerance;         // 16-bit steps; 0 is bit-exact
};

// The largest distance between two 16-bit PCM byte strings of equal length.
int WorstDistance16(const Bytes& a, const Bytes& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (std::size_t i = 0; i + 1 < std::min(a.size(), b.size()); i += 2) {
        const auto x = static_cast<std::int16_t>(bytes::GetLE16(&a[i]));
        const auto y = static_cast<std::int16_t>(bytes::GetLE16(&b[i]));
        worst = std::max(worst, std::abs(x - y));
    }
    return worst;
}

TEST(CodecJob, OneFileOfEachKindBecomesAWavThatLibsndfileReads) {
    BindCodecLibrariesOnce();
    const JobCase cases[] = {
        // 12 bits per sample become 16-bit samples holding them in their top bits.
        {"flac-s12-2ch-44k.flac", "flac-s12-2ch-44k.raw", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 0},
        {"vorbis-2ch-48k.ogg", "vorbis-2ch-48k.ref.raw", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 0},
        // The bound for Musepack is explained with the Musepack input's tests.
        {"mpc-2ch-44k.mpc", "mpc-2ch-44k.ref.raw", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 2},
        // Last: after a file with more than two channels the writer keeps the
        // extensible layout for the rest of the job.
        {"flac-s24-6ch-96k.flac", "flac-s24-6ch-96k.raw", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 6, 96000, 0},
    };
    TTempDir dir;
    std::vector<std::string> files;
    for (const JobCase& c : cases) {
        WriteFileBytes(dir / c.Source, FixtureBytes(c.Source));
        files.push_back(dir / c.Source);
    }
    const std::vector<std::string> reports = ConvertWithJob(files, dir.Path());
    EXPECT_EQ(reports, std::vector<std::string>(std::size(cases), "converted: "));

    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.Source);
        const TWavReadBack wav = ReadWavWithLibsndfile(dir / (std::string(c.Source) + ".wav"));
        ASSERT_TRUE(wav.Opened) << sf_strerror(nullptr);
        EXPECT_EQ(wav.Format, c.Format);
        EXPECT_EQ(wav.Channels, c.Channels);
        EXPECT_EQ(wav.SampleRate, c.Rate);
        const Bytes expected = FixtureBytes(c.Expected);
        if (c.Tolerance == 0) {
            EXPECT_EQ(wav.Data, expected);
        } else {
            EXPECT_LE(WorstDistance16(wav.Data, expected), c.Tolerance);
        }
    }
}

}  // namespace
}  // namespace corvanel::test
