// The unit of a packet's step field: step_units / 10000 as a double,
// correctly rounded, exactly as every decoder divides it.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/binade_steps.hpp"

namespace orb_iot {

// Where doubles are software, a division costs some four hundred
// instructions; the quotient of a 16-bit integer by 10000 is worked out here
// in integers instead, rounded to nearest even as the division rounds it.
// units * 2^z, for the z that puts it in [40000, 80000), has a quotient by
// 10000 in [4, 8): three integer bits, then fraction bits by long division
// in 16-bit digits (each step fits 32 bits); 50 of them complete the 53-bit
// significand, the next is the rounding bit, and the rest with the final
// remainder make the sticky bit.  Both ways give the same double for every
// step field.
inline double step_unit(std::uint32_t units) {
#if ORB_IOT_SOFTWARE_DOUBLES
    if (units == 0 || units > 0xFFFFu) return static_cast<double>(units) / 10000.0;
    // The largest field, the only unit of wide bounds, which may code every
    // packet with it: the literal is the double nearest 6.5535, as is the
    // quotient.
    if (units == 0xFFFFu) return 6.5535;
    constexpr std::uint32_t D = 10000;
    int z = std::countl_zero(units) - 16;  // units << z in [32768, 65536)
    if ((units << z) < 40000u) ++z;
    const std::uint32_t scaled = units << z;
    const std::uint32_t whole = scaled / D;
    std::uint32_t r = scaled % D;
    std::uint64_t fraction = 0;  // the first 64 fraction bits
    for (int digit = 0; digit < 4; ++digit) {
        const std::uint32_t current = r << 16;
        fraction = fraction << 16 | current / D;
        r = current % D;
    }
    std::uint64_t mantissa = std::uint64_t{whole} << 50 | fraction >> 14;
    const bool round = (fraction >> 13 & 1) != 0;
    const bool sticky = (fraction & 0x1FFFu) != 0 || r != 0;
    if (round && (sticky || (mantissa & 1) != 0)) ++mantissa;
    auto field = static_cast<std::uint64_t>(1023 + 2 - z);
    if (mantissa >> 53 != 0) {
        mantissa >>= 1;
        ++field;
    }
    return binade::double_of(field << 52 | (mantissa & binade::FRACTION));
#else
    return static_cast<double>(units) / 10000.0;
#endif
}

}  // namespace orb_iot
