#include "bounded/lattice_programme.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "codec/alphabet.hpp"

namespace orb_iot::bounded {

namespace {

// Lattice points kept per sample by the dynamic programme.  Every value a
// decoder can reach is first + unit * m for an integer m (to within the
// rounding of its additions, which the programme tracks exactly); at each
// sample the programme keeps up to TUBE consecutive m around the sample:
// all of the bound's band when it is that narrow, else a tube around the
// greedy path, so that the result is never worse than that path.  Series
// of up to WIDE_UP_TO samples get a tube twice as wide: where the band is
// wide, holding a value and jumping (a zero run and one step) often beats
// the greedy path's ramps, and lies outside a narrow tube around them.
constexpr int TUBE = 12;
constexpr int WIDE_TUBE = 24;

template <int Tube>
constexpr std::size_t tube_states = std::size_t{Tube} * Tube * 2;

template <int Tube>
std::size_t tube_bytes(std::uint32_t n) {
    return std::size_t{n} * (tube_states<Tube> + sizeof(std::int32_t) * 2 + 1) + 16;
}

// Code of every factor from -255 to 255, or 0xFFFF where the family has none.
struct FactorCodes {
    std::array<std::uint16_t, 511> code;
    constexpr std::uint16_t at(int factor) const { return code[static_cast<std::size_t>(factor + 255)]; }
};
constexpr FactorCodes make_factor_codes(Family family) {
    FactorCodes t{};
    for (auto& c : t.code) c = 0xFFFF;
    if (family == Family::Byte)
        for (const Factor& f : BYTE_FACTORS) t.code[static_cast<std::size_t>(f.value + 255)] = f.code;
    else
        for (const Factor& f : LEVEL_FACTORS) t.code[static_cast<std::size_t>(f.value + 255)] = f.code;
    return t;
}
constexpr FactorCodes BYTE_CODES = make_factor_codes(Family::Byte);
constexpr FactorCodes LEVEL_CODES = make_factor_codes(Family::Level);

constexpr std::uint32_t UNREACHED = std::numeric_limits<std::uint32_t>::max();

// The lattice position of every sample on the plan's own path.
void plan_path(const Plan& plan, std::int32_t* path) {
    std::int32_t m = 0;
    std::uint32_t i = 0;
    path[0] = 0;
    const auto& factors = FACTORS[plan.family == Family::Byte ? 0 : 1];
    for (const RunToken& t : plan.tokens.view()) {
        const auto factor = static_cast<std::int32_t>(factors[t.code]);
        for (std::uint32_t k = 0; k < t.run; ++k) path[++i] = m += factor;
    }
}

// The cheapest path (by `costs`) through the tube around `guide`'s path;
// fills `plan` (same family, unit and first value) and returns false when
// the scratch is too small.
template <int TUBE>
bool tube_pass(const double* x, std::uint32_t n, double e, const Plan& guide, const StepCosts& costs,
               std::span<std::byte> scratch, Plan& plan) {
    constexpr std::size_t TUBE_STATES = tube_states<TUBE>;
    if (scratch.size() < tube_bytes<TUBE>(n)) return false;
    // Scratch: back-pointers per sample and state, then each sample's window
    // base and width, then the guide's path.
    auto* raw = reinterpret_cast<std::uint8_t*>(scratch.data());
    std::uint8_t* const back = raw;
    raw += std::size_t{n} * TUBE_STATES;
    auto align4 = [](std::uint8_t* q) {
        return reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(q) + 3) & ~std::uintptr_t{3});
    };
    raw = align4(raw);
    auto* const base = reinterpret_cast<std::int32_t*>(raw);
    raw += std::size_t{n} * sizeof(std::int32_t);
    auto* const path = reinterpret_cast<std::int32_t*>(raw);
    raw += std::size_t{n} * sizeof(std::int32_t);
    std::uint8_t* const width = raw;

    plan_path(guide, path);
    const FactorCodes& codes = guide.family == Family::Byte ? BYTE_CODES : LEVEL_CODES;
    const double unit = unit_of(guide.units);
    const double first = static_cast<double>(guide.first);

    // Costs and exact values of the states at the previous sample, indexed
    // [a][b][r]: a the point two samples back, b the point one sample back,
    // r whether the open token has run 1 (0) or more (1).
    using Costs = std::uint32_t[TUBE][TUBE][2];
    using Values = double[TUBE][TUBE][2];
    Costs cost_store[2];
    Values value_store[2];
    Costs* cost_prev_p = &cost_store[0];
    Costs* cost_cur_p = &cost_store[1];
    Values* value_prev_p = &value_store[0];
    Values* value_cur_p = &value_store[1];
    base[0] = 0;
    width[0] = 1;
    std::uint32_t last = 0;  // the last sample with a reachable state
    for (std::uint32_t i = 1; i < n; ++i) {
        // This sample's window of lattice points.
        // A path's value differs from first + unit * m only by the rounding
        // of its additions: a margin of a thousandth of a unit keeps every
        // point that can be within the bound, and the exact test decides.
        const double lo_d = std::ceil((x[i] - e - first) / unit - 1e-3);
        const double hi_d = std::floor((x[i] + e - first) / unit + 1e-3);
        if (!(lo_d > -1e9 && hi_d < 1e9)) break;
        auto lo = static_cast<std::int32_t>(lo_d), hi = static_cast<std::int32_t>(hi_d);
        if (hi - lo + 1 > TUBE) {
            const std::int32_t centre = i < guide.covered ? path[i]
                : static_cast<std::int32_t>(std::lround((x[i] - first) / unit));
            lo = std::clamp(centre - TUBE / 2, lo, hi - TUBE + 1);
            hi = lo + TUBE - 1;
        }
        base[i] = lo;
        width[i] = static_cast<std::uint8_t>(hi - lo + 1);
        const int wb = width[i - 1], wc = width[i];
        const int wa = i >= 2 ? width[i - 2] : 0;
        Costs& cost_prev = *cost_prev_p;
        Costs& cost_cur = *cost_cur_p;
        Values& value_prev = *value_prev_p;
        Values& value_cur = *value_cur_p;

        // The cheapest state ending at each point b of the previous sample.
        std::uint32_t best_in[TUBE];
        std::uint8_t best_from[TUBE];
        for (int b = 0; b < wb; ++b) {
            std::uint32_t cheapest = i == 1 ? 0 : UNREACHED;
            std::uint8_t from = 0;
            for (int a = 0; a < wa; ++a)
                for (int r = 0; r < 2; ++r) {
                    const std::uint32_t cost = cost_prev[a][b][r];
                    if (cost < cheapest) {
                        cheapest = cost;
                        from = static_cast<std::uint8_t>(a * 2 + r);
                    }
                }
            best_in[b] = cheapest;
            best_from[b] = from;
        }
        std::uint8_t* const back_here = back + std::size_t{i} * TUBE_STATES;
        const double xi = x[i];
        bool reached = false;
        for (int b = 0; b < wb; ++b) {
            const std::int32_t mb = base[i - 1] + b;
            auto& cost_row = cost_cur[b];
            auto& value_row = value_cur[b];
            for (int c = 0; c < wc; ++c) cost_row[c][0] = cost_row[c][1] = UNREACHED;
            if (i > 1 && best_in[b] == UNREACHED) continue;
            // The step from b to point c is step0 + c; only the points within
            // a step of 255 of b can follow it.
            const int step0 = static_cast<int>(base[i] - mb);
            const int c_lo = std::max(0, -255 - step0), c_hi = std::min(wc - 1, 255 - step0);
            // A new token at this sample, from b's cheapest state.
            {
                const std::uint8_t from = best_from[b];
                const double vb = i == 1 ? first : value_prev[from >> 1][b][from & 1];
                const std::uint32_t paid = i == 1 ? 0 : best_in[b];
                for (int c = c_lo; c <= c_hi; ++c) {
                    const int step = step0 + c;
                    if (codes.at(step) == 0xFFFF) continue;
                    const double v = vb + unit * static_cast<double>(step);
                    if (!(std::fabs(v - xi) <= e)) continue;
                    cost_row[c][0] = paid + (step == 0 ? costs.start_zero : costs.start_other);
                    value_row[c][0] = v;
                    back_here[(b * TUBE + c) * 2] = from;
                    reached = true;
                }
            }
            if (i < 2) continue;
            // The open token goes on: from the state (a, b) whose step was
            // the same, a = b - step, that is a = a0 - c.
            const int a0 = static_cast<int>(mb - base[i - 2]) - step0;
            const int c_from = std::max(c_lo, a0 - wa + 1), c_to = std::min(c_hi, a0);
            for (int c = c_from; c <= c_to; ++c) {
                const int step = step0 + c;
                if (codes.at(step) == 0xFFFF) continue;
                const int a = a0 - c;
                const std::uint32_t single = cost_prev[a][b][0];
                const std::uint32_t via_single = single == UNREACHED ? UNREACHED : single + costs.second;
                const std::uint32_t via_run = cost_prev[a][b][1];
                const int r = via_run <= via_single ? 1 : 0;
                const std::uint32_t total = r ? via_run : via_single;
                if (total == UNREACHED) continue;
                const double v = value_prev[a][b][r] + unit * static_cast<double>(step);
                if (!(std::fabs(v - xi) <= e)) continue;
                cost_row[c][1] = total;
                value_row[c][1] = v;
                back_here[(b * TUBE + c) * 2 + 1] = static_cast<std::uint8_t>(a * 2 + r);
                reached = true;
            }
        }
        if (!reached) break;
        last = i;
        std::swap(cost_prev_p, cost_cur_p);
        std::swap(value_prev_p, value_cur_p);
    }

    plan.family = guide.family;
    plan.units = guide.units;
    plan.first = guide.first;
    plan.tokens.count = 0;
    plan.covered = last + 1;
    if (last == 0) return true;
    // The cheapest final state, then back along the pointers to the path.
    const Costs& cost_prev = *cost_prev_p;
    int fb = 0, fc = 0, fr = 0;
    std::uint32_t best = UNREACHED;
    for (int b = 0; b < width[last - 1]; ++b)
        for (int c = 0; c < width[last]; ++c)
            for (int r = 0; r < 2; ++r)
                if (cost_prev[b][c][r] < best) {
                    best = cost_prev[b][c][r];
                    fb = b, fc = c, fr = r;
                }
    // path[] is reused for the chosen path.
    path[last] = base[last] + fc;
    for (std::uint32_t i = last; i >= 1; --i) {
        const int b = fb, c = fc, r = fr;
        path[i] = base[i] + c;
        path[i - 1] = base[i - 1] + b;
        if (i == 1) break;
        const std::uint8_t from = back[std::size_t{i} * TUBE_STATES + (b * TUBE + c) * 2 + r];
        fc = b;
        fb = from >> 1;
        fr = from & 1;
    }
    // Equal consecutive steps form one token.
    for (std::uint32_t i = 1; i <= last;) {
        const std::int32_t step = path[i] - path[i - 1];
        std::uint32_t run = 1;
        while (i + run <= last && path[i + run] - path[i + run - 1] == step && run < 65535) ++run;
        const std::uint16_t code = codes.at(step);
        (void)plan.tokens.push(RunToken(code >> 6, code & 63u, run));
        if (plan.tokens.full()) {
            plan.covered = i + run;
            break;
        }
        i += run;
    }
    return true;
}

}  // namespace

std::size_t tube_scratch_bytes(std::uint32_t n) {
    return std::max(tube_bytes<TUBE>(n), tube_bytes<WIDE_TUBE>(std::min(n, WIDE_UP_TO)));
}

std::uint32_t lattice_reach(const double* x, std::uint32_t n, double e, Family family, std::uint16_t units,
                            float first) {
    const double unit = unit_of(units), start = static_cast<double>(first);
    const FactorCodes& codes = family == Family::Byte ? BYTE_CODES : LEVEL_CODES;
    std::uint64_t prev = 1;  // the first sample sits on point 0
    std::int64_t prev_base = 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        const double lo_d = std::ceil((x[i] - e - start) / unit);
        const double hi_d = std::floor((x[i] + e - start) / unit);
        if (!(lo_d > -1e9 && hi_d < 1e9 && lo_d <= hi_d)) return i;
        auto lo = static_cast<std::int64_t>(lo_d), hi = static_cast<std::int64_t>(hi_d);
        if (hi - lo >= 64) {
            lo = static_cast<std::int64_t>(std::floor((x[i] - start) / unit)) - 31;
            hi = lo + 63;
        }
        std::uint64_t cur = 0;
        for (std::int64_t m = lo; m <= hi; ++m)
            for (std::uint64_t bits = prev; bits != 0; bits &= bits - 1) {
                const std::int64_t step = m - (prev_base + std::countr_zero(bits));
                if (step >= -255 && step <= 255 && codes.at(static_cast<int>(step)) != 0xFFFF) {
                    cur |= std::uint64_t{1} << (m - lo);
                    break;
                }
            }
        if (cur == 0) return i;
        prev = cur;
        prev_base = lo;
    }
    return n;
}

bool tube_pass(const double* x, std::uint32_t n, double e, const Plan& guide, const StepCosts& costs, bool wide,
               std::span<std::byte> scratch, Plan& plan) {
    return wide ? tube_pass<WIDE_TUBE>(x, n, e, guide, costs, scratch, plan)
                : tube_pass<TUBE>(x, n, e, guide, costs, scratch, plan);
}

}  // namespace orb_iot::bounded
