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

// The increment of one sample of a token, with `unit` the step in value
// units.  Exactly one double multiplication (the level's sign is applied
// before it), so the encoder and every decoder agree to the bit.  Symbols must
// be 0-7 and magnitudes 0-63.
inline double increment(std::uint8_t mode, std::uint8_t symbol, std::uint8_t magnitude,
                        double unit) {
    if (mode == 0) return unit * MULTIPLIERS[symbol];
    if (symbol == 0) return 0.0;
    const double level = static_cast<double>(LEVELS[magnitude]);
    return unit * (symbol <= 4 ? level : -level);
}

}  // namespace orb_iot
