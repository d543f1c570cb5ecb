#include "bounded/greedy_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bounded/layout_choice.hpp"
#include "codec/alphabet.hpp"

namespace orb_iot::bounded {

void greedy_pass(const double* x, std::uint32_t n, double e, Plan& plan, std::uint32_t max_bytes,
                 std::uint8_t mode, const PassPoint* resume, PassPoint* open_at) {
    const double unit = unit_of(plan.units);
    const std::span<const Factor> factors = factors_of(plan.family);
    const std::uint32_t chunk = plan.family == Family::Byte ? BYTE_CHUNK : BITS_CHUNK;
    const int lowest = factors.front().value, highest = factors.back().value;
    plan.tokens.count = 0;
    plan.open = false;
    plan.spent = false;
    // With a budget, the pass stops once its prefix fits no layout: what it
    // would code beyond is cut off anyway.
    PrefixCost cost(plan.family, mode);
    double y = static_cast<double>(plan.first);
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
    while (i + 1 < n && codes < MAX_TOKENS && !plan.tokens.full()) {
        if (open_at != nullptr) *open_at = {i, codes, plan.tokens.count, y, cost};
        const double target = x[i + 1];
        // The factors that can land within the bound of the next sample,
        // widened by one for the rounding of this estimate; the exact test
        // below decides.
        const double centre = (target - y) / unit, half = e / unit;
        const double from = centre - half - 1.0, to = centre + half + 1.0;
        if (!(to >= lowest && from <= highest)) break;
        const Factor* const end = factors.data() + factors.size();
        const Factor* first = std::lower_bound(factors.data(), end, from,
            [](const Factor& f, double v) { return f.value < v; });
        std::uint32_t best_run = 0;
        std::uint16_t best_code = 0;
        int best_factor = 0;
        double best_end = 0.0, best_miss = 0.0;
        const std::uint32_t left = n - 1 - i;
        for (const Factor* f = first; f != end && f->value <= to; ++f) {
            const double inc = increment_of(unit, f->value);
            double v = y + inc;
            if (!(std::fabs(v - target) <= e)) continue;
            std::uint32_t run = 1;
            const double* next = x + i + 2;
            while (run < left) {
                const double w = v + inc;
                if (!(std::fabs(w - next[run - 1]) <= e)) break;
                v = w;
                ++run;
            }
            if (run == left) plan.open = true;
            const double miss = std::fabs(v - x[i + run]);
            const bool better = run > best_run ||
                (run == best_run && best_factor != 0 &&
                 (f->value == 0 || miss < best_miss));
            if (better) {
                best_run = run;
                best_code = f->code;
                best_factor = f->value;
                best_end = v;
                best_miss = miss;
            }
        }
        if (best_run == 0) break;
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
