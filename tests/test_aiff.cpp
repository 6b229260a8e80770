// test-layer: inputs
// The AIFF input against the source PCM its fixtures were written from
// (sox and ffmpeg), and the WAV files a job makes of them read back with
// libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <sstream>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/inputs/AiffIn.h"
#include "audio/inputs/DecoderTable.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared ground of the tests in this file: SetUp binds the codec libraries before each test body
// runs, and Open gives a test an input of its own, so no decoder state passes from one test to the
// next.
class AiffTest : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    // This only names the file. A file that is refused shows it at the first question about its
    // format, so the refusal tests wrap Channels() and not this call.
    static std::unique_ptr<TAiffIn> Open(const std::string& path) {
        auto input = std::make_unique<TAiffIn>();
        input->SetFileName(path);
        return input;
    }
};

// A count beyond the end is cut to the whole buffer, so a run that delivered too much fails the
// comparison instead of reading past the source.
Bytes Prefix(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
}

// Where a chunk's header begins in an AIFF file, or npos.
std::size_t ChunkAt(const Bytes& file, std::string_view id) {
    // The first chunk follows the 12 bytes of the FORM header: its identity, its size and the form
    // type, four bytes each.
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        if (std::equal(id.begin(), id.end(), file.begin() + static_cast<std::ptrdiff_t>(at))) return at;
        const std::uint32_t size = bytes::GetBE32(&file[at + 4]);
        // A chunk's size leaves out its 8-byte header and the pad byte that keeps chunks at even
        // offsets: a size of 9 moves on by 8 + 9 + 1 = 18.
        at += 8 + size + (size & 1);
    }
    // Callers assert against this before they use the result as an offset.
    return std::string::npos;
}

// What the input must report for a fixture. The frame size follows from it: 24 bits in 6 channels
// make 24 / 8 * 6 = 18 bytes.
struct FormatCase {
    const char* File;  // fixture, beside its source NAME.raw
    std::uint32_t Bits;
    std::uint32_t Channels;
    std::uint32_t Rate;
};

class AiffFormats : public AiffTest, public testing::WithParamInterface<FormatCase> {};

// One input serves all the request sizes, so this also proves that a finished run can be followed
// by another from the start.
TEST_P(AiffFormats, DecodesBitExactlyToTheSourceInAnyRequestSize) {
    const FormatCase c = GetParam();
    // The name up to its last dot leads to the source: aiff-fl32.aifc is compared with
    // aiff-fl32.raw.
    const std::string stem = std::string(c.File).substr(0, std::string(c.File).rfind('.'));
    const Bytes source = FixtureBytes(stem + ".raw");
    auto input = Open(FixturePath(c.File));

    EXPECT_EQ(input->BitsPerSample(), c.Bits);
    EXPECT_EQ(input->Channels(), c.Channels);
    EXPECT_EQ(input->SampleRate(), c.Rate);
    EXPECT_EQ(input->Size(), static_cast<std::int64_t>(source.size()));
    EXPECT_TRUE(input->SizeExact());
    EXPECT_EQ(input->TotalSamples(), static_cast<std::int64_t>(source.size() / (c.Bits / 8 * c.Channels)));

    // Sizes such as 1, 5 and 4097 are no multiple of a 4-byte frame, so requests end inside
    // samples and frames, and the rest must come with the next request.
    for (std::uint32_t request : {1u, 5u, 1000u, 4097u, 65536u}) {
        EXPECT_TRUE(ReadWholeRun(*input, request) == source) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AiffFormats,
                         testing::Values(FormatCase{"aiff-s16-2ch-44k.aiff", 16, 2, 44100},
                                         FormatCase{"aiff-s8-1ch-22k.aif", 8, 1, 22050},
                                         FormatCase{"aiff-s24-6ch-96k.aiff", 24, 6, 96000},
                                         FormatCase{"aiff-s32-1ch-44k.aifc", 32, 1, 44100},
                                         FormatCase{"aiff-sowt-2ch-48k.aifc", 16, 2, 48000},
                                         FormatCase{"aiff-fl32.aifc", 32, 2, 48000}),
                         [](const auto& info) {
                             // The extension is dropped from the test's name, and googletest wants
                             // names to be unique, so two fixtures may not differ by their
                             // extension alone.
                             std::string name = info.param.File;
                             return TestNameOf(name.substr(0, name.rfind('.')));
                         });

// The names belong to no files: the row is found by the extension alone, in upper or lower case.
TEST_F(AiffTest, EveryExtensionFindsTheRow) {
    for (const char* name : {"a.aiff", "b.AIF", "c.aifc"}) {
        const TDecoderRow* row = FindDecoder(StandardDecoderTable(), name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->Name, "AIFF") << name;
    }
}

// 'fl32' samples come out as the file's floats (its row above proves the
// bits) and say so, where 32-bit integers do not; 64-bit floats, which a
// float WAV file of 32 bits cannot hold, are refused by name.
TEST_F(AiffTest, FloatAudioIsDeliveredAsFloatsAndDoublesAreRefusedByName) {
    // Both fixtures have 32 bits a sample, so the width cannot tell them apart and FloatSamples()
    // has to.
    EXPECT_FALSE(Open(FixturePath("aiff-s32-1ch-44k.aifc"))->FloatSamples());
    auto input = Open(FixturePath("aiff-fl32.aifc"));
    EXPECT_TRUE(input->FloatSamples());
    EXPECT_EQ(input->BitsPerSample(), 32u);

    TTempDir dir;
    const std::string path = dir / "fl64.aifc";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_AIFF | SF_FORMAT_DOUBLE;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(out, nullptr);
    const double samples[4] = {0.25, -0.5, 0.125, 0};
    sf_writef_double(out, samples, 4);
    // Closing completes the file's header, so it must come before the input reads the file.
    sf_close(out);
    auto doubles = Open(path);
    // The same refusal is checked on two paths: a question about the format throws it, while a run
    // delivers nothing and leaves the text in StartFailure().
    EXPECT_EQ(FailureText([&] { doubles->Channels(); }), "AIFF 64-bit float audio is not supported");
    EXPECT_FALSE(doubles->IsOpen());
    EXPECT_TRUE(ReadWholeRun(*doubles, 4096).empty());
    EXPECT_EQ(doubles->StartFailure(), "AIFF 64-bit float audio is not supported");
}

TEST_F(AiffTest, OtherContainersThatLibsndfileReadsAreRefused) {
    TTempDir dir;
    // A WAV file and an AU file: libsndfile opens both; they are not AIFF.
    const Bytes source = FixtureBytes("aiff-s16-2ch-44k.raw");
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_AU | SF_FORMAT_PCM_16}) {
        // The name has no extension and the input is made directly, without the decoder table, so
        // the refusal can come only from the content.
        const std::string path = dir / ("other" + std::to_string(format));
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = format;
        SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        // The count is in bytes and must be whole frames: 400 bytes are 100 frames of 16-bit
        // stereo. Their sound does not matter here, since the file is to be refused before any is
        // read.
        sf_write_raw(out, source.data(), 400);
        sf_close(out);
        auto input = Open(path);
        EXPECT_EQ(FailureText([&] { input->Channels(); }), "Not a valid audio file") << format;
    }
}

TEST_F(AiffTest, RangesAndSeeksGiveTheStraightDecodeFromThere) {
    const Bytes source = FixtureBytes("aiff-s24-6ch-96k.raw");
    // Six channels of three bytes each.
    const std::int64_t frame = 18;
    const std::int64_t frames = static_cast<std::int64_t>(source.size()) / frame;
    auto input = Open(FixturePath("aiff-s24-6ch-96k.aiff"));
    const struct {
        std::int64_t Start;
        std::int64_t End;  // -1: to the last sample
    } ranges[] = {{1, -1}, {777, 1500}, {frames - 1, -1}, {0, 0}, {1919, frames - 1}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.Start) + ".." + std::to_string(r.End));
        input->SetStartSample(r.Start);
        input->SetEndSample(r.End);
        // The end sample is part of the range: 777 to 1500 gives 724 frames, and 0 to 0 gives one.
        // Hence the + 1 in the expected slice.
        const std::int64_t last = r.End < 0 ? frames - 1 : r.End;
        // 1001 bytes are 55 frames and 11 bytes over, so requests also end inside a frame when the
        // run begins in the middle of the file.
        EXPECT_TRUE(ReadWholeRun(*input, 1001) == Bytes(source.begin() + r.Start * frame,
                                                       source.begin() + (last + 1) * frame));
    }
    // Back and forth within one run, then to its end (the run ends when its
    // last sample is delivered).
    input->BeginRead();
    // Seek targets count from the file's first sample, whatever range the loop above set last.
    for (std::int64_t target : {frames / 2, std::int64_t{3}, std::int64_t{0}, frames - 5}) {
        ASSERT_TRUE(input->Seek(target)) << target;
        // Near the end fewer than 100 frames are left: from frames - 5 the buffer holds 5 frames,
        // 90 bytes, which takes the run to its last sample.
        Bytes got(static_cast<std::size_t>(std::min<std::int64_t>(100, frames - target) * frame));
        std::uint32_t filled = 0;
        while (filled < got.size()) {
            // One call may give less than it was asked for, so the loop goes on until the buffer
            // is full. A zero ends it, and the unfilled tail then fails the comparison below.
            const std::uint32_t copied =
                input->CopyData(got.data() + filled, static_cast<std::uint32_t>(got.size()) - filled);
            if (copied == 0) break;
            filled += copied;
        }
        EXPECT_TRUE(got == Bytes(source.begin() + target * frame, source.begin() + target * frame +
                                                                    static_cast<std::ptrdiff_t>(got.size())))
            << target;
    }
    // The position just behind the last sample is a valid target with nothing left to read, even
    // after the run has delivered its last sample; one further is refused.
    ASSERT_TRUE(input->Seek(frames));
    EXPECT_TRUE(ReadRest(*input, 4096).empty());
    EXPECT_FALSE(input->Seek(frames + 1));
    input->EndRead();
}

// The COMM chunk states the length; sound data short of it is a cut file,
// whatever libsndfile makes of the file (it sizes the data by what is there).
TEST_F(AiffTest, SoundDataShortOfTheStatedLengthEndsEarly) {
    TTempDir dir;
    const Bytes source = FixtureBytes("aiff-s16-2ch-44k.raw");
    const Bytes file = FixtureBytes("aiff-s16-2ch-44k.aiff");
    // A frame of this 16-bit stereo fixture is 4 bytes.
    const std::int64_t stated = static_cast<std::int64_t>(source.size() / 4);
    const std::size_t sound = ChunkAt(file, "SSND");
    ASSERT_NE(sound, std::string::npos);
    // The sound chunk's own size says less than the COMM chunk, by 100 frames.
    Bytes shortChunk = file;
    // The chunk's size and the file shrink by the same 400 bytes, so the chunk does not claim more
    // than is there and the COMM chunk's count is what shows the loss.
    bytes::PutBE32(&shortChunk[sound + 4], bytes::GetBE32(&file[sound + 4]) - 400);
    shortChunk.resize(shortChunk.size() - 400);
    // Delivered counts frames. In the committed cut file they begin 16 bytes into the sound chunk,
    // behind its 8-byte header and the 8 bytes of offset and block size; the place found in the
    // whole file holds for the cut one because both begin alike. The cut at sound + 10 ends inside
    // those second 8 bytes, and the one at sound - 3 leaves no sound chunk at all.
    const struct {
        const char* What;
        Bytes File;
        std::int64_t Delivered;
    } cases[] = {
        {"the committed cut file", FixtureBytes("aiff-truncated.aiff"),
         static_cast<std::int64_t>((FixtureBytes("aiff-truncated.aiff").size() - sound - 16) / 4)},
        {"a sound chunk that says it is short", shortChunk, stated - 100},
        // Without a frame of sound data the file cannot even be opened.
        {"cut inside the sound chunk's header", Prefix(file, sound + 10), 0},
        {"cut before the sound chunk", Prefix(file, sound - 3), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFileBytes(dir / "cut.aiff", c.File);
        auto input = Open(dir / "cut.aiff");
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        // With no frame to deliver the run never starts and the message is the start failure;
        // otherwise it comes from the run, after the frames that are there.
        EXPECT_EQ(c.Delivered == 0 ? input->StartFailure() : failure, EndsEarlyMessage(c.Delivered, stated));
        EXPECT_EQ(static_cast<std::int64_t>(data.size() / 4), c.Delivered);
        // What came before the failure must still be the source's own beginning.
        EXPECT_TRUE(data == Prefix(source, data.size()));
    }
    // A seek past what the file holds ends the run early too.
    WriteFileBytes(dir / "cut.aiff", FixtureBytes("aiff-truncated.aiff"));
    auto input = Open(dir / "cut.aiff");
    // This start lies within the stated length but behind the data that is left. The message
    // counts within the chosen range: 0 of 10 samples, not of the whole file.
    input->SetStartSample(stated - 10);
    EXPECT_EQ(ReadRunToFailure(*input, 4096).Failure, EndsEarlyMessage(0, 10));
}

// PCM samples carry no check, so a changed sample is no damage anyone can
// see; damage to the header that describes them fails with a message.
TEST_F(AiffTest, DamagedHeadersAreRefused) {
    TTempDir dir;
    const Bytes file = FixtureBytes("aiff-s16-2ch-44k.aiff");
    const std::size_t common = ChunkAt(file, "COMM");
    const std::size_t sound = ChunkAt(file, "SSND");
    ASSERT_NE(common, std::string::npos);
    ASSERT_NE(sound, std::string::npos);
    // Numbers in AIFF are big-endian, so the last byte of a 16-bit field is its low one. The
    // channel count fills bytes 8 and 9 of the COMM chunk and the sample size bytes 14 and 15;
    // clearing byte 9 turns 2 channels into 0, and clearing byte 15 turns 16 bits into 0.
    const struct {
        const char* What;
        std::size_t At;
        std::uint8_t Value;
        const char* Failure;
    } cases[] = {
        {"the form type", 11, 'X', "Not a valid audio file"},
        {"the COMM chunk's name", common + 3, 'X', "Not a valid audio file"},
        {"the channel count", common + 9, 0, "Not a valid audio file"},
        {"the sample size", common + 15, 0, "Not a valid audio file"},
        {"the SSND chunk's name", sound + 1, 'X', "Not a valid audio file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case starts from the whole file, so one changed byte alone accounts for the
        // refusal.
        Bytes damaged = file;
        damaged[c.At] = c.Value;
        WriteFileBytes(dir / "damaged.aiff", damaged);
        auto input = Open(dir / "damaged.aiff");
        EXPECT_EQ(FailureText([&] { input->Channels(); }), c.Failure);
        EXPECT_FALSE(input->IsOpen());
        // A run after the failed question must fail in the same way, with no data and the same
        // reason.
        EXPECT_TRUE(ReadWholeRun(*input, 4096).empty());
        EXPECT_EQ(input->StartFailure(), c.Failure);
    }
}

TEST_F(AiffTest, NameAuthAndId3ChunksFillTheTags) {
    const Bytes source = FixtureBytes("aiff-s16-2ch-44k.raw");
    {
        auto input = Open(FixturePath("aiff-names.aiff"));
        EXPECT_EQ(input->Tags().Title(), u"Name Title");
        EXPECT_EQ(input->Tags().Artist(), u"Auth Artist");
        EXPECT_EQ(input->Tags().Album(), u"");
        // This fixture holds the first 882 frames of the shared source, 4 bytes each; bytes of the
        // text chunks taken for sound would break the match.
        EXPECT_TRUE(ReadWholeRun(*input, 4096) == Prefix(source, 882 * 4));
    }
    {
        // The ID3 chunk lies behind the sound data; the artist is the AUTH chunk's.
        auto input = Open(FixturePath("aiff-id3.aiff"));
        EXPECT_EQ(input->Tags().Title(), u"Id3 Title");
        EXPECT_EQ(input->Tags().Album(), u"Id3 Album");
        EXPECT_EQ(input->Tags().Artist(), u"Auth Artist");
        EXPECT_TRUE(ReadWholeRun(*input, 4096) == Prefix(source, 882 * 4));
        // Where both give a title, the ID3 chunk's is taken.
        TTempDir dir;
        Bytes file = FixtureBytes("aiff-id3.aiff");
        const std::size_t name = ChunkAt(file, "NAME");
        ASSERT_NE(name, std::string::npos);
        ASSERT_EQ(bytes::GetBE32(&file[name + 4]), 10u);  // the text and its terminating zero
        // Nine new characters replace nine old ones, so the chunk keeps its size and the chunks
        // behind it their places. The two titles now differ, which shows whose is taken.
        std::copy_n("Nam Title", 9, file.begin() + static_cast<std::ptrdiff_t>(name + 8));
        WriteFileBytes(dir / "both.aiff", file);
        // The input that has just read another file is given a new one, so the tags must be read
        // afresh.
        input->SetFileName(dir / "both.aiff");
        EXPECT_EQ(input->Tags().Title(), u"Id3 Title");
        EXPECT_EQ(input->Tags().Artist(), u"Auth Artist");
        // A file without tags leaves none of the last file's.
        input->SetFileName(FixturePath("aiff-s8-1ch-22k.aif"));
        EXPECT_EQ(input->Tags().Title(), u"");
        EXPECT_EQ(input->Tags().Album(), u"");
    }
}

TEST_F(AiffTest, AnAttachedStreamGivesTheFileAndItsTags) {
    // The input gets no file name here; its data comes from the attached stream alone.
    auto input = std::make_unique<TAiffIn>();
    const auto [first, second] = TwoRunsOverAttachedStream(*input, FixtureBytes("aiff-id3.aiff"), 333);
    const Bytes expected = Prefix(FixtureBytes("aiff-s16-2ch-44k.raw"), 882 * 4);
    EXPECT_TRUE(first == expected);
    EXPECT_TRUE(second == expected);
    // The ID3 chunk lies behind the sound data, so the album shows that the stream is searched
    // beyond the audio too.
    EXPECT_EQ(input->Tags().Album(), u"Id3 Album");
}

TEST_F(AiffTest, InfoShowsTheTags) {
    const struct {
        const char* File;
        std::vector<std::string> Tags;
    } cases[] = {
        {"aiff-names.aiff", {"TIT2=Name Title", "TPE1=Auth Artist"}},
        {"aiff-id3.aiff", {"TALB=Id3 Album", "TIT2=Id3 Title", "TPE1=Auth Artist"}},
        {"aiff-s24-6ch-96k.aiff", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", FixturePath(c.File)});
        ASSERT_EQ(r.Status, 0) << r.Err;
        // Without this check the file that has no tags would pass on empty output.
        EXPECT_NE(r.Out.find("sample_rate="), std::string::npos) << r.Out;
        EXPECT_EQ(InfoTagLines(r.Out), c.Tags) << r.Out;
    }
}

TEST_F(AiffTest, AJobMakesWavFilesThatLibsndfileReadsAsTheSource) {
    // The expected format follows the samples: the six-channel 24-bit file becomes an extensible
    // WAV file, and the floats stay floats.
    const struct {
        const char* File;
        const char* Source;
        int Format;
    } cases[] = {
        {"aiff-s8-1ch-22k.aif", "aiff-s8-1ch-22k.raw", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
        {"aiff-sowt-2ch-48k.aifc", "aiff-sowt-2ch-48k.raw", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"aiff-s24-6ch-96k.aiff", "aiff-s24-6ch-96k.raw", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"aiff-fl32.aifc", "aiff-fl32.raw", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
    };
    TTempDir dir;
    std::vector<std::string> files;
    for (const auto& c : cases) {
        // The fixtures are copied first, so that the job reads and writes in the temporary folder
        // only.
        WriteFileBytes(dir / c.File, FixtureBytes(c.File));
        files.push_back(dir / c.File);
    }
    // One job takes all the files and gives one result for each; nothing after the colon means
    // that no reason for a failure was given.
    EXPECT_EQ(ConvertWithJob(files, dir.Path()), std::vector<std::string>(std::size(cases), "converted: "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        // The new extension is added to the whole old name, as in aiff-fl32.aifc.wav.
        const TWavReadBack wav = ReadWavWithLibsndfile(dir / (std::string(c.File) + ".wav"));
        ASSERT_TRUE(wav.Opened);
        EXPECT_EQ(wav.Format, c.Format);
        EXPECT_TRUE(wav.Data == FixtureBytes(c.Source));
    }
    // sox takes the float file for what it is, and its fact chunk (at 46
    // in its 58-byte header) counts the frames.
    const std::string floats = dir / "aiff-fl32.aifc.wav";
    const TRunResult info = Bash("sox --i " + Quote(floats));
    ASSERT_EQ(info.Status, 0) << info.Err;
    EXPECT_NE(info.Out.find("Sample Encoding: 32-bit Floating Point PCM"), std::string::npos) << info.Out;
    const Bytes file = ReadFileBytes(floats);
    // The exact size must hold before the next check, which takes the 58 header bytes off the
    // file's size.
    ASSERT_EQ(file.size(), 58 + FixtureBytes("aiff-fl32.raw").size());
    // A frame is two channels of 4-byte floats, so the sound's bytes divided by 8 give the count
    // the fact chunk must state.
    EXPECT_EQ(bytes::GetLE32(&file[46]), (file.size() - 58) / 8);
}

}  // namespace
}  // namespace corvanel::test
