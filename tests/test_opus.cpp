// test-layer: inputs
// The Opus input against FFmpeg's libopus decoding of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "audio/core/AuException.h"
#include "audio/core/ByteOrder.h"
#include "audio/core/Stream.h"
#include "audio/inputs/OggPages.h"
#include "audio/inputs/OpusIn.h"
#include "audio/inputs/VorbisIn.h"
#include "tests/support/DecoderTesting.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Offset and Size are in bytes and take in the page's header. Granule counts samples per channel
// at 48 kHz up to the page's end, with the pre-skip still included.
struct TOggPageAt {
    std::size_t Offset;
    std::size_t Size;
    std::int64_t Granule;
};

// The file's pages in order, read from their headers.
std::vector<TOggPageAt> PagesOf(const Bytes& file) {
    std::vector<TOggPageAt> pages;
    // Pages are taken to lie back to back from byte 0, with no search for the next page's mark.
    // The walk stops once fewer than the 27 bytes of a fixed header remain, so a short tail adds
    // no page.
    for (std::size_t at = 0; at + 27 <= file.size();) {
        const std::uint8_t* page = file.data() + at;
        // Byte 26 is the number of lacing values, which follow the fixed header one byte each and
        // add up to the body's length. Two values of 255 and 10 give 27 + 2 + 265 = 294 bytes.
        std::size_t size = 27 + page[26];
        for (std::size_t i = 0; i < page[26]; ++i) size += page[27 + i];
        pages.push_back({at, size, static_cast<std::int64_t>(bytes::GetLE64(page + 6))});
        at += size;
    }
    return pages;
}

// The pre-skip of the identification header, which opens the first page.
std::int64_t PreSkipOf(const Bytes& file) {
    // The identification packet is short enough for a single lacing value, so it starts 27 + 1
    // bytes into the page. The pre-skip follows its 8-byte mark, version and channel count, hence
    // the further 10.
    return bytes::GetLE16(file.data() + PagesOf(file)[0].Offset + 28 + 10);
}

// The largest difference between two 16-bit PCM buffers of equal length.
int LargestStep(const Bytes& a, const Bytes& b) {
    int largest = 0;
    // Only the common length is compared, and an odd last byte is left out. A shorter buffer could
    // therefore pass, which is why callers check the sizes first.
    for (std::size_t i = 0; i + 1 < std::min(a.size(), b.size()); i += 2) {
        const int x = static_cast<std::int16_t>(bytes::GetLE16(a.data() + i));
        const int y = static_cast<std::int16_t>(bytes::GetLE16(b.data() + i));
        largest = std::max(largest, std::abs(x - y));
    }
    return largest;
}

Bytes Prefix(const Bytes& data, std::size_t bytes) {
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, data.size())));
}

class OpusTest : public testing::Test {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }

    // Only names the file. The headers are read at the first question about the format, so a test
    // that needs the file opened calls Channels() or reads from it.
    static std::unique_ptr<TOpusIn> Open(const std::string& path) {
        auto input = std::make_unique<TOpusIn>();
        input->SetFileName(path);
        return input;
    }
};

struct FormatCase {
    const char* Name;  // <Name>.opus and FFmpeg's output <Name>.ref.raw
    std::uint32_t Channels;
    // The length opusinfo states (its playback length at 48 kHz).
    std::int64_t Samples;
};

class OpusFormats : public OpusTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(OpusFormats, DeliversFFmpegsSamplesWithinOneStepInAnyRequestSize) {
    const FormatCase c = GetParam();
    const Bytes reference = FixtureBytes(std::string(c.Name) + ".ref.raw");
    auto input = Open(FixturePath(std::string(c.Name) + ".opus"));
    EXPECT_EQ(input->BitsPerSample(), 16u);
    EXPECT_EQ(input->Channels(), c.Channels);
    // Whatever rate the source had (opus-1ch-44k was 44.1 kHz).
    EXPECT_EQ(input->SampleRate(), 48000u);
    // The pre-skip dropped and the end trimmed: opusinfo's and FFmpeg's length.
    EXPECT_EQ(input->TotalSamples(), c.Samples);
    EXPECT_EQ(input->Size(), static_cast<std::int64_t>(reference.size()));
    EXPECT_TRUE(input->SizeExact());
    const Bytes straight = ReadWholeRun(*input, 65536);
    ASSERT_EQ(straight.size(), reference.size());
    // Channels out of place (3 to 8 in Vorbis order) differ by far more.
    EXPECT_LE(LargestStep(straight, reference), 1);
    // 1, 3 and 4097 bytes end requests inside a 16-bit sample, so the input has to carry the rest
    // over to the next call. These runs must match the first one exactly; the one step of slack is
    // only for FFmpeg's decode.
    for (std::uint32_t request : {1u, 3u, 4097u, 16384u}) {
        EXPECT_EQ(ReadWholeRun(*input, request), straight) << "request " << request;
        EXPECT_EQ(input->Position(), input->Size());
    }
}

TEST_P(OpusFormats, RunsFromAStartSampleAndSeeksGiveTheStraightDecodeFromThere) {
    const FormatCase c = GetParam();
    auto input = Open(FixturePath(std::string(c.Name) + ".opus"));
    const Bytes straight = ReadWholeRun(*input, 65536);
    const std::int64_t frameBytes = 2 * c.Channels;
    const std::int64_t frames = static_cast<std::int64_t>(straight.size()) / frameBytes;
    // The fixed seed repeats the same targets on each run, so a failure can be reproduced. The
    // fixed ones cover both ends: frames - 1 leaves a single frame to deliver.
    std::mt19937 random(91);
    std::vector<std::int64_t> targets = {0, 1, 960, frames / 2, frames - 1};
    for (int i = 0; i < 4; ++i) targets.push_back(std::uniform_int_distribution<std::int64_t>(0, frames - 1)(random));
    for (const std::int64_t target : targets) {
        SCOPED_TRACE("sample " + std::to_string(target));
        // The expected tail is cut from the straight decode in whole frames: in stereo, sample 960
        // starts at byte 960 * 4 = 3840.
        const Bytes rest(straight.begin() + target * frameBytes, straight.end());
        input->SetStartSample(target);
        EXPECT_EQ(ReadWholeRun(*input, 5000), rest) << "run from a start sample";
        // Backwards and forwards from a position part-way in.
        input->BeginRead();
        // 1400 frames fit in the shortest fixture (4800) and put the position after targets 0, 1
        // and 960 but before the middle and the last. Few or no frames would follow the last
        // target, so filling this relies on the start sample having applied to the previous run
        // only.
        Bytes head(frameBytes * 1400);
        for (std::size_t got = 0; got < head.size();) {
            // CopyData may deliver less than was asked, so the loop goes on until the head is
            // full. The assertion keeps a run that ends early from looping for good.
            const std::uint32_t copied = input->CopyData(head.data() + got, static_cast<std::uint32_t>(head.size() - got));
            ASSERT_GT(copied, 0u);
            got += copied;
        }
        ASSERT_TRUE(input->Seek(target));
        EXPECT_EQ(ReadRest(*input, 4097), rest) << "seek during a run";
        input->EndRead();
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpusFormats,
                         testing::Values(FormatCase{"opus-1ch-44k", 1, 9600}, FormatCase{"opus-2ch-48k", 2, 14400},
                                         FormatCase{"opus-3ch-48k", 3, 4800}, FormatCase{"opus-6ch-48k", 6, 4800},
                                         FormatCase{"opus-8ch-48k", 8, 4800}),
                         [](const auto& info) { return TestNameOf(info.param.Name); });

TEST_F(OpusTest, CommentsFillTheTagsFirstNameWins) {
    auto input = Open(FixturePath("opus-2ch-48k.opus"));
    // Called for its effect, not its answer: it makes the input read the headers, and with them
    // the comments.
    input->Channels();
    // The reference is kept across the change of file below, so the input has to refill this same
    // object and not replace it.
    TVorbisTags& tags = input->VorbisTags();
    EXPECT_EQ(tags.Title(), u"First title");
    EXPECT_EQ(tags.Artist(), u"Someone");
    // Only the first equals sign parts the name from the value; later ones belong to the value.
    EXPECT_EQ(tags.Album(), u"a=b=c");
    EXPECT_EQ(tags.Date(), u"2004");
    EXPECT_EQ(tags.Genre(), u"Noise");
    EXPECT_EQ(tags.Track(), u"7");

    // The next file's comments replace them.
    input->SetFileName(FixturePath("opus-1ch-44k.opus"));
    input->Channels();
    EXPECT_EQ(tags.Title(), u"");
    EXPECT_EQ(tags.Artist(), u"");
}

TEST_F(OpusTest, InfoPrintsTheComments) {
    const TRunResult r = RunProgram(CORVANEL_CONVERT, {"--info", FixturePath("opus-2ch-48k.opus")});
    ASSERT_EQ(r.Status, 0) << r.Err;
    for (const char* line : {"sample_rate=48000", "channels=2", "title=First title", "artist=Someone",
                             "album=a=b=c", "date=2004", "genre=Noise", "tracknumber=7"}) {
        // The line breaks on both sides make each entry match a whole line, the first line of the
        // output included: "channels=2" does not match "channels=22".
        EXPECT_NE(("\n" + r.Out).find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n" << r.Out;
    }
}

TEST_F(OpusTest, TheHeadersOutputGainIsApplied) {
    // -6.02 dB (Q7.8: -1541) about halves the samples; the reference is
    // rounded before the gain and this decode after, hence a step of slack.
    Bytes file = FixtureBytes("opus-2ch-48k.opus");
    const TOggPageAt first = PagesOf(file)[0];
    std::uint8_t* page = file.data() + first.Offset;
    // The gain sits 16 bytes into the identification packet, after the pre-skip and the 4-byte
    // source rate. It is a signed value, written here as its 16-bit two's complement.
    bytes::PutLE16(page + 28 + 16, static_cast<std::uint16_t>(-1541));
    // An Ogg checksum is computed with its own field zero, so the field is cleared first and
    // filled afterwards. With the old checksum the changed page would be rejected as damaged.
    bytes::PutLE32(page + kOggChecksumOffset, 0);
    bytes::PutLE32(page + kOggChecksumOffset, OggPageChecksum(page, first.Size));
    TOpusIn input;
    TMemoryStream stream(file);
    input.AttachStream(&stream);
    const Bytes quieter = ReadWholeRun(input, 4096);
    // The stream is declared after the input and so destroyed before it; detaching it leaves the
    // input no pointer to a dead object.
    input.AttachStream(nullptr);

    // 1541 / 256 is 6.02 dB, and dividing by 20 turns decibels into an amplitude factor, here
    // about 0.5001.
    const double gain = std::pow(10.0, -1541.0 / 256.0 / 20.0);
    Bytes halved = FixtureBytes("opus-2ch-48k.ref.raw");
    for (std::size_t i = 0; i + 1 < halved.size(); i += 2) {
        const int v = static_cast<std::int16_t>(bytes::GetLE16(halved.data() + i));
        bytes::PutLE16(halved.data() + i, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * gain))));
    }
    ASSERT_EQ(quieter.size(), halved.size());
    EXPECT_LE(LargestStep(quieter, halved), 1);
    // Shows that the fixture is loud enough for the check above to mean something: a decode that
    // ignored the gain would stay within a step of this reference.
    EXPECT_GT(LargestStep(quieter, FixtureBytes("opus-2ch-48k.ref.raw")), 1000);
}

TEST_F(OpusTest, DamageAndCutsFailAfterDeliveringWhatPrecedesThem) {
    const Bytes file = FixtureBytes("opus-2ch-48k.opus");
    const std::vector<TOggPageAt> pages = PagesOf(file);
    // Identification, comments, then five audio pages and the end page.
    ASSERT_EQ(pages.size(), 8u);
    const std::int64_t preSkip = PreSkipOf(file);
    const Bytes straight = [&] {
        auto input = Open(FixturePath("opus-2ch-48k.opus"));
        return ReadWholeRun(*input, 65536);
    }();
    // The first sample of page k's audio: where the previous page ends.
    const auto firstSampleOf = [&](std::size_t k) { return pages[k - 1].Granule - preSkip; };
    const std::string noEndPage = "The file ends early: the Ogg stream has no end page";
    struct TBreak {
        const char* Label;
        Bytes File;
        std::string Failure;
        // Samples delivered, all of them the straight decode's.
        std::int64_t Delivered;
        // Whether the length can be told on opening. It comes from the granule of the end page, so
        // damage further forward leaves it known, while a damaged or missing end page does not.
        bool SizeKnown;
    };
    const auto changed = [&](std::size_t at) {
        Bytes broken = file;
        // Flipping bits changes the byte whatever its value was. The page's checksum is left as it
        // was, so it no longer fits and the whole page is lost, not just one packet.
        broken[at] ^= 0x55;
        return broken;
    };
    const TBreak cases[] = {
        // The library would start the stream at the next page, with no hole.
        {"a byte changed in the first audio page", changed(pages[2].Offset + pages[2].Size / 2), DamagedMessage(0), 0,
         true},
        {"a byte changed in the third audio page", changed(pages[4].Offset + pages[4].Size / 2),
         DamagedMessage(firstSampleOf(4)), firstSampleOf(4), true},
        {"a byte changed in the last audio page", changed(pages[6].Offset + pages[6].Size / 2),
         DamagedMessage(firstSampleOf(6)), firstSampleOf(6), true},
        // The page before it then looks like the last, and does not end the stream.
        {"a byte changed in the end page", changed(pages[7].Offset + 40), noEndPage, pages[6].Granule - preSkip, false},
        {"cut inside the fourth audio page", Prefix(file, pages[5].Offset + pages[5].Size / 2), noEndPage,
         pages[4].Granule - preSkip, false},
        {"cut after the fourth audio page", Prefix(file, pages[5].Offset + pages[5].Size), noEndPage,
         pages[5].Granule - preSkip, false},
    };
    TTempDir dir;
    for (const TBreak& c : cases) {
        SCOPED_TRACE(c.Label);
        WriteFileBytes(dir / "broken.opus", c.File);
        auto input = Open(dir / "broken.opus");
        EXPECT_EQ(input->Channels(), 2u);
        EXPECT_EQ(input->SizeExact(), c.SizeKnown);
        if (!c.SizeKnown) {
            EXPECT_EQ(input->Size(), -1);
        }
        const auto [data, failure] = ReadRunToFailure(*input, 4096);
        EXPECT_EQ(failure, c.Failure);
        // Two channels of 16 bits make 4 bytes a sample. The length is checked apart from the
        // content, since any shorter delivery would also be a prefix of the straight decode.
        EXPECT_EQ(static_cast<std::int64_t>(data.size()), c.Delivered * 4);
        EXPECT_EQ(data, Prefix(straight, data.size()));
    }
}

// An input whose stream cannot seek: the library cannot tell the length.
class TUnseekableOpusIn : public TOpusIn {
public:
    // Set at construction, so it already holds when the file is opened. The file itself could
    // seek; only the flag says otherwise.
    TUnseekableOpusIn() { FSeekable = false; }
};

TEST_F(OpusTest, AStreamThatCannotSeekIsReadWholeWithoutALength) {
    TUnseekableOpusIn input;
    input.SetFileName(FixturePath("opus-6ch-48k.opus"));
    EXPECT_EQ(input.Channels(), 6u);
    EXPECT_EQ(input.Size(), -1);
    EXPECT_FALSE(input.SizeExact());
    auto seekable = Open(FixturePath("opus-6ch-48k.opus"));
    // Equal output means that the pre-skip and the trimmed end come out right even when the length
    // was not known beforehand.
    EXPECT_EQ(ReadWholeRun(input, 4000), ReadWholeRun(*seekable, 4000));
}

TEST_F(OpusTest, EachMissingLibraryFailsConstructionInOrder) {
    const std::pair<TLibraryBinding*, const char*> libraries[] = {
        {&OggLibrary(), "missing-ogg.so"},
        {&OpusLibrary(), "missing-opus.so"},
        {&OpusFileLibrary(), "missing-opusfile.so"},
    };
    for (const auto& [library, name] : libraries) {
        // The rebind lasts for one pass of the loop, so one library is missing at a time and the
        // message has to name that one.
        TLibraryRebind rebind(*library, name);
        EXPECT_EQ(FailureText([] { TOpusIn input; }), std::string(name) + " library could not be loaded.");
    }
}

TEST_F(OpusTest, LibraryWithoutTheEntryPointsRaisesNamingTheFunction) {
    const int descriptors = OpenDescriptorCount();
    {
        // libogg is there and loads, but has none of opusfile's functions. Construction therefore
        // succeeds, and the failure comes only when the file is to be opened.
        TLibraryRebind rebind(OpusFileLibrary(), "libogg.so.0");
        auto input = Open(FixturePath("opus-1ch-44k.opus"));
        EXPECT_NE(FailureText([&] { input->Channels(); }).find("op_open_callbacks"), std::string::npos);
        EXPECT_FALSE(input->IsOpen());
    }
    // Counted after the block, when the input and the rebind are both gone, so a descriptor left
    // behind by the failed open would show.
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace corvanel::test
