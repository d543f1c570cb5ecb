// The 64 magnitude levels of the magnitude modes and the search for the level
// nearest to a difference measured in steps.
#pragma once

#include <array>
#include <cstdint>

namespace orb_iot {

// Roughly geometric from 1 to 255; the small values repeat, and the search
// below always picks the first index of a repeated value.  Constants of the
// packet format.
inline constexpr std::array<std::uint16_t, 64> LEVELS = {
    1,   1,   1,   1,   1,   2,   2,   2,    //
    2,   2,   2,   3,   3,   3,   3,   4,    //
    4,   4,   5,   5,   6,   6,   7,   8,    //
    8,   9,   10,  11,  12,  13,  14,  15,   //
    17,  18,  20,  22,  24,  26,  28,  31,   //
    34,  37,  40,  44,  48,  52,  57,  62,   //
    68,  74,  81,  89,  97,  106, 115, 126,  //
    138, 150, 164, 179, 196, 214, 233, 255,
};

// The reference search: index of the level nearest to x, comparing
// |LEVELS[j] - x| in double and keeping the lowest index on ties.  NaN and
// infinities give 0.
std::uint8_t nearest_level_scan(double x);

namespace detail {
// Entry c: the index nearest_level gives for 1 < x <= 255 with ceil(2x) == c.
extern const std::array<std::uint8_t, 511> CEIL2X_TABLE;
}  // namespace detail

// Same result as nearest_level_scan for every double x, in constant time for
// every x below 2^52 (see levels.cpp for why the table is exact).
inline std::uint8_t nearest_level(double x) {
    // Below 1 (and NaN) the nearest level is LEVELS[0]; the comparison is
    // written so that NaN takes this branch.
    if (!(x > 1.0)) return 0;
    if (x <= 255.0) {
        // ceil(2x) without a libm call: truncate, then step up unless exact.
        const double twice = 2.0 * x;
        auto c = static_cast<unsigned>(twice);
        c += static_cast<double>(c) < twice ? 1u : 0u;
        return detail::CEIL2X_TABLE[c];
    }
    // Above 255 every x - LEVELS[j] is exact while x < 2^52 (the levels are
    // multiples of x's ulp), so 255 is strictly nearest.  Beyond that the
    // scan's rounded distances start to tie, and it decides.
    if (x < 4503599627370496.0) return 63;
    return nearest_level_scan(x);
}

// nearest_level(numerator / step), given twice_reciprocal == 2.0 / step,
// without a division on the common path.  q = numerator * twice_reciprocal
// differs from the exact 2 * (numerator / step) by at most 4 units in the
// last place of a value below 510, about 2.3e-13.  So when q lies more than
// 1e-12 away from every integer, both have the same ceiling and the table
// lookup is exact; anywhere near an integer, and from 510 up, the division
// decides.
inline std::uint8_t nearest_level_of_ratio(double numerator, double step, double twice_reciprocal) {
    const double q = numerator * twice_reciprocal;
    // Clearly below 2: the quotient is at most 1 (or negative), nearest to
    // LEVELS[0].
    if (q < 2.0 - 1e-12) return 0;
    // From here q is at least 2 - 1e-12 (or NaN, which fails the test); up
    // to 2 the fraction test below sends it on to the division.
    if (q < 510.0) {
        const auto whole = static_cast<unsigned>(q);
        const double fraction = q - static_cast<double>(whole);  // exact: q < 2 * whole
        if (fraction > 1e-12 && fraction < 1.0 - 1e-12) return detail::CEIL2X_TABLE[whole + 1];
    }
    return nearest_level(numerator / step);
}

}  // namespace orb_iot
