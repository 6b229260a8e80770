#pragma once

#include <cstdint>

namespace corvanel {

// Numerator / Denominator rounded to the nearest integer, a half going to the
// even neighbour. Both must be non-negative and the denominator non-zero.
constexpr std::int64_t DivRoundHalfEven(std::int64_t numerator, std::int64_t denominator) {
    std::int64_t q = numerator / denominator;
    std::int64_t twiceRem = (numerator % denominator) * 2;
    if (twiceRem > denominator || (twiceRem == denominator && (q & 1) != 0)) ++q;
    return q;
}

}  // namespace corvanel
