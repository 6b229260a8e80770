#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "audio/core/AuFileStream.h"
#include "audio/core/AuTaggedFileIn.h"
#include "tests/test_tags_helpers.h"

using namespace corvanel;

namespace {

// A decoder in the manner of the tagged inputs: opening reads the APEv2 tag at
// the end of its stream into the container and yields no audio.
class TTagReadingIn : public TAuTaggedFileIn {
public:
    explicit TTagReadingIn(int& closeCalls) : CloseCalls(closeCalls) {}

    int Opens = 0;

protected:
    // Counts its own release; the counter lives outside the input, which may
    // be half destroyed when the last close comes.
    struct TFile final : TOpenFile {
        explicit TFile(int& closeCalls) : CloseCalls(closeCalls) {}
        ~TFile() override { ++CloseCalls; }
        int& CloseCalls;
    };

    std::unique_ptr<TOpenFile> OpenFile() override {
        OpenFileStream(TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyWrite);
        APEv2Tags().Clear();
        ReadAPEv2Tag(*Stream, APEv2Tags());
        FBitsPerSample = 16;
        FChannels = 2;
        FSampleRate = 44100;
        FSize = 0;
        FFileValid = true;
        ++Opens;
        return std::make_unique<TFile>(CloseCalls);
    }
    void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override {
        Buffer = nullptr;
        Bytes = 0;
    }
    bool SeekToSample(std::int64_t&) override { return false; }

private:
    int& CloseCalls;
};

TEST(TaggedFileInput, StartsWithTheInitialValuesOfEachContainer) {
    int closes = 0;
    {
        TTagReadingIn input(closes);
        EXPECT_EQ(input.Id3v1Tags().GenreId(), 12);
        EXPECT_EQ(input.Id3v1Tags().Genre(), "Other");
        EXPECT_EQ(input.Id3v1Tags().Count(), 7);
        EXPECT_TRUE(input.Id3v2Tags().LongIds());
        EXPECT_EQ(input.Id3v2Tags().Count(), 24);
        test::ExpectOnly(input.Id3v2Tags(), {});
        EXPECT_EQ(input.APEv2Tags().Count(), 25);
        test::ExpectOnly(input.APEv2Tags(), {});
    }
    // Destroying an input never opened has nothing to release.
    EXPECT_EQ(closes, 0);
}

TEST(TaggedFileInput, ADecoderFillsItsContainerWhileOpeningAndTheValuesOutliveTheClose) {
    int closes = 0;
    TTagReadingIn input(closes);
    const TAPEv2Tags* apeBefore = &input.APEv2Tags();
    input.SetFileName(std::string(CORVANEL_FIXTURES) + "/tags/tagged.mpc");
    EXPECT_EQ(input.BitsPerSample(), 16u);  // reading the format opens the file
    EXPECT_EQ(input.Opens, 1);
    EXPECT_EQ(input.APEv2Tags().Title(), u"Tag \u65e5\u672c Title");
    EXPECT_EQ(input.APEv2Tags().Year(), "2004");

    // Closing (here by naming another file) keeps what was read; the
    // containers are the same objects throughout.
    input.SetFileName(std::string(CORVANEL_FIXTURES) + "/tags/tagged-lame.mp3");
    EXPECT_EQ(input.OpenCount(), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(&input.APEv2Tags(), apeBefore);
    EXPECT_EQ(input.APEv2Tags().Artist(), u"Corvanel \u00c4rtist");

    // The next open clears it before reading a file that has no APEv2 tag.
    input.Channels();
    EXPECT_EQ(input.Opens, 2);
    test::ExpectOnly(input.APEv2Tags(), {});
    EXPECT_EQ(input.Id3v1Tags().GenreId(), 12);
}

}  // namespace
