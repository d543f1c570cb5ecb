// Predictors of a lattice segment's integers from the ones before them.
//
// Order 0 predicts 0 (the integers are coded as they are), order 1 the
// previous integer, order 2 the line through the previous two
// (2 k[i-1] - k[i-2]).  Where fewer integers precede, the order drops to what
// they allow.  Order 3 is adaptive: the previous integer plus a prediction of
// the step to the next one from the last TAPS steps, by weights that a
// sign-sign least-mean-squares rule adapts as it goes (each weight moves by
// LMS_RATE towards making the residual's sign agree with its step's sign);
// it learns the correlations of smooth and oscillating signals that the
// fixed orders miss.  Integers only, every quantity clamped, so that it
// cannot overflow: the integers lie within +-2^60, a prediction within
// +-3 * 2^60 and a residual within +-2^62.
#pragma once

#include <cstdint>

namespace orb_iot::lattice {

inline constexpr std::int64_t MAX_INTEGER = std::int64_t{1} << 60;
inline constexpr std::uint64_t MAX_RESIDUAL = std::uint64_t{1} << 62;
inline constexpr std::uint32_t MAX_ORDER = 3, ADAPTIVE = 3;

inline constexpr std::uint32_t TAPS = 16;
inline constexpr std::int32_t WEIGHT_ONE = 1 << 12;  // weights in units of 2^-12
inline constexpr std::int32_t WEIGHT_LIMIT = 1 << 16, LMS_RATE = 16;
inline constexpr std::int64_t STEP_LIMIT = std::int64_t{1} << 24;  // steps enter the filter clamped

struct Predictor {
    std::uint32_t order;
    std::uint32_t seen = 0;
    std::int64_t k1 = 0, k2 = 0;
    // The adaptive order's filter: the last steps (clamped), newest first
    // from history[at], each kept twice (at i and i + TAPS) so that the
    // window is contiguous; and their weights.
    std::int32_t history[2 * TAPS] = {};
    std::int32_t weights[TAPS] = {};
    std::uint32_t at = 0;
    std::int64_t last_prediction = 0;

    explicit Predictor(std::uint32_t o) : order(o) {}

    std::int64_t predict() {
        const std::uint32_t o = order < seen ? order : seen;
        if (o == 0) return 0;
        if (o == 1) return k1;
        if (order != ADAPTIVE) return 2 * k1 - k2;
        const std::int32_t* steps = history + at;
        std::int64_t sum = 0;
        for (std::uint32_t j = 0; j < TAPS; ++j) sum += std::int64_t{weights[j]} * std::int64_t{steps[j]};
        last_prediction = sum >> 12;  // |sum| < 2^45
        return k1 + last_prediction;
    }
    void push(std::int64_t k) {
        if (order == ADAPTIVE && seen >= 1) {
            const std::int64_t step = k - k1;
            if (seen >= 2) {
                // Sign-sign update towards the step just seen.
                const std::int64_t error = step - last_prediction;
                if (error != 0) {
                    const std::int32_t rate = error > 0 ? LMS_RATE : -LMS_RATE;
                    const std::int32_t* steps = history + at;
                    for (std::uint32_t j = 0; j < TAPS; ++j) {
                        const std::int32_t s = steps[j];
                        std::int32_t w = weights[j] + (s > 0 ? rate : s < 0 ? -rate : 0);
                        w = w > WEIGHT_LIMIT ? WEIGHT_LIMIT : w < -WEIGHT_LIMIT ? -WEIGHT_LIMIT : w;
                        weights[j] = w;
                    }
                }
            }
            at = (at + TAPS - 1) % TAPS;
            const auto clamped =
                static_cast<std::int32_t>(step > STEP_LIMIT ? STEP_LIMIT : step < -STEP_LIMIT ? -STEP_LIMIT : step);
            history[at] = clamped;
            history[at + TAPS] = clamped;
        }
        k2 = k1;
        k1 = k;
        if (seen < 2) ++seen;
    }
};

}  // namespace orb_iot::lattice
