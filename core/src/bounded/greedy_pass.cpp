#include "bounded/greedy_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "bounded/layout_choice.hpp"
#include "codec/alphabet.hpp"
#include "codec/binade_steps.hpp"

namespace orb_iot::bounded {

namespace {

// ceil and floor of a value known to lie within the factors' range.
template <class Real>
int ceil_within(Real v) {
    const int t = static_cast<int>(v);
    return static_cast<Real>(t) < v ? t + 1 : t;
}
template <class Real>
int floor_within(Real v) {
    const int t = static_cast<int>(v);
    return static_cast<Real>(t) > v ? t - 1 : t;
}

// The increment of a factor, as increment_of gives it.
inline double increment_for(double unit, int factor) {
#if ORB_IOT_SOFTWARE_DOUBLES
    double inc;
    if (factor != 0 && binade::times_small(unit, factor, inc)) return inc;
#endif
    return increment_of(unit, factor);
}

// fl(y + inc), in integers where the sum stays in y's binade.
inline double sum_of(double y, double inc) {
#if ORB_IOT_SOFTWARE_DOUBLES
    std::uint64_t b = binade::bits_of(y);
    if (binade::add_once(b, inc)) return binade::double_of(b);
#endif
    return y + inc;
}

// What a sum learned about the binade it stayed in, for the run that goes
// on from it: the binade (~0 when unknown), the increment's step there and
// the bound in its ulps.
struct BinadeState {
    std::uint32_t top = ~0u;
    binade::Step step;
    std::uint64_t limit = 0;
};

// Sums from one value y and their checks against a bound e, as the decoder
// computes them: fl(y + inc), kept when |fl(fl(y + inc) - x)| <= e.  With
// software doubles the common case is worked on bit patterns
// (codec/binade_steps.hpp); the double arithmetic decides the rest.
// The bound in ulps of the last binade asked about: a pass's values mostly
// stay in a few binades.
struct BoundInUlps {
    std::uint32_t field = 0;  // none yet (asked for fields from 1)
    std::uint64_t limit = 0;
    std::uint64_t of(std::uint32_t f, double e) {
        if (f != field) {
            field = f;
            limit = binade::ulps_within(f, e);
        }
        return limit;
    }
};

struct Sums {
    double y, e;
#if ORB_IOT_SOFTWARE_DOUBLES
    std::uint64_t bits;
    std::uint32_t top;
    std::uint64_t limit;
    Sums(double y_, double e_, BoundInUlps& ulps)
        : y(y_), e(e_), bits(binade::bits_of(y_)), top(binade::top_of(bits)),
          limit(ulps.of(std::max<std::uint32_t>(top & 0x7FFu, 1), e_)) {}
#else
    Sums(double y_, double e_, BoundInUlps&) : y(y_), e(e_) {}
#endif

    // v = fl(y + inc) and true when it lies within e of x; false otherwise.
    // `state` describes v's binade when the sum stayed in y's.
    bool add_within(double& v, double inc, double x, [[maybe_unused]] BinadeState& state) const {
#if ORB_IOT_SOFTWARE_DOUBLES
        std::uint64_t b = bits;
        const binade::Step step = binade::step_in(top, inc);
        if (binade::add_within(b, step)) {
            binade::Within w = binade::within(b, binade::bits_of(x), limit);
            if (w == binade::Within::Undecided) w = binade::within_across(b, binade::bits_of(x), e);
            if (w == binade::Within::No) return false;
            v = binade::double_of(b);
            state = {top, step, limit};
            return w == binade::Within::Yes || std::fabs(v - x) <= e;
        }
#endif
        v = y + inc;
#if ORB_IOT_SOFTWARE_DOUBLES
        // (A sum that left y's binade: the check on bit patterns where it
        // and x share one, or lie in neighbouring ones.)
        const std::uint64_t vb = binade::bits_of(v), xb = binade::bits_of(x);
        const std::uint32_t v_top = binade::top_of(vb);
        const binade::Within near =
            v_top == binade::top_of(xb)
                ? binade::within(vb, xb, binade::ulps_within(std::max<std::uint32_t>(v_top & 0x7FFu, 1), e))
                : binade::within_across(vb, xb, e);
        if (near != binade::Within::Undecided) return near == binade::Within::Yes;
#endif
        return std::fabs(v - x) <= e;
    }
};

// Whether fl(|a - x|) < fl(|b - x|): -1 when a is nearer, 1 when it is not,
// 0 when the double arithmetic must say.  Where doubles are software, three
// values of one binade are compared by the exact ulp differences of their
// bit patterns; elsewhere the caller compares.
inline int nearer([[maybe_unused]] double a, [[maybe_unused]] double b, [[maybe_unused]] double x) {
#if ORB_IOT_SOFTWARE_DOUBLES
    const std::uint64_t ab = binade::bits_of(a), bb = binade::bits_of(b), xb = binade::bits_of(x);
    const std::uint32_t top = binade::top_of(xb);
    if (binade::top_of(ab) != top || binade::top_of(bb) != top || (top & 0x7FFu) == 0x7FFu) return 0;
    const std::uint64_t f = xb & binade::FRACTION, fa = ab & binade::FRACTION, fb = bb & binade::FRACTION;
    const std::uint64_t da = fa > f ? fa - f : f - fa, db = fb > f ? fb - f : f - fb;
    return da < db ? -1 : 1;
#else
    return 0;
#endif
}

// From v, how many of next[0 .. left) the values fl(v + inc), then that
// plus inc, and so on, stay within e of, one addition per sample in order;
// v becomes the last of them within (unchanged when none is).  Where
// doubles are software, a sum the estimates show surely beyond the bound
// ends the run without its exact test: next[j] is sample k = j + 2 of the
// run from y, whose k-th sum lies within far less than a unit of y + k *
// inc (see the walk), so a factor further than the reach from the
// estimate's centre fails there ("reach" infinite: not known).
std::uint32_t extend_run(double& v, double inc, const double* next, std::uint32_t left, double e,
                         [[maybe_unused]] const BinadeState& state, [[maybe_unused]] float factor = 0.0f,
                         [[maybe_unused]] float scale = 0.0f, [[maybe_unused]] float y_units = 0.0f,
                         [[maybe_unused]] float reach = std::numeric_limits<float>::infinity()) {
    std::uint32_t run = 0;
#if ORB_IOT_SOFTWARE_DOUBLES
    std::uint64_t b = binade::bits_of(v);
    std::uint32_t top = state.top;
    binade::Step step = state.step;
    std::uint64_t limit = state.limit;
    while (run < left) {
        if (binade::top_of(b) != top) {
            top = binade::top_of(b);
            step = binade::step_in(top, inc);
            limit = binade::ulps_within(std::max<std::uint32_t>(top & 0x7FFu, 1), e);
        }
        std::uint64_t sum = b;
        if (binade::add_within(sum, step)) {
            binade::Within w = binade::within(sum, binade::bits_of(next[run]), limit);
            if (w == binade::Within::Undecided) w = binade::within_across(sum, binade::bits_of(next[run]), e);
            if (w == binade::Within::No ||
                (w == binade::Within::Undecided && !(std::fabs(binade::double_of(sum) - next[run]) <= e)))
                break;
            b = sum;
        } else {
            // (A sum that leaves the binade costs a double addition: not
            // made where it surely fails.)
            if (reach != std::numeric_limits<float>::infinity()) {
                constexpr float ESTIMATE_LIMIT = 65536.0f;  // as in the walk
                const float t = binade::float_near(next[run]) * scale;
                if (std::fabs(t) <= ESTIMATE_LIMIT &&
                    std::fabs(static_cast<float>(run + 2) * factor - (t - y_units)) > reach)
                    break;
            }
            const double w = binade::double_of(b) + inc;
            const std::uint64_t wb = binade::bits_of(w), xb = binade::bits_of(next[run]);
            const std::uint32_t w_top = binade::top_of(wb);
            // (The check on bit patterns where the sum and the sample share
            // a binade or lie in neighbouring ones.)
            const binade::Within near =
                w_top == binade::top_of(xb)
                    ? binade::within(wb, xb, binade::ulps_within(std::max<std::uint32_t>(w_top & 0x7FFu, 1), e))
                    : binade::within_across(wb, xb, e);
            if (near == binade::Within::No || (near == binade::Within::Undecided && !(std::fabs(w - next[run]) <= e)))
                break;
            b = wb;
        }
        ++run;
    }
    v = binade::double_of(b);
#else
    while (run < left) {
        const double w = v + inc;
        if (!(std::fabs(w - next[run]) <= e)) break;
        v = w;
        ++run;
    }
#endif
    return run;
}

// The first factor not below `low` (which lies within the factors' range).
// The levels from 1 to 15 are all distinct, so the magnitude modes' factors
// from -15 to 15 sit at fixed places around the zero factor.
constexpr int DIRECT_LEVELS = 15;
static_assert([] {
    for (int v = -DIRECT_LEVELS; v <= DIRECT_LEVELS; ++v)
        if (LEVEL_FACTORS[static_cast<std::size_t>(static_cast<int>(DISTINCT_LEVELS) + v)].value != v) return false;
    return true;
}());
// Beyond them, a table gives the first level from each magnitude up to the
// largest (a wide reach asks for these at every token).
constexpr int LARGEST_LEVEL = LEVELS.back();
constexpr auto LEVEL_FROM = [] {
    std::array<std::uint8_t, LARGEST_LEVEL + 1> table{};
    for (int v = 0; v <= LARGEST_LEVEL; ++v) {
        std::size_t j = DISTINCT_LEVELS;  // the zero factor
        while (LEVEL_FACTORS[j].value < v) ++j;
        table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(j);
    }
    return table;
}();
constexpr const Factor* first_at_least(std::span<const Factor> factors, int low) {
    if (factors.size() == LEVEL_FACTORS.size() && low >= -LARGEST_LEVEL && low <= LARGEST_LEVEL) {
        if (low >= -DIRECT_LEVELS && low <= DIRECT_LEVELS)
            return factors.data() + (static_cast<int>(DISTINCT_LEVELS) + low);
        // Below zero, the factor after the last one below low: the mirror of
        // the first level above -low, less one place.
        if (low > 0) return factors.data() + LEVEL_FROM[static_cast<std::size_t>(low)];
        const std::size_t mirror = LEVEL_FROM[static_cast<std::size_t>(-low)];  // first level >= -low
        const std::size_t below = 2 * DISTINCT_LEVELS - mirror;               // its negative's place
        return factors.data() + (factors[below].value >= low ? below : below + 1);
    }
    return std::lower_bound(factors.data(), factors.data() + factors.size(), low,
        [](const Factor& f, int v) { return f.value < v; });
}
static_assert([] {
    const std::span<const Factor> levels = LEVEL_FACTORS;
    for (int v = -LARGEST_LEVEL - 1; v <= LARGEST_LEVEL + 1; ++v)
        if (first_at_least(levels, v) != std::lower_bound(levels.data(), levels.data() + levels.size(), v,
                                                          [](const Factor& f, int w) { return f.value < w; }))
            return false;
    return true;
}());


#if ORB_IOT_SOFTWARE_DOUBLES
// The token's factor where the walk's rules leave one factor only, or null.
// When no factor within reach can reach the sample after (each surely ends
// its run at one sample), the walk takes the zero factor if it surely lies
// within the bound (it beats any other run of one); otherwise, with the zero
// factor out of reach, the factor nearest the centre, if it surely lies
// within the bound and surely ends nearer than any other.  The same margins
// as the walk's (an eighth of a unit), so the walk would find the same.
// (Kept out of line: inlined, it costs the pass's loop registers.)
[[gnu::noinline]] const Factor* settled_by_estimates(std::span<const Factor> factors, float centre, float reach,
                                                     float half, float second_centre, float second_reach) {
    const int lowest = factors.front().value, highest = factors.back().value;
    const auto low = static_cast<float>(lowest), high = static_cast<float>(highest);
    // The factors that may pass both samples lie within both reaches (with
    // room for the roundings of these bounds).
    constexpr float ROOM = 1.0f / 64.0f;
    const float both_from = std::max(centre - reach, (second_centre - second_reach) * 0.5f) - ROOM;
    const float both_to = std::min(centre + reach, (second_centre + second_reach) * 0.5f) + ROOM;
    if (both_from <= both_to && both_to >= low && both_from <= high &&
        static_cast<float>(first_at_least(factors, ceil_within(std::max(both_from, low)))->value) <= both_to)
        return nullptr;
    const float zero_off = std::fabs(centre);
    if (zero_off < half - 0.125f) return first_at_least(factors, 0);
    if (!(zero_off > reach)) return nullptr;  // the zero factor needs its exact test
    // The factors either side of the centre: the nearer of them, if the
    // other ends surely further (any factor beyond lies a whole unit further
    // still).
    constexpr float NONE = std::numeric_limits<float>::infinity();
    const Factor* const end = factors.data() + factors.size();
    const Factor* const above = centre > high ? end : first_at_least(factors, std::max(ceil_within(centre), lowest));
    const float above_off = above != end ? static_cast<float>(above->value) - centre : NONE;
    const float below_off = above != factors.data() ? centre - static_cast<float>(above[-1].value) : NONE;
    if (above_off <= below_off) return above_off < half - 0.125f && below_off > above_off + 0.125f ? above : nullptr;
    return below_off < half - 0.125f && above_off > below_off + 0.125f ? above - 1 : nullptr;
}

// Bounds from the estimates on the runs of the factors that may pass two
// samples (those in both reaches; every other factor's run is one sample at
// most).  A run's k-th sum lies within far less than a unit of y + k * inc
// (see the walk), so the estimate for its k-th sample bounds it as that for
// the target bounds the first: it surely passes there within half the
// estimated width less an eighth, and surely fails beyond the reach.  The
// longest run surely reached tells which factors cannot win: those whose
// runs surely end before it.
struct RunBounds {
    static constexpr std::uint32_t LOOK = 8;  // samples looked at
    std::uint32_t longest_sure = 0;           // 0: none known of two samples or more
    const Factor* first = nullptr;            // with it, the first and last factors that may
    const Factor* last = nullptr;             // run as far
};

[[gnu::noinline]] void bound_runs(RunBounds& bounds, std::span<const Factor> factors, const double* next,
                                  std::uint32_t left, float y_units, float scale, float centre, float second_centre,
                                  float reach, float half) {
    constexpr float ESTIMATE_LIMIT = 65536.0f, ROOM = 1.0f / 64.0f;
    const int lowest = factors.front().value, highest = factors.back().value;
    const auto low = static_cast<float>(lowest);
    const float both_from = std::max(centre - reach, (second_centre - reach) * 0.5f) - ROOM;
    const float both_to = std::min(centre + reach, (second_centre + reach) * 0.5f) + ROOM;
    if (!(both_from <= both_to) || both_to < low || both_from > static_cast<float>(highest)) return;
    const Factor* const end = factors.data() + factors.size();
    // The estimates of the samples after the target, in units from y (the
    // first two are the walk's).
    float units[RunBounds::LOOK];
    units[0] = centre;
    units[1] = second_centre;
    std::uint32_t known = 2;
    const std::uint32_t look = std::min(left, RunBounds::LOOK);
    auto estimate = [&](std::uint32_t k) {  // false where not known
        while (known < k) {
            const float t = binade::float_near(next[known]) * scale;
            if (!(std::fabs(t) <= ESTIMATE_LIMIT)) return false;
            units[known++] = t - y_units;
        }
        return true;
    };
    // The longest run surely reached: a factor surely within the bound at
    // each of the first k samples lies within each of their sure ranges, so
    // in the range they share (with room for the roundings of its ends);
    // the factors there are tested, for each k, until one surely runs so
    // far ...
    const float sure = half - 0.125f;
    auto surely_runs = [&](const Factor* f, std::uint32_t k) {
        const auto value = static_cast<float>(f->value);
        for (std::uint32_t j = 1; j <= k; ++j)
            if (!(std::fabs(static_cast<float>(j) * value - units[j - 1]) < sure)) return false;
        return true;
    };
    std::uint32_t longest = 0;
    float sure_from = both_from, sure_to = both_to;
    for (std::uint32_t k = 1; k <= look && estimate(k); ++k) {
        const auto runs = static_cast<float>(k);
        sure_from = std::max(sure_from, (units[k - 1] - sure) / runs - ROOM);
        sure_to = std::min(sure_to, (units[k - 1] + sure) / runs + ROOM);
        if (!(sure_from <= sure_to) || sure_to < low || sure_from > static_cast<float>(highest)) break;
        const Factor* f = first_at_least(factors, ceil_within(std::max(sure_from, low)));
        while (f != end && static_cast<float>(f->value) <= sure_to && !surely_runs(f, k)) ++f;
        if (f == end || static_cast<float>(f->value) > sure_to) break;
        longest = k;
    }
    if (longest < 2) return;
    // ... and the range of factors whose runs may reach as far: within the
    // reach at each of those samples (with room again; every factor outside
    // it surely fails at one of them).  It holds the one found above.
    float may_from = both_from, may_to = both_to;
    for (std::uint32_t k = 1; k <= longest; ++k) {
        const auto runs = static_cast<float>(k);
        may_from = std::max(may_from, (units[k - 1] - reach) / runs - ROOM);
        may_to = std::min(may_to, (units[k - 1] + reach) / runs + ROOM);
    }
    const Factor* const first = first_at_least(factors, ceil_within(std::max(may_from, low)));
    const Factor* const last = may_to >= static_cast<float>(highest)
                                   ? end - 1
                                   : first_at_least(factors, floor_within(may_to) + 1) - 1;
    bounds = {longest, first, last};
}

// Plan::stop_at_once from the first token's range of factors, the same for
// either family's pass: the families whose factors all lie outside it.
[[gnu::noinline]] std::uint8_t stop_at_once_bits(float from, float to) {
    auto misses = [&](std::span<const Factor> factors) {
        return !(to >= static_cast<float>(factors.front().value) && from <= static_cast<float>(factors.back().value));
    };
    return static_cast<std::uint8_t>((misses(BYTE_FACTORS) ? 1u : 0u) | (misses(LEVEL_FACTORS) ? 2u : 0u));
}
#endif
}  // namespace

void greedy_pass(const double* x, std::uint32_t n, double e, Plan& plan, std::uint32_t max_bytes,
                 std::uint8_t mode, const PassPoint* resume, PassPoint* open_at) {
    const double unit = unit_of(plan.units);
    const std::span<const Factor> factors = factors_of(plan.family);
    const std::uint32_t chunk = plan.family == Family::Byte ? BYTE_CHUNK : BITS_CHUNK;
    const int lowest = factors.front().value, highest = factors.back().value;
    plan.tokens.count = 0;
    plan.open = false;
    plan.spent = false;
    plan.stop_at_once = 0;
    // With a budget, the pass stops once its prefix fits no layout: what it
    // would code beyond is cut off anyway.
    PrefixCost cost(plan.family, mode);
    double y = binade::widen(plan.first);
    std::uint32_t i = 0;  // the last sample coded
    std::uint32_t codes = 0;
    if (resume != nullptr) {
        i = resume->i;
        codes = resume->codes;
        plan.tokens.count = resume->count;
        y = resume->y;
        cost = resume->cost;
    }
    // Where the token being decided starts (read from `resume` above
    // before `open_at`, which may be the same record, is written).
    if (open_at != nullptr) *open_at = {i, codes, plan.tokens.count, y, cost};
    // The tube's half-width in units: the same for every token (worked out
    // when first needed).
    double half = -1.0;
    BoundInUlps bound_in_ulps;
#if ORB_IOT_SOFTWARE_DOUBLES
    // Where doubles are software, the factor range comes from hardware
    // single-precision estimates: t / unit, y / unit and the half-width, each
    // within a few 2^-22 of itself, so within 2^-4 of a unit while all three
    // stay below 2^16 units.  Any factor that passes the exact test lies
    // within the half-width (plus far less than a unit of rounding) of the
    // exact centre, so the estimate widened by one unit keeps every such
    // factor, and at these magnitudes the double range does too: both give
    // the same factors to the exact test, in the same order.  Beyond them,
    // the double range decides.
    constexpr float ESTIMATE_LIMIT = 65536.0f;
    const float scale = 1.0f / binade::float_near(unit);
    const float half_estimate = binade::float_near(e) * scale;
    std::uint32_t estimated_at = 0;  // none yet (sample 0 is never a target)
    float estimated_units = 0.0f;
    const bool wide_reach = half_estimate >= 8.0f;
#endif
    while (i + 1 < n && codes < MAX_TOKENS && !plan.tokens.full()) {
        if (open_at != nullptr) *open_at = {i, codes, plan.tokens.count, y, cost};
        const double target = x[i + 1];
        int low, high;
#if ORB_IOT_SOFTWARE_DOUBLES
        // The estimates bound the centre within 0.06 of a unit and the
        // half-width within 0.03 (at most 3 * 2^-23 of 2^16 units each, and
        // the float roundings): a factor further than the half-width and a
        // quarter from the estimated centre cannot pass, and is not tried.
        float centre_estimate = 0.0f, reach_estimate = std::numeric_limits<float>::infinity();
        // The same for the sample after: a run's second sum lies within far
        // less than a unit of y + 2 * inc, so a factor f with 2f further
        // than the half-width and a quarter from (x[i + 2] - y) / unit ends
        // its run at one sample.  (Infinite reach: not known.)
        float second_centre = 0.0f, second_reach = std::numeric_limits<float>::infinity();
        // (The estimate for x[i + 2] last time serves as this target's
        // when the last run was of one sample: the same value.)
        const float t_units = estimated_at == i + 1 ? estimated_units : binade::float_near(target) * scale;
        const float y_units = binade::float_near(y) * scale;
        if (half_estimate <= ESTIMATE_LIMIT && std::fabs(t_units) <= ESTIMATE_LIMIT &&
            std::fabs(y_units) <= ESTIMATE_LIMIT) {
            const float centre = t_units - y_units;
            centre_estimate = centre;
            reach_estimate = half_estimate + 0.25f;
            // Only factors within the reach are tried (below); the range
            // holds them all, with some room for the roundings of these
            // sums (below 2^-8 at these magnitudes).  Where it holds no
            // factor, none passes, and the pass stops here as it would
            // after trying them.
            const float from = centre - reach_estimate - 0.0625f, to = centre + reach_estimate + 0.0625f;
            if (i == 0) plan.stop_at_once = stop_at_once_bits(from, to);
            if (!(to >= static_cast<float>(lowest) && from <= static_cast<float>(highest))) break;
            low = from <= static_cast<float>(lowest) ? lowest : ceil_within(from);
            high = to >= static_cast<float>(highest) ? highest : floor_within(to);
            // (The sample after, only for a token that goes on.)
            if (i + 2 < n) {
                const float next_units = binade::float_near(x[i + 2]) * scale;
                estimated_at = i + 2;
                estimated_units = next_units;
                if (std::fabs(next_units) <= ESTIMATE_LIMIT) {
                    second_centre = next_units - y_units;
                    second_reach = reach_estimate;
                }
            }
        } else
#endif
        {
            // The factors that can land within the bound of the next
            // sample, widened by one for the rounding of this estimate; the
            // exact test below decides.
            if (half < 0.0) half = e / unit;
            const double centre = (target - y) / unit;
            const double from = centre - half - 1.0, to = centre + half + 1.0;
            if (!(to >= lowest && from <= highest)) break;
            // The same range in whole factors: f >= from exactly when
            // f >= ceil(from).
            low = from <= lowest ? lowest : ceil_within(from);
            high = to >= highest ? highest : floor_within(to);
        }
        const Factor* const end = factors.data() + factors.size();
        const Factor* first = first_at_least(factors, low);
#if ORB_IOT_SOFTWARE_DOUBLES
        // On a wide reach most tokens are settled by the estimates alone
        // (below); the walk then starts at the end.
        const Factor* const settled =
            wide_reach && second_reach != std::numeric_limits<float>::infinity()
                ? settled_by_estimates(factors, centre_estimate, reach_estimate, half_estimate, second_centre,
                                       second_reach)
                : nullptr;
        if (settled != nullptr) first = end;
        // Where a factor surely runs past two samples, only the factors whose
        // runs may reach as far can win: the walk covers those alone.
        if (settled == nullptr && wide_reach && second_reach != std::numeric_limits<float>::infinity()) {
            RunBounds bounds;
            bound_runs(bounds, factors, x + i + 1, n - 1 - i, y_units, scale, centre_estimate, second_centre,
                       reach_estimate, half_estimate);
            if (bounds.longest_sure >= 2) {
                first = bounds.first;
                high = bounds.last->value;
            }
        }
        // On a wide reach most factors below the centre are skipped below
        // because the next one ends surely nearer: where the next factor
        // lies a whole unit or more below the estimated centre, it is nearer
        // by at least 7/8 of a unit (far beyond the float roundings at these
        // magnitudes, and within the range, whose top lies above the
        // centre), so the rule holds for each such factor that is single and
        // not the zero factor, and the walk starts past them.  (A narrow
        // reach has few such factors: not worth the look.)
        if (wide_reach && settled == nullptr) {
            const float next_below = centre_estimate - 1.0f;
            while (first + 1 != end && static_cast<float>(first[1].value) <= next_below && first->value != 0 &&
                   std::fabs(2.0f * static_cast<float>(first->value) - second_centre) > second_reach)
                ++first;
        }
#endif
        std::uint32_t best_run = 0;
        std::uint16_t best_code = 0;
        int best_factor = 0;
        double best_end = 0.0;
        // Where doubles are software, a factor that surely passes with a run
        // of one, and surely wins or loses against the best so far, is
        // taken without its sum: worked out only if it is needed (a close
        // comparison, or the token's end).
        bool best_end_known = true;
        // How far a run ends from its last sample decides only between runs
        // of one length, neither of the zero factor: worked out then.
        double best_miss = 0.0;
        bool best_miss_known = false;
        const std::uint32_t left = n - 1 - i;
        const Sums from_y(y, e, bound_in_ulps);
#if ORB_IOT_SOFTWARE_DOUBLES
        // Once the best run so far is k > 1 samples long, a factor that
        // surely fails at sample k ends its run before it and cannot win:
        // it is not tried.  A run's k-th sum lies within far less than a
        // unit of y + k * inc while it stays within the bound (each addition
        // rounds by an ulp of values below 2^18 units, at most 2^16 times),
        // so the estimate for x[i + k] bounds it as that for the target
        // bounds the first.  (Worked out for the k it was last asked for;
        // infinite reach: not known.  On a wide reach only, where many
        // factors may pass the first sample.)
        std::uint32_t far_at = 0;
        float far_centre = 0.0f, far_reach = std::numeric_limits<float>::infinity();
        if (settled != nullptr) {
            best_run = 1;
            best_code = settled->code;
            best_factor = settled->value;
            best_end_known = false;
        }
#endif
        for (const Factor* f = first; f != end && f->value <= high; ++f) {
#if ORB_IOT_SOFTWARE_DOUBLES
            const float off_centre = std::fabs(static_cast<float>(f->value) - centre_estimate);
            if (off_centre > reach_estimate) continue;
            // A factor whose run surely ends at one sample (the estimate
            // for the sample after) is not tried when it could not replace
            // the best so far: a longer run, the zero factor, or a run of one
            // ending nearer.  Ends are compared by the estimates: each lies
            // within 0.07 of a unit of f (or the best factor) less the exact
            // centre, so an estimated distance more than an eighth of a unit
            // further is further exactly, and as a rounded difference not
            // nearer either.  (Without the estimates the reach is infinite
            // and everything is tried.)
            const bool single = std::fabs(2.0f * static_cast<float>(f->value) - second_centre) > second_reach;
            // Nor is such a factor (not the zero factor) when the next one
            // ends surely nearer: whatever this one would do to the best so
            // far, the next undoes.  (If the next one fails, so would this
            // one; if it passes, it replaces this one, and anything this one
            // could replace.)
            if (single && f->value != 0 && f + 1 != end && f[1].value <= high &&
                off_centre > std::fabs(static_cast<float>(f[1].value) - centre_estimate) + 0.125f)
                continue;
            if (single && best_run != 0 &&
                (best_run > 1 || best_factor == 0 ||
                 (f->value != 0 &&
                  off_centre > std::fabs(static_cast<float>(best_factor) - centre_estimate) + 0.125f)))
                continue;
            // Surely within the bound: the end lies within 0.07 of a unit of
            // the estimated distance, the bound within 0.03 of the estimated
            // half-width.
            if (single && off_centre < half_estimate - 0.125f) {
                // What the comparison below would find, where it is sure:
                // the first run, or the zero factor against another, or a
                // factor ending surely nearer than the best (which the rules
                // above leave only as a nonzero run of one).
                if (best_run == 0 || f->value == 0 ||
                    off_centre < std::fabs(static_cast<float>(best_factor) - centre_estimate) - 0.125f) {
                    best_run = 1;
                    best_code = f->code;
                    best_factor = f->value;
                    best_end_known = false;
                    best_miss = 0.0;
                    best_miss_known = false;
                    continue;
                }
            }
            if (best_run > 1 && wide_reach) {
                if (far_at != best_run) {
                    far_at = best_run;
                    far_reach = std::numeric_limits<float>::infinity();
                    if (reach_estimate != std::numeric_limits<float>::infinity()) {
                        const float far_units = binade::float_near(x[i + best_run]) * scale;
                        if (std::fabs(far_units) <= ESTIMATE_LIMIT) {
                            far_centre = far_units - y_units;
                            far_reach = reach_estimate;
                        }
                    }
                }
                if (std::fabs(static_cast<float>(best_run) * static_cast<float>(f->value) - far_centre) > far_reach)
                    continue;
            }
#endif
            const double inc = increment_for(unit, f->value);
            double v = y;
            BinadeState state;
            if (!from_y.add_within(v, inc, target, state)) continue;
            std::uint32_t run = 1;
#if ORB_IOT_SOFTWARE_DOUBLES
            if (!single)
                run += extend_run(v, inc, x + i + 2, left - 1, e, state, static_cast<float>(f->value), scale, y_units,
                                  reach_estimate);
#else
            run += extend_run(v, inc, x + i + 2, left - 1, e, state);
#endif
            if (run == left) plan.open = true;
            double miss = 0.0;
            bool miss_known = false;
            bool better = run > best_run;
            if (!better && run == best_run && best_factor != 0) {
                if (f->value == 0) {
                    better = true;
                } else {
                    if (!best_end_known) {
                        best_end = sum_of(y, increment_for(unit, best_factor));
                        best_end_known = true;
                    }
                    const int order = nearer(v, best_end, x[i + run]);
                    if (order != 0) {
                        better = order < 0;
                    } else {
                        if (!best_miss_known) best_miss = std::fabs(best_end - x[i + best_run]);
                        best_miss_known = true;
                        miss = std::fabs(v - x[i + run]);
                        miss_known = true;
                        better = miss < best_miss;
                    }
                }
            }
            if (better) {
                best_run = run;
                best_code = f->code;
                best_factor = f->value;
                best_end = v;
                best_end_known = true;
                best_miss = miss;
                best_miss_known = miss_known;
            }
        }
        if (best_run == 0) break;
        if (!best_end_known) best_end = sum_of(y, increment_for(unit, best_factor));
        std::uint32_t need = chunks_of(best_run, chunk);
        if (codes + need > MAX_TOKENS) {
            // The run that would pass 8192 codes is cut to what still fits;
            // its end value is replayed for the shorter run.
            best_run = (MAX_TOKENS - codes) * chunk;
            need = MAX_TOKENS - codes;
            const double inc = increment_of(unit, best_factor);
            best_end = y;
            for (std::uint32_t k = 0; k < best_run; ++k) best_end = best_end + inc;
        }
        (void)plan.tokens.push(RunToken(best_code >> 6, best_code & 63u, best_run));
        codes += need;
        y = best_end;
        i += best_run;
        if (max_bytes > 0) {
            cost.add(plan.tokens.items[plan.tokens.count - 1]);
            if (!cost.fits(max_bytes)) {
                plan.spent = true;
                break;
            }
        }
    }
    plan.covered = i + 1;
    if (plan.covered == n) plan.open = true;
}

// Cuts the plan's tokens back to cover `covered` samples.
void truncate_plan(Plan& plan, std::uint32_t covered) {
    std::uint32_t left = covered - 1;
    std::uint32_t kept = 0;
    for (; kept < plan.tokens.count && left > 0; ++kept) {
        RunToken& t = plan.tokens.items[kept];
        if (t.run > left) t.run = static_cast<std::uint16_t>(left);
        left -= t.run;
    }
    plan.tokens.count = kept;
    plan.covered = covered;
}

bool plan_holds(const double* x, double e, const Plan& plan) {
    const double unit = unit_of(plan.units);
    double y = static_cast<double>(plan.first);
    if (!(std::fabs(y - x[0]) <= e)) return false;
    std::uint32_t i = 0;
    const auto& factors = FACTORS[plan.family == Family::Byte ? 0 : 1];
    for (const RunToken& t : plan.tokens.view()) {
        const double inc = increment_of(unit, static_cast<int>(factors[t.code]));
        for (std::uint32_t k = 0; k < t.run; ++k) {
            y = y + inc;
            if (!(std::fabs(y - x[++i]) <= e)) return false;
        }
    }
    return i + 1 == plan.covered;
}

}  // namespace orb_iot::bounded
