// Where each channel of a multichannel file lands. Every input delivers WAV
// channel order (front left, front right, centre, LFE, back left, back right,
// side left, side right, as far as the count goes), whatever order its codec
// stores. Channel k of each fixture in channels/ carries its own sine
// (tests/fixtures/make-fixtures.sh), and output channel k must carry that one. Monkey's Audio is not here: its decoder
// takes mono and stereo only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>

#include "audio/inputs/FLACIn.h"
#include "audio/inputs/TTAIn.h"
#include "audio/inputs/VorbisIn.h"
#include "audio/inputs/WMIn.h"
#include "tests/support/DecoderTesting.h"

namespace corvanel::test {
namespace {

struct OrderCase {
    const char* Name;  // channels/<Name>
    std::uint32_t Channels;
    std::function<std::unique_ptr<TAuFileIn>()> Create;

    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.Name; }
};

template <typename TInput>
std::unique_ptr<TAuFileIn> Make() {
    return std::make_unique<TInput>();
}

std::unique_ptr<TAuFileIn> MakeWindowsMedia() {
    auto input = std::make_unique<TWMIn>();
    // Without this the reader mixes down to stereo.
    input->SetOutputChannels(TChannelsNumber::cnMaxAvailable);
    return input;
}

// Channel 3, the LFE from 5.1 up, has a tone that passes Vorbis's LFE low-pass.
double ToneFrequency(std::uint32_t channel) {
    return channel == 3 ? 100.0 : 200.0 + 100.0 * channel;
}

// The samples of one channel of interleaved little-endian PCM (8-bit unsigned).
std::vector<double> ChannelSamples(const std::vector<std::uint8_t>& pcm, std::uint32_t bits, std::uint32_t channels,
                                   std::uint32_t channel) {
    const std::size_t width = bits / 8;
    const std::size_t frame = width * channels;
    std::vector<double> out;
    for (std::size_t at = channel * width; at + width <= pcm.size(); at += frame) {
        if (width == 1) {
            out.push_back(pcm[at] - 128.0);
            continue;
        }
        std::uint32_t raw = 0;
        for (std::size_t b = 0; b < width; ++b) raw |= static_cast<std::uint32_t>(pcm[at + b]) << (8 * b);
        const unsigned shift = static_cast<unsigned>(32 - 8 * width);
        out.push_back(static_cast<double>(static_cast<std::int32_t>(raw << shift) >> shift));
    }
    return out;
}

// The power of one frequency in the samples (Goertzel).
double PowerAt(const std::vector<double>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (const double x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

class ChannelOrder : public testing::TestWithParam<OrderCase> {
protected:
    void SetUp() override { BindCodecLibrariesOnce(); }
};

TEST_P(ChannelOrder, EachChannelLandsInItsWavPosition) {
    const OrderCase& c = GetParam();
    std::unique_ptr<TAuFileIn> input = c.Create();
    input->SetFileName(FixturePath(std::string("channels/") + c.Name));
    ASSERT_EQ(input->Channels(), c.Channels);
    const std::uint32_t bits = input->BitsPerSample();
    const double rate = input->SampleRate();
    const std::vector<std::uint8_t> pcm = ReadWholeRun(*input, 4096);
    // Every fixture lasts at least 0.05 s.
    ASSERT_GE(pcm.size() / (bits / 8 * c.Channels), static_cast<std::size_t>(rate / 20));

    for (std::uint32_t channel = 0; channel < c.Channels; ++channel) {
        const std::vector<double> samples = ChannelSamples(pcm, bits, c.Channels, channel);
        const double own = PowerAt(samples, ToneFrequency(channel), rate);
        for (std::uint32_t other = 0; other < c.Channels; ++other) {
            if (other == channel) continue;
            // Another channel's tone leaking in stays far below this one's own.
            EXPECT_GT(own, 10 * PowerAt(samples, ToneFrequency(other), rate))
                << "position " << channel << " carries the tone of source channel " << other;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ChannelOrder,
    testing::Values(OrderCase{"vorbis-3ch.ogg", 3, Make<TVorbisIn>}, OrderCase{"vorbis-5ch.ogg", 5, Make<TVorbisIn>},
                    OrderCase{"vorbis-6ch.ogg", 6, Make<TVorbisIn>}, OrderCase{"vorbis-7ch.ogg", 7, Make<TVorbisIn>},
                    OrderCase{"vorbis-8ch.ogg", 8, Make<TVorbisIn>}, OrderCase{"flac-6ch.flac", 6, Make<TFLACIn>},
                    OrderCase{"flac-8ch.flac", 8, Make<TFLACIn>}, OrderCase{"tta-6ch.tta", 6, Make<TTTAIn>},
                    OrderCase{"tta-8ch.tta", 8, Make<TTTAIn>}, OrderCase{"asf-pcm-6ch.wma", 6, MakeWindowsMedia},
                    OrderCase{"asf-pcm-8ch.wma", 8, MakeWindowsMedia}),
    [](const auto& info) {
        std::string name = info.param.Name;
        std::replace(name.begin(), name.end(), '.', '_');
        return TestNameOf(name);
    });

}  // namespace
}  // namespace corvanel::test
