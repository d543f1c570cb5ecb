// How a residual (an integer less its prediction) becomes binary decisions,
// and which learnt probability codes each.
//
// A residual r is coded as its size s, the bit length of |r| (0 for r = 0,
// at most 63), then, when r is not 0, its sign and the s - 1 bits of |r|
// below the leading one, highest first.
//
//   - s: in unary, as the decisions "s > 0", "s > 1", ... up to the first
//     "no" (none after "s > 62"), small sizes, the common ones, taking few
//     decisions.  Decision j is coded with the mean of two learnt
//     probabilities, each of its own set chosen by the sizes of the previous
//     residuals (those before the first count as 0, each clamped to 2^40):
//     the recent context, the bit length of 2 |r[i-1]| + |r[i-2]|, and the
//     longer one, the bit length of |r[i-1]| + ... + |r[i-4]|, each at most
//     CONTEXTS - 1; within a set, decision j has its own probability (those
//     from j = UNARY_MODELS - 1 on share one).  Noisy stretches and quiet
//     ones so learn their own sizes, and a change of level shows at once in
//     one context and is smoothed in the other.
//   - the sign: a probability for each sign of the previous residual (zero,
//     positive, negative), so that alternating or drifting residuals cost
//     less than a bit.
//   - the bit below the leading one: a probability for each s; the rest are
//     coded as equally likely.
//
// Every probability starts at 1/2 with each segment.
#pragma once

#include <bit>
#include <cstdint>

#include "lattice/adaptive_bit.hpp"
#include "lattice/predictor.hpp"
#include "lattice/range_coder.hpp"

namespace orb_iot::lattice {

inline constexpr std::uint32_t CONTEXTS = 20;
inline constexpr std::uint32_t UNARY_MODELS = 24;
inline constexpr std::uint32_t MAX_SIZE = 63;

// Magnitudes enter the contexts clamped here: no sum of them overflows, and
// every context from the largest on is the same.
inline constexpr std::uint64_t CONTEXT_CLAMP = std::uint64_t{1} << 40;

// What the contexts of both codings are made of: the previous residuals.
struct ResidualHistory {
    std::uint64_t a1 = 0, a2 = 0, a3 = 0, a4 = 0;  // |r| of the previous four residuals, clamped
    std::uint32_t last_sign = 0;                   // 0 zero, 1 positive, 2 negative

    static std::uint32_t capped(std::uint64_t v) {
        const auto c = static_cast<std::uint32_t>(std::bit_width(v));
        return c < CONTEXTS ? c : CONTEXTS - 1;
    }
    std::uint32_t context() const { return capped(2 * a1 + a2); }
    std::uint32_t context2() const { return capped(a1 + a2 + a3 + a4); }
    void remember(std::uint64_t magnitude, std::uint32_t sign_state) {
        a4 = a3;
        a3 = a2;
        a2 = a1;
        a1 = magnitude < CONTEXT_CLAMP ? magnitude : CONTEXT_CLAMP;
        last_sign = sign_state;
    }
};

struct ResidualModel : ResidualHistory {
    AdaptiveBit size[CONTEXTS][UNARY_MODELS];   // by the recent context
    AdaptiveBit size2[CONTEXTS][UNARY_MODELS];  // by the longer one
    AdaptiveBit sign[3];
    AdaptiveBit below_top[MAX_SIZE + 1];

    // r within +-MAX_RESIDUAL.
    void encode(RangeEncoder& rc, std::int64_t r) {
        const std::uint64_t a = r < 0 ? 0 - static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r);
        const auto s = static_cast<std::uint32_t>(std::bit_width(a));
        AdaptiveBit* models = size[context()];
        AdaptiveBit* models2 = size2[context2()];
        for (std::uint32_t i = 0; i < MAX_SIZE && i <= s; ++i) {
            AdaptiveBit& m = models[i < UNARY_MODELS ? i : UNARY_MODELS - 1];
            AdaptiveBit& m2 = models2[i < UNARY_MODELS ? i : UNARY_MODELS - 1];
            const std::uint32_t more = i < s ? 1 : 0;
            rc.encode(more, (m.p0() + m2.p0()) >> 1);
            m.update(more);
            m2.update(more);
        }
        if (s == 0) {
            remember(0, 0);
            return;
        }
        const std::uint32_t negative = r < 0 ? 1 : 0;
        rc.encode(negative, sign[last_sign].p0());
        sign[last_sign].update(negative);
        if (s >= 2) {
            const auto top = static_cast<std::uint32_t>((a >> (s - 2)) & 1);
            rc.encode(top, below_top[s].p0());
            below_top[s].update(top);
            rc.encode_direct(a, s - 2);
        }
        remember(a, 1 + negative);
    }

    // False for a magnitude past MAX_RESIDUAL.
    bool decode(RangeDecoder& rc, std::int64_t& r) {
        AdaptiveBit* models = size[context()];
        AdaptiveBit* models2 = size2[context2()];
        std::uint32_t s = 0;
        while (s < MAX_SIZE) {
            AdaptiveBit& m = models[s < UNARY_MODELS ? s : UNARY_MODELS - 1];
            AdaptiveBit& m2 = models2[s < UNARY_MODELS ? s : UNARY_MODELS - 1];
            const std::uint32_t more = rc.decode((m.p0() + m2.p0()) >> 1);
            m.update(more);
            m2.update(more);
            if (more == 0) break;
            ++s;
        }
        if (s == 0) {
            r = 0;
            remember(0, 0);
            return true;
        }
        const std::uint32_t negative = rc.decode(sign[last_sign].p0());
        sign[last_sign].update(negative);
        std::uint64_t a = 1;
        if (s >= 2) {
            const std::uint32_t top = rc.decode(below_top[s].p0());
            below_top[s].update(top);
            a = (a << 1) | top;
            a = (a << (s - 2)) | rc.decode_direct(s - 2);
        }
        if (a > MAX_RESIDUAL) return false;
        r = negative ? -static_cast<std::int64_t>(a) : static_cast<std::int64_t>(a);
        remember(a, 1 + negative);
        return true;
    }
};

}  // namespace orb_iot::lattice
