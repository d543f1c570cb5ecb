// The probability of one binary decision, learnt as it is coded.
//
// Two estimates of the probability of a zero, 16 bits each, move towards
// every bit seen: a fast one (by 1/16 of the distance) that follows changes,
// and a slow one (by 1/128) that settles on a stationary rate.  The coder
// uses their mean, in 12 bits and never 0.  Integers only: decoders agree
// to the bit.
#pragma once

#include <cstdint>

namespace orb_iot::lattice {

struct AdaptiveBit {
    std::uint16_t fast = 32768, slow = 32768;

    std::uint32_t p0() const {
        const std::uint32_t p = (std::uint32_t{fast} + std::uint32_t{slow}) >> 5;
        return p == 0 ? 1 : p;
    }
    void update(std::uint32_t bit) {
        if (bit == 0) {
            fast = static_cast<std::uint16_t>(fast + ((65536u - fast) >> 4));
            slow = static_cast<std::uint16_t>(slow + ((65536u - slow) >> 7));
        } else {
            fast = static_cast<std::uint16_t>(fast - (fast >> 4));
            slow = static_cast<std::uint16_t>(slow - (slow >> 7));
        }
    }
};

}  // namespace orb_iot::lattice
