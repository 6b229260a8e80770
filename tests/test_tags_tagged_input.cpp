#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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
    struct TFile final : TAuReader {
        TFile(TTagReadingIn& input, const TReaderSource& source)
            : TAuReader(source, TAuFileStream::fmOpenRead | TAuFileStream::fmShareDenyWrite),
              CloseCalls(input.CloseCalls) {
            ReadAPEv2Tag(Stream(), input.APEv2Tags());
            FFormat.BitsPerSample = 16;
            FFormat.Channels = 2;
            FFormat.SampleRate = 44100;
            FFormat.Size = 0;
        }
        ~TFile() override { ++CloseCalls; }

        void ReadBlock(const std::uint8_t*& Buffer, std::uint32_t& Bytes) override {
            Buffer = nullptr;
            Bytes = 0;
        }
        bool SeekToSample(std::int64_t&) override { return false; }

        int& CloseCalls;
    };

    std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override {
        APEv2Tags().Clear();
        auto file = std::make_unique<TFile>(*this, source);
        ++Opens;
        return file;
    }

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
    const std::string tagged = std::string(CORVANEL_FIXTURES) + "/tags/tagged.mpc";
    int closes = 0;
    TTagReadingIn input(closes);
    const TAPEv2Tags* apeBefore = &input.APEv2Tags();
    input.SetFileName(tagged);  // naming the file opens it
    EXPECT_TRUE(input.IsOpen());
    EXPECT_EQ(input.Opens, 1);
    EXPECT_EQ(input.BitsPerSample(), 16u);
    EXPECT_EQ(input.Opens, 1);
    EXPECT_EQ(input.APEv2Tags().Title(), u"Tag \u65e5\u672c Title");
    EXPECT_EQ(input.APEv2Tags().Year(), "2004");

    // Closing (here by the end of a run) keeps what was read; the containers
    // are the same objects throughout.
    input.BeginRead();
    input.EndRead();
    EXPECT_FALSE(input.IsOpen());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(&input.APEv2Tags(), apeBefore);
    EXPECT_EQ(input.APEv2Tags().Artist(), u"Corvanel \u00c4rtist");
    // Reading the format after the close opens nothing.
    EXPECT_EQ(input.Channels(), 2u);
    EXPECT_EQ(input.Opens, 1);

    // The next open clears it before reading a file that has no APEv2 tag.
    input.SetFileName(std::string(CORVANEL_FIXTURES) + "/tags/tagged-lame.mp3");
    EXPECT_EQ(input.Opens, 2);
    test::ExpectOnly(input.APEv2Tags(), {});
    EXPECT_EQ(input.Id3v1Tags().GenreId(), 12);

    // Naming another file closes the open one before opening it.
    EXPECT_EQ(closes, 1);
    input.SetFileName(tagged);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(input.Opens, 3);
    EXPECT_EQ(&input.APEv2Tags(), apeBefore);
    EXPECT_EQ(input.APEv2Tags().Title(), u"Tag \u65e5\u672c Title");
}

}  // namespace
