// How a residual becomes binary decisions in the coder of frame version 3:
// fewer decisions than the unary coder of version 2 (residual_model.hpp),
// the same learnt contexts.
//
// A residual r has a size s, the bit length of |r| (0 for r = 0, at most
// 63).  The recent context (the bit length of 2 |r[i-1]| + |r[i-2]|, as in
// version 2) less 2 gives an expected size c (0 at least).  The first
// decision is "s >= c" (none when c is 0); then, upwards, "s > c",
// "s > c + 1", ... up to the first "no", or downwards "s < c - 1",
// "s < c - 2", ... up to the first "no" (none past s = 0 or s = 63).  A size near the expected one so takes two or three decisions
// where the unary code takes s + 1.  Each decision is coded with the mean of
// two learnt probabilities: one by the recent context and the decision's
// place relative to c, one by the longer context (the bit length of
// |r[i-1]| + ... + |r[i-4]|), the direction and the size the decision is
// about.
//
// Then, for r not 0, its sign (by the previous residual's sign) and the bit
// below the leading one (by s) through the range coder, and the s - 2 bits
// below those into the plain bit stream (raw_bits.hpp), lowest first.
#pragma once

#include <bit>
#include <cstdint>

#include "lattice/adaptive_bit.hpp"
#include "lattice/predictor.hpp"
#include "lattice/range_coder.hpp"
#include "lattice/raw_bits.hpp"
#include "lattice/residual_model.hpp"

namespace orb_iot::lattice {

// Version 3's probabilities learn at one rate each (adaptive_bit.hpp): the
// decisions by the recent context and place at 1/16, the others at 1/32.
using NearBit = SingleRateBit<4>;
using LearntBit = SingleRateBit<5>;

inline constexpr std::uint32_t STEP_MODELS = 12;  // decisions each way with a probability of their own
inline constexpr std::uint32_t NODES = 1 + 2 * STEP_MODELS;

struct CentredModel : ResidualHistory {
    NearBit near[CONTEXTS][NODES];             // by the recent context and the place from c
    LearntBit far[CONTEXTS][3][MAX_SIZE + 1];  // by the longer context, the direction and the size
    LearntBit sign[3];
    LearntBit below_top[MAX_SIZE + 1];

    // The expected size: the recent context less 2, since 2 |r[i-1]| + |r[i-2]|
    // is about three times a residual of the same size.
    static std::uint32_t expected(std::uint32_t recent) { return recent > 2 ? recent - 2 : 0; }

    void encode(RangeEncoder& rc, RawBitWriter& raw, std::int64_t r) {
        const std::uint64_t a = r < 0 ? 0 - static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r);
        const auto s = static_cast<std::uint32_t>(std::bit_width(a));
        const std::uint32_t ctx = context();
        const std::uint32_t c = expected(ctx);
        NearBit* n = near[ctx];
        LearntBit(*f)[MAX_SIZE + 1] = far[context2()];
        const std::uint32_t up = s >= c ? 1 : 0;
        if (c > 0) put(rc, up, n[0], f[0][c]);
        if (up) {
            for (std::uint32_t t = c, j = 0; t < MAX_SIZE; ++t, ++j) {
                const std::uint32_t more = s > t ? 1 : 0;
                put(rc, more, n[1 + (j < STEP_MODELS ? j : STEP_MODELS - 1)], f[1][t]);
                if (!more) break;
            }
        } else {
            for (std::uint32_t t = c - 1, j = 0; t > 0; --t, ++j) {
                const std::uint32_t less = s < t ? 1 : 0;
                put(rc, less, n[1 + STEP_MODELS + (j < STEP_MODELS ? j : STEP_MODELS - 1)], f[2][t]);
                if (!less) break;
            }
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
            const std::uint32_t rest = s - 2;
            if (rest > 32) {
                raw.put(a, 32);
                raw.put(a >> 32, rest - 32);
            } else {
                raw.put(a, rest);
            }
        }
        remember(a, 1 + negative);
    }

    bool decode(RangeDecoder& rc, RawBitReader& raw, std::int64_t& r) {
        const std::uint32_t ctx = context();
        const std::uint32_t c = expected(ctx);
        NearBit* n = near[ctx];
        LearntBit(*f)[MAX_SIZE + 1] = far[context2()];
        std::uint32_t s;
        if (c == 0 || get(rc, n[0], f[0][c])) {
            s = c;
            for (std::uint32_t j = 0; s < MAX_SIZE; ++j) {
                if (!get(rc, n[1 + (j < STEP_MODELS ? j : STEP_MODELS - 1)], f[1][s])) break;
                ++s;
            }
        } else {
            s = c - 1;
            for (std::uint32_t j = 0; s > 0; ++j) {
                if (!get(rc, n[1 + STEP_MODELS + (j < STEP_MODELS ? j : STEP_MODELS - 1)], f[2][s])) break;
                --s;
            }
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
            const std::uint32_t rest = s - 2;
            std::uint64_t low;
            if (rest > 32) {
                low = raw.get(32);
                low |= raw.get(rest - 32) << 32;
            } else {
                low = raw.get(rest);
            }
            a = (((a << 1) | top) << rest) | low;
        }
        if (a > MAX_RESIDUAL) return false;
        r = negative ? -static_cast<std::int64_t>(a) : static_cast<std::int64_t>(a);
        remember(a, 1 + negative);
        return true;
    }

private:
    static void put(RangeEncoder& rc, std::uint32_t bit, NearBit& m, LearntBit& m2) {
        rc.encode(bit, (m.p0() + m2.p0()) >> 1);
        m.update(bit);
        m2.update(bit);
    }
    static std::uint32_t get(RangeDecoder& rc, NearBit& m, LearntBit& m2) {
        const std::uint32_t bit = rc.decode((m.p0() + m2.p0()) >> 1);
        m.update(bit);
        m2.update(bit);
        return bit;
    }
};

}  // namespace orb_iot::lattice
