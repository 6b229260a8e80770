// Sample-exact starts for the lossless, Musepack and MP3 inputs: a file cut into
// segments, each decoded by a fresh input with StartSample and EndSample,
// must give back exactly the bytes of one straight decode when the segments
// are put together; so must a run from any sample to the end, and a seek
// made while a run is under way. This is what decoding one file on several
// cores relies on.
//
// EndSample is inclusive: a run with StartSample a and EndSample b delivers
// samples a to b, b - a + 1 of them.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <sstream>

#include "audio/inputs/FLACIn.h"
#include "audio/inputs/MACIn.h"
#include "audio/inputs/MPCIn.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/WMIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/PlatformTesting.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An odd request, so that blocks and frames never line up with it.
constexpr std::uint32_t kRequest = 1000;

struct FileCase {
    const char* Name;
    std::function<std::unique_ptr<TAuFileIn>()> Make;
    std::string Path;
    // The file states its length: an EndSample can be honoured.
    bool LengthStated;
    // A sample inside a decoder frame well past its start (the Monkey's
    // Audio decoder hands a frame out in pieces of 4608 samples).
    std::int64_t InsideFrame;
};

template <typename Input>
std::function<std::unique_ptr<TAuFileIn>()> Maker() {
    return [] { return std::make_unique<Input>(); };
}

std::vector<FileCase> Files() {
    return {
        {"flac 16-bit stereo", Maker<TFLACIn>(), FixturePath("flac-s16-2ch-44k.flac"), true, 1152 * 3 + 517},
        {"flac 24-bit 6 channels", Maker<TFLACIn>(), FixturePath("flac-s24-6ch-96k.flac"), true, 576 + 301},
        {"flac 8-bit mono", Maker<TFLACIn>(), FixturePath("flac-u8-1ch-48k.flac"), true, 1024 * 2 + 1},
        {"flac of unstated length", Maker<TFLACIn>(), FixturePath("flac-unknown-length.flac"), false, 1024 * 2 + 1},
        {"ape 16-bit stereo", Maker<TMACIn>(), PlatformFixture("mac16s.ape"), true, 4608 + 1111},
        {"ape 16-bit mono", Maker<TMACIn>(), PlatformFixture("mac16m.ape"), true, 4608 * 1 + 1},
        {"ape 24-bit stereo", Maker<TMACIn>(), PlatformFixture("mac24s.ape"), true, 4000},
        {"ape 8-bit mono, two frames", Maker<TMACIn>(), PlatformFixture("mac8k-two-frames.ape"), true,
         73728 + 333},
        {"tta 16-bit stereo", Maker<TTTAIn>(), PlatformFixture("tta16s.tta"), true, 5001},
        {"tta 8-bit mono, two frames", Maker<TTTAIn>(), PlatformFixture("tta8k.tta"), true, 8359 + 123},
        {"mpc stereo", Maker<TMPCIn>(), FixturePath("mpc-2ch-44k.mpc"), true, 1152 * 2 + 77},
        {"mpc mono", Maker<TMPCIn>(), FixturePath("mpc-1ch-48k.mpc"), true, 1152 + 3},
        // MP3: the encoder delay is cut at the start, so the frames' edges lie
        // off the output's by it.
        {"mp3 LAME stereo", Maker<TMP3In>(), PlatformFixture("xing.mp3"), true, 1152 * 5 + 700},
        {"mp3 MPEG-2.5 mono", Maker<TMP3In>(), PlatformFixture("mp3-8k-mono.mp3"), true, 576 * 4 + 13},
        {"mp3 with no header frame", Maker<TMP3In>(), PlatformFixture("noxing.mp3"), false, 1152 * 7 + 1},
    };
}

class SeekExact : public testing::TestWithParam<FileCase> {
protected:
    // The reference: one run over the whole file, long enough for the case.
    void SetUp() override {
        BindCodecLibrariesOnce();
        const FileCase& c = GetParam();
        auto input = Open(c);
        Straight = ReadWholeRun(*input, kRequest);
        FrameBytes = input->BitsPerSample() / 8 * input->Channels();
        ASSERT_GT(FrameBytes, 0u);
        Samples = static_cast<std::int64_t>(Straight.size() / FrameBytes);
        ASSERT_GT(Samples, c.InsideFrame + 1);
    }

    static std::unique_ptr<TAuFileIn> Open(const FileCase& c) {
        auto input = c.Make();
        input->SetFileName(c.Path);
        return input;
    }

    // The straight decode from sample `from` on.
    Bytes StraightFrom(std::int64_t from) const {
        return Bytes(Straight.begin() + from * FrameBytes, Straight.end());
    }

    Bytes Straight;
    std::uint32_t FrameBytes = 0;
    std::int64_t Samples = 0;

    // One run over [start, end] (end -1: to the end of the file) of a fresh
    // input; a failure fails the test with its text.
    static Bytes Segment(const FileCase& c, std::int64_t start, std::int64_t end) {
        auto input = Open(c);
        input->SetStartSample(start);
        input->SetEndSample(end);
        TCutRun run = ReadRunToFailure(*input, kRequest);
        EXPECT_EQ(run.Failure, "") << "samples " << start << " to " << end;
        return std::move(run.Data);
    }
};

// Where a file of n samples is cut: evenly into 2, 3 and 7 parts (which falls
// inside frames), and at the first and last sample and inside a frame.
std::vector<std::vector<std::int64_t>> Cuts(std::int64_t n, std::int64_t insideFrame) {
    std::vector<std::vector<std::int64_t>> cuts;
    for (std::int64_t parts : {2, 3, 7}) {
        std::vector<std::int64_t> b;
        for (std::int64_t i = 0; i <= parts; ++i) b.push_back(n * i / parts);
        cuts.push_back(b);
    }
    cuts.push_back({0, 1, insideFrame, n - 1, n});
    return cuts;
}

std::string Describe(const std::vector<std::int64_t>& cut) {
    std::ostringstream text;
    for (std::int64_t b : cut) text << b << ' ';
    return text.str();
}

TEST_P(SeekExact, SegmentsPutTogetherAreTheStraightDecode) {
    const FileCase& c = GetParam();
    if (!c.LengthStated) GTEST_SKIP() << "without a stated length there is no range to keep to";
    for (const std::vector<std::int64_t>& cut : Cuts(Samples, c.InsideFrame)) {
        SCOPED_TRACE("cut at " + Describe(cut));
        Bytes joined;
        for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
            const Bytes part = Segment(c, cut[i], cut[i + 1] - 1);
            EXPECT_EQ(part.size(), static_cast<std::size_t>(cut[i + 1] - cut[i]) * FrameBytes)
                << "segment from " << cut[i];
            joined.insert(joined.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(joined == Straight);
    }
}

TEST_P(SeekExact, ARunFromAnySampleToTheEndIsTheTailOfTheStraightDecode) {
    const FileCase& c = GetParam();
    // The last start is the end itself: an empty run, not a failure. A file
    // that states its length is given its last sample as the end; EndSample
    // -1 would ask for one sample more than the file holds.
    const std::int64_t end = c.LengthStated ? Samples - 1 : -1;
    for (std::int64_t start : {std::int64_t{1}, c.InsideFrame, Samples / 3, Samples - 1, Samples}) {
        const Bytes tail = Segment(c, start, end);
        EXPECT_TRUE(tail == StraightFrom(start)) << "from sample " << start << ": " << tail.size() << " bytes";
    }
}

TEST_P(SeekExact, ASeekDuringARunGoesOnFromTheSampleAskedFor) {
    auto input = Open(GetParam());
    // Forward past what was read, back into it, and to the very end.
    for (std::int64_t target : {GetParam().InsideFrame, std::int64_t{5}, Samples - 7, Samples}) {
        input->BeginRead();
        // Whole frames of it in hand; a block may be short (MP3's first
        // frame less the encoder delay), so it is taken in as many as come.
        std::vector<std::uint8_t> first(kRequest);
        const std::uint32_t wanted = kRequest - kRequest % FrameBytes;
        for (std::uint32_t got = 0, n = 0; got < wanted; got += n) {
            n = input->CopyData(first.data(), wanted - got);
            ASSERT_GT(n, 0u) << "after " << got << " bytes";
            ASSERT_EQ(n % FrameBytes, 0u);
        }
        EXPECT_TRUE(input->Seek(target)) << "to sample " << target;
        const Bytes rest = ReadRest(*input, kRequest);
        input->EndRead();
        EXPECT_TRUE(rest == StraightFrom(target))
            << "after a seek to sample " << target << ": " << rest.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SeekExact, testing::ValuesIn(Files()),
                         [](const testing::TestParamInfo<FileCase>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.Name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
}  // namespace corvanel::test
