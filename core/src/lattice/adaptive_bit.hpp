// The probability of one binary decision, learnt as it is coded.
//
// Two estimates of the probability of a zero, 16 bits each, move towards
// every bit seen: a fast one (by 1/16 of the distance) that follows changes,
// and a slow one (by 1/128) that settles on a stationary rate.  Until they
// have seen that many bits they move by 1/2, 1/4, 1/8, ... of the distance
// (the n-th bit by 2^-n), close to counting the bits seen, so that a short
// series learns its rates within a few values.  The coder uses the mean of
// the two, in 12 bits and never 0.  Integers only: decoders agree to the
// bit.
#pragma once

#include <cstdint>

namespace orb_iot::lattice {

inline constexpr std::uint32_t FAST_SHIFT = 4, SLOW_SHIFT = 7;

struct AdaptiveBit {
    std::uint16_t fast = 32768, slow = 32768;
    std::uint8_t seen = 0;  // bits seen, up to SLOW_SHIFT

    std::uint32_t p0() const {
        const std::uint32_t p = (std::uint32_t{fast} + std::uint32_t{slow}) >> 5;
        return p == 0 ? 1 : p;
    }
    void update(std::uint32_t bit) {
        if (seen < SLOW_SHIFT) ++seen;
        const std::uint32_t f = seen < FAST_SHIFT ? seen : FAST_SHIFT;
        const std::uint32_t s = seen;
        if (bit == 0) {
            fast = static_cast<std::uint16_t>(fast + ((65535u - fast) >> f));
            slow = static_cast<std::uint16_t>(slow + ((65535u - slow) >> s));
        } else {
            fast = static_cast<std::uint16_t>(fast - (fast >> f));
            slow = static_cast<std::uint16_t>(slow - (slow >> s));
        }
    }
};

// Version 3's probability of a binary decision: one 16-bit estimate of the
// probability of a zero, moving towards every bit seen by 2^-SHIFT of the
// distance, and by 1/2, 1/4, ... (the n-th bit by 2^-n) until SHIFT bits
// have been seen.  The coder uses it in 12 bits, never 0.  Half the work of
// the two estimates above, for codes as short on sensor series.
template <std::uint32_t SHIFT>
struct SingleRateBit {
    std::uint16_t p = 32768;
    std::uint8_t seen = 0;  // bits seen, up to SHIFT

    std::uint32_t p0() const {
        const std::uint32_t q = std::uint32_t{p} >> 4;
        return q == 0 ? 1 : q;
    }
    void update(std::uint32_t bit) {
        if (seen < SHIFT) ++seen;
        if (bit == 0) {
            p = static_cast<std::uint16_t>(p + ((65535u - p) >> seen));
        } else {
            p = static_cast<std::uint16_t>(p - (p >> seen));
        }
    }
};

}  // namespace orb_iot::lattice
