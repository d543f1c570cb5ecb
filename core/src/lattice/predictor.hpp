// Predictors of a lattice segment's integers from the ones before them.
//
// Order 0 predicts 0 (the integers are coded as they are), order 1 the
// previous integer, order 2 the line through the previous two
// (2 k[i-1] - k[i-2]).  Where fewer integers precede, the order drops to what
// they allow.  The integers lie within +-2^60, so a prediction lies within
// +-3 * 2^60 and a residual within +-2^62: no arithmetic here overflows.
#pragma once

#include <cstdint>

namespace orb_iot::lattice {

inline constexpr std::int64_t MAX_INTEGER = std::int64_t{1} << 60;
inline constexpr std::uint64_t MAX_RESIDUAL = std::uint64_t{1} << 62;
inline constexpr std::uint32_t MAX_ORDER = 2;

struct Predictor {
    std::uint32_t order;
    std::uint32_t seen = 0;
    std::int64_t k1 = 0, k2 = 0;

    explicit Predictor(std::uint32_t o) : order(o) {}

    std::int64_t predict() const {
        const std::uint32_t o = order < seen ? order : seen;
        if (o == 0) return 0;
        if (o == 1) return k1;
        return 2 * k1 - k2;
    }
    void push(std::int64_t k) {
        k2 = k1;
        k1 = k;
        if (seen < 2) ++seen;
    }
};

}  // namespace orb_iot::lattice
