// Exact shortcuts for repeated double additions and bound checks, worked on
// the bit patterns of the doubles: for targets whose doubles are computed in
// software (a Cortex-M4F has single precision only), where every addition is
// a library call of some eighty instructions.
//
// Within one binade (the doubles of one sign and one exponent field) every
// value is a whole number of units in the last place (ulps) of that binade,
// and consecutive values differ by one in their bit patterns.  So:
//  - adding inc to a value v of the binade rounds inc to a whole number of
//    the binade's ulps, the same number for every v (v is a multiple of the
//    ulp already), unless inc falls exactly half-way between two multiples,
//    where the even result depends on v.  While the sum stays strictly
//    inside the binade, fl(v + inc) is v's bit pattern plus that number (its
//    negative for a negative v, whose magnitude moves the other way).
//  - the difference of two values of the binade is exact, a whole number of
//    ulps: the difference of their bit patterns.  So |x - v| <= e, with
//    x - v rounded as a double, is a comparison of integers against
//    floor(e / ulp).
// Whatever falls outside (a sum that leaves the binade, reaches its lowest
// value, or a tie; operands of different binades; zeros and subnormals) is
// left to the caller's double arithmetic, which is what decides there.
// Beside these, products and quotients of a double by a small whole number,
// and a single-precision estimate of a double, in integers.
//
// The results are those of IEEE 754 double arithmetic, rounding to nearest
// even, bit for bit.  On targets with double hardware the plain arithmetic is
// faster and the codec uses it; ORB_IOT_SOFTWARE_DOUBLES (0 or 1) overrides
// the choice, so that a host build can run these paths too.
#pragma once

#include <bit>
#include <cstdint>

#ifndef ORB_IOT_SOFTWARE_DOUBLES
#if defined(__arm__) && !(defined(__ARM_FP) && (__ARM_FP & 8))
#define ORB_IOT_SOFTWARE_DOUBLES 1
#else
#define ORB_IOT_SOFTWARE_DOUBLES 0
#endif
#endif

namespace orb_iot::binade {

inline constexpr std::uint64_t FRACTION = (std::uint64_t{1} << 52) - 1;

inline std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }
inline double double_of(std::uint64_t b) { return std::bit_cast<double>(b); }

// The sign and exponent field of a bit pattern: equal for two values of one
// binade.
inline std::uint32_t top_of(std::uint64_t b) { return static_cast<std::uint32_t>(b >> 52); }

// How adding `inc` moves the bit pattern of any value whose sign and
// exponent field are `top`, while the sum stays inside that binade; ok is
// false where no such constant exists (zero or subnormal values, an
// increment too large for the binade, or a half-way case).
struct Step {
    std::int64_t delta = 0;
    bool ok = false;
};

inline Step step_in(std::uint32_t top, double inc) {
    const std::uint32_t field = top & 0x7FFu;
    if (field == 0 || field == 0x7FFu) return {};
    const std::uint64_t ib = bits_of(inc);
    const std::uint32_t inc_field = top_of(ib) & 0x7FFu;
    if (inc_field == 0x7FFu) return {};
    // inc = mantissa * 2^(inc_exp - 1075); the binade's ulp is 2^(field - 1075).
    const std::uint64_t mantissa = inc_field == 0 ? (ib & FRACTION) : ((ib & FRACTION) | (FRACTION + 1));
    const int inc_exp = inc_field == 0 ? 1 : static_cast<int>(inc_field);
    const int shift = static_cast<int>(field) - inc_exp;  // ulps = mantissa / 2^shift
    std::uint64_t ulps;
    if (shift <= 0) {
        // A multiple of the ulp already; at least 2^52 ulps unless it is a
        // subnormal, and anything from 2^53 ulps leaves the binade at once.
        if (shift < -1) return {};
        ulps = mantissa << -shift;
    } else if (shift >= 64) {
        ulps = 0;  // below 2^-11 of an ulp: rounds away, and no tie
    } else {
        const std::uint64_t rest = mantissa & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest == half) return {};
        ulps = (mantissa >> shift) + (rest > half ? 1 : 0);
    }
    const bool inc_negative = (ib >> 63) != 0, value_negative = (top >> 11) != 0;
    const auto d = static_cast<std::int64_t>(ulps);
    return {inc_negative != value_negative ? -d : d, true};
}

// fl(v + inc) for v with bit pattern `b`, given step = step_in(top_of(b),
// inc): true and the sum's bit pattern in b when the sum stays strictly
// inside v's binade; false, b unchanged, when the caller must add.
inline bool add_within(std::uint64_t& b, const Step& step) {
    if (!step.ok) return false;
    const std::uint64_t sum = b + static_cast<std::uint64_t>(step.delta);
    if (top_of(sum) != top_of(b) || (sum & FRACTION) == 0) return false;
    b = sum;
    return true;
}

// fl(v + inc) for v with bit pattern `b`, in integers, for a sum made once
// (no step kept for a run): true and the sum's bit pattern in b where v is
// normal and the sum a normal value of v's binade or a neighbouring one;
// false, b unchanged, for the caller's addition.  Beside what add_within
// with step_in decides, it takes increments half-way between two multiples
// of the binade's ulp and sums that cross a power of two.
//
// inc is q + r ulps of v's binade, q whole and 0 <= r < 1 (rest over
// 2^shift).  Where the magnitude grows, the sum before rounding is v + q
// and a fraction r: rounded to nearest even at the ulp, or, where v + q has
// crossed into the next binade (twice the ulp), at that binade's ulp, whose
// half is v + q's lowest bit.  Where it shrinks, the sum is v - q less r,
// rounded at the ulp while it stays in the binade; below it, the ulp is
// half as large and the sum 2 (v - q) - 2r in those, 2r rounded to a whole
// number, ties to the even sum.
inline bool add_once(std::uint64_t& b, double inc) {
    const std::uint32_t top = top_of(b), field = top & 0x7FFu;
    if (field == 0 || field == 0x7FFu) return false;
    const std::uint64_t ib = bits_of(inc);
    const std::uint32_t inc_field = top_of(ib) & 0x7FFu;
    if (inc_field == 0x7FFu) return false;
    const std::uint64_t mantissa = inc_field == 0 ? (ib & FRACTION) : ((ib & FRACTION) | (FRACTION + 1));
    const int shift = static_cast<int>(field) - (inc_field == 0 ? 1 : static_cast<int>(inc_field));
    // r < 1/2 where rest < half, a tie where equal, and r < 1/4 where rest
    // < half / 2 (for shift 2 up; shift 1 has r = rest / 2).
    std::uint64_t q, rest = 0, half = 4;
    if (shift <= 0) {
        if (shift < -1) return false;
        q = mantissa << -shift;  // r = 0
    } else if (shift >= 64) {
        q = 0;  // 0 < r < 2^-11 (inc is not zero: its bits are not all zero)
        rest = mantissa != 0 ? 1 : 0;
        half = std::uint64_t{1} << 62;
    } else {
        q = mantissa >> shift;
        rest = mantissa & ((std::uint64_t{1} << shift) - 1);
        half = std::uint64_t{1} << (shift - 1);
    }
    std::uint64_t w;
    if (((ib >> 63) != 0) == ((top >> 11) != 0)) {
        w = b + q;
        if (top_of(w) == top) {
            if (rest > half || (rest == half && (w & 1) != 0)) ++w;  // (to the next binade's first value at most)
        } else if (top_of(w) == top + 1) {
            const bool odd = (w & 1) != 0;
            w = std::uint64_t{top + 1} << 52 | (w & FRACTION) >> 1;
            if (odd && (rest != 0 || (w & 1) != 0)) ++w;
        } else {
            return false;
        }
        if ((top_of(w) & 0x7FFu) == 0x7FFu) return false;
    } else {
        w = b - q;
        if (top_of(w) == top && ((w & FRACTION) != 0 || rest == 0)) {
            if (rest > half || (rest == half && (w & 1) != 0)) --w;  // (to the binade's first value at most)
        } else {
            // Below the binade: v - q in ulps, then in half ulps less 2r.
            std::uint64_t d;
            if (top_of(w) == top)
                d = FRACTION + 1;
            else if (top_of(w) == top - 1 && field >= 2)
                d = w & FRACTION;
            else
                return false;
            std::uint64_t k;
            if (shift == 1) {
                k = rest;
            } else {
                const std::uint64_t quarter = half >> 1;
                k = rest <= quarter ? 0 : rest < 3 * quarter ? 1 : 2;
            }
            const std::uint64_t sum = 2 * d - k;
            if (sum >= 2 * (FRACTION + 1))
                w = std::uint64_t{top} << 52;  // v - q was the binade's first value, and r rounds away
            else if (sum > FRACTION)
                w = std::uint64_t{top - 1} << 52 | (sum & FRACTION);
            else
                return false;
        }
    }
    b = w;
    return true;
}

// floor(e / ulp) for the binade with exponent field `field` (1 to 2046),
// at most 2^53 (more than any difference inside a binade), for e > 0 finite.
inline std::uint64_t ulps_within(std::uint32_t field, double e) {
    const std::uint64_t eb = bits_of(e);
    const std::uint32_t e_field = top_of(eb) & 0x7FFu;
    const std::uint64_t mantissa = e_field == 0 ? (eb & FRACTION) : ((eb & FRACTION) | (FRACTION + 1));
    const int e_exp = e_field == 0 ? 1 : static_cast<int>(e_field);
    const int shift = static_cast<int>(field) - e_exp;
    if (shift <= 0) return -shift >= 1 ? std::uint64_t{1} << 53 : mantissa;
    if (shift >= 64) return 0;
    return mantissa >> shift;
}

// The outcome of |fl(x - v)| <= e for two bit patterns, decided in integers
// when both lie in one finite binade; `limit` is ulps_within for its
// exponent field (1 for subnormals, whose spacing is that of field 1).
enum class Within : std::uint8_t { No = 0, Yes = 1, Undecided = 2 };

inline Within within(std::uint64_t v, std::uint64_t x, std::uint64_t limit) {
    if (top_of(v ^ x) != 0 || (top_of(v) & 0x7FFu) == 0x7FFu) return Within::Undecided;
    const std::uint64_t a = v & FRACTION, b = x & FRACTION;
    const std::uint64_t d = a > b ? a - b : b - a;
    return d <= limit ? Within::Yes : Within::No;
}

// The same outcome for two values of the same sign in neighbouring
// binades (a sum that crossed a power of two, or a sample just across one):
// in ulps of the lower binade both are whole numbers, and while their
// difference stays below 2^53 ulps it is exact as a double.  Slower than
// `within` (it finds the lower binade's limit), for what that leaves.
inline Within within_across(std::uint64_t v, std::uint64_t x, double e) {
    const std::uint32_t tv = top_of(v), tx = top_of(x);
    if (((tv ^ tx) & 0x800u) != 0) return Within::Undecided;
    const std::uint32_t fv = tv & 0x7FFu, fx = tx & 0x7FFu;
    if (fv == 0 || fx == 0 || fv == 0x7FFu || fx == 0x7FFu) return Within::Undecided;
    std::uint64_t a = (v & FRACTION) | (FRACTION + 1), b = (x & FRACTION) | (FRACTION + 1);
    std::uint32_t lower;
    if (fv == fx + 1) {
        a <<= 1;
        lower = fx;
    } else if (fx == fv + 1) {
        b <<= 1;
        lower = fv;
    } else {
        return Within::Undecided;
    }
    const std::uint64_t d = a > b ? a - b : b - a;
    if (d >> 53 != 0) return Within::Undecided;
    return d <= ulps_within(lower, e) ? Within::Yes : Within::No;
}

// fl(a * k) for a positive normal double a and a whole k with
// 0 < |k| < 1024: the exact product, at most 63 bits, rounded once to
// nearest even.  False where the product is not a normal double.
inline bool times_small(double a, int k, double& out) {
    const std::uint64_t ab = bits_of(a);
    const std::uint32_t field = top_of(ab);
    if (field == 0 || field >= 0x7FFu) return false;
    const auto magnitude = static_cast<std::uint32_t>(k < 0 ? -k : k);
    std::uint64_t product = ((ab & FRACTION) | (FRACTION + 1)) * magnitude;
    const int shift = 11 - std::countl_zero(product);  // bits above the 53 kept
    if (shift > 0) {
        const std::uint64_t below = product << (64 - shift);  // the bits rounded off, at the top
        product >>= shift;
        const std::uint64_t half = std::uint64_t{1} << 63;
        if (below > half || (below == half && (product & 1) != 0)) ++product;
    }
    std::uint32_t out_field = field + static_cast<std::uint32_t>(shift);
    if (product >> 53 != 0) {  // rounded up to the next power of two
        product >>= 1;
        ++out_field;
    }
    if (out_field >= 0x7FFu) return false;
    out = double_of((k < 0 ? std::uint64_t{1} << 63 : 0) | std::uint64_t{out_field} << 52 | (product & FRACTION));
    return true;
}

// fl(a / k) for a normal double a and a whole k with 1 <= k < 2^16: long
// division of a's significand, in 16-bit digits (each step fits 32 bits),
// to 54 bits, the rest and the remainder making the sticky bit, rounded to
// nearest even as the division rounds.  False where the quotient is not a
// normal double.
inline bool divide_small(double a, std::uint32_t k, double& out) {
    const std::uint64_t ab = bits_of(a);
    const std::uint32_t field = top_of(ab) & 0x7FFu;
    if (field == 0 || field == 0x7FFu || k == 0 || k > 0xFFFFu) return false;
    const std::uint64_t m = (ab & FRACTION) | (FRACTION + 1);
    // m * 2^32 / k, digit by digit from the top: 53 + 32 bits of dividend
    // in six 16-bit digits, the quotient in `high` (bits 64 up) and `low`.
    std::uint32_t r = 0;
    std::uint64_t high = 0, low = 0;
    for (int digit = 5; digit >= 0; --digit) {
        const std::uint32_t chunk = digit >= 2 ? static_cast<std::uint32_t>(m >> (16 * (digit - 2))) & 0xFFFFu : 0u;
        const std::uint32_t current = r << 16 | chunk;
        const std::uint64_t q = current / k;
        r = current % k;
        high = high << 16 | low >> 48;
        low = low << 16 | q;
    }
    // The quotient lies in (2^68, 2^85]: keep its first 54 bits.
    const int length = 64 + (64 - std::countl_zero(high));
    const int shift = length - 54;  // 15 to 31
    const std::uint64_t top = high << (64 - shift) | low >> shift;
    const bool sticky = (low & ((std::uint64_t{1} << shift) - 1)) != 0 || r != 0;
    std::uint64_t mantissa = top >> 1;
    if ((top & 1) != 0 && (sticky || (mantissa & 1) != 0)) ++mantissa;
    int out_field = static_cast<int>(field) + shift - 31;
    if (mantissa >> 53 != 0) {
        mantissa >>= 1;
        ++out_field;
    }
    if (out_field <= 0) return false;
    out = double_of((ab & (std::uint64_t{1} << 63)) | std::uint64_t(out_field) << 52 | (mantissa & FRACTION));
    return true;
}

// A binary32 value widened to double, as the conversion does it: for a
// normal or zero value only the exponent field moves (bias 127 to 1023) and
// the fraction gains 29 low zero bits; subnormals, infinities and NaNs are
// left to the conversion.
inline double widen(float f) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    const std::uint32_t field = b >> 23 & 0xFFu;
    const std::uint64_t sign = std::uint64_t{b >> 31} << 63;
    if (field == 0 && (b << 1) == 0) return double_of(sign);
    if (field == 0 || field == 0xFFu) return static_cast<double>(f);
    return double_of(sign | std::uint64_t{field + (1023 - 127)} << 52 | std::uint64_t{b & 0x7FFFFFu} << 29);
}

// The binary32 value nearest a double (ties to even), as the conversion
// gives it, in integers, for doubles whose binary32 is normal and not at the
// top of the range (exponent fields 1 to 253): true and the value in out;
// false for the rest (zeros, subnormals, overflow, NaN), for the conversion.
inline bool narrow(double v, float& out) {
    const std::uint64_t b = bits_of(v);
    const int field = static_cast<int>(top_of(b) & 0x7FFu) - (1023 - 127);
    if (field < 1 || field > 253) return false;
    const std::uint64_t rest = b & ((std::uint64_t{1} << 29) - 1);
    std::uint32_t r = static_cast<std::uint32_t>(b >> 63) << 31 | static_cast<std::uint32_t>(field) << 23 |
                      static_cast<std::uint32_t>(b >> 29 & 0x7FFFFFu);
    constexpr std::uint64_t HALF = std::uint64_t{1} << 28;
    if (rest > HALF || (rest == HALF && (r & 1u) != 0)) ++r;  // a carry moves into the exponent, as it should
    out = std::bit_cast<float>(r);
    return true;
}

// Whether a double is a binary32 value: a normal one, at most 24
// significant bits (then the conversion is exact).
inline bool is_binary32(double v) {
    const std::uint64_t b = bits_of(v);
    const int field = static_cast<int>(top_of(b) & 0x7FFu) - (1023 - 127);
    return field >= 1 && field <= 254 && (b & ((std::uint64_t{1} << 29) - 1)) == 0;
}

// Whether a double is positive and finite (as the comparisons v > 0 and
// isfinite(v) find): the sign clear, not zero, the exponent field not all ones.
inline bool positive_finite(double v) {
    const std::uint64_t b = bits_of(v);
    return b != 0 && (b >> 63) == 0 && (top_of(b) & 0x7FFu) != 0x7FFu;
}

// a >= b for two doubles known to be non-negative (or +0) and not NaN: their
// bit patterns order as integers.
inline bool at_least(double a, double b) { return bits_of(a) >= bits_of(b); }

// A single-precision value within 2^-23 of v relative, or 2^-126 absolute
// (v's leading bits, the rest cut off; infinite beyond the float range):
// for estimates on the hardware floats of single-precision targets, whose
// error bounds the caller allows for.
[[gnu::always_inline]] inline float float_near(double v) {
    const std::uint64_t b = bits_of(v);
    const int field = static_cast<int>(top_of(b) & 0x7FFu);
    const std::uint32_t sign = static_cast<std::uint32_t>(b >> 32) & 0x80000000u;
    const int f_field = field - 1023 + 127;
    std::uint32_t fb;
    if (f_field <= 0) fb = sign;                        // below 2^-126: zero
    else if (f_field >= 255) fb = sign | 0x7F800000u;   // beyond: infinite
    else fb = sign | static_cast<std::uint32_t>(f_field) << 23 | static_cast<std::uint32_t>((b & FRACTION) >> 29);
    return std::bit_cast<float>(fb);
}

}  // namespace orb_iot::binade
