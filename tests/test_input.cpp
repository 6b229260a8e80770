// The source contract: runs, the cut at Size, ranges, seeking and looping.
#include <gtest/gtest.h>

#include <cerrno>

#include "audio/core/AuException.h"
#include "audio/core/AuFileStream.h"
#include "tests/support/SyntheticInput.h"

namespace corvanel::test {
namespace {

// Reads a whole run in requests of the given size; returns the bytes.
std::vector<std::uint8_t> ReadRun(TAuInput& input, std::uint32_t request, int maxCalls = 100000) {
    // The run is left open: EndRead is up to the caller, so Position, Ended and the range can
    // still be checked afterwards. maxCalls stops the loop on an input that never reports 0 bytes,
    // such as a looping one.
    std::vector<std::uint8_t> out;
    input.BeginRead();
    for (int i = 0; i < maxCalls; ++i) {
        // Both arguments are outputs too: bytes goes in as the request and comes back as the count
        // delivered, so it is set anew for each call.
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = request;
        input.ReadData(buffer, bytes);
        if (bytes == 0) break;
        EXPECT_LE(bytes, request);
        out.insert(out.end(), buffer, buffer + bytes);
    }
    return out;
}

// Offsets count bytes from the start of the source, not of the run, so a run from sample 1000 with
// 4-byte frames is compared with Pattern(4000, ...).
std::vector<std::uint8_t> Pattern(std::int64_t from, std::int64_t count) {
    std::vector<std::uint8_t> out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(PatternByte(from + i));
    return out;
}

// Naming the file already opens a reader, so the spec must be complete here, and OpenCalls stands
// at 1 on return if the open succeeds. A failed open does not throw from here.
std::unique_ptr<TSyntheticIn> Named(TSyntheticSpec spec) {
    auto input = std::make_unique<TSyntheticIn>(spec);
    input->SetFileName("synthetic.syn");
    return input;
}

struct SizeCase {
    const char* Name;
    std::int64_t SourceBytes;
    // -1 stands for an unknown size. 0 sets no limit either: the run goes on until the decoder has
    // no more.
    std::int64_t ReportedSize;
    // The smaller of the two sizes when the reported one is positive, otherwise all of
    // SourceBytes.
    std::int64_t Delivered;
    bool PositionEqualsSize;
};

class SizeRule : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeRule, RunDeliversAtMostSizeAndEndsWhenTheDecoderRunsDry) {
    const SizeCase c = GetParam();
    // Blocks of 777 bytes do not line up with the sizes in the table: in overlong_cut five blocks
    // make 3885 bytes, so the cut at 4001 falls 116 bytes into the sixth.
    auto input = Named({.SourceBytes = c.SourceBytes, .ReportedSize = c.ReportedSize, .BlockBytes = 777});
    const auto data = ReadRun(*input, 1000);
    EXPECT_EQ(data, Pattern(0, c.Delivered));
    EXPECT_EQ(input->Position(), c.Delivered);
    EXPECT_TRUE(input->Ended());
    if (c.PositionEqualsSize) {
        EXPECT_EQ(input->Position(), input->Size());
    }
    // Once ended, the run gives nothing more.
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 100;
    input->ReadData(buffer, bytes);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(buffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, SizeRule,
                         testing::Values(SizeCase{"exact", 4000, 4000, 4000, true},
                                         SizeCase{"overlong_cut", 5000, 4001, 4001, true},
                                         SizeCase{"runs_dry", 3000, 4000, 3000, false},
                                         SizeCase{"unknown", 3001, -1, 3001, false},
                                         SizeCase{"zero_size_reads_to_end", 1234, 0, 1234, false}),
                         [](const auto& info) { return info.param.Name; });

TEST(Input, RequestSizesDoNotChangeTheByteStream) {
    // Requests of 1 and 3 bytes are smaller than a frame, 999 leaves 25 bytes of a 1024-byte block
    // for the next call, and 16384 is more than a block holds. The total, 10007, is no multiple of
    // the block or the frame.
    for (std::uint32_t request : {1u, 3u, 999u, 16384u}) {
        auto input = Named({.SourceBytes = 10007, .BlockBytes = 1024});
        EXPECT_EQ(ReadRun(*input, request), Pattern(0, 10007)) << request;
    }
}

TEST(Input, CopyDataCopiesWhatReadDataDelivers) {
    // One call does not go past a decoder block even when the buffer has room: 10 bytes in blocks
    // of 6 arrive as 6, 4 and then 0. A caller that wants the buffer filled has to loop until 0.
    auto input = Named({.SourceBytes = 10, .BlockBytes = 6});
    input->BeginRead();
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(input->CopyData(buffer, 16), 6u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 6), Pattern(0, 6));
    EXPECT_EQ(input->CopyData(buffer, 16), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), Pattern(6, 4));
    EXPECT_EQ(input->CopyData(buffer, 16), 0u);
}

TEST(Input, RangeSetsSampleCountAndSizeAndIsForgottenAfterTheRun) {
    auto input = Named({.SourceBytes = 40000});
    input->SetStartSample(1000);
    // The end sample is included: 1000 to 1999 is 1000 samples, and at 4 bytes a frame that is
    // 4000 bytes starting at byte 4000.
    input->SetEndSample(1999);
    const auto data = ReadRun(*input, 4096);
    EXPECT_EQ(input->SampleCount(), 1000);
    EXPECT_EQ(input->Size(), 4000);
    EXPECT_EQ(data, Pattern(4000, 4000));
    // A range holds for one run. EndRead puts the start back to 0 and the end to -1, which means
    // no end is set.
    input->EndRead();
    EXPECT_EQ(input->StartSample(), 0);
    EXPECT_EQ(input->EndSample(), -1);
    EXPECT_FALSE(input->Active());
}

TEST(Input, EndSampleBeyondTheSourceRunsToTheEnd) {
    auto input = Named({.SourceBytes = 40000});
    // The source has 40000 / 4 = 10000 samples, so 1000 remain from sample 9000, which is byte
    // 36000. The end that lies too far is replaced by -1 when the run starts.
    input->SetStartSample(9000);
    input->SetEndSample(50000);
    const auto data = ReadRun(*input, 4096);
    EXPECT_EQ(input->EndSample(), -1);
    // Exactly what remains is announced.
    EXPECT_EQ(input->SampleCount(), 10000 - 9000);
    EXPECT_EQ(data, Pattern(36000, 4000));
}

TEST(Input, SeekBeforeARunSetsTheStartAndClearsTheEnd) {
    auto input = Named({.SourceBytes = 40000});
    input->SetEndSample(5000);
    EXPECT_TRUE(input->Seek(100));
    EXPECT_EQ(input->StartSample(), 100);
    EXPECT_EQ(input->EndSample(), -1);
    EXPECT_EQ(ReadRun(*input, 4096), Pattern(400, 40000 - 400));
}

TEST(Input, SeekIsRefusedWhenNotSeekableOrBeyondTheSource) {
    auto fixed = Named({.SourceBytes = 40000, .Seekable = false});
    EXPECT_FALSE(fixed->Seek(10));
    EXPECT_EQ(fixed->StartSample(), 0);

    auto input = Named({.SourceBytes = 40000});
    input->BeginRead();  // SampleCount is now 10000
    // The limit is the sample count itself: 10000, just past the last sample 9999, is a valid
    // target that leaves nothing to read, while 10001 is refused. Seeking back from the end works
    // within the same run.
    EXPECT_FALSE(input->Seek(10001));
    EXPECT_TRUE(input->Seek(10000));
    EXPECT_TRUE(input->Seek(5));
    // Position counts bytes: sample 5 times 4 bytes a frame.
    EXPECT_EQ(input->Position(), 20);
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 8;
    input->ReadData(buffer, bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + bytes), Pattern(20, 8));
}

TEST(Input, FailedOpenGivesAnEmptyRunNotAnError) {
    auto input = Named({.FailOpen = true});
    EXPECT_NO_THROW(input->BeginRead());
    EXPECT_TRUE(input->Ended());
    // ReadRun calls BeginRead again with no EndRead in between, which a run that failed to start
    // must allow.
    EXPECT_TRUE(ReadRun(*input, 100).empty());
    // The getters report the failure.
    EXPECT_THROW(input->BitsPerSample(), EAuException);
}

// A failure to open is kept whole, and the format reads answer with it
// rather than opening again: a second open may succeed (a descriptor freed
// meanwhile), and the run would then pass for an empty source instead of
// the open that failed. Only the next run opens afresh.
TEST(Input, AFailedOpenKeepsItsReasonUntilTheNextRun) {
    struct TFailsTwice : TSyntheticIn {
        std::unique_ptr<TAuReader> OpenReader(const TReaderSource& source) override {
            // Calls 1 and 2 are counted here and throw; the third goes to the base class, which
            // does its own counting.
            if (OpenCalls > 1) return TSyntheticIn::OpenReader(source);
            ++OpenCalls;
            // The message and the system's reason are kept apart: what() gives only the first,
            // Reason() only the second.
            throw EAuException("Cannot open file x.syn", SystemReason(EMFILE));
        }
    };
    auto expectFailure = [](TAuInput& input) {
        try {
            input.Channels();
            ADD_FAILURE() << "a format read after the failed open succeeded";
        } catch (const EAuException& e) {
            EXPECT_STREQ(e.what(), "Cannot open file x.syn");
            EXPECT_EQ(e.Reason(), "Too many open files");
        }
    };
    TFailsTwice input;
    input.SetFileName("x.syn");  // the first open, when the file is named
    EXPECT_FALSE(input.IsOpen());
    expectFailure(input);
    input.BeginRead();  // the run's own open fails too
    // An ASSERT, because the pointer is dereferenced in the lines that follow.
    ASSERT_NE(input.StartError(), nullptr);
    EXPECT_STREQ(input.StartError()->what(), "Cannot open file x.syn");
    EXPECT_EQ(input.StartError()->Reason(), "Too many open files");
    EXPECT_EQ(input.StartFailure(), "Cannot open file x.syn");
    for (int read = 0; read < 2; ++read) expectFailure(input);
    input.EndRead();
    // EndRead does not clear the failure. The count of 2 below proves that none of these format
    // reads tried to open the file again.
    expectFailure(input);
    EXPECT_EQ(input.OpenCalls, 2);
    // The next run opens the file afresh.
    input.BeginRead();
    EXPECT_EQ(input.OpenCalls, 3);
    EXPECT_EQ(input.StartError(), nullptr);
    EXPECT_EQ(input.StartFailure(), "");
    EXPECT_EQ(input.Channels(), 2u);
    input.EndRead();
}

TEST(Input, StartFailuresCarryTheirTexts) {
    struct Probe : TSyntheticIn {
        using TSyntheticIn::StartInput;
        using TSyntheticIn::TSyntheticIn;
    };
    Probe unnamed;
    try {
        unnamed.StartInput();
        FAIL();
    } catch (const EAuException& e) {
        EXPECT_STREQ(e.what(), "The file name is not assigned");
    }
    Probe input;
    input.SetFileName("x.syn");
    input.StartInput();
    try {
        input.StartInput();
        FAIL();
    } catch (const EAuException& e) {
        EXPECT_STREQ(e.what(), "The component is Busy");
    }
}

TEST(Input, ZeroWidthFormatFailsTheStart) {
    // 4 bits in one channel do not fill a whole byte per frame. BeginRead does not throw over it;
    // the run has simply ended before the first read.
    auto input = Named({.BitsPerSample = 4, .Channels = 1});
    input->BeginRead();
    EXPECT_TRUE(input->Ended());
}

// A reader is opened when a file is named or a stream attached, and closed
// by the next name, by an attachment and by the end of a run; the format
// stays known without one.
TEST(Input, NamingAFileOrAttachingAStreamOpensAReaderOfIt) {
    auto input = Named({});
    EXPECT_TRUE(input->IsOpen());
    EXPECT_EQ(input->OpenCalls, 1);
    input->SetFileName("other.syn");
    EXPECT_TRUE(input->IsOpen());
    EXPECT_EQ(input->CloseCalls, 1);
    EXPECT_EQ(input->OpenCalls, 2);
    EXPECT_EQ(input->WideFileName(), u"other.syn");
    // The stream is a local passed by address, so it stays the caller's and has to last through
    // both runs below.
    TMemoryStream stream;
    input->AttachStream(&stream);
    EXPECT_EQ(input->CloseCalls, 2);
    EXPECT_EQ(input->OpenCalls, 3);

    // The run takes the open reader; its end closes it.
    EXPECT_EQ(ReadRun(*input, 4096).size(), 40000u);
    EXPECT_EQ(input->OpenCalls, 3);
    input->EndRead();
    EXPECT_FALSE(input->IsOpen());
    EXPECT_EQ(input->CloseCalls, 3);
    // The format and the total come from what the closed reader left behind, so IsOpen and
    // OpenCalls must not change.
    EXPECT_EQ(input->Channels(), 2u);
    EXPECT_EQ(input->TotalSamples(), 10000);
    EXPECT_FALSE(input->IsOpen());
    EXPECT_EQ(input->OpenCalls, 3);
    // A second run opens it again.
    EXPECT_EQ(ReadRun(*input, 4096).size(), 40000u);
    EXPECT_EQ(input->OpenCalls, 4);
    input->EndRead();
}

TEST(Input, UnnamedInputsHaveNoFormatToRead) {
    TSyntheticIn input;
    try {
        input.Channels();
        FAIL();
    } catch (const EAuException& e) {
        // This text, from a format read, differs from the one StartInput raises for the same lack
        // of a name. The refusal comes before OpenReader is reached.
        EXPECT_STREQ(e.what(), "File name is not assigned");
    }
    EXPECT_EQ(input.OpenCalls, 0);
}

TEST(Input, TotalsRoundHalfToEven) {
    struct Case {
        std::int64_t Size;
        std::int32_t Seconds;
    };
    // 8 bytes per frame at 1000 Hz: 8000 bytes a second.
    for (const Case& c : {Case{4000, 0}, Case{12000, 2}, Case{20000, 2}, Case{20001, 3}, Case{7999, 1}}) {
        auto input = Named({.BitsPerSample = 16, .Channels = 4, .SampleRate = 1000, .SourceBytes = c.Size});
        EXPECT_EQ(input->TotalTime(), c.Seconds) << c.Size;
        EXPECT_EQ(input->TotalSamples(), c.Size / 8);
    }
    // Dividing -1 by the frame size would give 0 and pass for an empty source, so the unknown size
    // has to come through as -1.
    auto unknown = Named({.ReportedSize = -1});
    EXPECT_EQ(unknown->TotalSamples(), -1);
}

TEST(Input, LoopRestartsFromTheStartWithoutLosingTheLastBlock) {
    auto input = Named({.SourceBytes = 2500, .BlockBytes = 1000});
    input->SetLoop(true);
    std::vector<std::uint8_t> out;
    input->BeginRead();
    // Each pass takes three reads, of 1000, 1000 and 500 bytes, so six reads make exactly two
    // passes. ReadRun does not suit here, since a looping input does not report 0 bytes.
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t* buffer = nullptr;
        std::uint32_t bytes = 1000;
        input->ReadData(buffer, bytes);
        ASSERT_GT(bytes, 0u);
        out.insert(out.end(), buffer, buffer + bytes);
    }
    auto expected = Pattern(0, 2500);
    const auto secondPass = Pattern(0, 2500);
    expected.insert(expected.end(), secondPass.begin(), secondPass.end());
    EXPECT_EQ(out, expected);
    // Position counts within the pass, hence 2500 and not 5000. It is not yet 0 because the
    // restart waits for the next read.
    EXPECT_EQ(input->Position(), 2500);
}

TEST(Input, LoopOnADecoderThatRunsDryReturnsTheFirstBlockOfTheNextPass) {
    // With the size unknown, the end shows only when the decoder returns 0. That 0 must not reach
    // the caller, who would take it for the end of the run.
    auto input = Named({.SourceBytes = 1500, .ReportedSize = -1, .BlockBytes = 1000});
    input->SetLoop(true);
    input->BeginRead();
    const std::uint8_t* buffer = nullptr;
    std::uint32_t bytes = 1000;
    input->ReadData(buffer, bytes);
    bytes = 1000;
    input->ReadData(buffer, bytes);
    EXPECT_EQ(bytes, 500u);
    bytes = 1000;
    input->ReadData(buffer, bytes);  // the decoder returns 0: the same call restarts
    ASSERT_EQ(bytes, 1000u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + bytes), Pattern(0, 1000));
    EXPECT_EQ(input->Position(), 1000);
}

TEST(Input, AbortInputEndsTheRunAndForgetsTheDecoder) {
    auto input = Named({});
    input->BeginRead();
    EXPECT_TRUE(input->Active());
    // Stops the run before its data is used up, and closes the reader as EndRead does.
    input->AbortInput();
    EXPECT_FALSE(input->Active());
    EXPECT_FALSE(input->IsOpen());
}

}  // namespace
}  // namespace corvanel::test
