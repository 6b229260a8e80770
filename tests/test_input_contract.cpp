// What every decoder input promises, checked over each of them with one
// fixture: it opens on the first format read and holds nothing after a run,
// a close or its own destruction; the data does not depend on the request
// size; a seek goes on exactly as the straight decode does; a missing library
// fails construction by name; bad files are refused without leaking. The
// formats' own tests cover their fixtures, depths and failure modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/core/AuException.h"
#include "audio/inputs/AiffIn.h"
#include "audio/inputs/FLACIn.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/MPCIn.h"
#include "audio/inputs/Mp4In.h"
#include "audio/inputs/Mpg123Source.h"
#include "audio/inputs/OpusIn.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/WMIn.h"
#include "audio/inputs/WavPackIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What bad file a case names; the file itself is made in the test's folder.
enum class TBadFile { empty, text, missing, unnamed };

struct TBadCase {
    TBadFile File;
    // The start of the message the first format read raises; "(none)" when
    // the input raises nothing and reads as no format instead.
    std::string Failure;
};

// A library whose absence the input reports at construction.
struct TMissingLibrary {
    std::function<TLibraryBinding&()> Library;
    std::string ReboundName;
    std::string Failure;
};

struct TInputCase {
    const char* Name;
    std::function<std::unique_ptr<TAuFileIn>()> Make;
    std::string Path;
    // The independent reference for the whole file (the source samples of a
    // lossless file, the codec's own tool or FFmpeg for a lossy one), where
    // the decode matches it exactly.
    std::function<Bytes()> Reference;
    // What a ReadData outside a run raises.
    std::string OutsideRun;
    // False for an input that reads its file by name only.
    bool TakesStreams;
    std::optional<TMissingLibrary> Missing;
    std::vector<TBadCase> BadFiles;
    // Its library reads through the input's stream, whose failures keep
    // the system's reason.
    bool KeepsReadReasons = false;
};

template <typename Input>
std::function<std::unique_ptr<TAuFileIn>()> Maker() {
    return [] { return std::make_unique<Input>(); };
}

std::vector<TInputCase> Inputs() {
    const std::string none = "(none)";
    // The Windows Media inputs share their reader and its messages.
    const std::vector<TBadCase> ffmpegBadFiles = {{TBadFile::empty, "File is not a readable WMA or MP3 file"},
                                                  {TBadFile::text, "File is not a readable WMA or MP3 file"},
                                                  {TBadFile::missing, "Cannot open file "},
                                                  {TBadFile::unnamed, "File name is not assigned"}};
    return {
        {"flac", Maker<TFLACIn>(), FixturePath("flac-s16-2ch-44k.flac"),
         [] { return FixtureBytes("flac-s16-2ch-44k.raw"); }, "The Stream is not opened", true,
         TMissingLibrary{FLACLibrary, "nonexistent-libFLAC.so", "nonexistent-libFLAC.so library could not be loaded."},
         {{TBadFile::empty, none},
          {TBadFile::text, none},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
        {"vorbis", Maker<TVorbisIn>(), FixturePath("vorbis-2ch-48k.ogg"),
         [] { return FixtureBytes("vorbis-2ch-48k.ref.raw"); }, "The Stream is not opened", true,
         TMissingLibrary{VorbisFileLibrary, "missing-vorbisfile.so", "missing-vorbisfile.so library could not be loaded."},
         {{TBadFile::empty, "Failed to open an ogg file"},
          {TBadFile::text, "Failed to open an ogg file"},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
        {"ape", Maker<TMACIn>(), PlatformFixture("mac16s.ape"),
         [] { return SourcePcm(PlatformFixture("src16s.wav")); }, "The Stream is not opened", true,
         TMissingLibrary{MACLibrary, "libcorvanel-mac-absent.so", "libcorvanel-mac.so library could not be loaded."},
         {{TBadFile::empty, "MACDll error: invalid input file"},
          {TBadFile::text, "MACDll error: invalid input file"},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}}},
        // mpcdec's own output is matched within rounding only (see test_mpc).
        {"mpc", Maker<TMPCIn>(), FixturePath("mpc-2ch-44k.mpc"), nullptr, "File for input is not opened!", true,
         TMissingLibrary{MPCLibrary, "nonexistent-mpcdec.so", "nonexistent-mpcdec.so library could not be loaded."},
         {{TBadFile::empty, "Unable to read stream info!"},
          {TBadFile::text, "Unable to read stream info!"},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
        {"tta", Maker<TTTAIn>(), PlatformFixture("tta16s.tta"),
         [] { return SourcePcm(PlatformFixture("src16s.wav")); }, "File for input is not opened!", true,
         TMissingLibrary{TTALibrary, "libcorvanel-tta-absent.so", "libcorvanel-tta.so library could not be loaded."},
         {{TBadFile::empty, "Unable to open TrueAudio-file! Error: \""},
          {TBadFile::text, "Unable to open TrueAudio-file! Error: \""},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}}},
        {"wma", Maker<TWMIn>(), PlatformFixture("wmav2.wma"),
         [] { return ReadFileBytes(PlatformFixture("wmav2.ref.raw")); }, none, true, std::nullopt,
         ffmpegBadFiles},
        // libmpg123 matches the ffmpeg program's output within rounding only (see test_wm).
        {"mp3", Maker<TMP3In>(), PlatformFixture("xing.mp3"), nullptr, none, true,
         TMissingLibrary{Mpg123Library, "nonexistent-libmpg123.so", "nonexistent-libmpg123.so library could not be loaded."},
         ffmpegBadFiles},
        // FFmpeg is bound by the first file, as for WMA: nothing to miss at construction.
        {"m4a", Maker<TMp4In>(), FixturePath("m4a-alac-s16-2ch-44k.m4a"),
         [] { return FixtureBytes("m4a-alac-s16-2ch-44k.raw"); }, "The Stream is not opened", true, std::nullopt,
         {{TBadFile::empty, "File is not a readable M4A or MP4 file"},
          {TBadFile::text, "File is not a readable M4A or MP4 file"},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
        {"opus", Maker<TOpusIn>(), FixturePath("opus-2ch-48k.opus"),
         [] { return FixtureBytes("opus-2ch-48k.ref.raw"); }, "The Stream is not opened", true,
         TMissingLibrary{OpusFileLibrary, "missing-opusfile.so", "missing-opusfile.so library could not be loaded."},
         {{TBadFile::empty, "Failed to open an Opus file"},
          {TBadFile::text, "Failed to open an Opus file"},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
        {"wavpack", Maker<TWavPackIn>(), FixturePath("wv-s16-2ch-44k.wv"),
         [] { return FixtureBytes("wv-s16-2ch-44k.raw"); }, "The Stream is not opened", true,
         TMissingLibrary{WavPackLibrary, "nonexistent-libwavpack.so", "nonexistent-libwavpack.so library could not be loaded."},
         {{TBadFile::empty, "Not a readable WavPack file: "},
          {TBadFile::text, "Not a readable WavPack file: "},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
        {"aiff", Maker<TAiffIn>(), FixturePath("aiff-s16-2ch-44k.aiff"),
         [] { return FixtureBytes("aiff-s16-2ch-44k.raw"); }, "The Stream is not opened", true,
         TMissingLibrary{SndfileLibrary, "nonexistent-libsndfile.so", "nonexistent-libsndfile.so library could not be loaded."},
         {{TBadFile::empty, "Not a valid audio file"},
          {TBadFile::text, "Not a valid audio file"},
          {TBadFile::missing, "Cannot open file "},
          {TBadFile::unnamed, "File name is not assigned"}},
         true},
    };
}

class InputContract : public testing::TestWithParam<TInputCase> {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    static std::unique_ptr<TAuFileIn> Open(const std::string& path) {
        auto input = GetParam().Make();
        input->SetFileName(path);
        return input;
    }

    // One run over the whole file in large requests, and its frame size.
    static Bytes Straight(std::uint32_t& frameBytes) {
        auto input = Open(GetParam().Path);
        frameBytes = input->BitsPerSample() / 8 * input->Channels();
        return ReadWholeRun(*input, 65536);
    }
};

TEST_P(InputContract, OpensWhenNamedAndHoldsNothingAfterARunOrItsEnd) {
    const int descriptors = OpenDescriptorCount();
    auto input = Open(GetParam().Path);
    EXPECT_TRUE(input->IsOpen());
    const std::uint32_t channels = input->Channels();
    EXPECT_GT(channels, 0u);

    EXPECT_FALSE(ReadWholeRun(*input, 4096).empty());
    EXPECT_FALSE(input->IsOpen());
    EXPECT_FALSE(input->Active());
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "after a run";
    // The format stays known without opening the file again.
    EXPECT_EQ(input->Channels(), channels);
    EXPECT_FALSE(input->IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "after a format read";

    input->SetFileName(GetParam().Path);
    EXPECT_TRUE(input->IsOpen());
    input->SetFileName("");
    EXPECT_FALSE(input->IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "after naming a file";

    // Destroyed while open: the input's end closes it.
    input->SetFileName(GetParam().Path);
    input.reset();
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "after destroying an open input";
}

TEST_P(InputContract, AnyRequestSizeDeliversTheStraightDecode) {
    const TInputCase& c = GetParam();
    std::uint32_t frameBytes = 0;
    const Bytes straight = Straight(frameBytes);
    ASSERT_FALSE(straight.empty());
    if (c.Reference) {
        EXPECT_TRUE(straight == c.Reference()) << "the straight decode differs from the reference";
    }
    // Odd sizes, none a multiple of a frame, from barely one frame up.
    for (std::uint32_t request : {frameBytes + 3, 1001u, 4097u, 70001u}) {
        auto input = Open(c.Path);
        EXPECT_TRUE(ReadWholeRun(*input, request) == straight) << "request " << request;
        if (input->SizeExact()) {
            EXPECT_EQ(input->Position(), input->Size()) << "request " << request;
        }
    }
}

TEST_P(InputContract, ASeekDuringARunGoesOnAsTheStraightDecodeFromThatSample) {
    std::uint32_t frameBytes = 0;
    const Bytes straight = Straight(frameBytes);
    ASSERT_GT(frameBytes, 0u);
    const std::int64_t frames = static_cast<std::int64_t>(straight.size() / frameBytes);
    ASSERT_GT(frames, 100);
    std::vector<std::int64_t> targets = {0, 1, frames / 3 + 7, frames - 1};
    std::mt19937 random(1515);
    for (int i = 0; i < 3; ++i) targets.push_back(std::uniform_int_distribution<std::int64_t>(0, frames - 1)(random));

    auto input = Open(GetParam().Path);
    for (const std::int64_t target : targets) {
        input->BeginRead();
        // Leaves decoded data in hand, which the seek must drop.
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = 1000;
        input->ReadData(buffer, bytes);
        ASSERT_GT(bytes, 0u);
        ASSERT_TRUE(input->Seek(target)) << target;
        EXPECT_EQ(input->Position(), target * frameBytes);
        EXPECT_TRUE(ReadRest(*input, 4097) == Bytes(straight.begin() + target * frameBytes, straight.end()))
            << "seek to " << target;
        input->EndRead();
        EXPECT_FALSE(input->IsOpen());
    }
}

// The inputs that bind their libraries when they are made (the WMA one
// finds FFmpeg at the first open), those that take streams, and those whose
// library's reads keep the system's reason.
class InputsBindingAtConstruction : public InputContract {};
class InputsTakingStreams : public InputContract {};
class InputsKeepingReadReasons : public InputContract {};

std::vector<TInputCase> InputsWhere(bool (*keep)(const TInputCase&)) {
    std::vector<TInputCase> kept = Inputs();
    std::erase_if(kept, [keep](const TInputCase& c) { return !keep(c); });
    return kept;
}

TEST_P(InputsBindingAtConstruction, AMissingLibraryFailsConstructionByName) {
    const TInputCase& c = GetParam();
    {
        TLibraryRebind rebind(c.Missing->Library(), c.Missing->ReboundName);
        EXPECT_EQ(FailureText([&] { c.Make(); }), c.Missing->Failure);
    }
    // Bound again, the input works.
    EXPECT_GT(Open(c.Path)->Channels(), 0u);
}

TEST_P(InputContract, BadFilesAreRefusedAndHoldNothing) {
    TTempDir dir;
    WriteFileBytes(dir / "empty", {});
    WriteFileBytes(dir / "text", Bytes(5000, 'a'));
    const int descriptors = OpenDescriptorCount();
    for (const TBadCase& bad : GetParam().BadFiles) {
        const std::string path = bad.File == TBadFile::empty     ? dir / "empty"
                                 : bad.File == TBadFile::text    ? dir / "text"
                                 : bad.File == TBadFile::missing ? dir / "missing"
                                                                 : std::string();
        SCOPED_TRACE("file \"" + path + "\"");
        auto input = Open(path);
        const std::string failure = FailureText([&] { input->Channels(); });
        EXPECT_EQ(failure.rfind(bad.Failure, 0), 0u) << failure;
        // The stream opener's own message goes on to name the file.
        if (bad.Failure == "Cannot open file ") {
            EXPECT_EQ(failure, bad.Failure + path);
        }
        if (bad.Failure == "(none)") {
            EXPECT_EQ(input->BitsPerSample() * input->Channels() * input->SampleRate(), 0u);
        } else {
            EXPECT_FALSE(input->IsOpen());
        }
        // A run over it starts, delivers nothing and ends, holding nothing.
        EXPECT_TRUE(ReadWholeRun(*input, 4096).empty());
        EXPECT_TRUE(input->Ended());
        EXPECT_FALSE(input->IsOpen());
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
    }
}

TEST_P(InputContract, ReadingOutsideARunIsRefusedOrDeliversNothing) {
    auto input = Open(GetParam().Path);
    EXPECT_EQ(ReadOutsideRunFailure(*input), GetParam().OutsideRun);
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 100;
    if (GetParam().OutsideRun == "(none)") {
        input->ReadData(buffer, bytes);
        EXPECT_EQ(bytes, 0u);
    }
}

// A file that cannot be opened, and one whose reads the system refuses (a
// folder opens, but reading it fails with EISDIR inside the library), fail
// with the file's name and the system's reason, in a format read and in a run.
TEST_P(InputsKeepingReadReasons, OpenAndReadFailuresKeepTheSystemsReason) {
    TTempDir dir;
    const struct {
        std::string Path;
        std::string Message;
        std::string Reason;
    } cases[] = {
        {dir / "missing", "Cannot open file " + dir / "missing", "No such file or directory"},
        {dir.Path(), "Cannot read file " + dir.Path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        auto input = Open(c.Path);
        try {
            input->Channels();
            ADD_FAILURE() << "no failure";
        } catch (const EAuException& e) {
            EXPECT_EQ(e.what(), c.Message);
            EXPECT_EQ(e.Reason(), c.Reason);
        }
        input->BeginRead();
        const EAuException* failure = input->StartError();
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->what(), c.Message);
        EXPECT_EQ(failure->Reason(), c.Reason);
        input->EndRead();
        EXPECT_FALSE(input->IsOpen());
    }
}

TEST_P(InputsTakingStreams, AnAttachedStreamIsDecodedAgainInEveryRun) {
    const TInputCase& c = GetParam();
    std::uint32_t frameBytes = 0;
    const Bytes straight = Straight(frameBytes);
    auto input = c.Make();
    const auto [first, second] = TwoRunsOverAttachedStream(*input, ReadFileBytes(c.Path), 777);
    EXPECT_TRUE(first == straight);
    EXPECT_TRUE(second == straight);
}

std::string NameOf(const testing::TestParamInfo<TInputCase>& info) {
    return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputContract, testing::ValuesIn(Inputs()), NameOf);
INSTANTIATE_TEST_SUITE_P(Inputs, InputsBindingAtConstruction,
                         testing::ValuesIn(InputsWhere([](const TInputCase& c) { return c.Missing.has_value(); })),
                         NameOf);
INSTANTIATE_TEST_SUITE_P(Inputs, InputsTakingStreams,
                         testing::ValuesIn(InputsWhere([](const TInputCase& c) { return c.TakesStreams; })), NameOf);
INSTANTIATE_TEST_SUITE_P(Inputs, InputsKeepingReadReasons,
                         testing::ValuesIn(InputsWhere([](const TInputCase& c) { return c.KeepsReadReasons; })),
                         NameOf);

}  // namespace
}  // namespace corvanel::test
