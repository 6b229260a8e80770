// The IMA ADPCM block coder: single steps, block layouts, state carried over.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/wave/ImaAdpcm.h"

namespace corvanel::ima {
namespace {

struct StepCase {
    const char* Name;
    TImaChannel Before;
    std::int32_t Sample;
    std::uint8_t Code;
    TImaChannel After;
};

class ImaStep : public testing::TestWithParam<StepCase> {};

TEST_P(ImaStep, CodesOneSampleAndMovesTheState) {
    const StepCase& c = GetParam();
    TImaChannel channel = c.Before;
    EXPECT_EQ(EncodeSample(channel, c.Sample), c.Code);
    EXPECT_EQ(channel.Predictor, c.After.Predictor);
    EXPECT_EQ(channel.StepIndex, c.After.StepIndex);
}

// Worked by hand from the step table (index 0: 7, 8: 16, 16: 34, 18: 41,
// 88: 32767) and the index table.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImaStep,
    testing::Values(
        // diff 100 >= 7, 93 >= 3, 90 >= 1: code 7, delta 0 + 7 + 3 + 1.
        StepCase{"AllMagnitudeBits", {0, 0}, 100, 7, {11, 8}},
        // step 16: diff 89: 4, 73 >= 8: 2, 65 >= 4: 1; delta 2 + 16 + 8 + 4.
        StepCase{"SecondStep", {11, 8}, 100, 7, {41, 16}},
        // step 34: diff -41: sign, 41 >= 34, 7 < 17, 7 < 8: code 12; delta 4 + 34.
        StepCase{"Negative", {41, 16}, 0, 12, {3, 18}},
        // step 41: diff 0: code 0, yet delta 41 div 8 = 5 moves the predictor.
        StepCase{"ZeroCodeStillAddsAnEighth", {3, 18}, 3, 0, {8, 17}},
        // step 7: 3 >= 7 div 2 = 3 gives bit 2 exactly at the boundary.
        StepCase{"HalfStepBoundary", {0, 0}, 3, 2, {3, 0}},
        StepCase{"IndexStaysAtZero", {0, 0}, 0, 0, {0, 0}},
        StepCase{"IndexStaysAt88", {0, 88}, 32767, 4, {32767, 88}},
        StepCase{"UpperClamp", {32000, 88}, 32767, 0, {32767, 87}},
        // The lower clamp is -32767, not -32768.
        StepCase{"LowerClamp", {-32000, 88}, -32768, 8, {-32767, 87}},
        StepCase{"PredictorFromMinus32768IsPulledIn", {-32768, 0}, -32768, 0, {-32767, 0}}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.Name); });

TEST(ImaStep, StepIndexAndPredictorStayInRangeUnderAnySignal) {
    TImaChannel channel;
    for (int i = 0; i < 4000; ++i) {
        // Full-scale square wave with a changing period: codes 7 and 15 in runs.
        const std::int32_t sample = ((i / (1 + i % 7)) % 2 == 0) ? 32767 : -32768;
        EncodeSample(channel, sample);
        ASSERT_LE(channel.StepIndex, 88);
        ASSERT_GE(channel.Predictor, -32767);
    }
    for (int i = 0; i < 20; ++i) EncodeSample(channel, i % 2 == 0 ? 32767 : -32768);
    EXPECT_EQ(channel.StepIndex, 88);
}

struct FitCase {
    std::uint16_t BlockSize;
    std::uint32_t Channels;
    bool Fits;
};

class ImaBlockSize : public testing::TestWithParam<FitCase> {};

TEST_P(ImaBlockSize, FitsOnlyWhereTheLayoutHasRoom) {
    EXPECT_EQ(BlockSizeFits(GetParam().BlockSize, GetParam().Channels), GetParam().Fits);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImaBlockSize,
                         testing::Values(FitCase{512, 1, true}, FitCase{8, 1, true}, FitCase{4, 1, false},
                                         FitCase{0, 1, false}, FitCase{32768, 1, true}, FitCase{32772, 1, false},
                                         FitCase{512, 2, true}, FitCase{16, 2, true}, FitCase{8, 2, false},
                                         FitCase{12, 2, false}, FitCase{508, 2, false}, FitCase{512, 3, false},
                                         FitCase{512, 0, false}));

TEST(ImaBlockSize, SamplesAndPcmBytesPerBlock) {
    EXPECT_EQ(SamplesPerBlock(512, 1), 1017u);
    EXPECT_EQ(PcmBytesPerBlock(512, 1), 2034u);
    EXPECT_EQ(SamplesPerBlock(512, 2), 505u);
    EXPECT_EQ(PcmBytesPerBlock(512, 2), 2020u);
    EXPECT_EQ(SamplesPerBlock(32768, 1), 65529u);
}

using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const std::vector<std::int16_t>& samples, std::uint16_t blockSize, std::vector<TImaChannel>& state) {
    Bytes block(blockSize, 0xEE);
    EncodeImaBlock(samples, block, state);
    return block;
}

// A mono block of 8 bytes holds 9 samples: the first in the header, 8 codes.
// The codes below continue the hand-worked steps: from 1000 towards 1100 the
// coder climbs with code 7 three times (predictor 1011, 1041, 1104, index 8,
// 16, 24), then hunts around 1100 with codes 8, 0, 8, 0, 8 (step 73, 66, 60,
// 55, 50: predictor 1095, 1103, 1096, 1102, 1096; index ends at 19).
const std::vector<std::int16_t> Climb = {1000, 1100, 1100, 1100, 1100, 1100, 1100, 1100, 1100};

TEST(ImaBlock, MonoLayoutWorkedByHand) {
    std::vector<TImaChannel> state(1);
    EXPECT_EQ(Encode(Climb, 8, state), (Bytes{0xE8, 0x03, 0x00, 0x00, 0x77, 0x87, 0x80, 0x80}));
    EXPECT_EQ(state[0].StepIndex, 19);
    // The next block starts from its own first sample with the carried index.
    EXPECT_EQ(Encode(Climb, 8, state)[2], 19);
}

TEST(ImaBlock, StereoLayoutWorkedByHand) {
    // Left climbs as in the mono case; right starts at -2 and settles at 0
    // with codes 1, 1, then 0 (step 7: delta 0 + 1 each time).
    std::vector<std::int16_t> samples;
    const std::int16_t right[9] = {-2, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i) {
        samples.push_back(Climb[i]);
        samples.push_back(right[i]);
    }
    std::vector<TImaChannel> state(2);
    EXPECT_EQ(Encode(samples, 16, state), (Bytes{0xE8, 0x03, 0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x77, 0x87, 0x80,
                                                 0x80, 0x11, 0x00, 0x00, 0x00}));
    EXPECT_EQ(state[0].StepIndex, 19);
    EXPECT_EQ(state[1].StepIndex, 0);
}

TEST(ImaBlock, StereoCodesAlternateInFourByteGroups) {
    // One channel busy, the other silent from index 0 (its codes are all 0):
    // every 4-byte group of the silent channel must stay zero, and the busy
    // channel's groups must not.
    const std::uint16_t blockSize = 512;
    const std::uint32_t frames = SamplesPerBlock(blockSize, 2);
    for (int busy = 0; busy < 2; ++busy) {
        std::vector<std::int16_t> samples(2 * frames, 0);
        for (std::uint32_t i = 0; i < frames; ++i)
            samples[2 * i + busy] = static_cast<std::int16_t>(8000 * std::sin(i * 0.3));
        std::vector<TImaChannel> state(2);
        const Bytes block = Encode(samples, blockSize, state);
        for (std::size_t group = 0; group < (blockSize - 8) / 4; ++group) {
            bool anySet = false;
            for (std::size_t k = 0; k < 4; ++k) anySet |= block[8 + 4 * group + k] != 0;
            const bool busyGroup = static_cast<int>(group % 2) == busy;
            EXPECT_EQ(anySet, busyGroup) << "busy channel " << busy << ", group " << group;
        }
    }
}

TEST(ImaBlock, HeaderKeepsTheFirstSampleAsItCame) {
    std::vector<TImaChannel> state(1);
    for (std::int16_t first : {std::int16_t{1000}, std::int16_t{-32768}, std::int16_t{32767}}) {
        std::vector<std::int16_t> samples(SamplesPerBlock(16, 1), first);
        state[0].StepIndex = 40;
        const Bytes block = Encode(samples, 16, state);
        EXPECT_EQ(static_cast<std::int16_t>(block[0] | (block[1] << 8)), first);
        EXPECT_EQ(block[2], 40);
        EXPECT_EQ(block[3], 0);
        EXPECT_GE(state[0].Predictor, -32767);
    }
}

}  // namespace
}  // namespace corvanel::ima
