// Sample packing and the block and carry-over buffers that decoder inputs share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/core/ByteOrder.h"
#include "audio/inputs/BlockBuffer.h"
#include "audio/inputs/PcmPacking.h"

namespace corvanel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct IntCase {
    std::int32_t Value;
    unsigned Width;
    Bytes Expected;
};

TEST(PcmPacking, IntegersBecomeLittleEndianPcmOfTheirWidth) {
    const IntCase cases[] = {
        {0, 1, {0x80}},          {-128, 1, {0x00}},         {127, 1, {0xFF}},
        {-1, 1, {0x7F}},         {0x1234, 2, {0x34, 0x12}}, {-2, 2, {0xFE, 0xFF}},
        {-32768, 2, {0x00, 0x80}}, {-2, 3, {0xFE, 0xFF, 0xFF}}, {0x123456, 3, {0x56, 0x34, 0x12}},
        {-8388608, 3, {0x00, 0x00, 0x80}}, {-2, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
        {std::numeric_limits<std::int32_t>::min(), 4, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const IntCase& c : cases) {
        Bytes out(c.Width, 0xAA);
        pcm::PackInt(c.Value, c.Width, out.data());
        EXPECT_EQ(out, c.Expected) << c.Value << " in " << c.Width;
    }
}

TEST(PcmPacking, PlanarChannelsAreInterleavedAndNarrowDepthsMoveToTheTop) {
    const std::int32_t left[] = {1, -1, 2047};
    const std::int32_t right[] = {-2048, 3, 0};
    const std::int32_t* channels[] = {left, right};
    Bytes out(12);
    // 12-bit samples in 16-bit slots: shifted left by 4.
    pcm::PackPlanar(channels, 2, 3, 2, 4, out.data());
    EXPECT_EQ(out, (Bytes{0x10, 0x00, 0x00, 0x80, 0xF0, 0xFF, 0x30, 0x00, 0xF0, 0x7F, 0x00, 0x00}));

    const std::int32_t values[] = {5, -5};
    Bytes interleaved(6);
    pcm::PackInterleaved(values, 2, 3, interleaved.data());
    EXPECT_EQ(interleaved, (Bytes{0x05, 0x00, 0x00, 0xFB, 0xFF, 0xFF}));
}

struct FloatCase {
    float Value;
    unsigned Width;
    std::int64_t Expected;  // the sample as a signed value (8-bit: the unsigned byte)
};

std::int64_t ReadSample(const Bytes& b, unsigned width) {
    if (width == 1) return b[0];
    std::uint32_t u = 0;
    for (unsigned i = 0; i < width; ++i) u |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    const unsigned unused = 32 - 8 * width;
    return static_cast<std::int32_t>(u << unused) >> unused;
}

TEST(PcmPacking, FloatsUseTheScaleOfTheirWidthAndClipAtTheEnds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const FloatCase cases[] = {
        {0.0f, 1, 128},       {-0.999f, 1, 0},      {1.0f, 1, 255},        {-1.0f, 1, 0},
        {0.5f, 1, 192},       {nan, 1, 0},          {0.5f, 2, 16383},      {-0.5f, 2, -16384},
        {1.0f, 2, 32767},     {-1.0f, 2, -32768},   {2.5f, 2, 32767},      {nan, 2, -32768},
        {1.0f, 3, 8388607},   {-1.0f, 3, -8388608}, {0.5f, 3, 4194303},    {-0.5f, 3, -4194304},
        {1.0f, 4, 2147483647}, {-1.0f, 4, -2147483648LL}, {0.5f, 4, 1073741823},
        {-0.5f, 4, -1073741824}, {nan, 4, -2147483648LL},
        // Exactness: floor of a product that double rounding would push to the next integer.
        {0.99999994f, 4, 2147483519}, {-0.99999994f, 4, -2147483520},
    };
    for (const FloatCase& c : cases) {
        Bytes out(c.Width);
        pcm::PackFloat(c.Value, c.Width, out.data());
        EXPECT_EQ(ReadSample(out, c.Width), c.Expected) << c.Value << " in " << c.Width;
    }
}

TEST(PcmPacking, FloatScalingIsExactAgainstExtendedPrecision) {
    // The reference floors the product in long double, where it is exact.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    std::vector<float> values(200000);
    for (float& f : values) {
        const std::uint32_t u = bits(random) & 0xBF7FFFFFu;  // |f| < 2: both clips and the inside
        std::memcpy(&f, &u, sizeof f);
    }
    for (unsigned width : {1u, 2u, 3u, 4u}) {
        const long double scale = width == 1 ? 128.0L : width == 2 ? 32767.0L : 2147483647.0L;
        const long double lo = width == 1 ? 0 : width == 2 ? -32768.0L : -2147483648.0L;
        const long double hi = width == 1 ? 255 : width == 2 ? 32767.0L : 2147483647.0L;
        // The block form decoders use, and the single-value form.
        Bytes block(values.size() * width);
        pcm::PackFloats(values.data(), values.size(), width, block.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float f = values[i];
            long double expected = f >= 1.0f ? hi : !(f > -1.0f) ? lo : std::floor(f * scale) + (width == 1 ? 128 : 0);
            if (width == 3) expected = std::floor(expected / 256.0L);
            const Bytes packed(block.begin() + static_cast<std::ptrdiff_t>(i * width),
                               block.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
            ASSERT_EQ(ReadSample(packed, width), static_cast<std::int64_t>(expected)) << f << " in " << width;
            Bytes single(width);
            pcm::PackFloat(f, width, single.data());
            ASSERT_EQ(single, packed) << f << " in " << width;
        }
    }
}

TEST(PcmPacking, TheBlockFormGivesTheSingleValueFormAtTheEndsInEveryPosition) {
    // The 16-bit block form works on several values at once: every awkward
    // value must come out the same in each position of a group and in the
    // tail after the last whole group.
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.0f, -1.0f, 1e30f, -1e30f,
                           -0.99999994f, 0.99999994f, -0.0f, std::numeric_limits<float>::denorm_min(),
                           -1.0f / 32767.0f, 0.5f / 32767.0f};
    for (unsigned width : {1u, 2u, 3u, 4u}) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            std::vector<float> values(offset, 0.25f);
            values.insert(values.end(), std::begin(edges), std::end(edges));
            Bytes block(values.size() * width);
            pcm::PackFloats(values.data(), values.size(), width, block.data());
            for (std::size_t i = 0; i < values.size(); ++i) {
                Bytes single(width);
                pcm::PackFloat(values[i], width, single.data());
                const Bytes packed(block.begin() + static_cast<std::ptrdiff_t>(i * width),
                                   block.begin() + static_cast<std::ptrdiff_t>((i + 1) * width));
                ASSERT_EQ(packed, single) << values[i] << " at " << i << " in " << width;
            }
        }
    }
}

TEST(PcmPacking, RoundedFloatsRoundAsFfmpegConvertsThem) {
    struct Case {
        float Value;
        std::uint8_t U8;
        std::int16_t S16;
        std::int32_t S24;  // the top three bytes of the 32-bit value
    };
    const Case cases[] = {
        {0.0f, 0x80, 0, 0},
        {1.0f, 0xFF, 32767, 0x7FFFFF},      // clipped
        {-1.0f, 0x00, -32768, -0x800000},
        {-2.0f, 0x00, -32768, -0x800000},
        {0.5f / 32768, 0x80, 0, 0x80},      // a half step rounds to even
        {1.5f / 32768, 0x80, 2, 0x180},
        {-1.5f / 32768, 0x80, -2, -0x180},
        {0.25f, 0xA0, 8192, 0x200000},
        {-1e30f, 0x00, -32768, -0x800000},  // far out of range, still on its own side
        {1e30f, 0xFF, 32767, 0x7FFFFF},
        {std::numeric_limits<float>::quiet_NaN(), 0x00, -32768, -0x800000},
    };
    std::vector<float> values;
    for (const Case& c : cases) values.push_back(c.Value);
    Bytes u8, s16, s24;
    ASSERT_TRUE(pcm::PackRoundedFloats(values, 1, 1, 0, 1, u8));
    ASSERT_TRUE(pcm::PackRoundedFloats(values, 1, 1, 0, 2, s16));
    ASSERT_TRUE(pcm::PackRoundedFloats(values, 1, 1, 0, 3, s24));
    ASSERT_EQ(u8.size(), std::size(cases));
    ASSERT_EQ(s16.size(), 2 * std::size(cases));
    ASSERT_EQ(s24.size(), 3 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Value);
        EXPECT_EQ(u8[i], cases[i].U8);
        EXPECT_EQ(static_cast<std::int16_t>(bytes::GetLE16(&s16[2 * i])), cases[i].S16);
        // Alone, the value takes the one-at-a-time path the eight-wide one stands in for.
        Bytes alone;
        ASSERT_TRUE(pcm::PackRoundedFloats(std::vector<float>{cases[i].Value}, 1, 1, 0, 2, alone));
        ASSERT_EQ(alone.size(), 2u);
        EXPECT_EQ(static_cast<std::int16_t>(bytes::GetLE16(alone.data())), cases[i].S16);
        EXPECT_EQ(ReadSample(Bytes(s24.begin() + 3 * i, s24.begin() + 3 * i + 3), 3), cases[i].S24);
    }
}

TEST(PcmPacking, RoundedFloatsTakeTheirPlaceAmongMoreChannels) {
    const std::vector<float> stereo = {0.25f, -0.25f, 0.5f, -0.5f};
    Bytes front, wide, centre;
    ASSERT_TRUE(pcm::PackRoundedFloats(stereo, 2, 2, 0, 2, front));
    // Stereo into six channels at the front pair, mono at the third (the
    // centre): the others silent, 128 for 8-bit samples.
    ASSERT_TRUE(pcm::PackRoundedFloats(stereo, 2, 6, 0, 2, wide));
    ASSERT_EQ(wide.size(), 24u);
    for (std::size_t frame = 0; frame < 2; ++frame) {
        const auto at = wide.begin() + static_cast<std::ptrdiff_t>(frame * 12);
        EXPECT_TRUE(Bytes(at, at + 4) == Bytes(front.begin() + static_cast<std::ptrdiff_t>(frame * 4),
                                               front.begin() + static_cast<std::ptrdiff_t>(frame * 4 + 4)));
        EXPECT_TRUE(std::all_of(at + 4, at + 12, [](std::uint8_t b) { return b == 0; }));
    }
    ASSERT_TRUE(pcm::PackRoundedFloats(std::vector<float>{0.5f}, 1, 6, 2, 1, centre));
    EXPECT_EQ(centre, (Bytes{0x80, 0x80, 0xC0, 0x80, 0x80, 0x80}));
    // Channels that do not fit from the first one asked for give nothing.
    Bytes none = {1, 2, 3};
    EXPECT_FALSE(pcm::PackRoundedFloats(stereo, 2, 1, 0, 2, none));
    EXPECT_FALSE(pcm::PackRoundedFloats(stereo, 2, 6, 5, 2, none));
    EXPECT_EQ(none, (Bytes{1, 2, 3}));
}

TEST(PcmPacking, WholeByteDepths) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 8},   {4, 8},   {8, 8},   {9, 16},  {12, 16},
                                                             {16, 16}, {17, 24}, {20, 24}, {24, 24}, {25, 32},
                                                             {32, 32}, {40, 32}};
    for (auto [bits, expected] : cases) EXPECT_EQ(pcm::WholeByteBits(bits), expected) << bits;
}

TEST(BlockBuffer, TakeHandsOutTheWindowOnce) {
    TBlockBuffer buffer;
    std::uint8_t* data = buffer.Reserve(10);
    for (int i = 0; i < 10; ++i) data[i] = static_cast<std::uint8_t>(i);
    std::uint32_t start = 2, end = 9;
    std::uint32_t bytes = 4;
    const std::uint8_t* p = buffer.Take(start, end, bytes);
    ASSERT_EQ(bytes, 4u);
    EXPECT_EQ(Bytes(p, p + bytes), (Bytes{2, 3, 4, 5}));
    bytes = 100;
    p = buffer.Take(start, end, bytes);
    ASSERT_EQ(bytes, 3u);
    EXPECT_EQ(Bytes(p, p + bytes), (Bytes{6, 7, 8}));
    bytes = 100;
    EXPECT_EQ(buffer.Take(start, end, bytes), nullptr);
    EXPECT_EQ(bytes, 0u);
    // The state StartInput leaves (1, 0) is empty too.
    start = 1;
    end = 0;
    bytes = 5;
    EXPECT_EQ(buffer.Take(start, end, bytes), nullptr);
    EXPECT_EQ(bytes, 0u);

    // Growing keeps the pointer stable while the size fits; never shrinks.
    EXPECT_EQ(buffer.Reserve(5), data);
    EXPECT_EQ(buffer.Capacity(), 10u);
    buffer.Release();
    EXPECT_FALSE(buffer.Allocated());
}

// A source of numbered bytes in blocks of a fixed size, with an end.
struct TCountingSource {
    std::size_t BlockBytes;
    std::size_t Total;
    std::size_t Produced = 0;
    int Calls = 0;

    bool operator()(TCarryOverBuffer& out) {
        ++Calls;
        if (Produced >= Total) return false;
        const std::size_t n = std::min(BlockBytes, Total - Produced);
        std::uint8_t* p = out.Append(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((Produced + i) * 7 + 1);
        Produced += n;
        return true;
    }
};

TEST(CarryOverBuffer, RequestSizesDoNotChangeTheByteStream) {
    const std::size_t total = 10007;
    Bytes expected(total);
    for (std::size_t i = 0; i < total; ++i) expected[i] = static_cast<std::uint8_t>(i * 7 + 1);

    for (std::uint32_t request : {1u, 3u, 999u, 1000u, 1001u, 16384u}) {
        TCarryOverBuffer buffer;
        TCountingSource source{1000, total};
        Bytes got;
        for (;;) {
            std::uint32_t bytes = request;
            const std::uint8_t* p = buffer.Fill(bytes, std::ref(source));
            if (bytes == 0) {
                EXPECT_EQ(p, nullptr);
                break;
            }
            EXPECT_LE(bytes, request);
            got.insert(got.end(), p, p + bytes);
        }
        EXPECT_EQ(got, expected) << request;
    }
}

TEST(CarryOverBuffer, ABlockLongerThanTheRequestsIsHandedOutInPlace) {
    // Copying the surplus forward at every request costs a decoder whose
    // blocks are many requests long a multiple of its output in copies.
    TCarryOverBuffer buffer;
    TCountingSource source{1000, 1000};
    std::uint32_t bytes = 100;
    const std::uint8_t* first = buffer.Fill(bytes, std::ref(source));
    ASSERT_EQ(bytes, 100u);
    for (int k = 1; k < 10; ++k) {
        bytes = 100;
        EXPECT_EQ(buffer.Fill(bytes, std::ref(source)), first + 100 * k) << k;
        EXPECT_EQ(bytes, 100u);
    }
    EXPECT_EQ(source.Calls, 1);
}

TEST(CarryOverBuffer, ClearDropsTheCarriedBytes) {
    TCarryOverBuffer buffer;
    TCountingSource source{1000, 5000};
    std::uint32_t bytes = 10;
    buffer.Fill(bytes, std::ref(source));
    // Only as much is decoded as the request needs; the rest waits.
    EXPECT_EQ(source.Calls, 1);
    EXPECT_EQ(buffer.CarriedLength(), 990u);
    buffer.ClearBlock();
    EXPECT_EQ(buffer.CarriedLength(), 990u);
    buffer.Clear();
    EXPECT_EQ(buffer.CarriedLength(), 0u);
    // The next answer starts with fresh bytes of the source, not the dropped ones.
    bytes = 1;
    const std::uint8_t* p = buffer.Fill(bytes, std::ref(source));
    ASSERT_EQ(bytes, 1u);
    EXPECT_EQ(p[0], static_cast<std::uint8_t>(1000 * 7 + 1));
}

}  // namespace
}  // namespace corvanel::test
