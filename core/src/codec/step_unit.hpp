// The unit of a packet's step field: step_units / 10000 as a double,
// correctly rounded, exactly as every decoder divides it.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/binade_steps.hpp"

namespace orb_iot {

// Where doubles are software, a division costs some four hundred
// instructions; the quotient of a 16-bit integer by 10000 is worked out here
// in integers instead, rounded to nearest even as the division rounds it:
// the first 54 bits of units * 2^80 / 10000 by long division in 16-bit
// digits (each step fits 32 bits), the rest and the remainder as the sticky
// bit.  Both ways give the same double for every step field.
inline double step_unit(std::uint32_t units) {
#if ORB_IOT_SOFTWARE_DOUBLES
    if (units == 0 || units > 0xFFFFu) return static_cast<double>(units) / 10000.0;
    constexpr std::uint32_t D = 10000;
    std::uint32_t r = units % D;
    std::uint64_t high = units / D;  // quotient bits from 2^80 up, then 2^64 to 2^79
    std::uint64_t low = 0;           // quotient bits 0 to 63
    for (int digit = 0; digit < 5; ++digit) {
        const std::uint32_t current = r << 16;
        const std::uint32_t q = current / D;
        r = current % D;
        if (digit == 0) high = high << 16 | q;
        else low |= std::uint64_t{q} << (16 * (4 - digit));
    }
    // units >= 1 puts the leading bit at 2^66 or above, inside `high`.
    const int length = 64 + (64 - std::countl_zero(high));
    const int shift = length - 54;  // 13 to 29
    std::uint64_t top = high << (64 - shift) | low >> shift;  // 54 bits
    const bool sticky = (low & ((std::uint64_t{1} << shift) - 1)) != 0 || r != 0;
    std::uint64_t mantissa = top >> 1;
    if ((top & 1) != 0 && (sticky || (mantissa & 1) != 0)) ++mantissa;
    int field = 1023 + shift - 27;
    if (mantissa >> 53 != 0) {
        mantissa >>= 1;
        ++field;
    }
    return binade::double_of(std::uint64_t(field) << 52 | (mantissa & binade::FRACTION));
#else
    return static_cast<double>(units) / 10000.0;
#endif
}

}  // namespace orb_iot
