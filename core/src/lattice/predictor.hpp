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
//
// Two sizes of the adaptive filter: version 2 frames keep steps within
// +-2^24 and weights within +-2^16 (32-bit lanes); version 3 frames keep
// steps within +-2047 and weights within +-32767, so that every lane is 16
// bits and the dot product of the 16 taps fits 32 bits: the compiler does
// it in a few vector instructions, the same sums to the bit.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orb_iot::lattice {

inline constexpr std::int64_t MAX_INTEGER = std::int64_t{1} << 60;
inline constexpr std::uint64_t MAX_RESIDUAL = std::uint64_t{1} << 62;
inline constexpr std::uint32_t MAX_ORDER = 3, ADAPTIVE = 3;

inline constexpr std::uint32_t TAPS = 16;
inline constexpr std::int32_t WEIGHT_ONE = 1 << 12;  // weights in units of 2^-12
inline constexpr std::int32_t LMS_RATE = 16;

// The filter's lanes and limits, by frame version.
struct WideLanes {
    using Lane = std::int32_t;
    using Sum = std::int64_t;
    static constexpr std::int32_t WEIGHT_LIMIT = 1 << 16;
    static constexpr std::int64_t STEP_LIMIT = std::int64_t{1} << 24;  // steps enter the filter clamped
};
struct NarrowLanes {
    using Lane = std::int16_t;
    using Sum = std::int32_t;  // |sum| < 16 * 2047 * 32767 < 2^31
    static constexpr std::int32_t WEIGHT_LIMIT = 32767;
    static constexpr std::int64_t STEP_LIMIT = 2047;
};

// The filter's two loops over its taps: the dot product of the weights and
// the steps, and the sign-sign nudge of every weight by `rate`, clamped.
template <class Lane, class Sum>
Sum dot_taps(const Lane* weights, const Lane* steps) {
    Sum sum = 0;
    for (std::uint32_t j = 0; j < TAPS; ++j) sum += static_cast<Sum>(weights[j]) * static_cast<Sum>(steps[j]);
    return sum;
}
template <class Lane>
void nudge_taps(Lane* weights, const Lane* steps, std::int32_t rate, std::int32_t limit) {
    for (std::uint32_t j = 0; j < TAPS; ++j) {
        const std::int32_t s = steps[j];
        std::int32_t w = weights[j] + (s > 0 ? rate : s < 0 ? -rate : 0);
        w = w > limit ? limit : w < -limit ? -limit : w;
        weights[j] = static_cast<Lane>(w);
    }
}
#if defined(__SSE2__)
// 16-bit lanes in vectors: the same integers as the loops above.  Each
// pairwise product sum fits 32 bits (2 * 32767 * 2047 < 2^31), as does
// their total.  A saturating add then a floor at -32767 is the clamp to
// +-32767 for weights within it and |rate| = 16.
template <>
inline std::int32_t dot_taps<std::int16_t, std::int32_t>(const std::int16_t* weights, const std::int16_t* steps) {
    const __m128i* w = reinterpret_cast<const __m128i*>(weights);
    const __m128i* s = reinterpret_cast<const __m128i*>(steps);
    __m128i v = _mm_add_epi32(_mm_madd_epi16(_mm_loadu_si128(w), _mm_loadu_si128(s)),
                              _mm_madd_epi16(_mm_loadu_si128(w + 1), _mm_loadu_si128(s + 1)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}
template <>
inline void nudge_taps<std::int16_t>(std::int16_t* weights, const std::int16_t* steps, std::int32_t rate,
                                     std::int32_t limit) {
    const __m128i zero = _mm_setzero_si128(), by = _mm_set1_epi16(static_cast<std::int16_t>(rate)),
                  floor = _mm_set1_epi16(static_cast<std::int16_t>(-limit));
    for (int half = 0; half < 2; ++half) {
        __m128i* w = reinterpret_cast<__m128i*>(weights) + half;
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(steps) + half);
        // sign(s): -1 where negative, +1 where positive, 0 at 0.
        const __m128i sign = _mm_sub_epi16(_mm_cmpgt_epi16(zero, s), _mm_cmpgt_epi16(s, zero));
        const __m128i moved = _mm_adds_epi16(_mm_loadu_si128(w), _mm_mullo_epi16(sign, by));
        _mm_storeu_si128(w, _mm_max_epi16(moved, floor));
    }
}
#endif

template <class Lanes>
struct BasicPredictor {
    using Lane = typename Lanes::Lane;
    using Sum = typename Lanes::Sum;
    static constexpr std::int32_t WEIGHT_LIMIT = Lanes::WEIGHT_LIMIT;
    static constexpr std::int64_t STEP_LIMIT = Lanes::STEP_LIMIT;

    std::uint32_t order;
    std::uint32_t seen = 0;
    std::int64_t k1 = 0, k2 = 0;
    // The adaptive order's filter: the last steps (clamped), newest first
    // from history[at], each kept twice (at i and i + TAPS) so that the
    // window is contiguous; and their weights.
    Lane history[2 * TAPS] = {};
    Lane weights[TAPS] = {};
    std::uint32_t at = 0;
    std::int64_t last_prediction = 0;

    explicit BasicPredictor(std::uint32_t o) : order(o) {}

    std::int64_t predict() {
        const std::uint32_t o = order < seen ? order : seen;
        if (o == 0) return 0;
        if (o == 1) return k1;
        if (order != ADAPTIVE) return 2 * k1 - k2;
        last_prediction = dot_taps<Lane, Sum>(weights, history + at) >> 12;  // |sum| < 2^45
        return k1 + last_prediction;
    }
    void push(std::int64_t k) {
        if (order == ADAPTIVE && seen >= 1) {
            const std::int64_t step = k - k1;
            if (seen >= 2) {
                // Sign-sign update towards the step just seen.
                const std::int64_t error = step - last_prediction;
                if (error != 0) {
                    nudge_taps(weights, history + at, error > 0 ? LMS_RATE : -LMS_RATE, WEIGHT_LIMIT);
                }
            }
            at = (at + TAPS - 1) % TAPS;
            const auto clamped =
                static_cast<Lane>(step > STEP_LIMIT ? STEP_LIMIT : step < -STEP_LIMIT ? -STEP_LIMIT : step);
            history[at] = clamped;
            history[at + TAPS] = clamped;
        }
        k2 = k1;
        k1 = k;
        if (seen < 2) ++seen;
    }
};

using Predictor = BasicPredictor<WideLanes>;        // version 2
using NarrowPredictor = BasicPredictor<NarrowLanes>;  // version 3

}  // namespace orb_iot::lattice
