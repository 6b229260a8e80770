// MP3, WMA, Monkey's Audio and TTA files converted by the job through the
// program's own decoder table into WAV files, read back with libsndfile; and
// damaged files of each kind, whose conversion ends with a message.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <memory>

#include "app/DecodeThread.h"
#include "audio/inputs/WMIn.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct TWavRead {
    SF_INFO Info{};
    Bytes Data;  // the data chunk as libsndfile finds it
};

TWavRead ReadWav(const std::string& path) {
    TWavRead r;
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &r.Info), sf_close);
    if (!file) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return r;
    }
    Bytes buffer(49152);  // whole frames of every layout: libsndfile reads no part of one
    for (sf_count_t n; (n = sf_read_raw(file.get(), buffer.data(), static_cast<sf_count_t>(buffer.size()))) > 0;)
        r.Data.insert(r.Data.end(), buffer.begin(), buffer.begin() + n);
    return r;
}

// A job over the given files, with every report it makes.
std::vector<TJobReport> Convert(const std::vector<std::string>& files, const std::string& folder) {
    TDecodeThread job;
    job.SourceFiles = files;
    job.OutputFolder = folder + "/";
    job.Writer = std::make_unique<TWaveOut>();
    std::vector<TJobReport> reports;
    job.Observer = [&](const TJobReport& r) { reports.push_back(r); };
    job.Execute();
    return reports;
}

TEST(PlatformJob, OneFileOfEachKindBecomesAWavThatLibsndfileReads) {
    BindCodecLibrariesOnce();
    struct Case {
        const char* Source;
        const char* SourceWav;  // the lossless files' source; lossy ones are compared with ffmpeg
        int Format;
        int Channels;
    };
    const Case cases[] = {
        {"xing.mp3", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"wmav2.wma", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"mac24s.ape", "src24s.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 2},
        {"mac16m.ape", "src16m.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
        {"tta16s.tta", "src16s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"tta8m.tta", "src8m.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
    };
    TTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Source);
        // One job each, as a file dropped alone makes: each gets a writer of its own.
        WriteFileBytes(dir / c.Source, ReadFileBytes(PlatformFixture(c.Source)));
        const std::vector<TJobReport> reports = Convert({dir / c.Source}, dir.Path());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Outcome, TJobReport::jrConverted) << reports[0].Message;
        const TWavRead wav = ReadWav(dir / (std::string(c.Source) + ".wav"));
        EXPECT_EQ(wav.Info.format, c.Format);
        EXPECT_EQ(wav.Info.channels, c.Channels);
        EXPECT_EQ(wav.Info.samplerate, 44100);
        Bytes expected;
        if (c.SourceWav != nullptr) {
            expected = SourcePcm(PlatformFixture(c.SourceWav));
        } else {
            TWMIn input;
            input.SetFileName(dir / c.Source);
            input.SampleRate();  // opens: the announced size is known from then on
            expected = FfmpegS16(dir / c.Source);
            // Cut at the announced size; short of it the writer pads with silence.
            expected.resize(static_cast<std::size_t>(input.Size()), 0);
        }
        EXPECT_FALSE(expected.empty());
        if (c.SourceWav != nullptr) {
            EXPECT_TRUE(wav.Data == expected) << wav.Data.size() << " bytes, expected " << expected.size();
        } else {
            // libmpg123 decodes the MP3 within one step of FFmpeg; WMA is FFmpeg's own.
            const int difference = LargestDifference(wav.Data, expected);
            EXPECT_GE(difference, 0) << wav.Data.size() << " bytes, expected " << expected.size();
            EXPECT_LE(difference, std::string(c.Source).ends_with(".mp3") ? 1 : 0);
        }
    }
}

TEST(PlatformJob, DamagedFilesEndTheirConversionWithAMessage) {
    BindCodecLibrariesOnce();
    struct Case {
        const char* Fixture;
        const char* Name;
        bool Truncate;        // else the first bytes are zeroed
        const char* Message;  // the start of the message
    };
    const Case cases[] = {
        {"wmav2.wma", "zeroed.wma", false, "File is not a readable WMA or MP3 file"},
        {"xing.mp3", "zeroed.mp3", false, "File is not a readable WMA or MP3 file"},
        {"mac16s.ape", "zeroed.ape", false, "MACDll error: invalid input file"},
        {"mac16s.ape", "cut.ape", true, "MACDll error: invalid input file"},  // its frame table is cut
        {"tta16s.tta", "zeroed.tta", false, "Unable to open TrueAudio-file! Error: \""},
        // Its header and frame table are whole: its one frame is cut.
        {"tta16s.tta", "cut.tta", true, "The file ends early: 0 of 6615 samples"},
    };
    TTempDir dir;
    std::vector<std::string> files;
    for (const Case& c : cases) {
        Bytes bytes = ReadFileBytes(PlatformFixture(c.Fixture));
        if (c.Truncate)
            bytes.resize(40);  // inside the header
        else
            // An MP3 decoder finds its frames after any amount of junk: all of it goes.
            std::fill(bytes.begin(), bytes.end() - (std::string(c.Name).ends_with(".mp3") ? 0 : bytes.size() / 2), 0);
        WriteFileBytes(dir / c.Name, bytes);
        files.push_back(dir / c.Name);
    }
    const std::vector<TJobReport> reports = Convert(files, dir.Path());
    ASSERT_EQ(reports.size(), std::size(cases));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].Outcome, TJobReport::jrFailed) << cases[i].Name;
        EXPECT_EQ(reports[i].Message.rfind(cases[i].Message, 0), 0u) << cases[i].Name << ": " << reports[i].Message;
    }
}

}  // namespace
}  // namespace corvanel::test
