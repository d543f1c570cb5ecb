#include "bounded/candidate_units.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bounded/plan.hpp"
#include "codec/binade_steps.hpp"

namespace orb_iot::bounded {

namespace {

// Any unit from this up is coded by the largest step field, 65535 (6.5535):
// once the list holds that field, such units add nothing, and the searches
// below skip working them out where they can tell beforehand.
constexpr double LARGEST_FIELD_FROM = 7.0;

// The step field nearest `unit`, or the largest not above it: a unit that
// must stay within twice the bound (so that every value has a lattice point
// within the bound) is rounded down.
std::uint16_t units_for(double unit, bool down = false) {
    // Far above the largest step field (6.5535): no need to scale it.
    if (unit >= LARGEST_FIELD_FROM) return 65535;
    const double q = down ? std::floor(unit * 10000.0) : std::round(unit * 10000.0);
    if (!(q >= 1.0)) return 1;
    if (q >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(q);
}

// The smallest non-zero change between neighbours: data that sit on a grid
// (integer counts, readings of 0.1 resolution) are coded exactly by a unit
// of that grid even where it exceeds twice the bound.
// Changes from `below` up are not sought: the result is then `below`.
double smallest_change(const double* x, std::uint32_t n,
                       double below = std::numeric_limits<double>::infinity()) {
    double q = below;
#if ORB_IOT_SOFTWARE_DOUBLES
    // Where doubles are software, a change is worked out only where a
    // single-precision estimate does not show it surely at least the
    // smallest so far.  Each value's estimate lies within 2^-23 of it, or
    // 2^-126 below the normal floats (infinite beyond them, which leaves the
    // test undecided): the difference within 2^-22 of the values' sizes and
    // 2^-125, with room for the estimate's own roundings.
    float q_above = binade::at_least(q, std::numeric_limits<double>::infinity())
                        ? std::numeric_limits<float>::infinity()
                        : binade::float_near(q) * (1.0f + 0x1p-20f) + 0x1p-125f;  // at least q
    float a = binade::float_near(x[0]);
    for (std::uint32_t i = 1; i < n; ++i) {
        const float b = binade::float_near(x[i]);
        const float change = std::fabs(b - a);
        const float room = (std::fabs(a) + std::fabs(b) + change) * 0x1p-21f + 0x1p-124f;
        a = b;
        if (change - room > q_above) continue;
        // (d and q are neither negative nor NaN, the samples finite: the
        // comparisons are those of their bit patterns.)
        const double d = std::fabs(x[i] - x[i - 1]);
        if (binade::bits_of(d) != 0 && !binade::at_least(d, q)) {
            q = d;
            q_above = binade::float_near(q) * (1.0f + 0x1p-20f) + 0x1p-125f;
        }
    }
#else
    for (std::uint32_t i = 1; i < n; ++i) {
        const double d = std::fabs(x[i] - x[i - 1]);
        if (d > 0.0 && d < q) q = d;
    }
#endif
    return q;
}

// a / k for a whole k >= 1, the division's double; where doubles are
// software, in integers when k is small (codec/binade_steps.hpp).
double quotient(double a, double k) {
#if ORB_IOT_SOFTWARE_DOUBLES
    double q;
    if (k < 65536.0 && binade::divide_small(a, static_cast<std::uint32_t>(k), q)) return q;
#endif
    return a / k;
}

}  // namespace

void UnitList::add(double unit, bool down) { add_field(units_for(unit, down)); }

void UnitList::add_field(std::uint16_t u) {
    if (has(u)) return;
    if (count < items.size()) items[count++] = u;
}

bool UnitList::has(std::uint16_t u) const {
    for (std::size_t k = 0; k < count; ++k)
        if (items[k] == u) return true;
    return false;
}

void add_candidate_units(UnitList& units, double e, Effort effort) {
    static constexpr double FAST_DIVISORS[] = {1.0, 1.5, 2.0, 3.0, 4.0};
    static constexpr double THOROUGH_DIVISORS[] = {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0};
    if (effort == Effort::Fast && binade::at_least(e, 2.0 * LARGEST_FIELD_FROM)) {
        // Wide bounds: every quotient is at least span / 4 = e / 2, from 7
        // up, all the largest field.  (The bound is positive and finite.)
        units.add_field(65535);
        return;
    }
    const double span = 2.0 * e;
    if (effort == Effort::Fast) {
        // The quotients span / d, each the division's double: by 1.5 as
        // (2 * span) / 3 (the same quotient, rounded once, while 2 * span
        // is finite), by 2 and 4 as products.
        static_assert(FAST_DIVISORS[0] == 1.0 && FAST_DIVISORS[1] == 1.5 && FAST_DIVISORS[2] == 2.0 &&
                      FAST_DIVISORS[3] == 3.0 && FAST_DIVISORS[4] == 4.0);
        const double twice = 2.0 * span;
        units.add(span, true);
        units.add(std::isfinite(twice) ? quotient(twice, 3.0) : span / 1.5);
        units.add(span * 0.5);
        units.add(quotient(span, 3.0));
        units.add(span * 0.25);
    } else
        for (const double d : THOROUGH_DIVISORS) units.add(span / d, d == 1.0);
}

void add_fine_units(UnitList& units, double e, bool short_series) {
    const double span = 2.0 * e;
    if (short_series)
        for (double d = 0.8; d <= 10.0 && units.count < units.items.size(); d *= 1.015)
            units.add(span / d);
    // Just under twice the bound: wide enough for long holds, with some
    // slack for where the lattice falls.  Where the lattice meets the data
    // (readings on a grid) decides how far a unit reaches, and that changes
    // quickly with the unit: worth a scan at any length, a fine one for
    // short series.
    const int steps = short_series ? 70 : 40;
    const double stride = 0.005;
    for (int step = 1; step <= steps && units.count < units.items.size(); ++step)
        units.add(span / (1.0 + stride * step));
}

void add_grid_units(UnitList& units, const double* x, std::uint32_t reach, double e) {
    const bool largest_held = units.has(65535);
    // With the largest field held and a bound from 32 up, a smallest change
    // q adds a unit only where q itself is below 7: each other unit below
    // would be at least span / 8 >= 8 (coded by the largest field), and the
    // intervals further down are not sought.  Changes from 7 up are then not
    // worked out.
    const bool only_below_largest = largest_held && binade::at_least(e, 32.0);
    const double q = only_below_largest ? smallest_change(x, reach, LARGEST_FIELD_FROM) : smallest_change(x, reach);
    if (only_below_largest && binade::at_least(q, LARGEST_FIELD_FROM)) return;
    // (q and the bound are positive, q infinite where no change was found:
    // the tests below compare their bit patterns, cheap where doubles are
    // software.)
    if (binade::at_least(q, std::numeric_limits<double>::infinity())) return;
    // (Halving and quartering as multiplications: the same rounding of the
    // same quotients, at a fraction of a software division's cost.  With
    // the largest field held, a q from 28 up gives units from 7 up only.)
    if (!(largest_held && binade::at_least(q, 4.0 * LARGEST_FIELD_FROM))) {
        const double span = 2.0 * e;
        for (int j = 1; j <= 4; ++j) {
            const double unit = j == 1 ? q : j == 2 ? q * 0.5 : j == 4 ? q * 0.25 : quotient(q, 3.0);
            if (j == 1 || unit >= span * 0.125) units.add(unit);
        }
    }
    // Units for which both k and k + 1 of them land within the bound of one
    // grid step, [(q - e) / k, (q + e) / (k + 1)]: each step can then take
    // either and steer the lattice's drift back, so that long walks on the
    // grid stay reachable.  The middle of each such interval, for the
    // smallest few k that have one.
    if (binade::at_least(e, q)) return;  // unless q > e
    // The k tried are at most (q / e + 5) / 2 (and a hair), so every hi is
    // at least 2e (q + e) / (q + 7e) >= e / 2, and the middle of lo (> 0)
    // and hi at least e / 4: from e >= 32, every unit added would be at
    // least 7.
    if (largest_held && binade::at_least(e, 32.0)) return;
    const double k_min = std::ceil((q / e - 1.0) / 2.0);
    for (double k = std::max(1.0, k_min); k < k_min + 3.0 && k <= 1e6; k += 1.0) {
        const double lo = quotient(q - e, k), hi = quotient(q + e, k + 1.0);
        if (lo <= hi) units.add((lo + hi) / 2.0);
    }
}

void add_jump_units(UnitList& units, const double* x, std::uint32_t n, std::uint32_t reach, double e) {
    constexpr std::size_t per_jump = 12;
    const double span = 2.0 * e;
    // Every unit added is at least span / 12: from span >= 84, at least 7.
    if (span >= 84.0 && units.has(65535)) return;
    for (std::uint32_t at = reach; at <= reach + 1 && at < n; ++at) {
        const double jump = std::fabs(x[at] - x[at - 1]);
        if (!(jump > span)) continue;
        std::size_t added = 0;
        const double span_twelfth = span / 12.0;
        for (std::size_t j = DISTINCT_LEVELS + 1; j < LEVEL_FACTORS.size() && added < per_jump; ++j) {
            const double unit = quotient(jump, LEVEL_FACTORS[j].value);
            if (unit > span) continue;
            if (unit < span_twelfth) break;
            units.add(unit);
            ++added;
        }
    }
}

}  // namespace orb_iot::bounded
