#include "audio/inputs/tta/TtaFrames.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvanel::tta {
namespace {

// An encoder never needs a Rice parameter beyond this (it would code values
// of 2^25 and more below the unary part); FFmpeg's decoder refuses such a
// parameter as well, so a frame that uses one is damaged.
constexpr std::uint32_t kMaxUsedParameter = 25;
// A parameter that is adapted but not used may drift above that. Beyond
// this bound no stream but a damaged one takes it, and the tables end here.
constexpr std::uint32_t kMaxParameter = 40;

// The adaptation thresholds, 16 << k saturated at 2^31 as the encoder's own
// table is, and the offset of the second Rice part, 1 << k saturated alike.
constexpr std::array<std::uint32_t, kMaxParameter + 2> kThreshold = [] {
    std::array<std::uint32_t, kMaxParameter + 2> t{};
    for (std::uint32_t k = 0; k < t.size(); ++k) t[k] = k <= 27 ? 16u << k : 0x80000000u;
    return t;
}();
constexpr std::array<std::uint32_t, kMaxParameter + 2> kOffset = [] {
    std::array<std::uint32_t, kMaxParameter + 2> t{};
    for (std::uint32_t k = 0; k < t.size(); ++k) t[k] = k <= 31 ? 1u << k : 0x80000000u;
    return t;
}();

// Bits of a frame read by absolute bit position, least significant first.
// A peek takes the eight bytes holding the position, so it may reach into
// the padding behind the frame; the caller stops once the position passes
// the frame's last bit, before a peek could reach past the padding.
struct TBits {
    const std::uint8_t* Data;
    std::uint64_t Pos;
    std::uint64_t Limit;

    // At least 57 bits from Pos on, the bits past the byte's end zero.
    std::uint64_t Peek(std::uint64_t at) const {
        std::uint64_t w;
        std::memcpy(&w, Data + (at >> 3), 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        return w >> (at & 7);
    }
};

struct TRice {
    std::uint32_t K0 = 10;
    std::uint32_t K1 = 10;
    std::uint32_t Sum0 = kThreshold[10];
    std::uint32_t Sum1 = kThreshold[10];
};

// A run of ones that a peek does not end: counted 56 bits at a time up to
// the frame's end. Answers false when the frame ends first.
[[gnu::noinline]] bool LongRun(TBits b, std::uint32_t& run) {
    std::uint64_t at = b.Pos;
    std::uint64_t ones = 0;
    for (;;) {
        if (at >= b.Limit) return false;
        const std::uint64_t w = b.Peek(at);
        if ((~w << 8) != 0) {
            const auto n = static_cast<std::uint64_t>(__builtin_ctzll(~w));
            // The run's terminating zero lies within the frame.
            if (at + n >= b.Limit) return false;
            ones += n;
            break;
        }
        ones += 56;
        at += 56;
    }
    // A frame holds at most 2^32 bits, so the run fits.
    run = static_cast<std::uint32_t>(ones);
    return true;
}

// One coded value: a unary part, ones ended by a zero, then k bits. A unary
// part of zero takes the parameter K0, any other K1 (less one); both
// parameters follow the running sums of the values they coded.
inline bool NextValue(TBits& b, TRice& s, std::uint32_t& out) {
    const std::uint64_t w = b.Peek(b.Pos);
    std::uint32_t unary;
    if ((~w << 8) != 0) [[likely]] {
        unary = static_cast<std::uint32_t>(__builtin_ctzll(~w));
    } else if (!LongRun(b, unary)) {
        return false;
    }
    const std::uint32_t skip = unary + 1;
    b.Pos += skip;
    const bool second = unary != 0;
    const std::uint32_t k = second ? s.K1 : s.K0;
    if (k > kMaxUsedParameter) return false;
    unary -= second ? 1 : 0;
    // Both parts nearly always lie in the one peek.
    const std::uint64_t low = (skip + k <= 56 ? w >> skip : b.Peek(b.Pos)) & ((std::uint64_t{1} << k) - 1);
    b.Pos += k;
    std::uint32_t value = (unary << k) + static_cast<std::uint32_t>(low);
    // Branches, which measured faster here than selected updates.
    if (second) {
        s.Sum1 += value - (s.Sum1 >> 4);
        if (s.K1 > 0 && s.Sum1 < kThreshold[s.K1])
            --s.K1;
        else if (s.Sum1 > kThreshold[s.K1 + 1])
            ++s.K1;
        value += kOffset[s.K0];
    }
    s.Sum0 += value - (s.Sum0 >> 4);
    if (s.K0 > 0 && s.Sum0 < kThreshold[s.K0])
        --s.K0;
    else if (s.Sum0 > kThreshold[s.K0 + 1])
        ++s.K0;
    // Zigzag: 1, 2, 3, 4 ... stand for 1, -1, 2, -2 ...
    out = 1u + ((value >> 1) ^ ((value & 1) - 1u));
    return b.Pos <= b.Limit && s.K0 <= kMaxParameter && s.K1 <= kMaxParameter;
}

// The adaptive filter of one channel: eight taps over the last values and
// their differences, their weights stepped by the sign of the last residual;
// then the fixed predictor, x + x[-1] * (2^n - 1) / 2^n. All arithmetic
// wraps as the encoder's 32-bit integers do, so damaged input gives defined
// garbage.
struct TFilter {
    std::uint32_t Q0 = 0, Q1 = 0, Q2 = 0, Q3 = 0, Q4 = 0, Q5 = 0, Q6 = 0, Q7 = 0;
    std::int32_t X0 = 0, X1 = 0, X2 = 0, X3 = 0, X4 = 0, X5 = 0, X6 = 0, X7 = 0;
    std::uint32_t L0 = 0, L1 = 0, L2 = 0, L3 = 0, L4 = 0, L5 = 0, L6 = 0, L7 = 0;
    std::int32_t Error = 0;
    std::uint32_t Last = 0;

    template <int Shift, int PredictShift>
    std::uint32_t Step(std::uint32_t v) {
        const std::int32_t sign = (Error > 0) - (Error < 0);
        Q0 += static_cast<std::uint32_t>(sign * X0);
        Q1 += static_cast<std::uint32_t>(sign * X1);
        Q2 += static_cast<std::uint32_t>(sign * X2);
        Q3 += static_cast<std::uint32_t>(sign * X3);
        Q4 += static_cast<std::uint32_t>(sign * X4);
        Q5 += static_cast<std::uint32_t>(sign * X5);
        Q6 += static_cast<std::uint32_t>(sign * X6);
        Q7 += static_cast<std::uint32_t>(sign * X7);
        const std::uint32_t sum = (1u << (Shift - 1)) + L0 * Q0 + L1 * Q1 + L2 * Q2 + L3 * Q3 + L4 * Q4 + L5 * Q5 +
                                  L6 * Q6 + L7 * Q7;
        X0 = X1;
        X1 = X2;
        X2 = X3;
        X3 = X4;
        X4 = (static_cast<std::int32_t>(L4) >> 30) | 1;
        X5 = ((static_cast<std::int32_t>(L5) >> 30) | 2) & ~1;
        X6 = ((static_cast<std::int32_t>(L6) >> 30) | 2) & ~1;
        X7 = ((static_cast<std::int32_t>(L7) >> 30) | 4) & ~3;
        L0 = L1;
        L1 = L2;
        L2 = L3;
        L3 = L4;
        Error = static_cast<std::int32_t>(v);
        v += static_cast<std::uint32_t>(static_cast<std::int32_t>(sum) >> Shift);
        L4 = 0u - L5;
        L5 = 0u - L6;
        L6 = v - L7;
        L7 = v;
        L5 += L6;
        L4 += L5;
        // The product of a 32-bit value and 2^n - 1 fits 64 bits; its low 32
        // bits after the shift are what the encoder's wrapped sum left.
        const std::int64_t predicted = static_cast<std::int64_t>(static_cast<std::int32_t>(Last)) *
                                       ((std::int64_t{1} << PredictShift) - 1);
        v += static_cast<std::uint32_t>(predicted >> PredictShift);
        Last = v;
        return v;
    }
};

// The last channel keeps its value plus half the one before; each channel
// before is the one after less its own (halves rounded towards zero).
inline void Decorrelate(std::uint32_t* frame, unsigned channels) {
    frame[channels - 1] += static_cast<std::uint32_t>(static_cast<std::int32_t>(frame[channels - 2]) / 2);
    for (unsigned c = channels - 1; c-- > 0;) frame[c] = frame[c + 1] - frame[c];
}

#if defined(__SSE2__)
// The filters of both channels of a stereo frame at once, the two in lanes 0
// and 2 of each vector, where SSE2's one 32-bit multiply (pmuludq) works:
// every step is the scalar filter's, lane by lane, and the lanes between
// carry garbage that never reaches them. SSE2 is part of every x86-64
// processor, so this needs no check of the processor at run time.
template <int Shift, int PredictShift>
void StereoFilter(std::uint32_t* values, std::size_t samples) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i round = _mm_set1_epi32(1 << (Shift - 1));
    const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2), four = _mm_set1_epi32(4);
    const __m128i notOne = _mm_set1_epi32(~1), notThree = _mm_set1_epi32(~3);
    const __m128i low = _mm_set1_epi32((1 << PredictShift) - 1);
    __m128i q0 = zero, q1 = zero, q2 = zero, q3 = zero, q4 = zero, q5 = zero, q6 = zero, q7 = zero;
    __m128i x0 = zero, x1 = zero, x2 = zero, x3 = zero, x4 = zero, x5 = zero, x6 = zero, x7 = zero;
    __m128i l0 = zero, l1 = zero, l2 = zero, l3 = zero, l4 = zero, l5 = zero, l6 = zero, l7 = zero;
    __m128i error = zero, last = zero;
    for (std::size_t i = 0; i < samples; ++i, values += 2) {
        // The two channels' residuals into lanes 0 and 2.
        const __m128i in = _mm_shuffle_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values)),
                                             _MM_SHUFFLE(1, 1, 0, 0));
        const __m128i negative = _mm_srai_epi32(error, 31);
        const __m128i isZero = _mm_cmpeq_epi32(error, zero);
        const auto step = [&](__m128i x) {
            return _mm_sub_epi32(_mm_xor_si128(_mm_andnot_si128(isZero, x), negative), negative);
        };
        q0 = _mm_add_epi32(q0, step(x0));
        q1 = _mm_add_epi32(q1, step(x1));
        q2 = _mm_add_epi32(q2, step(x2));
        q3 = _mm_add_epi32(q3, step(x3));
        q4 = _mm_add_epi32(q4, step(x4));
        q5 = _mm_add_epi32(q5, step(x5));
        q6 = _mm_add_epi32(q6, step(x6));
        q7 = _mm_add_epi32(q7, step(x7));
        const __m128i sum = _mm_add_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(round, _mm_mul_epu32(l0, q0)),
                                        _mm_add_epi32(_mm_mul_epu32(l1, q1), _mm_mul_epu32(l2, q2))),
                          _mm_add_epi32(_mm_mul_epu32(l3, q3), _mm_mul_epu32(l4, q4))),
            _mm_add_epi32(_mm_add_epi32(_mm_mul_epu32(l5, q5), _mm_mul_epu32(l6, q6)), _mm_mul_epu32(l7, q7)));
        x0 = x1;
        x1 = x2;
        x2 = x3;
        x3 = x4;
        x4 = _mm_or_si128(_mm_srai_epi32(l4, 30), one);
        x5 = _mm_and_si128(_mm_or_si128(_mm_srai_epi32(l5, 30), two), notOne);
        x6 = _mm_and_si128(_mm_or_si128(_mm_srai_epi32(l6, 30), two), notOne);
        x7 = _mm_and_si128(_mm_or_si128(_mm_srai_epi32(l7, 30), four), notThree);
        l0 = l1;
        l1 = l2;
        l2 = l3;
        l3 = l4;
        error = in;
        const __m128i f = _mm_add_epi32(in, _mm_srai_epi32(sum, Shift));
        const __m128i l6New = _mm_sub_epi32(f, l7);
        const __m128i l5New = _mm_sub_epi32(l6New, l6);
        l4 = _mm_sub_epi32(l5New, l5);
        l5 = l5New;
        l6 = l6New;
        l7 = f;
        // The predictor's floor(x * (2^n - 1) / 2^n), which is x plus
        // floor(-x / 2^n), that is ~(x >> n) and one more where n divides x:
        // no product, no sum that can overflow.
        const __m128i exact = _mm_cmpeq_epi32(_mm_and_si128(last, low), zero);
        const __m128i predicted = _mm_sub_epi32(_mm_add_epi32(last, _mm_xor_si128(_mm_srai_epi32(last, PredictShift), ones)), exact);
        last = _mm_add_epi32(f, predicted);
        const auto a = static_cast<std::uint32_t>(_mm_cvtsi128_si32(last));
        const auto b = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(last, _MM_SHUFFLE(2, 2, 2, 2)))) +
                       static_cast<std::uint32_t>(static_cast<std::int32_t>(a) / 2);
        values[0] = b - a;
        values[1] = b;
    }
}
#endif

template <int Shift, int PredictShift>
void Filter(std::uint32_t* values, unsigned channels, std::size_t samples) {
#if defined(__SSE2__)
    if (channels == 2) {
        StereoFilter<Shift, PredictShift>(values, samples);
        return;
    }
#endif
    for (unsigned c = 0; c < channels; ++c) {
        TFilter f;
        std::uint32_t* v = values + c;
        for (std::size_t i = 0; i < samples; ++i, v += channels) *v = f.Step<Shift, PredictShift>(*v);
    }
    if (channels > 1)
        for (std::size_t i = 0; i < samples; ++i) Decorrelate(values + i * channels, channels);
}

// The values of a frame; `bits` is left where they end. The reader and the
// parameters are kept in locals, which stay in registers. (Reading two
// frames side by side, which would give the processor two chains of
// dependent steps, measured slower: the registers do not hold two.)
bool ReadValues(TBits& bits, unsigned channels, std::size_t samples, std::uint32_t* out) {
    TBits b = bits;
    bool read = true;
    if (channels == 2) {
        TRice r0, r1;
        for (std::size_t i = 0; read && i < samples; ++i, out += 2)
            read = NextValue(b, r0, out[0]) && NextValue(b, r1, out[1]);
    } else if (channels == 1) {
        TRice r;
        for (std::size_t i = 0; read && i < samples; ++i) read = NextValue(b, r, out[i]);
    } else {
        std::array<TRice, kMaxChannels> rice{};
        for (std::size_t i = 0; read && i < samples; ++i)
            for (unsigned c = 0; read && c < channels; ++c, ++out) read = NextValue(b, rice[c], *out);
    }
    bits = b;
    return read;
}

}  // namespace

bool DecodeFrame(const TFrame& frame, unsigned channels, unsigned sampleBytes) {
    if (channels == 0 || channels > kMaxChannels || sampleBytes == 0 || sampleBytes > 3) return false;
    // Every value takes a bit at least: a frame too short for its values is
    // refused before its bits are read.
    if (frame.Size > (std::uint64_t{1} << 32) / 8 || frame.Samples > frame.Size * 8 / channels) return false;
    // The values are worked on as unsigned, whose arithmetic wraps; the
    // caller reads them as the signed values they stand for.
    auto* values = reinterpret_cast<std::uint32_t*>(frame.Out);
    TBits bits{frame.Data, 0, std::uint64_t{frame.Size} * 8};
    if (!ReadValues(bits, channels, frame.Samples, values)) return false;
    // The encoder ends the codes on the frame's last byte, where the CRC
    // follows: codes that end before it were thrown out of step by damage.
    if (bits.Pos + 8 <= bits.Limit) return false;
    switch (sampleBytes) {
        case 1: Filter<10, 4>(values, channels, frame.Samples); break;
        case 2: Filter<9, 5>(values, channels, frame.Samples); break;
        default: Filter<10, 5>(values, channels, frame.Samples); break;
    }
    return true;
}

}  // namespace corvanel::tta
