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

// The exact factor of every code, indexed by symbol << 6 | magnitude, one
// table per mode family: FACTORS[0] for mode 0 (the multiplier, whatever the
// magnitude), FACTORS[1] for the magnitude modes (0, +level or -level; the
// sign is part of the exact factor).
namespace detail {
constexpr std::array<std::array<double, 512>, 2> make_factor_tables() {
    std::array<std::array<double, 512>, 2> t{};
    for (unsigned symbol = 0; symbol < 8; ++symbol)
        for (unsigned magnitude = 0; magnitude < 64; ++magnitude) {
            const double level = static_cast<double>(LEVELS[magnitude]);
            t[0][symbol << 6 | magnitude] = MULTIPLIERS[symbol];
            t[1][symbol << 6 | magnitude] = symbol == 0 ? 0.0 : symbol <= 4 ? level : -level;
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
    return unit * FACTORS[mode != 0 ? 1 : 0][unsigned{symbol} << 6 | magnitude];
}

}  // namespace orb_iot
