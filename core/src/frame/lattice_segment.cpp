// Choosing a block's lattice and writing its segment.
//
// The lattice's step is as wide as the bound allows: twice the bound, less a
// margin for the mapping's own rounding, so that each value's nearest
// lattice point lies within the bound.  Where the values sit on a grid of
// their own (ADC counts, readings in tenths, integer types) a step that is
// an odd multiple of that grid keeps them on it, and a bound below half the
// grid stores them exactly on their grid.  Lossless, integers map with step
// 1 and decimals (19.45 stored as a double) by a division by 10^d, which
// gives back the very double.  Every value goes through the decoder's exact
// arithmetic before it is kept; the rare value no lattice point near it
// holds within the bound becomes an exception, stored raw.
//
// The predictor is chosen by an estimate of the bits its residuals take
// (their bit lengths), or, at the thorough effort, by coding with each.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "frame/frame_bytes.hpp"
#include "frame/lattice_segment.hpp"
#include "lattice/integer_coder.hpp"

namespace orb_iot::frame::detail {

namespace {

using lattice::MAX_INTEGER;
using lattice::MAX_ORDER;

constexpr double TWO_POW_60 = 1152921504606846976.0;
constexpr double TWO_POW_62 = 4611686018427387904.0;
// At most one value in this many may be an exception; past that the lattice
// does not suit the block.
constexpr std::uint64_t EXCEPTION_SHARE = 8;

struct Lattice {
    LatticeMapping map;
    bool wide = false;
    bool of_bound = false;  // the step is the frame bound's own
    int decimal = -1;       // d where the step is 10^d
    bool corrected = false; // lossless, each value its lattice point's element moved by a few ulps
};

// The farthest a corrected lattice moves a value, in steps of its dtype's
// bit order; a value farther from its lattice point is an exception.
constexpr std::int64_t MAX_CORRECTION = std::int64_t{1} << 20;

// A step and its storage: a power of ten in one byte, a binary32 where it
// is one exactly, a binary64 otherwise.
Lattice lattice_of(bool divide, double step, std::int64_t m, bool narrow = false) {
    Lattice l;
    l.map = LatticeMapping(divide, step, m, narrow);
    l.wide = !(in_binary32_range(step) && static_cast<double>(static_cast<float>(step)) == step);
    for (std::uint32_t d = 0; d <= MAX_DECIMAL_EXPONENT; ++d)
        if (step == power_of_ten(d)) l.decimal = static_cast<int>(d);
    return l;
}

double value_of(const LatticeRequest& r, std::uint64_t i) { return to_double(r.dtype, r.bits[i]); }

// The first finite value's index, or n.
std::uint64_t first_finite(const LatticeRequest& r) {
    for (std::uint64_t i = 0; i < r.n; ++i)
        if (!is_nonfinite(r.dtype, r.bits[i])) return i;
    return r.n;
}

// Whether k maps to an element within the bound of bits; its element in `out`.
bool fits(const LatticeRequest& r, const Lattice& l, std::int64_t k, std::uint64_t bits) {
    std::uint64_t y;
    return lattice_element(r.dtype, l.map.value(k), y) && r.check->holds(bits, y);
}

// round_half_even without its calls: adding and taking away 2^52 rounds to
// an integer, ties to even, in the default rounding mode (the sign of a zero
// may differ, which no caller sees).
double nearest_integer(double v) {
    constexpr double TWO_POW_52 = 4503599627370496.0;
    if (!(std::fabs(v) < TWO_POW_52)) return v;
    return v >= 0.0 ? (v + TWO_POW_52) - TWO_POW_52 : (v - TWO_POW_52) + TWO_POW_52;
}

// The integer for value i: the lattice point nearest it, or one beside it
// where the mapping's rounding pushes that one out of the bound.  False when
// none holds it.
bool integer_for(const LatticeRequest& r, const Lattice& l, std::uint64_t i, std::int64_t& k) {
    const std::uint64_t bits = r.bits[i];
    if (is_nonfinite(r.dtype, bits)) return false;
    const double x = value_of(r, i);
    double q;
    if (l.map.divide) {
        q = round_half_even(x * l.map.step);
        if (!(std::fabs(q) <= TWO_POW_62)) return false;
        const std::int64_t t = static_cast<std::int64_t>(q) - l.map.m;
        if (t > MAX_INTEGER || t < -MAX_INTEGER) return false;
        k = t;
        return fits(r, l, k, bits);
    }
    q = round_half_even((x - l.map.offset) / l.map.step);
    if (!(std::fabs(q) <= TWO_POW_60 - 1.0)) return false;
    const auto c = static_cast<std::int64_t>(q);
    for (const std::int64_t t : {c, c - 1, c + 1}) {
        if (fits(r, l, t, bits)) {
            k = t;
            return true;
        }
    }
    return false;
}

// For a corrected lattice: the integer of value i's nearest lattice point
// and the correction from that point's element to the value's bits.  False
// for a value that is not finite or lies more than MAX_CORRECTION away.
bool corrected_integer_for(const LatticeRequest& r, const Lattice& l, std::uint64_t i, std::int64_t& k,
                           std::int64_t& d) {
    const std::uint64_t bits = r.bits[i];
    if (is_nonfinite(r.dtype, bits)) return false;
    const double x = value_of(r, i);
    const double q = l.map.divide ? round_half_even(x * l.map.step) : round_half_even((x - l.map.offset) / l.map.step);
    if (!(std::fabs(q) <= TWO_POW_60 - 1.0)) return false;
    const std::int64_t t = static_cast<std::int64_t>(q) - (l.map.divide ? l.map.m : 0);
    if (t > MAX_INTEGER || t < -MAX_INTEGER) return false;
    std::uint64_t y;
    if (!lattice_element(r.dtype, l.map.value(t), y)) return false;
    const std::int64_t c = ordered_bits(bits, r.width) - ordered_bits(y, r.width);
    if (c > MAX_CORRECTION || c < -MAX_CORRECTION) return false;
    k = t;
    d = c;
    return true;
}

// Residual bits, roughly: the residual's bit length plus one where it is
// not zero.  Enough to rank lattices and predictors.  The adaptive
// predictor, which costs the most to run, is weighed on the first
// ESTIMATE_PREFIX values only, and compared with the others on those.
constexpr std::uint64_t ESTIMATE_PREFIX = 16384;

// The estimate of each predictor over k[0 .. n-1], in one pass for the
// fixed orders (they only look back two integers) and on the prefix for the
// adaptive one.
struct Estimate {
    std::uint64_t bits[MAX_ORDER + 1] = {};
    std::uint64_t prefix[MAX_ORDER + 1] = {};

    static std::uint64_t cost(std::int64_t r) {
        const std::uint64_t a = r < 0 ? 0 - static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r);
        return a == 0 ? 0 : static_cast<std::uint64_t>(std::bit_width(a)) + 1;
    }
    explicit Estimate(const std::int64_t* k, std::uint64_t n) {
        const std::uint64_t head = n < ESTIMATE_PREFIX ? n : ESTIMATE_PREFIX;
        // The fixed orders drop to what the integers before allow.
        for (std::uint64_t i = 0; i < n && i < 2; ++i) {
            bits[0] += cost(k[i]);
            bits[1] += cost(i == 0 ? k[0] : k[1] - k[0]);
            bits[2] += cost(i == 0 ? k[0] : k[1] - k[0]);
            if (i + 1 == head)
                for (std::uint32_t o = 0; o < MAX_ORDER; ++o) prefix[o] = bits[o];
        }
        std::uint64_t b0 = 0, b1 = 0, b2 = 0;
        auto run = [&](std::uint64_t from, std::uint64_t to) {
            for (std::uint64_t i = from; i < to; ++i) {
                b0 += cost(k[i]);
                b1 += cost(k[i] - k[i - 1]);
                b2 += cost(k[i] - 2 * k[i - 1] + k[i - 2]);
            }
        };
        if (n > 2) {
            run(2, head > 2 ? head : 2);
            if (head > 2) {
                prefix[0] = bits[0] + b0;
                prefix[1] = bits[1] + b1;
                prefix[2] = bits[2] + b2;
            }
            run(head > 2 ? head : 2, n);
        }
        bits[0] += b0;
        bits[1] += b1;
        bits[2] += b2;
        lattice::NarrowPredictor adaptive(lattice::ADAPTIVE);
        for (std::uint64_t i = 0; i < head; ++i) {
            bits[MAX_ORDER] += cost(k[i] - adaptive.predict());
            adaptive.push(k[i]);
        }
        prefix[MAX_ORDER] = bits[MAX_ORDER];
    }
    // The cheapest order and its estimate over all the values.
    std::uint32_t best(std::uint64_t& estimate) const {
        std::uint32_t o = 1;
        for (std::uint32_t t = 0; t < MAX_ORDER; ++t)
            if (bits[t] < bits[o]) o = t;
        estimate = bits[o];
        // The adaptive order where it beats the best fixed one on the prefix.
        if (prefix[MAX_ORDER] < prefix[o]) {
            // Its share of the best fixed order's bits, as on the prefix.
            estimate = static_cast<std::uint64_t>(static_cast<double>(bits[o]) * static_cast<double>(prefix[MAX_ORDER]) /
                                                  static_cast<double>(prefix[o]));
            return MAX_ORDER;
        }
        return o;
    }
};

struct Quantised {
    bool ok = false;
    std::uint64_t exceptions = 0;
    std::uint64_t estimate = 0;  // bits, exceptions included
    std::uint32_t order = 1;
};

// Maps every value to its integer (into work.k when asked), lists the
// exceptions, and estimates the cost per predictor.
Quantised quantise(const LatticeRequest& r, const Lattice& l, LatticeWork work) {
    Quantised q;
    const std::uint64_t most = r.n / EXCEPTION_SHARE;
    std::int64_t previous = 0;
    // float64 by multiplication, the common case, inline: the nearest
    // lattice point taken where it holds the value (every test the general
    // path makes of it, in the same arithmetic), the general path otherwise.
    const bool plain = r.dtype == DType::Float64 && !l.map.divide && !l.map.narrow && r.check->bound > 0.0;
    const double offset = l.map.offset, step = l.map.step, bound = r.check->bound;
    std::uint64_t corrections = 0;  // their estimated bits
    for (std::uint64_t i = 0; i < r.n; ++i) {
        std::int64_t k;
        if (plain) {
            const double x = std::bit_cast<double>(r.bits[i]);
            const double c = nearest_integer((x - offset) / step);
            if (std::fabs(c) <= TWO_POW_60 - 1.0) {
                k = static_cast<std::int64_t>(c);
                const double y = offset + step * static_cast<double>(k);
                if (std::isfinite(y) && std::fabs(y - x) <= bound) {
                    work.k[i] = k;
                    previous = k;
                    continue;
                }
            }
        }
        // (Corrected lattices are lossless, so never plain.)
        std::int64_t d = 0;
        if (!(l.corrected ? corrected_integer_for(r, l, i, k, d) : integer_for(r, l, i, k))) {
            if (q.exceptions == most) return q;
            work.exceptions[q.exceptions] = static_cast<std::uint32_t>(i);
            ++q.exceptions;
            k = previous;  // costs the predictor as little as any
        }
        work.k[i] = k;
        previous = k;
        if (l.corrected) {
            work.d[i] = d;
            const std::uint64_t a = d < 0 ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
            corrections += a == 0 ? 1 : static_cast<std::uint64_t>(std::bit_width(a)) + 2;
        }
    }
    q.ok = true;
    q.order = Estimate(work.k, r.n).best(q.estimate);
    q.estimate += q.exceptions * (8 * r.width + 16) + corrections;
    return q;
}

// The data's own grid g, where every value is within a millionth of g of a
// multiple of it; 0 for none.  g is the smallest step between neighbours,
// taken as the decimal (1, 2 or 5 times a power of ten) it is closest to
// where it is one to within that tolerance.  `places` is d where g is
// 10^-d (d from 1 to 22), 0 otherwise.
double grid_of(const LatticeRequest& r, int& places) {
    places = 0;
    double g = INFINITY;
    double prev = NAN;
    for (std::uint64_t i = 0; i < r.n; ++i) {
        if (is_nonfinite(r.dtype, r.bits[i])) continue;
        const double x = value_of(r, i);
        const double d = std::fabs(x - prev);
        if (d > 0.0 && d < g) g = d;
        prev = x;
    }
    if (!std::isfinite(g)) return 0.0;
    const int p = static_cast<int>(std::floor(std::log10(g)));
    if (p >= -300 && p <= 300) {
        for (const double c : {1.0, 2.0, 5.0, 10.0}) {
            const double decimal = p < 0 ? c / std::pow(10.0, -p) : c * std::pow(10.0, p);
            if (std::fabs(decimal - g) <= g * 1e-6) {
                g = decimal;
                if (c == 1.0 && p < 0 && p >= -22) places = -p;
                if (c == 10.0 && p < -1 && p >= -23) places = -p - 1;
                break;
            }
        }
    }
    for (std::uint64_t i = 0; i < r.n; ++i) {
        if (is_nonfinite(r.dtype, r.bits[i])) continue;
        const double q = value_of(r, i) / g;
        if (!(std::fabs(q) < 1099511627776.0) || std::fabs(q - std::nearbyint(q)) > 1e-6) return 0.0;
    }
    return g;
}

// The greatest common divisor of the integer values' magnitudes: 0 where
// all are 0, 1 as soon as two share no factor.
std::uint64_t integer_grid_of(const LatticeRequest& r) {
    const bool is_signed = r.dtype == DType::Int8 || r.dtype == DType::Int16 || r.dtype == DType::Int32 ||
                           r.dtype == DType::Int64;
    std::uint64_t g = 0;
    for (std::uint64_t i = 0; i < r.n && g != 1; ++i) {
        std::uint64_t a = r.bits[i];
        if (is_signed) {
            const std::int64_t v = sign_extend(a, r.width);
            a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        }
        g = std::gcd(g, a);
    }
    return g;
}

// Lossless floats: the lattice on which the most of the first values come
// back bit for bit, through a binary32 or not, from their nearest integer
// k: y = k / D, or y = k * (1 / D) with m = 0 (readings made by
// multiplying counts by a constant).  D: decimals (10^d), powers of two
// (binary fractions), and the inverse of the data's own grid g (the
// smallest step between the first values) rounded to 1 to 17 significant
// digits (an ADC's counts over 16.4).  The one that costs least by a rough
// count: 64 bits for each value that does not come back, log2(D) for each
// that does (a finer lattice, larger integers).  At least all but an eighth
// of the values must come back.
//
// Beside it, the lattice that costs least with corrections: values a few
// ulps off their lattice point (a calibration's multiplications and
// divisions round differently from the lattice's one) come back through a
// correction, at about two bits and the correction's bit length each.  It
// is offered where some value needs one and all but an eighth come back
// either way; the estimates of the coded integers then choose.
void lossless_candidate(const LatticeRequest& r, double x0, Lattice* out, std::size_t& count) {
    constexpr std::uint64_t SAMPLE = 32;
    double first[SAMPLE];
    std::uint64_t bits[SAMPLE];
    std::uint64_t tried = 0;
    bool binary32 = r.dtype == DType::Float64;
    for (std::uint64_t i = 0; i < r.n && tried < SAMPLE; ++i) {
        if (is_nonfinite(r.dtype, r.bits[i])) continue;
        first[tried] = value_of(r, i);
        bits[tried] = r.bits[i];
        binary32 = binary32 && static_cast<double>(static_cast<float>(first[tried])) == first[tried];
        ++tried;
    }
    if (tried == 0) return;
    std::uint64_t best = 0, best_near = 0;
    double best_cost = INFINITY, best_corrected_cost = INFINITY;
    Lattice chosen, corrected;
    const bool floats = is_float(r.dtype);
    auto consider = [&](double divisor) {
        if (!(divisor > 0.0 && std::isfinite(divisor))) return;
        for (int form = 0; form < 4; ++form) {
            const bool narrow = form & 1, multiply = form & 2;
            if (narrow && !binary32) continue;
            const double step = multiply ? 1.0 / divisor : divisor;
            const LatticeMapping map(!multiply, step, 0, narrow);
            std::uint64_t good = 0, near = 0;
            double correction_bits = 0.0;
            for (std::uint64_t t = 0; t < tried; ++t) {
                const double q = round_half_even(multiply ? first[t] / step : first[t] * divisor);
                std::uint64_t y;
                if (!(std::fabs(q) <= TWO_POW_60) || !lattice_element(r.dtype, map.value(static_cast<std::int64_t>(q)), y))
                    continue;
                if (y == bits[t]) {
                    ++good;
                } else if (floats) {
                    const std::int64_t d = ordered_bits(bits[t], r.width) - ordered_bits(y, r.width);
                    if (d <= MAX_CORRECTION && d >= -MAX_CORRECTION) {
                        ++near;
                        correction_bits += 2.0 + static_cast<double>(std::bit_width(static_cast<std::uint64_t>(d < 0 ? -d : d)));
                    }
                }
            }
            const double per_value = std::log2(std::max(divisor, 1.0));
            const double cost = 64.0 * static_cast<double>(tried - good) + static_cast<double>(good) * per_value;
            const double q = multiply ? 0.0 : round_half_even(x0 * divisor);
            const auto m = static_cast<std::int64_t>(std::fabs(q) <= TWO_POW_62 ? q : 0.0);
            // Candidates come simplest first (fewer digits); a later one
            // must beat the best by half a bit, not by the hair that a
            // divisor with more digits shaves off log2 D while fitting the
            // first values as well and the rest worse.
            if (good > 0 && cost < best_cost - 0.5) {
                best = good;
                best_cost = cost;
                chosen = lattice_of(!multiply, step, m, narrow);
            }
            const double corrected_cost = 64.0 * static_cast<double>(tried - good - near) +
                                          static_cast<double>(good + near) * per_value + static_cast<double>(good) +
                                          correction_bits;
            if (near > 0 && corrected_cost < best_corrected_cost - 0.5) {
                best_near = good + near;
                best_corrected_cost = corrected_cost;
                corrected = lattice_of(!multiply, step, m, narrow);
                corrected.corrected = true;
            }
        }
    };
    double scale = 1.0;
    for (int d = 0; d <= 17; ++d, scale *= 10.0) consider(scale);
    for (int p = 1; p <= 60; ++p) consider(std::ldexp(1.0, p));
    double g = INFINITY;
    for (std::uint64_t t = 1; t < tried; ++t) {
        const double step = std::fabs(first[t] - first[t - 1]);
        if (step > 0.0 && step < g) g = step;
    }
    if (std::isfinite(g)) {
        const double inverse = 1.0 / g;
        for (int digits = 1; digits <= 17; ++digits) {
            const double unit = std::pow(10.0, std::floor(std::log10(inverse)) - digits + 1);
            consider(unit >= 1.0 ? round_half_even(inverse / unit) * unit
                                 : round_half_even(inverse / unit) / std::pow(10.0, -std::log10(unit)));
        }
    }
    if (best >= tried - tried / 8) out[count++] = chosen;
    if (best_near >= tried - tried / 8 && best_corrected_cost < best_cost) out[count++] = corrected;
}

// Lossless, the integers of a decimal or binary lattice may all be
// multiples of some G > 1: readings kept to 0.05 on a lattice of 0.01, or
// to 0.5 on one of 0.1.  The lattice G times coarser gives the same doubles
// where its step is exact (D / G for a division, step x G for a product
// with m = 0): both then round the same real number, so that the bits of
// log2 G each integer carries for nothing go.  False where there is no such
// G; `out` is that lattice otherwise, to be tried like any other.
bool coarser(const LatticeRequest& r, const Lattice& l, const Quantised& q, LatticeWork work, Lattice& out) {
    if (r.check->bound != 0.0 || !is_float(r.dtype) || l.corrected || (!l.map.divide && l.map.m != 0)) return false;
    auto magnitude = [](std::int64_t v) {
        return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    };
    std::uint64_t g = magnitude(l.map.m);
    std::uint64_t x = 0;  // the next exception in work.exceptions
    for (std::uint64_t i = 0; i < r.n && g != 1; ++i) {
        if (x < q.exceptions && work.exceptions[x] == i) {
            ++x;
            continue;
        }
        g = std::gcd(g, magnitude(work.k[i] + l.map.m));
    }
    if (g <= 1 || g > (std::uint64_t{1} << 53)) return false;
    const double factor = static_cast<double>(g);
    const std::int64_t m = l.map.m / static_cast<std::int64_t>(g);
    if (l.map.divide) {
        const double step = l.map.step / factor;
        if (!(step * factor == l.map.step) || !(step > 0.0)) return false;
        out = lattice_of(true, step, m, l.map.narrow);
    } else {
        const double step = l.map.step * factor;
        if (!std::isfinite(step) || !(step / factor == l.map.step)) return false;
        out = lattice_of(false, step, 0, l.map.narrow);
    }
    return true;
}

// The lattices worth trying, at most three.
std::size_t candidates(const LatticeRequest& r, double x0, Lattice* out) {
    std::size_t count = 0;
    const double e = r.check->bound;
    auto multiply = [&](double step) {
        const double q = round_half_even(x0 / step);
        if (step > 0.0 && std::isfinite(step) && std::fabs(q) <= TWO_POW_62)
            out[count++] = lattice_of(false, step, static_cast<std::int64_t>(q));
    };
    if (!is_float(r.dtype)) {
        // Integers: an odd step of 2 floor(e) + 1 keeps every value within
        // floor(e) of a lattice point, exactly.  Where every value is a
        // multiple of some g > 1 (an ADC's counts left-aligned in 16 bits,
        // readings in tens), the largest odd multiple j g with (j - 1) g / 2
        // within floor(e) keeps them on their own grid as well.
        if (r.check->any_int) return 0;
        const double b = static_cast<double>(r.check->int_bound);
        if (2.0 * b + 1.0 <= 9007199254740992.0) multiply(2.0 * b + 1.0);
        const std::uint64_t g = integer_grid_of(r);
        if (g > 1) {
            const double grid = static_cast<double>(g);
            double j = std::floor(2.0 * b / grid) + 1.0;
            if (std::fmod(j, 2.0) == 0.0) j -= 1.0;
            if (j * grid <= 9007199254740992.0 && j * grid != 2.0 * b + 1.0) multiply(j * grid);
        }
        return count;
    }
    if (e == 0.0) {
        lossless_candidate(r, x0, out, count);
        return count;
    }
    // What the mapping may add to a value's distance from its lattice point:
    // float32's rounding, and half an ulp for each of its three operations.
    double real = e;
    if (r.dtype == DType::Float32) {
        const double top = r.max_abs + e;
        real -= top >= static_cast<double>(FLT_MIN) ? std::ldexp(1.0, std::ilogb(top) - 24) : std::ldexp(1.0, -150);
    }
    const double margin = std::max(real * 0x1p-20, (r.max_abs + 2.0 * real) * 0x1p-50);
    const double half = real - margin;
    if (!(half > 0.5 * real)) return 0;
    int places = 0;
    const double g = grid_of(r, places);
    if (g > 0.0) {
        // The largest odd multiple j of the grid with (j - 1) g / 2 within
        // the bound: every grid point lies within the bound of a lattice point.
        const double q = std::floor(2.0 * half / g);
        double j = std::fmod(q, 2.0) == 0.0 ? q + 1.0 : q;
        if (j < 1.0) j = 1.0;
        if (j == 1.0 && places > 0) {
            // Decimals kept as they are: by division, bit for bit.
            const double scale = std::pow(10.0, places);
            const double m = round_half_even(x0 * scale);
            if (std::fabs(m) <= TWO_POW_62) out[count++] = lattice_of(true, scale, static_cast<std::int64_t>(m));
        } else if (j < 1e15) {
            // Past j = 1 the lattice keeps the values within the bound, not
            // on their grid, and a step a binary32 holds does as well where
            // the room left in the bound takes the drift of its rounding
            // over the values' magnitude: four bytes fewer, and as many at
            // every scale (5e-13 is no binary32, 0.5 and 5e5 are).
            const double step = g * j;
            const double slack = half - 0.5 * (j - 1.0) * g;
            const double narrow = static_cast<double>(static_cast<float>(step));
            const bool to_binary32 = j > 1.0 && in_binary32_range(step) && narrow != step &&
                                     slack >= r.max_abs * 0x1p-21;
            multiply(to_binary32 ? narrow : step);
        }
    }
    const double target = 2.0 * half;
    const double own = lattice_step_of_bound(e);
    if (own <= target) {
        multiply(own);
        if (count > 0) out[count - 1].of_bound = out[count - 1].map.step == own;
    } else {
        multiply(in_binary32_range(target) ? binary32_below(target) : target);
    }
    return count;
}

}  // namespace

std::size_t write_lattice_segment(const LatticeRequest& r, LatticeWork work, std::uint8_t* out,
                                  std::size_t capacity) {
    const std::uint64_t f = first_finite(r);
    if (f == r.n) return 0;
    Lattice options[3];
    const std::size_t count = candidates(r, value_of(r, f), options);
    // Each lattice tried leaves its integers in `work`, the first one (tried
    // last) among them; another that estimates cheaper is worked out again.
    std::size_t best = count;
    Quantised chosen;
    for (std::size_t c = count; c-- > 0;) {
        const Quantised q = quantise(r, options[c], work);
        if (q.ok && (best == count || q.estimate < chosen.estimate)) {
            best = c;
            chosen = q;
        }
    }
    if (best == count) return 0;
    Lattice l = options[best];
    if (best != 0) chosen = quantise(r, l, work);
    Lattice coarse;
    if (coarser(r, l, chosen, work, coarse)) {
        const Quantised q = quantise(r, coarse, work);
        if (q.ok && q.estimate < chosen.estimate) {
            l = coarse;
            chosen = q;
        } else {
            chosen = quantise(r, l, work);
        }
    }

    // The segment's head, then the coded integers after it.
    std::size_t pos = 0;
    auto room = [&](std::size_t bytes) { return bytes <= capacity - pos; };
    auto varint = [&](std::uint64_t v) {
        if (!room(varint_size(v))) return false;
        pos += put_varint(out + pos, v);
        return true;
    };
    if (!room(2)) return 0;
    out[pos++] = l.corrected ? SEGMENT_LATTICE_ULPS : SEGMENT_LATTICE;
    const std::size_t form_at = pos++;
    if (!r.last && !varint(r.n)) return 0;
    if (!room(8)) return 0;
    if (l.of_bound) {
    } else if (l.decimal >= 0) {
        out[pos++] = static_cast<std::uint8_t>(l.decimal);
    } else if (l.wide) {
        store_le(out + pos, std::bit_cast<std::uint64_t>(l.map.step), 8);
        pos += 8;
    } else {
        store_le(out + pos, std::bit_cast<std::uint32_t>(static_cast<float>(l.map.step)), 4);
        pos += 4;
    }
    if (!varint(zigzag(l.map.m)) || !varint(chosen.exceptions)) return 0;
    std::uint64_t next = 0;
    for (std::uint64_t x = 0; x < chosen.exceptions; ++x) {
        const std::uint64_t at = work.exceptions[x];
        if (!varint(at - next) || !room(r.width)) return 0;
        store_le(out + pos, r.bits[at], r.width);
        pos += r.width;
        next = at + 1;
    }
    // The coded integers go after a length of at most 5 bytes (blocks are
    // below 2^32 bytes), moved back once the length is known.
    if (!room(5)) return 0;
    std::uint8_t* coded = out + pos + 5;
    const std::size_t coded_room = capacity - pos - 5;
    std::uint32_t order = chosen.order;
    std::size_t length = lattice::encode_integers_split(work.k, r.n, order, coded, coded_room, work.raw, work.raw_capacity);
    if (r.thorough) {
        // Each predictor in turn; the bytes left in `coded` are the last
        // one's, so the winner is coded again unless it was the last.
        std::uint32_t last = order;
        for (std::uint32_t o = 0; o <= MAX_ORDER; ++o) {
            if (o == chosen.order) continue;
            const std::size_t limit = length == SIZE_MAX ? coded_room : length;
            const std::size_t other = lattice::encode_integers_split(work.k, r.n, o, coded, limit, work.raw, work.raw_capacity);
            last = o;
            if (other < length) {
                order = o;
                length = other;
            }
        }
        if (last != order && length != SIZE_MAX)
            length = lattice::encode_integers_split(work.k, r.n, order, coded, coded_room, work.raw, work.raw_capacity);
    }
    if (length == SIZE_MAX) return 0;
    if (l.corrected) {
        // The integers' length always; then the corrections, coded the same
        // way with predictor 0, their length left out in the last segment.
        const std::size_t head = put_varint(out + pos, length);
        std::memmove(out + pos + head, coded, length);
        pos += head + length;
        if (!room(5)) return 0;
        std::uint8_t* const more = out + pos + 5;
        const std::size_t more_room = capacity - pos - 5;
        const std::size_t size =
            lattice::encode_integers_split(work.d, r.n, 0, more, more_room, work.raw, work.raw_capacity);
        if (size == SIZE_MAX) return 0;
        coded = more;
        length = size;
    }
    out[form_at] = static_cast<std::uint8_t>(order | (l.map.divide ? LATTICE_DIVIDE : 0) |
                                             (l.of_bound           ? LATTICE_STEP_OF_BOUND
                                              : l.decimal >= 0     ? LATTICE_DECIMAL
                                              : l.wide             ? LATTICE_WIDE
                                                                   : 0) |
                                             (l.map.narrow ? LATTICE_BINARY32 : 0) | (r.last ? LATTICE_LAST : 0));
    const std::size_t head = r.last ? 0 : put_varint(out + pos, length);
    std::memmove(out + pos + head, coded, length);
    return pos + head + length;
}

}  // namespace orb_iot::frame::detail
