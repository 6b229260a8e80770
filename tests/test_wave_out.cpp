// test-label: threads
// The WAV writer end to end: every file is read back with libsndfile.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <sys/resource.h>

#include "app/DecodeThread.h"
#include "audio/core/ByteOrder.h"
#include "audio/wave/ImaAdpcm.h"
#include "audio/wave/WaveHeader.h"
#include "audio/core/AuException.h"
#include "audio/wave/WaveOut.h"
#include "tests/support/SyntheticInput.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An input over PCM held in memory, handed out in blocks of a fixed size.
class TPcmIn : public TAuFileIn {
public:
    // An exact input's Size is its file's own statement: a shortfall is a failure.
    // A float input's PCM is 32-bit float frames.
    TPcmIn(std::uint32_t bits, std::uint32_t channels, std::uint32_t rate, Bytes pcm, std::int64_t reportedSize = -2,
           bool exact = false, bool isFloat = false)
        : Pcm(std::move(pcm)), ReportedSize(reportedSize), Exact(exact) {
        Format.Float = isFloat;
        Format.BitsPerSample = bits;
        Format.Channels = channels;
        Format.SampleRate = rate;
        // Two sentinels meet here. -2 stands for "announce what is really there" and becomes the
        // size of the PCM, while -1 passes through unchanged and means that the length is unknown.
        // A positive size may differ from the PCM, which is how the tests make a delivery fall
        // short.
        Format.Size = ReportedSize == -2 ? static_cast<std::int64_t>(Pcm.size()) : ReportedSize;
        Format.SizeExact = Exact;
        SetFileName("memory.pcm");
    }

protected:
    // The source argument is ignored, as the data is in memory. Resetting Cursor makes every
    // opening start again at the first byte, even if an earlier run left it at the end.
    std::unique_ptr<TAuReader> OpenReader(const TReaderSource&) override {
        Cursor = 0;
        return std::make_unique<TReader>(*this);
    }
    // On entry Bytes is the most the caller wants, on return what it gets, with 0 at the end of
    // the data. Buffer points straight into Pcm, so nothing is copied and the input must outlive
    // the use of the block. The cap of 3000 does not divide 16384, so the blocks do not line up
    // with the writer's steps.
    virtual void ReadPcm(const std::uint8_t*& Buffer, std::uint32_t& Bytes) {
        const std::size_t n = std::min<std::size_t>({Bytes, 3000, Pcm.size() - Cursor});
        Buffer = Pcm.data() + Cursor;
        Cursor += n;
        Bytes = static_cast<std::uint32_t>(n);
    }

private:
    // The reader keeps no position of its own. It works on the Cursor of the input it refers to,
    // so that input must outlive it, and two readers on one input would move each other.
    struct TReader final : TAuReader {
        explicit TReader(TPcmIn& input) : Input(input) { FFormat = input.Format; }
        void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override { Input.ReadPcm(Buffer, Bytes); }
        // Turns a frame number into a byte offset: with 16-bit stereo, frame 100 is at byte 400.
        // The position must not lie past the end, because ReadPcm subtracts Cursor from the size
        // in unsigned arithmetic.
        bool SeekToSample(std::int64_t& SampleNo) override {
            Input.Cursor = static_cast<std::size_t>(SampleNo * FFormat.FrameBytes());
            return true;
        }
        TPcmIn& Input;
    };

    TAuFormat Format;
private:
    const Bytes Pcm;
    const std::int64_t ReportedSize;
    const bool Exact;
    std::size_t Cursor = 0;
};

// A later start continues the same pattern, so PatternBytes(400) joined with PatternBytes(800,
// 400) equals PatternBytes(1200). The append tests use other starts as well, so that data which
// was repeated or put in the wrong place does not match.
Bytes PatternBytes(std::int64_t count, std::int64_t from = 0) {
    Bytes out(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = PatternByte(from + i);
    return out;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Interleaved 16-bit PCM: two sines per channel, at 60 % of full scale.
std::vector<std::int16_t> Music(std::size_t frames, std::uint32_t channels, double phase = 0) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) {
            // The phase counts in frames, not in radians: a phase of 1017 begins the signal where
            // frame 1017 of an unshifted one would be.
            const double t = (static_cast<double>(i) + phase) / 44100.0;
            // The first sine depends on the channel, 440 Hz for channel 0 and 550 Hz for channel
            // 1, so swapped or merged channels do not pass as correct. The amplitudes add up to
            // 0.6 at most, about 19660 of 32767, so the conversion to 16 bits cannot overflow.
            const double v = 0.4 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t) + 0.2 * std::sin(2 * M_PI * 3150.0 * t);
            out.push_back(static_cast<std::int16_t>(std::lround(32767 * v)));
        }
    return out;
}

// The cast to unsigned keeps the two's complement bits: -2 becomes 0xFFFE and is stored as FE FF.
// Going through PutLE16 gives the WAV byte order whatever the host's own order is.
Bytes AsBytes(const std::vector<std::int16_t>& samples) {
    Bytes out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        bytes::PutLE16(&out[2 * i], static_cast<std::uint16_t>(samples[i]));
    return out;
}

// What libsndfile found in a file.
struct TReadBack {
    bool Opened = false;
    std::string Error;
    // Must be zeroed before the file is opened: libsndfile expects the format field to be 0 when
    // it opens a file for reading.
    SF_INFO Info{};
    std::vector<int> Samples;  // scaled to 32 bits, as sf_readf_int gives them
};

TReadBack ReadBack(const std::string& path) {
    TReadBack r;
    // The deleter closes the file on every way out of the function. A unique_ptr does not call its
    // deleter for a null handle, so a failed open never reaches sf_close.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &r.Info), sf_close);
    if (!file) {
        // With no handle to ask, sf_strerror(nullptr) gives the reason for the last failed
        // sf_open.
        r.Error = sf_strerror(nullptr);
        return r;
    }
    r.Opened = true;
    r.Samples.resize(static_cast<std::size_t>(r.Info.frames * r.Info.channels));
    // The vector first gets room for all the frames the header promises, then shrinks to those
    // really read. A file whose data ends before its header says so therefore shows up as a
    // shorter Samples, not as trailing zeros.
    r.Samples.resize(static_cast<std::size_t>(sf_readf_int(file.get(), r.Samples.data(), r.Info.frames) *
                                              r.Info.channels));
    return r;
}

// The PCM bytes of a data chunk as libsndfile's 32-bit integers, decoded here
// independently of the writer.
std::vector<int> AsSndfileInts(const Bytes& pcm, std::uint32_t bits) {
    std::vector<int> out;
    const std::size_t width = bits / 8;
    // Steps through whole samples and drops an incomplete one at the end. The width must not be 0,
    // or the loop would never advance, so bits has to be at least 8.
    for (std::size_t i = 0; i + width <= pcm.size(); i += width) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v |= static_cast<std::uint32_t>(pcm[i + k]) << (8 * k);
        // WAV stores 8-bit samples unsigned with silence at 0x80. Flipping the top bit makes them
        // signed: 0x80 becomes 0, and 0xFF becomes 0x7F.
        if (bits == 8) v ^= 0x80;  // unsigned 8-bit samples
        // Moves the sample to the top of the 32 bits, as libsndfile does: the 16-bit value 0x1234
        // becomes 0x12340000. For 32-bit samples the shift is 0.
        out.push_back(static_cast<int>(v << (32 - bits)));
    }
    return out;
}

// Signal-to-noise ratio in dB of Decoded (libsndfile's 32-bit integers)
// against the 16-bit Original, over the original's length.
double SignalToNoise(const std::vector<std::int16_t>& original, const std::vector<int>& decoded) {
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        const double want = original[i];
        // Dividing by 65536 undoes the scaling to 32 bits. A sample missing from the decoded data
        // counts as silence, so a short file lowers the ratio instead of being compared over fewer
        // samples. Extra decoded samples, such as the padding of the last block, are not looked
        // at.
        const double got = i < decoded.size() ? decoded[i] / 65536.0 : 0.0;
        signal += want * want;
        noise += (want - got) * (want - got);
    }
    // The lower bound keeps the division defined when the decoded samples match exactly and the
    // noise is 0.
    return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The bounds check is made on the last of the four bytes, so a field that reaches past the end of
// the file throws std::out_of_range before anything is read. Stepping back 3 then gives the
// field's first byte.
std::uint32_t LE32At(const Bytes& file, std::size_t offset) {
    return bytes::GetLE32(&file.at(offset + 3) - 3);
}

// Checks a finished PCM file: its size fields describe it, and libsndfile
// reads back exactly the expected data.
void ExpectPcmFile(const std::string& path, std::size_t headerSize, const Bytes& data, std::uint32_t bits,
                   int sndFormat) {
    const Bytes file = ReadFileBytes(path);
    // A fatal assertion leaves only this helper and not the calling test, which goes on with its
    // next statement. Within the helper it protects the reads below, which count on a complete
    // header.
    ASSERT_EQ(file.size(), headerSize + data.size());
    // The header ends with the size of the data chunk, so the field is found from the header's
    // length: offset 40 in a 44-byte header, 64 in a 68-byte one.
    EXPECT_EQ(LE32At(file, headerSize - 4), data.size());
    // The RIFF size counts what follows its own field, which is the whole file less the 4-byte ID
    // and the 4-byte size.
    EXPECT_EQ(LE32At(file, 4), file.size() - 8);
    const TReadBack back = ReadBack(path);
    ASSERT_TRUE(back.Opened) << back.Error;
    EXPECT_EQ(back.Info.format, sndFormat);
    EXPECT_EQ(back.Samples, AsSndfileInts(data, bits));
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// One run of the writer on the test thread's behalf; returns its ErrorMessage.
std::string RunOnce(TWaveOut& writer, TAuInput& input, const std::string& path, bool stopRequested = false) {
    // The writer only borrows the input. Several tests keep one writer alive over inputs that are
    // locals of a loop, so the input is set for the run and detached again below, before it goes
    // out of scope.
    writer.SetInput(&input);
    writer.SetFileName(path);
    // A stop on an idle output stays requested: the next run ends as stopped.
    if (stopRequested) writer.Stop(false);
    writer.Execute();
    writer.SetInput(nullptr);
    // An empty message alone does not prove that the run completed, since a stopped run has none
    // either. Tests that need the difference look at RunEnd.
    return writer.ErrorMessage();
}

// ---- formats -------------------------------------------------------------

struct FormatCase {
    // Becomes part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P.
    // GoogleTest allows no spaces or punctuation there, and each name must be unique within its
    // suite.
    const char* Name;
    std::uint32_t Bits;
    std::uint32_t Channels;
    std::uint32_t Rate;
    int SndFormat;
    std::size_t HeaderSize;
    // The type expected after the run. The test never sets it: the writer starts as wtPCM and
    // changes by itself when the input needs something else.
    TWavType Type;
};

class WaveOutFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(WaveOutFormat, WritesTheSamplesExactly) {
    const FormatCase& c = GetParam();
    TTempDir dir;
    const std::size_t frameBytes = c.Bits / 8 * c.Channels;
    // Several 16384-byte steps and a part step.
    const Bytes pcm = PatternBytes(static_cast<std::int64_t>(7001 * frameBytes));
    TPcmIn input(c.Bits, c.Channels, c.Rate, pcm);
    TAsyncOutput<TWaveOut> writer;
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");
    // Shows the writer's own choice. In the cases below, one or two channels of 8 or 16 bits stay
    // plain PCM, while 24 or 32 bits, or more than two channels, turn into wtExtPCM.
    EXPECT_EQ(writer.WavType(), c.Type);
    ExpectPcmFile(dir / "out.wav", c.HeaderSize, pcm, c.Bits, c.SndFormat);
    const TReadBack back = ReadBack(dir / "out.wav");
    EXPECT_EQ(back.Info.channels, static_cast<int>(c.Channels));
    EXPECT_EQ(back.Info.samplerate, static_cast<int>(c.Rate));
}

// The header sizes follow from the chunks. The plain header is 12 bytes of RIFF and WAVE, 8 + 16
// for fmt and 8 for the start of the data chunk, 44 in all. The extensible fmt body has 40 bytes
// instead of 16, which gives 68.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutFormat,
    testing::Values(FormatCase{"Pcm16Stereo", 16, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44, wtPCM},
                    FormatCase{"Pcm8Mono", 8, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 44, wtPCM},
                    FormatCase{"Ext24Stereo", 24, 2, 48000, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 68, wtExtPCM},
                    FormatCase{"Ext16SixChannels", 16, 6, 48000, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 68, wtExtPCM},
                    FormatCase{"Ext16ThreeChannels", 16, 3, 22050, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 68, wtExtPCM},
                    FormatCase{"Ext32Mono", 32, 1, 96000, SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 68, wtExtPCM}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.Name); });

// ---- finishing -----------------------------------------------------------

struct FinishCase {
    const char* Name;
    std::int64_t Delivered;
    // Has the meaning it has in TPcmIn: -2 announces the delivered size, -1 announces none.
    std::int64_t ReportedSize;
    bool StopRequested;
    std::int64_t DataBytes;  // in the finished file
};

class WaveOutFinish : public testing::TestWithParam<FinishCase> {};

TEST_P(WaveOutFinish, DataChunkMatchesWhatTheRunLeft) {
    const FinishCase& c = GetParam();
    TTempDir dir;
    const Bytes delivered = PatternBytes(c.Delivered);
    TPcmIn input(16, 2, 44100, delivered, c.ReportedSize);
    TAsyncOutput<TWaveOut> writer;
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav", c.StopRequested), "");
    // The expected file is the delivered bytes followed by zeros. DataBytes must be at least
    // Delivered, because a negative difference would turn into a huge unsigned count.
    const Bytes padding(static_cast<std::size_t>(c.DataBytes - c.Delivered), 0);
    ExpectPcmFile(dir / "out.wav", 44, Join(delivered, padding), 16, kWav16);
}

// One second of 16-bit stereo at 44100 Hz is 44100 × 4 = 176400 bytes. A shortfall of exactly that
// much is still filled with silence, while 176404, one frame more, is taken as a wrong
// announcement and the data stays at 24000 bytes. The stop case has the same shortfall as the
// padded case above it, so the request alone makes the difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutFinish,
    testing::Values(FinishCase{"KnownSizeDeliveredInFull", 40000, -2, false, 40000},
                    FinishCase{"ShortDeliveryIsPaddedToSize", 24000, 40000, false, 40000},
                    FinishCase{"ShortDeliveryWithStopKeepsWhatCame", 24000, 40000, true, 24000},
                    FinishCase{"UnknownSize", 24000, -1, false, 24000},
                    FinishCase{"ShortfallOfOneSecondIsPadded", 24000, 24000 + 176400, false, 24000 + 176400},
                    FinishCase{"ShortfallBeyondOneSecondKeepsWhatCame", 24000, 24000 + 176404, false, 24000},
                    FinishCase{"NothingDelivered", 0, -1, false, 0}),
    [](const testing::TestParamInfo<FinishCase>& info) { return std::string(info.param.Name); });

// An input that raises once it has delivered a given number of bytes.
class TFailingPcmIn : public TPcmIn {
public:
    // The base class is told the full length (-2), so the writer expects more than it will get.
    // The format is always stereo at 44100 Hz: 4 bytes a frame for integers, 8 for floats.
    TFailingPcmIn(Bytes pcm, std::int64_t failAt, bool isFloat = false)
        : TPcmIn(isFloat ? 32 : 16, 2, 44100, std::move(pcm), -2, false, isFloat), FailAt(failAt) {}

protected:
    void ReadPcm(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override {
        if (Delivered >= FailAt) throw EAuException("Decoder broke");
        // Trims the last block so that exactly FailAt bytes are handed out before the next call
        // throws. With FailAt at 30002 and requests of 3000 bytes or more, ten full blocks are
        // followed by one of 2 bytes.
        Bytes = static_cast<std::uint32_t>(std::min<std::int64_t>(Bytes, FailAt - Delivered));
        TPcmIn::ReadPcm(Buffer, Bytes);
        Delivered += Bytes;
    }

private:
    const std::int64_t FailAt;
    // Counts over the object's whole life. Opening the input again resets only the base class's
    // Cursor, so each instance serves a single run.
    std::int64_t Delivered = 0;
};

TEST(WaveOutFinish, ASourceThatFailsMidwayLeavesNothingUnlessPartsAreKept) {
    for (const TWavType type : {wtPCM, wtDVIADPCM}) {
        for (const bool keep : {false, true}) {
            TTempDir dir;
            // 20000 stereo frames are 80000 bytes, well past the point of failure, so the input
            // cannot run out before it throws.
            const Bytes pcm = AsBytes(Music(20000, 2));
            // Not on a frame boundary: what is kept must still be whole frames.
            TFailingPcmIn input(pcm, 30002);
            TAsyncOutput<TWaveOut> writer;
            writer.SetWavType(type);
            writer.SetKeepPartial(keep);
            EXPECT_EQ(RunOnce(writer, input, dir / "out.wav"), "Decoder broke");
            EXPECT_EQ(writer.RunEnd(), reFailed);
            if (!keep) {
                // The whole folder has to be empty, so a temporary file left behind fails the test
                // just as a partial out.wav would.
                EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << type;
                continue;
            }
            const Bytes file = ReadFileBytes(dir / "out.wav");
            const TReadBack back = ReadBack(dir / "out.wav");
            ASSERT_TRUE(back.Opened) << back.Error;
            EXPECT_EQ(back.Info.channels, 2);
            EXPECT_EQ(LE32At(file, 4), file.size() - 8);
            // Described as written: never the 80000 bytes the source announced.
            if (type == wtPCM) {
                // Of the 30002 bytes delivered, 30000 make 7500 whole frames. The 2 bytes left
                // over must be neither in the file nor in its sizes.
                EXPECT_EQ(back.Info.frames, 30000 / 4);
                EXPECT_EQ(file.size(), 44u + 30000);
            } else {
                // Whole blocks only, and a fact count no larger than they hold.
                EXPECT_EQ((file.size() - 60) % 512, 0u);
                // The fact chunk's sample count is at offset 48 of the 60-byte ADPCM header. A
                // stereo block of 512 bytes holds 505 frames: one in the channel headers and 504
                // as 4-bit codes.
                EXPECT_LE(LE32At(file, 48), (file.size() - 60) / 512 * 505);
                // Only 14 whole blocks fit into the 7500 frames delivered, 14 × 505 = 7070, so the
                // file must hold fewer frames than came.
                EXPECT_LT(back.Info.frames, 30000 / 4);
            }
        }
    }
}

// ---- IMA ADPCM -------------------------------------------------------------

struct ImaCase {
    const char* Name;
    std::uint32_t Channels;
    std::uint16_t BlockSize;
    std::size_t Frames;
    bool SizeKnown;
    std::int64_t Blocks;  // frames div samples per block, plus the closing block
    // Set a little below the ratio that was measured for the signal, so that a small change in
    // rounding passes and a coding error does not.
    double MinSnrDb;
};

class WaveOutIma : public testing::TestWithParam<ImaCase> {};

TEST_P(WaveOutIma, HeaderDescribesTheBlocksWrittenAndLibsndfileDecodesThem) {
    const ImaCase& c = GetParam();
    TTempDir dir;
    const std::vector<std::int16_t> music = Music(c.Frames, c.Channels);
    // The same music is announced either with its true length or as unknown. Both must end in the
    // same header values, so with an unknown length the sizes can only be right if they are set
    // after the data is known.
    TPcmIn input(16, c.Channels, 44100, AsBytes(music), c.SizeKnown ? -2 : -1);
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    writer.SetBlockSize(c.BlockSize);
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");

    const Bytes file = ReadFileBytes(dir / "out.wav");
    // Traced for one second of stereo in 512-byte blocks: 44100 / 505 = 87 full blocks, plus the
    // closing one, gives 88 blocks and 45056 bytes of data.
    const std::int64_t dataBytes = c.Blocks * c.BlockSize;
    // In a mono block of 512 bytes, 4 bytes of header carry the first sample and the other 508
    // carry two codes each: 1 + 1016 = 1017 samples.
    const std::uint32_t perBlock = ima::SamplesPerBlock(c.BlockSize, c.Channels);
    ASSERT_EQ(static_cast<std::int64_t>(file.size()), 60 + dataBytes);
    EXPECT_EQ(LE32At(file, 56), dataBytes);
    // The blocks hold padding after the source's last sample; the fact
    // chunk counts only the samples the source gave.
    EXPECT_EQ(LE32At(file, 48), c.Frames);
    EXPECT_EQ(LE32At(file, 4), file.size() - 8);

    const TReadBack back = ReadBack(dir / "out.wav");
    ASSERT_TRUE(back.Opened) << back.Error;
    EXPECT_EQ(back.Info.format, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM);
    // libsndfile counts whole blocks, padding included. In the first case that is 4 × 1017 = 4068
    // frames, while the fact chunk says 3051.
    EXPECT_EQ(back.Info.frames, c.Blocks * perBlock);
    const double snr = SignalToNoise(music, back.Samples);
    // Puts the measured ratio into the test report, so that a slow decline can be seen before it
    // crosses the limit.
    RecordProperty("SignalToNoiseDb", std::to_string(snr));
    EXPECT_GT(snr, c.MinSnrDb);
}

// The coder starts each file at step index 0 and needs some tens of samples to
// reach the signal's level, which weighs on short inputs: measured, one second
// of Music() comes back at 33.3 dB (stereo) and 33.6 dB (mono), 1500 samples
// at 26.0 dB.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutIma,
    testing::Values(
        // 3 × 1017 samples: 3 blocks of audio, then one of silence.
        ImaCase{"MonoWholeBlocksThenSilence", 1, 512, 3 * 1017, true, 4, 27.0},
        ImaCase{"MonoPartBlock", 1, 512, 1500, true, 2, 25.0},
        ImaCase{"MonoUnknownSize", 1, 512, 1500, false, 2, 25.0},
        ImaCase{"StereoDefaultBlock", 2, 512, 44100, true, 44100 / 505 + 1, 32.5},
        ImaCase{"StereoBlock2048", 2, 2048, 44100, false, 44100 / 2041 + 1, 32.5},
        ImaCase{"MonoBlock256", 1, 256, 44100, true, 44100 / 505 + 1, 32.5}),
    [](const testing::TestParamInfo<ImaCase>& info) { return std::string(info.param.Name); });

// Sets no block size and so relies on the default of 512 bytes. 1500 samples then need two blocks,
// 1017 in the first and 483 in the second.
TEST(WaveOutIma, LastBlockHoldsTheRestOfTheInputThenSilence) {
    TTempDir dir;
    const std::vector<std::int16_t> music = Music(1500, 1);
    TPcmIn input(16, 1, 44100, AsBytes(music));
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");

    // The coder's own steps, fed block by block: 1017 samples, then the
    // remaining 483 followed by zeros, with the step index carried over.
    std::vector<TImaChannel> state(1);
    Bytes expected(1024);
    std::vector<std::int16_t> first(music.begin(), music.begin() + 1017);
    std::vector<std::int16_t> second(music.begin() + 1017, music.end());
    // Fills the second block up to 1017 samples with 534 zeros, since the encoder is given a full
    // block's worth each time.
    second.resize(1017, 0);
    ima::EncodeImaBlock(first, std::span(expected).first(512), state);
    // Has to come after the first call and use the same state, because the step index that the
    // first block ends with is where the second begins. Fresh state here would give other bytes.
    ima::EncodeImaBlock(second, std::span(expected).subspan(512), state);
    const Bytes file = ReadFileBytes(dir / "out.wav");
    ASSERT_EQ(file.size(), 60u + 1024u);
    EXPECT_EQ(Bytes(file.begin() + 60, file.end()), expected);
}

TEST(WaveOutIma, StepIndexRestartsWithEveryNewFile) {
    TTempDir dir;
    const Bytes pcm = AsBytes(Music(3000, 1));
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    for (const char* name : {"a.wav", "b.wav"}) {
        TPcmIn input(16, 1, 44100, pcm);
        ASSERT_EQ(RunOnce(writer, input, dir / name), "");
    }
    // The same input gives the same bytes only if nothing of the first file's coder state is left
    // in the writer.
    EXPECT_EQ(ReadFileBytes(dir / "a.wav"), ReadFileBytes(dir / "b.wav"));
    // Each block starts with a 16-bit first sample followed by the step index, so the index is the
    // third byte behind the 60-byte header.
    EXPECT_EQ(ReadFileBytes(dir / "a.wav")[60 + 2], 0);
}

// ---- properties and refusals -------------------------------------------------

TEST(WaveOutProperties, SettersAcceptOnlyWhatTheWriterCanDo) {
    TAsyncOutput<TWaveOut> writer;
    EXPECT_EQ(writer.WavType(), wtPCM);
    EXPECT_EQ(writer.BlockSize(), 512);
    EXPECT_EQ(writer.FileMode(), foRewrite);
    // wtExtPCM is refused here although a run can end with it: the writer takes that type from the
    // input's format and not from a caller.
    for (TWavType refused : {wtMSADPCM, wtExtPCM, wtUnsupported, wtIEEEFloat}) {
        writer.SetWavType(refused);
        EXPECT_EQ(writer.WavType(), wtPCM);
    }
    writer.SetWavType(wtDVIADPCM);
    EXPECT_EQ(writer.WavType(), wtDVIADPCM);
    // The setter turns away 0, 2 and 510 but does not judge whether a size suits the channels. The
    // refusal cases further down depend on it accepting 4, 8, 508 and 32772, which fail only when
    // a run starts.
    for (std::uint16_t refused : {0, 510, 2}) {
        writer.SetBlockSize(refused);
        EXPECT_EQ(writer.BlockSize(), 512);
    }
    writer.SetBlockSize(1024);
    EXPECT_EQ(writer.BlockSize(), 1024);
    writer.SetFileMode(foAppend);
    EXPECT_EQ(writer.FileMode(), foAppend);
}

TEST(WaveOutProperties, SettersDoNothingWhileARunIsUnderWay) {
    TTempDir dir;
    // Slow enough that the run is still going when the setters are called; it
    // is stopped right after.
    TSyntheticIn input({.SourceBytes = 100000000, .BlockBytes = 1000, .BlockDelayMs = 5});
    input.SetFileName("slow.syn");
    TAsyncOutput<TWaveOut> writer;
    writer.SetInput(&input);
    writer.SetFileName(dir / "out.wav");
    // Left alone, this run would take about 500 seconds: 100000 blocks with a delay of 5 ms each.
    // The setters below therefore act well before it could end by itself.
    writer.Run();
    while (!writer.Started()) std::this_thread::yield();
    writer.SetWavType(wtDVIADPCM);
    writer.SetBlockSize(256);
    writer.SetFileMode(foAppend);
    EXPECT_EQ(writer.WavType(), wtPCM);
    EXPECT_EQ(writer.BlockSize(), 512);
    EXPECT_EQ(writer.FileMode(), foRewrite);
    // The setters and the checks of their effect must come before this line, because once the run
    // is over the writer would accept the changes.
    writer.Stop(false);
    writer.SetInput(nullptr);
    EXPECT_EQ(writer.RunEnd(), reStopped);
    // A stopped run leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(WaveOutProperties, ExtensibleTypeStaysForLaterRuns) {
    TTempDir dir;
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    // Six channels override the ADPCM request made above, so the run ends as wtExtPCM without an
    // error.
    TPcmIn six(16, 6, 48000, PatternBytes(1200));
    ASSERT_EQ(RunOnce(writer, six, dir / "six.wav"), "");
    EXPECT_EQ(writer.WavType(), wtExtPCM);
    const Bytes stereoPcm = PatternBytes(800);
    TPcmIn stereo(16, 2, 48000, stereoPcm);
    ASSERT_EQ(RunOnce(writer, stereo, dir / "stereo.wav"), "");
    // With a new writer this stereo input would get the 44-byte header. It gets 68 bytes here
    // because the type chosen for the six channels is still in force.
    ExpectPcmFile(dir / "stereo.wav", 68, stereoPcm, 16, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    // Offset 40 of an extensible header holds the channel mask, and 0x3 is front left and front
    // right. The mask must follow the current input even though the type is left from the earlier
    // one.
    EXPECT_EQ(LE32At(ReadFileBytes(dir / "stereo.wav"), 40), 0x3u);
}

struct RefusalCase {
    const char* Name;
    std::uint32_t Bits;
    std::uint32_t Channels;
    std::uint16_t BlockSize;
    std::string Message;
};

class WaveOutRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(WaveOutRefusal, EndsTheRunWithItsMessageAndClosesEverything) {
    const RefusalCase& c = GetParam();
    TTempDir dir;
    TPcmIn input(c.Bits, c.Channels, 44100, PatternBytes(4000));
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    writer.SetBlockSize(c.BlockSize);
    // Both setters take the values without complaint, so the refusal can only come from the run,
    // once the input's format is known.
    EXPECT_EQ(RunOnce(writer, input, dir / "out.wav"), c.Message);
    EXPECT_FALSE(input.Active());
    EXPECT_FALSE(input.IsOpen());
    EXPECT_TRUE(ReadFileBytes(dir / "out.wav").empty());
    // The file is closed: another writer can take it at once.
    TPcmIn again(16, 2, 44100, PatternBytes(400));
    // The first writer still exists at this point, so the run would fail if that writer went on
    // holding the file.
    TWaveOut other;
    EXPECT_EQ(RunOnce(other, again, dir / "out.wav"), "");
}

// The header takes 4 bytes per channel, so 4 bytes mono and 8 bytes stereo leave nothing for
// codes. Stereo codes come in groups of 8 bytes, and 508 - 8 = 500 is not a multiple of 8. A mono
// block of 32772 bytes would hold 1 + 2 × 32768 = 65537 samples, too many for the 16-bit
// samples-per-block field.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutRefusal,
    testing::Values(RefusalCase{"EightBit", 8, 1, 512, "Cannot encode 8 bit sound into ADPCM."},
                    RefusalCase{"MonoNoRoomForCodes", 16, 1, 4, "Cannot encode ADPCM blocks of 4 bytes with 1 channels."},
                    RefusalCase{"StereoNoRoomForCodes", 16, 2, 8, "Cannot encode ADPCM blocks of 8 bytes with 2 channels."},
                    RefusalCase{"StereoHalfGroup", 16, 2, 508,
                                "Cannot encode ADPCM blocks of 508 bytes with 2 channels."},
                    RefusalCase{"MonoTooManySamples", 16, 1, 32772,
                                "Cannot encode ADPCM blocks of 32772 bytes with 1 channels."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.Name); });

TEST(WaveOutRefusal, ASourceWithoutAUsableFormatGivesNoHeader) {
    struct Format {
        std::uint32_t Bits, Channels, Rate;
    };
    // Each entry spoils one property: no bits, no channels, no rate, a width that is not whole
    // bytes, and a width above 32 bits. The type stays at plain PCM, so these refusals do not
    // depend on the ADPCM encoder.
    for (const Format& f : {Format{0, 2, 44100}, Format{16, 0, 44100}, Format{16, 2, 0}, Format{12, 2, 44100},
                            Format{40, 1, 44100}}) {
        TTempDir dir;
        TPcmIn input(f.Bits, f.Channels, f.Rate, PatternBytes(4000));
        TAsyncOutput<TWaveOut> writer;
        EXPECT_EQ(RunOnce(writer, input, dir / "out.wav"), "Not a valid audio file") << f.Bits << " " << f.Channels;
        EXPECT_TRUE(ReadFileBytes(dir / "out.wav").empty());
        EXPECT_FALSE(input.Active());
    }
}

TEST(WaveOutRefusal, MissingNameAndUncreatableFile) {
    TTempDir dir;
    TSyntheticIn input;
    input.SetFileName("x.syn");
    // Read after SetFileName, so that openings made while the input was being named are not held
    // against the run.
    const int named = input.OpenCalls;
    TAsyncOutput<TWaveOut> writer;
    EXPECT_EQ(RunOnce(writer, input, ""), "File name is not assigned.");
    // Refused before the source's run: nothing was opened for it.
    EXPECT_EQ(input.OpenCalls, named);
    const std::string path = dir / "no-such-folder/out.wav";
    EXPECT_EQ(RunOnce(writer, input, path), "Cannot create file " + path);
    // The reason is the system's own text for a missing folder, kept apart from the message that
    // names the file.
    EXPECT_EQ(writer.ErrorReason(), "No such file or directory");
    // Whatever was opened of the source is closed again.
    EXPECT_EQ(input.CloseCalls, input.OpenCalls);
    EXPECT_FALSE(input.IsOpen());
    EXPECT_FALSE(input.Active());
}

TEST(WaveOutRefusal, TwentyFourBitAdpcmRequestIsWrittenAsExtensiblePcm) {
    TTempDir dir;
    const Bytes pcm = PatternBytes(6000);
    TPcmIn input(24, 2, 44100, pcm);
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");
    ExpectPcmFile(dir / "out.wav", 68, pcm, 24, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);
}

// ---- IEEE float ----------------------------------------------------------------

// 32-bit float frames of the given count and channels, in memory.
TPcmIn FloatIn(std::uint32_t channels, const Bytes& pcm, std::int64_t reportedSize = -2) {
    // Returned as a temporary, the object is built directly in the caller's variable, so no copy
    // or move of the input takes place.
    return TPcmIn(32, channels, 44100, pcm, reportedSize, false, true);
}

// Checks a finished float file: the source's bytes as they came behind a
// header of `headerSize` bytes, a fact count of its frames, sizes that
// describe it with `trailing` bytes behind the data, and libsndfile's reading.
void ExpectFloatFile(const std::string& path, std::size_t headerSize, const Bytes& data, std::uint32_t channels,
                     int sndFormat, const Bytes& trailing = {}) {
    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), headerSize + data.size() + trailing.size());
    // Compared as a plain condition, so a mismatch reports false instead of printing two vectors
    // of many thousand bytes.
    EXPECT_TRUE(Bytes(file.begin() + static_cast<std::ptrdiff_t>(headerSize),
                      file.begin() + static_cast<std::ptrdiff_t>(headerSize + data.size())) == data);
    EXPECT_TRUE(Bytes(file.end() - static_cast<std::ptrdiff_t>(trailing.size()), file.end()) == trailing);
    EXPECT_EQ(LE32At(file, headerSize - 4), data.size());
    // The fact chunk comes directly before the 8-byte start of the data chunk, so its count is 12
    // bytes before the end of the header: offset 46 of 58, or 68 of 80. One frame is 4 bytes per
    // channel.
    EXPECT_EQ(LE32At(file, headerSize - 12), data.size() / (4 * channels));
    // Covers the trailing chunks too, while the data size above must leave them out.
    EXPECT_EQ(LE32At(file, 4), file.size() - 8);
    const TReadBack back = ReadBack(path);
    ASSERT_TRUE(back.Opened) << back.Error;
    EXPECT_EQ(back.Info.format, sndFormat);
    EXPECT_EQ(back.Info.channels, static_cast<int>(channels));
    EXPECT_EQ(back.Info.frames, static_cast<sf_count_t>(data.size() / (4 * channels)));
}

struct FloatCase {
    const char* Name;
    std::uint32_t Channels;
    std::size_t HeaderSize;
    TWavType Type;
    int SndFormat;
};

class WaveOutFloat : public testing::TestWithParam<FloatCase> {};

// Known and unknown lengths alike; the fact count is patched at the end.
TEST_P(WaveOutFloat, WritesTheFloatsAsTheyCameWithTheirFrameCount) {
    const FloatCase& c = GetParam();
    for (const std::int64_t reported : {std::int64_t{-2}, std::int64_t{-1}}) {
        SCOPED_TRACE(reported == -1 ? "length unknown" : "length known");
        TTempDir dir;
        // The pattern is not a meaningful signal when read as floats, which does not matter here:
        // ExpectFloatFile compares bytes and counts, never sample values. The total is a multiple
        // of 4, so the same bytes also make whole 16-bit stereo frames for the second run.
        const Bytes pcm = PatternBytes(static_cast<std::int64_t>(7001 * 4 * c.Channels));
        TPcmIn input = FloatIn(c.Channels, pcm, reported);
        TAsyncOutput<TWaveOut> writer;
        ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");
        EXPECT_EQ(writer.WavType(), c.Type);
        ExpectFloatFile(dir / "out.wav", c.HeaderSize, pcm, c.Channels, c.SndFormat);
        // The same writer takes the next integer source as integers again.
        TPcmIn integers(16, 2, 44100, pcm);
        ASSERT_EQ(RunOnce(writer, integers, dir / "next.wav"), "");
        // Unlike the extensible PCM type, the float types do not stay with the writer. This holds
        // after the cases with more than two channels as well, which end as wtExtIEEEFloat.
        EXPECT_EQ(writer.WavType(), wtPCM);
        ExpectPcmFile(dir / "next.wav", 44, pcm, 16, kWav16);
    }
}

// A float header is longer than its integer counterpart. The fmt body grows by a 2-byte extension
// size and a 12-byte fact chunk is added, so 44 becomes 58. The extensible fmt already has the
// size field, so 68 grows by the fact chunk alone to 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOutFloat,
    testing::Values(FloatCase{"Mono", 1, 58, wtIEEEFloat, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                    FloatCase{"Stereo", 2, 58, wtIEEEFloat, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                    FloatCase{"ThreeChannels", 3, 80, wtExtIEEEFloat, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT},
                    FloatCase{"SixChannels", 6, 80, wtExtIEEEFloat, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT}),
    [](const testing::TestParamInfo<FloatCase>& info) { return std::string(info.param.Name); });

TEST(WaveOutFloat, TrailingChunksAndAPartKeptLeaveTheFactCountRight) {
    // A complete chunk of 12 bytes: the ID, a little-endian size of 4, and the 4 bytes INFO as its
    // content.
    const Bytes list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
    const Bytes pcm = PatternBytes(8 * 5000);
    {
        SCOPED_TRACE("completed, unknown length, tags behind");
        TTempDir dir;
        TPcmIn input = FloatIn(2, pcm, -1);
        TAsyncOutput<TWaveOut> writer;
        writer.SetTrailingChunks(list);
        ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");
        ExpectFloatFile(dir / "out.wav", 58, pcm, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, list);
    }
    for (const bool tags : {false, true}) {
        SCOPED_TRACE(tags ? "failed, kept, tags behind" : "failed, kept");
        TTempDir dir;
        // Not on a frame boundary: the part frame is cut off and not counted.
        TFailingPcmIn input(pcm, 30002, true);
        TAsyncOutput<TWaveOut> writer;
        writer.SetKeepPartial(true);
        if (tags) writer.SetTrailingChunks(list);
        EXPECT_EQ(RunOnce(writer, input, dir / "out.wav"), "Decoder broke");
        // A stereo float frame is 8 bytes, so 30000 of the 30002 bytes are kept as 3750 frames.
        // The tags have to follow directly behind the cut, even though the run failed.
        ExpectFloatFile(dir / "out.wav", 58, Bytes(pcm.begin(), pcm.begin() + 30000), 2,
                        SF_FORMAT_WAV | SF_FORMAT_FLOAT, tags ? list : Bytes{});
    }
}

// As a 24-bit source's is written as extensible PCM: the encoder takes
// 16-bit integers only.
TEST(WaveOutFloat, AnAdpcmRequestIsWrittenAsFloat) {
    TTempDir dir;
    const Bytes pcm = PatternBytes(4000);
    TPcmIn input = FloatIn(2, pcm);
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");
    // The 58-byte header and the float format in libsndfile's reading show that the type asked for
    // gave way to the input's format without an error.
    ExpectFloatFile(dir / "out.wav", 58, pcm, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

// Floats extend a float file of their format only; integers never extend
// one, nor floats an integer file, and an extensible file stays unappendable.
TEST(WaveOutFloat, AppendingTakesOnlyTheSameFloatFormat) {
    TTempDir dir;
    const std::string path = dir / "float.wav";
    const Bytes first = PatternBytes(8 * 2000);
    const Bytes second = PatternBytes(8 * 1500, 555);
    TAsyncOutput<TWaveOut> writer;
    TPcmIn a = FloatIn(2, first);
    ASSERT_EQ(RunOnce(writer, a, path), "");
    writer.SetFileMode(foAppend);
    TPcmIn b = FloatIn(2, second);
    ASSERT_EQ(RunOnce(writer, b, path), "");
    ExpectFloatFile(path, 58, Join(first, second), 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    const Bytes floats = ReadFileBytes(path);
    TPcmIn integers(16, 2, 44100, PatternBytes(4000));
    TPcmIn mono = FloatIn(1, PatternBytes(4000));
    // One input differs in sample type, the other only in its channel count. Each must be refused
    // without a byte of the file changing, so both can be tried on the same file.
    for (TPcmIn* other : {&integers, &mono}) {
        EXPECT_EQ(RunOnce(writer, *other, path), "Cannot append data in different audio format.");
        EXPECT_FALSE(other->Active());
        EXPECT_EQ(ReadFileBytes(path), floats);
    }

    const std::string pcmPath = dir / "pcm.wav";
    // A separate writer is needed because the first one is in append mode by now, while this one
    // has the default mode and makes a new file.
    TWaveOut plain;
    TPcmIn pcm(16, 2, 44100, PatternBytes(4000));
    ASSERT_EQ(RunOnce(plain, pcm, pcmPath), "");
    const Bytes integerFile = ReadFileBytes(pcmPath);
    TPcmIn c = FloatIn(2, PatternBytes(4000));
    EXPECT_EQ(RunOnce(writer, c, pcmPath), "Cannot append data in different audio format.");
    EXPECT_EQ(ReadFileBytes(pcmPath), integerFile);

    const std::string extPath = dir / "ext.wav";
    TWaveOut fresh;
    TPcmIn six = FloatIn(6, PatternBytes(24 * 100));
    ASSERT_EQ(RunOnce(fresh, six, extPath), "");
    const Bytes ext = ReadFileBytes(extPath);
    TPcmIn more = FloatIn(6, PatternBytes(24 * 100));
    // The input matches the file exactly, so the message speaks of the file and not of a different
    // format: an extensible file is refused whatever is to be added.
    EXPECT_EQ(RunOnce(writer, more, extPath), "Cannot append data to this .wav file.");
    EXPECT_EQ(ReadFileBytes(extPath), ext);
}

// ---- write failures ----------------------------------------------------------

// Caps the size of files this process may write, as a full disk would; the
// signal that the cap raises is ignored so that writes fail instead.
class TFileSizeCap {
public:
    // The limit holds for the whole process, so an instance should live only as long as the run it
    // is meant for. Anything else that writes a large file meanwhile is capped too.
    explicit TFileSizeCap(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &Saved);
        // By default SIGXFSZ ends the process. It is ignored before the limit is lowered, so no
        // write can meet the cap while the default action is still in place.
        OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = Saved;
        // Only the soft limit is lowered. The hard limit stays as it was, because an ordinary
        // process could not raise it again when the destructor restores the old values.
        capped.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    // A copy would restore the limit and the signal handler a second time, possibly while another
    // cap is in force.
    TFileSizeCap(const TFileSizeCap&) = delete;
    TFileSizeCap& operator=(const TFileSizeCap&) = delete;
    ~TFileSizeCap() {
        // Undone in reverse order: the limit goes back up first, so the signal is still ignored
        // for as long as the cap holds.
        setrlimit(RLIMIT_FSIZE, &Saved);
        std::signal(SIGXFSZ, OldHandler);
    }

private:
    rlimit Saved{};
    void (*OldHandler)(int) = nullptr;
};

// ---- a run completes or changes nothing -----------------------------------

Bytes PlainFile(std::size_t dataBytes);

// Runs that must not leave a trace: each makes its own input and ends the run
// the way its name says; the message is what ErrorMessage must say.
struct TSpoiledRun {
    const char* Name;
    // Gets the writer from the test, which may have set its file mode beforehand, and the path to
    // write. It must detach its input before returning, as the input is a local of the lambda.
    std::function<std::string(TAsyncOutput<TWaveOut>&, const std::string&)> Run;
    std::string Message;  // "$" stands for the output's name
};

std::vector<TSpoiledRun> SpoiledRuns() {
    return {
        {"SourceFailsMidway",
         [](TAsyncOutput<TWaveOut>& w, const std::string& path) {
             TFailingPcmIn input(PatternBytes(40000), 20000);
             return RunOnce(w, input, path);
         },
         "Decoder broke"},
        {"SourceCannotBeOpened",
         [](TAsyncOutput<TWaveOut>& w, const std::string& path) {
             TSyntheticIn input({.FailOpen = true});
             input.SetFileName("x.syn");
             return RunOnce(w, input, path);
         },
         "Cannot open synthetic source"},
        {"ExactLengthEndsEarly",
         [](TAsyncOutput<TWaveOut>& w, const std::string& path) {
             // The last argument makes the announced size binding. The inexact input with the same
             // numbers in WaveOutFinish is padded, whereas here 24000 of 40000 bytes, at 4 bytes a
             // frame, is reported as 6000 of 10000 samples.
             TPcmIn input(16, 2, 44100, PatternBytes(24000), 40000, true);
             return RunOnce(w, input, path);
         },
         "The file ends early: 6000 of 10000 samples"},
        {"DiskFull",
         [](TAsyncOutput<TWaveOut>& w, const std::string& path) {
             TPcmIn input(16, 2, 44100, PatternBytes(400000));
             // Declared after the input and held until RunOnce has returned, so the cap covers the
             // whole run and is gone before the test reads the folder.
             TFileSizeCap cap(100000);
             return RunOnce(w, input, path);
         },
         "Cannot write file $"},
        {"Stopped",
         [](TAsyncOutput<TWaveOut>& w, const std::string& path) {
             TSyntheticIn input({.SourceBytes = 100000000, .BlockBytes = 1000, .BlockDelayMs = 2});
             input.SetFileName("slow.syn");
             w.SetInput(&input);
             w.SetFileName(path);
             w.Run();
             while (!w.Started()) std::this_thread::yield();
             // Started alone does not mean that data has come through. The pause gives the run
             // time for some blocks of 2 ms each, so that the stop is likely to fall in the middle
             // of the writing.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             w.Stop(false);
             w.SetInput(nullptr);
             return w.ErrorMessage();
         },
         ""},
    };
}

TEST(WaveOutReplace, AFailedOrStoppedRunLeavesTheFolderAsItWas) {
    for (const TSpoiledRun& run : SpoiledRuns()) {
        for (const bool existing : {false, true}) {
            TTempDir dir;
            const std::string path = dir / "out.wav";
            const Bytes old = PlainFile(4000);
            if (existing) WriteFileBytes(path, old);
            TAsyncOutput<TWaveOut> writer;
            std::string message = run.Message;
            // The path is not known when the table is built, because each round has its own
            // folder, so the placeholder is replaced here.
            if (const auto at = message.find('$'); at != std::string::npos) message.replace(at, 1, path);
            EXPECT_EQ(run.Run(writer, path), message) << run.Name;
            // Of the runs in the table only the stopped one has an empty message, which is how the
            // expected end is told apart.
            EXPECT_EQ(writer.RunEnd(), message.empty() ? reStopped : reFailed) << run.Name;
            // Nothing new in the folder, no temporary file left, and an
            // earlier output byte for byte as it was.
            std::vector<std::string> names;
            // Lists every entry instead of looking for out.wav alone, so a temporary file under
            // any name is found.
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, existing ? std::vector<std::string>{"out.wav"} : std::vector<std::string>{})
                << run.Name;
            if (existing) {
                EXPECT_EQ(ReadFileBytes(path), old) << run.Name;
            }
        }
    }
}

TEST(WaveOutReplace, AFailedAppendRestoresTheFile) {
    for (const TSpoiledRun& run : SpoiledRuns()) {
        TTempDir dir;
        const std::string path = dir / "out.wav";
        // PlainFile is 16-bit stereo at 44100 Hz like the TPcmIn inputs in the table, so their
        // appends are not turned away for a different format.
        const Bytes old = PlainFile(4000);
        WriteFileBytes(path, old);
        TAsyncOutput<TWaveOut> writer;
        writer.SetFileMode(foAppend);
        // The message is left unchecked here. What counts is that the run did not complete and
        // that the file has its old bytes again.
        run.Run(writer, path);
        EXPECT_NE(writer.RunEnd(), reCompleted) << run.Name;
        EXPECT_EQ(ReadFileBytes(path), old) << run.Name;
    }
}

TEST(WaveOutAppend, PastFourGibibytesIsRefusedAndTheFileRestored) {
    TTempDir dir;
    const std::string path = dir / "big.wav";
    // A sparse file whose data chunk ends 4000 bytes short of the 32-bit limit.
    const std::int64_t data = (0xFFFFFFFFLL - 36 - 4000) / 4 * 4;
    // The fields are type, rate, channels, bits, ADPCM block size and data size. The data size is
    // rounded down to whole 4-byte frames, since a file that ends in part of a frame cannot be
    // appended to and would be refused for that reason.
    const Bytes header = wav::BuildHeader({wtPCM, 44100, 2, 16, 512, data});
    WriteFileBytes(path, header);
    // Extends the file to its full length without writing the data, so where the file system
    // supports sparse files the test needs hardly any disk space.
    std::filesystem::resize_file(path, 44 + data);
    TPcmIn input(16, 2, 44100, PatternBytes(8000));
    TAsyncOutput<TWaveOut> writer;
    writer.SetFileMode(foAppend);
    EXPECT_EQ(RunOnce(writer, input, path), "The WAV file would pass 4 GiB, more than its header can describe.");
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), 44 + data);
    // Reads back only the header. Loading the file with ReadFileBytes would take 4 GiB of memory.
    Bytes head(44);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fclose(f);
    EXPECT_EQ(head, header);
}

TEST(WaveOutReplace, ASymbolicLinkIsReplacedAndWhatItLedToIsUntouched) {
    TTempDir dir;
    const Bytes kept = PatternBytes(1000, 5);
    WriteFileBytes(dir / "other.bin", kept);
    std::filesystem::create_symlink(dir / "other.bin", dir / "out.wav");
    const Bytes pcm = PatternBytes(8000);
    TPcmIn input(16, 2, 44100, pcm);
    TAsyncOutput<TWaveOut> writer;
    ASSERT_EQ(RunOnce(writer, input, dir / "out.wav"), "");
    // The link itself must have become a regular file. Writing through it would have left the link
    // in place and overwritten other.bin.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.wav"));
    ExpectPcmFile(dir / "out.wav", 44, pcm, 16, kWav16);
    EXPECT_EQ(ReadFileBytes(dir / "other.bin"), kept);
}

TEST(WaveOutWriteFailure, PcmRunFailsNamingTheFileAndTheReason) {
    TTempDir dir;
    const std::string path = dir / "out.wav";
    const Bytes pcm = PatternBytes(100000);
    // The order matters, as both rounds use one folder: the run with keep set to false has to come
    // first, because the other leaves out.wav behind and the check for an empty folder would fail.
    for (const bool keep : {false, true}) {
        TPcmIn input(16, 2, 44100, pcm);
        TAsyncOutput<TWaveOut> writer;
        writer.SetKeepPartial(keep);
        std::string error;
        {
            // Not on a frame boundary, as a full disk would cut it.
            TFileSizeCap cap(44 + 10002);
            error = RunOnce(writer, input, path);
        }
        EXPECT_EQ(error, "Cannot write file " + path);
        // The system's text for EFBIG, the error a write gets at the size limit once SIGXFSZ is
        // ignored.
        EXPECT_EQ(writer.ErrorReason(), "File too large");
        if (keep)
            ExpectPcmFile(path, 44, Bytes(pcm.begin(), pcm.begin() + 10000), 16, kWav16);
        else
            EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    }
}

TEST(WaveOutWriteFailure, AdpcmRunKeptInPartCountsItsWholeBlocks) {
    TTempDir dir;
    const std::string path = dir / "out.wav";
    const std::vector<std::int16_t> music = Music(20000, 1);
    TPcmIn input(16, 1, 44100, AsBytes(music));
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    writer.SetKeepPartial(true);
    std::string error;
    {
        // Room for the header, five blocks and 100 bytes of a sixth, out of the 20 blocks that
        // 20000 samples need. The broken block must be cut off again.
        TFileSizeCap cap(60 + 5 * 512 + 100);
        error = RunOnce(writer, input, path);
    }
    EXPECT_EQ(error, "Cannot write file " + path);
    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), 60u + 5 * 512);
    EXPECT_EQ(LE32At(file, 56), 5u * 512);
    // Counts the samples of the five blocks that are left, 5085, and not the 20000 the source
    // announced.
    EXPECT_EQ(LE32At(file, 48), 5u * 1017);
    const TReadBack back = ReadBack(path);
    ASSERT_TRUE(back.Opened) << back.Error;
    ASSERT_GE(back.Info.frames, 5 * 1017);
    EXPECT_GT(SignalToNoise({music.begin(), music.begin() + 5 * 1017}, back.Samples), 29.0);
}

// ---- appending ---------------------------------------------------------------

TEST(WaveOutAppend, SameFormatExtendsTheDataAndPatchesTheSizes) {
    TTempDir dir;
    const std::string path = dir / "out.wav";
    const Bytes first = PatternBytes(20000);
    // Starts at another place in the pattern, so the second part cannot be mistaken for a repeat
    // of the first.
    const Bytes second = PatternBytes(12000, 777);
    TAsyncOutput<TWaveOut> writer;
    TPcmIn a(16, 2, 44100, first);
    ASSERT_EQ(RunOnce(writer, a, path), "");
    writer.SetFileMode(foAppend);
    TPcmIn b(16, 2, 44100, second);
    ASSERT_EQ(RunOnce(writer, b, path), "");
    ExpectPcmFile(path, 44, Join(first, second), 16, kWav16);
}

TEST(WaveOutAppend, AdpcmContinuesTheFileAndAdoptsItsBlockSize) {
    TTempDir dir;
    const std::string path = dir / "out.wav";
    TAsyncOutput<TWaveOut> writer;
    writer.SetWavType(wtDVIADPCM);
    writer.SetBlockSize(256);
    const std::vector<std::int16_t> music = Music(1500, 1);
    TPcmIn a(16, 1, 44100, AsBytes(music));
    ASSERT_EQ(RunOnce(writer, a, path), "");

    // A fresh writer set for plain PCM takes type and block size from the file.
    TWaveOut appender;
    appender.SetFileMode(foAppend);
    TPcmIn b(16, 1, 44100, AsBytes(music));
    ASSERT_EQ(RunOnce(appender, b, path), "");
    EXPECT_EQ(appender.WavType(), wtDVIADPCM);
    EXPECT_EQ(appender.BlockSize(), 256);

    // 1500 samples in 505-sample blocks: 3 blocks a run, 6 in all. The
    // appended samples follow the first run's padding, which stays in the
    // count; the second run's padding does not.
    const Bytes file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), 60u + 6 * 256);
    EXPECT_EQ(LE32At(file, 56), 6u * 256);
    // The first run's 3 × 505 = 1515 samples include 15 of padding, which now lie in the middle of
    // the audio. The total is therefore 1515 + 1500 = 3015, although six blocks hold 3030.
    EXPECT_EQ(LE32At(file, 48), 3u * 505 + 1500);
    EXPECT_EQ(LE32At(file, 4), file.size() - 8);
    const TReadBack back = ReadBack(path);
    ASSERT_TRUE(back.Opened) << back.Error;
    ASSERT_EQ(back.Info.frames, 6 * 505);
    // Skips the first run's three blocks, padding included, so the comparison starts exactly at
    // the first appended sample.
    const std::vector<int> appended(back.Samples.begin() + 3 * 505, back.Samples.end());
    // A fresh writer appends from step index 0, as it would start a new file.
    EXPECT_GT(SignalToNoise(music, appended), 25.0);
}

TEST(WaveOutAppend, DifferentFormatIsRefusedAndTheFileLeftAsItWas) {
    TTempDir dir;
    const std::string path = dir / "out.wav";
    TAsyncOutput<TWaveOut> writer;
    TPcmIn a(16, 2, 44100, PatternBytes(4000));
    ASSERT_EQ(RunOnce(writer, a, path), "");
    const Bytes before = ReadFileBytes(path);
    writer.SetFileMode(foAppend);
    // Each entry differs from the file in one property only, first the rate, then the bits, then
    // the channels, so no check can hide behind another.
    for (auto [bits, channels, rate] : {std::tuple{16u, 2u, 48000u}, {8u, 2u, 44100u}, {16u, 1u, 44100u}}) {
        TPcmIn b(bits, channels, rate, PatternBytes(4000));
        EXPECT_EQ(RunOnce(writer, b, path), "Cannot append data in different audio format.");
        EXPECT_FALSE(b.Active());
        EXPECT_EQ(ReadFileBytes(path), before);
    }
}

// Existing files that cannot be extended, built from a plain 44-byte header.
Bytes PlainFile(std::size_t dataBytes) {
    Bytes file = wav::BuildHeader({wtPCM, 44100, 2, 16, 512, static_cast<std::int64_t>(dataBytes)});
    return Join(file, PatternBytes(static_cast<std::int64_t>(dataBytes)));
}

// The new chunk goes in at offset 36, where the data chunk begins, and moves it back by 8 +
// junkBytes. With 100 bytes of junk, the data size field goes from offset 40 to 148. The RIFF size
// keeps its old value, which a successful append then has to replace.
Bytes WithJunkBeforeData(std::uint32_t junkBytes) {
    Bytes file = PlainFile(400);
    Bytes junk = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
    bytes::PutLE32(&junk[4], junkBytes);
    junk.resize(8 + junkBytes, 0);
    file.insert(file.begin() + 36, junk.begin(), junk.end());
    return file;
}

Bytes WithFormatTag(std::uint16_t tag) {
    Bytes file = PlainFile(400);
    // The format tag is the first field of the fmt body, at offset 20. Nothing else changes, so
    // the tag alone must lead to the refusal.
    bytes::PutLE16(&file[20], tag);
    return file;
}

Bytes WithShortFmt() {
    // fmt size 14: the bits-per-sample field is missing.
    Bytes file = PlainFile(400);
    bytes::PutLE32(&file[16], 14);
    // Bytes 34 and 35 are the last two of the 16-byte fmt body. Removing them along with the
    // smaller size above keeps the chunks in step, so the data chunk is still found where the fmt
    // chunk ends.
    file.erase(file.begin() + 34, file.begin() + 36);
    return file;
}

Bytes ExtensibleFile() {
    Bytes file = wav::BuildHeader({wtExtPCM, 44100, 6, 16, 512, 1200});
    return Join(file, PatternBytes(1200));
}

// Many tools write a LIST chunk after the audio; appending would turn it into noise.
Bytes WithListChunkAfterData() {
    // The size 12 covers INFO, the sub-chunk ID ISFT and that sub-chunk's own size of 0, so the
    // chunk is well formed.
    Bytes list = {'L', 'I', 'S', 'T', 12, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 0, 0, 0, 0};
    return Join(PlainFile(400), list);
}

Bytes WithPartFrame() {
    // 402 bytes are 100 frames of 4 bytes and half of another. Samples appended behind it would
    // all be shifted by 2 bytes.
    return PlainFile(402);
}

struct UnappendableCase {
    const char* Name;
    Bytes File;
};

class WaveOutUnappendable : public testing::TestWithParam<UnappendableCase> {};

TEST_P(WaveOutUnappendable, IsRefusedAndLeftAsItWas) {
    TTempDir dir;
    const std::string path = dir / "old.wav";
    WriteFileBytes(path, GetParam().File);
    TPcmIn input(16, 2, 44100, PatternBytes(4000));
    TAsyncOutput<TWaveOut> writer;
    writer.SetFileMode(foAppend);
    EXPECT_EQ(RunOnce(writer, input, path), "Cannot append data to this .wav file.");
    EXPECT_FALSE(input.Active());
    EXPECT_EQ(ReadFileBytes(path), GetParam().File);
    // A refused file must not leave its settings in the writer, which otherwise adopts the block
    // size of a file it appends to.
    EXPECT_EQ(writer.BlockSize(), 512);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaveOutUnappendable,
                         testing::Values(UnappendableCase{"DataAfter8192Bytes", WithJunkBeforeData(8200)},
                                         UnappendableCase{"Extensible", ExtensibleFile()},
                                         UnappendableCase{"FormatTag3", WithFormatTag(3)},
                                         UnappendableCase{"FmtShorterThan16Bytes", WithShortFmt()},
                                         UnappendableCase{"NotAWaveFile", PatternBytes(3000)},
                                         UnappendableCase{"ChunkAfterTheData", WithListChunkAfterData()},
                                         UnappendableCase{"PartFrameOfData", WithPartFrame()}),
                         [](const testing::TestParamInfo<UnappendableCase>& info) {
                             return std::string(info.param.Name);
                         });

TEST(WaveOutAppend, ChunkIdsInAnyCaseAndChunksBeforeTheData) {
    struct Case {
        const char* Name;
        Bytes File;
        std::vector<std::size_t> IdOffsets;  // IDs to rewrite
        const char* Ids;                     // four characters per ID
        // Where the data chunk's size is: offset 40 after a plain header, 148 when 100 bytes of
        // junk and their 8-byte chunk header come first.
        std::size_t DataSizeAt;
    };
    const std::vector<Case> cases = {
        {"LowerCase", PlainFile(400), {0, 8, 12, 36}, "riffwavefmt data", 40},
        {"MixedCase", PlainFile(400), {0, 8, 12, 36}, "RiFfWaVeFmT DaTa", 40},
        {"JunkChunkBeforeData", WithJunkBeforeData(100), {}, "", 148},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string path = dir / "old.wav";
        Bytes old = c.File;
        // The offsets are those of RIFF, WAVE, fmt and data in a plain header. Each takes the next
        // four characters of Ids, so the fmt ID has to keep its trailing space.
        for (std::size_t i = 0; i < c.IdOffsets.size(); ++i)
            std::copy(c.Ids + 4 * i, c.Ids + 4 * i + 4, old.begin() + static_cast<std::ptrdiff_t>(c.IdOffsets[i]));
        WriteFileBytes(path, old);
        // Continues the pattern where the file's 400 bytes end, so old and new data together make
        // one unbroken pattern.
        const Bytes more = PatternBytes(800, 400);
        TPcmIn input(16, 2, 44100, more);
        TAsyncOutput<TWaveOut> writer;
        writer.SetFileMode(foAppend);
        ASSERT_EQ(RunOnce(writer, input, path), "");
        const Bytes file = ReadFileBytes(path);
        ASSERT_EQ(file.size(), old.size() + 800);
        EXPECT_EQ(LE32At(file, c.DataSizeAt), 1200u);
        EXPECT_EQ(LE32At(file, 4), file.size() - 8);
        // Only the size fields changed; the data goes on behind the old data.
        Bytes expected = Join(old, more);
        // The expected file is the old one with the data added and just two fields patched. This
        // also shows that the IDs keep the case they had and that the junk chunk stays.
        bytes::PutLE32(&expected[c.DataSizeAt], 1200);
        bytes::PutLE32(&expected[4], static_cast<std::uint32_t>(file.size() - 8));
        EXPECT_EQ(file, expected);
        // libsndfile reads upper-case IDs only; the others are checked above.
        if (c.IdOffsets.empty()) {
            const TReadBack back = ReadBack(path);
            ASSERT_TRUE(back.Opened) << back.Error;
            EXPECT_EQ(back.Samples, AsSndfileInts(Join(PatternBytes(400), more), 16));
        }
    }
}

TEST(WaveOutAppend, MissingOrEmptyFileIsWrittenAsNew) {
    TTempDir dir;
    const Bytes pcm = PatternBytes(10000);
    TWaveOut rewriter;
    TPcmIn reference(16, 2, 44100, pcm);
    // Written by a writer in its default mode, this is the standard for the two append runs: the
    // same input must give the same bytes.
    ASSERT_EQ(RunOnce(rewriter, reference, dir / "reference.wav"), "");
    WriteFileBytes(dir / "empty.wav", {});
    for (const char* name : {"missing.wav", "empty.wav"}) {
        TAsyncOutput<TWaveOut> writer;
        writer.SetFileMode(foAppend);
        TPcmIn input(16, 2, 44100, pcm);
        ASSERT_EQ(RunOnce(writer, input, dir / name), "");
        EXPECT_EQ(ReadFileBytes(dir / name), ReadFileBytes(dir / "reference.wav")) << name;
        ExpectPcmFile(dir / name, 44, pcm, 16, kWav16);
    }
}

// ---- the conversion job ------------------------------------------------------

TEST(WaveOutJob, OneWriterServesAListAndSixChannelsMakeLaterFilesExtensible) {
    TTempDir dir;
    const std::vector<TDecoderRow> rows = {
        {".st", [] { return std::make_unique<TSyntheticIn>(TSyntheticSpec{.SourceBytes = 8000}); }},
        {".six", [] { return std::make_unique<TSyntheticIn>(TSyntheticSpec{.Channels = 6, .SourceBytes = 12000}); }},
    };
    // The three bytes only make the files exist. The audio comes from the synthetic inputs that
    // the rows create for the .st and .six extensions.
    for (const char* name : {"a.st", "b.six", "c.st"}) WriteFileBytes(dir / name, {1, 2, 3});

    TDecodeThread job;
    // The order is part of the test: c.st has the same format as a.st but comes after the six
    // channels, and only for that reason gets the extensible header.
    job.SourceFiles = {dir / "a.st", dir / "b.six", dir / "c.st"};
    job.OutputFolder = dir.Path() + "/";
    // The job keeps a pointer to the table, so rows is declared before it and outlives it.
    job.Decoders = &rows;
    job.Writer = std::make_unique<TWaveOut>();
    std::vector<TJobReport> reports;
    job.Observer = [&](const TJobReport& r) { reports.push_back(r); };
    job.Execute();

    ASSERT_EQ(reports.size(), 3u);
    for (const TJobReport& r : reports) EXPECT_EQ(r.Outcome, TJobReport::jrConverted) << r.Source << r.Message;
    struct Expect {
        const char* Name;
        int Format;
        int Channels;
        std::size_t HeaderSize;
        std::int64_t DataBytes;
    };
    for (const Expect& e : {Expect{"a.st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44, 8000},
                            Expect{"b.six.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, 68, 12000},
                            Expect{"c.st.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 68, 8000}}) {
        SCOPED_TRACE(e.Name);
        const Bytes file = ReadFileBytes(dir / e.Name);
        ASSERT_EQ(file.size(), e.HeaderSize + static_cast<std::size_t>(e.DataBytes));
        if (e.HeaderSize == 68) {
            // Six channels set the six lowest bits of the mask, 0x3F. The stereo file behind them
            // must go back to 0x3.
            EXPECT_EQ(LE32At(file, 40), e.Channels == 6 ? 0x3Fu : 0x3u);
        }
        const TReadBack back = ReadBack(dir / e.Name);
        ASSERT_TRUE(back.Opened) << back.Error;
        EXPECT_EQ(back.Info.format, e.Format);
        EXPECT_EQ(back.Info.channels, e.Channels);
        EXPECT_EQ(back.Samples, AsSndfileInts(PatternBytes(e.DataBytes), 16));
    }
}

// ---- past 4 GiB (opt-in: CORVANEL_LARGE_TESTS=1) -----------------------------

TEST(WaveOutLarge, FilesPastFourGibibytes) {
    const char* enabled = std::getenv("CORVANEL_LARGE_TESTS");
    if (enabled == nullptr || std::string(enabled) != "1")
        GTEST_SKIP() << "writes two files over 4 GiB; set CORVANEL_LARGE_TESTS=1 to run";
    TTempDir dir;
    // 4 GiB plus 200000 bytes. A size cut to 32 bits would come out as 200000, which makes a
    // wrapped count easy to tell from a right one.
    const std::int64_t bytes = 0x100000000LL + 4 * 50000;
    const std::int64_t frames = bytes / 4;

    // Known size: an RF64 file whose ds64 chunk holds the sizes.
    {
        TSyntheticIn input({.SourceBytes = bytes, .BlockBytes = 16384});
        input.SetFileName("big.syn");
        TAsyncOutput<TWaveOut> writer;
        ASSERT_EQ(RunOnce(writer, input, dir / "known.wav"), "");
        // The extra 36 bytes over a plain 44-byte header are the ds64 chunk, 8 bytes of chunk
        // header and 28 of content.
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(dir / "known.wav")), 80 + bytes);
        SF_INFO info{};
        std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open((dir / "known.wav").c_str(), SFM_READ, &info),
                                                         sf_close);
        ASSERT_TRUE(file) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
        EXPECT_EQ(info.frames, frames);
        // The last frames, where a wrapped size would have cut the data.
        ASSERT_EQ(sf_seek(file.get(), frames - 1000, SEEK_SET), frames - 1000);
        std::vector<int> tail(2000);
        ASSERT_EQ(sf_readf_int(file.get(), tail.data(), 1000), 1000);
        // The last 4000 bytes are 1000 stereo frames, or 2000 samples. Only this tail is compared,
        // as the whole file would not reasonably fit in memory.
        EXPECT_EQ(tail, AsSndfileInts(PatternBytes(4000, bytes - 4000), 16));
    }
    // Frees the space of the first file before the second is written, so the disk needs room for
    // only one of them at a time. The block above has already closed it.
    std::filesystem::remove(dir / "known.wav");

    // Unknown size: a plain header whose sizes say they do not fit.
    {
        TSyntheticIn input({.SourceBytes = bytes, .ReportedSize = -1, .BlockBytes = 16384});
        input.SetFileName("big.syn");
        TAsyncOutput<TWaveOut> writer;
        ASSERT_EQ(RunOnce(writer, input, dir / "unknown.wav"), "");
        // Reads just the 44 header bytes, for the same reason as the tail above.
        const Bytes head = [&] {
            Bytes all(44);
            std::FILE* f = std::fopen((dir / "unknown.wav").c_str(), "rb");
            EXPECT_EQ(std::fread(all.data(), 1, 44, f), 44u);
            std::fclose(f);
            return all;
        }();
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(dir / "unknown.wav")), 44 + bytes);
        // With no length announced, the run starts with a plain 44-byte header and has no room for
        // a ds64 chunk in front of the data. Both size fields therefore hold the largest 32-bit
        // value, and the file's own length tells how much data there is.
        EXPECT_EQ(LE32At(head, 4), 0xFFFFFFFFu);
        EXPECT_EQ(LE32At(head, 40), 0xFFFFFFFFu);
    }
}

}  // namespace
}  // namespace corvanel::test
