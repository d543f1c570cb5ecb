// The meaning of a token: how much one of its samples adds to the running
// value.  Shared by the decoder and by the encoder's own replay of it.
#pragma once

#include <array>
#include <cstdint>

#include "magnitude/levels.hpp"

namespace orb_iot {

// Step mode (mode 0): symbol -> multiple of the step.  Powers of two up,
// three entries down (there is no -4).
inline constexpr std::array<double, 8> MULTIPLIERS = {0.0, 1.0, 2.0, 4.0, 8.0, -8.0, -2.0, -1.0};

// The exact factor of a code (symbol << 6 | magnitude) in one mode family:
// mode 0 takes the multiplier, whatever the magnitude; the magnitude modes
// take 0, +level or -level (the sign is part of the exact factor).
constexpr double exact_factor(bool magnitude_mode, unsigned code) {
    const unsigned symbol = code >> 6;
    if (!magnitude_mode) return MULTIPLIERS[symbol];
    const double level = static_cast<double>(LEVELS[code & 63u]);
    return symbol == 0 ? 0.0 : symbol <= 4 ? level : -level;
}

// The same factor as a whole number (what exact_factor gives, as an int).
constexpr int whole_factor(bool magnitude_mode, unsigned code) {
    constexpr int WHOLE_MULTIPLIERS[8] = {0, 1, 2, 4, 8, -8, -2, -1};
    const unsigned symbol = code >> 6;
    if (!magnitude_mode) return WHOLE_MULTIPLIERS[symbol];
    const int level = LEVELS[code & 63u];
    return symbol == 0 ? 0 : symbol <= 4 ? level : -level;
}

// The same factors as tables indexed by code, FACTORS[0] for mode 0 and
// FACTORS[1] for the magnitude modes: one load per token.  Builds for small
// devices (ORB_IOT_COMPACT_TABLES) leave the 8 KiB out of their flash and
// work the factor out instead; both give the same double.
namespace detail {
constexpr std::array<std::array<double, 512>, 2> make_factor_tables() {
    std::array<std::array<double, 512>, 2> t{};
    for (unsigned code = 0; code < 512; ++code) {
        t[0][code] = exact_factor(false, code);
        t[1][code] = exact_factor(true, code);
    }
    return t;
}
}  // namespace detail
inline constexpr std::array<std::array<double, 512>, 2> FACTORS = detail::make_factor_tables();

// The increment of one sample of a token, with `unit` the step in value
// units: one double multiplication by the exact factor, so the encoder and
// every decoder agree to the bit.  The magnitude modes' symbol 0 adds exactly
// 0.0, which differs from unit * 0.0 only for a NaN or infinite unit.
// Symbols must be 0-7 and magnitudes 0-63.
inline double increment(std::uint8_t mode, std::uint8_t symbol, std::uint8_t magnitude,
                        double unit) {
    if (mode != 0 && symbol == 0) return 0.0;
    const unsigned code = unsigned{symbol} << 6 | magnitude;
#if ORB_IOT_COMPACT_TABLES
    return unit * exact_factor(mode != 0, code);
#else
    return unit * FACTORS[mode != 0 ? 1 : 0][code];
#endif
}

}  // namespace orb_iot
