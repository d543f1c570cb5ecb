// The fast level's search for one unit: a greedy path through the unit's
// lattice, each token as long a run as stays within the bound.
#pragma once

#include <cstdint>

#include "bounded/bounded_encoder.hpp"
#include "bounded/layout_choice.hpp"
#include "bounded/plan.hpp"

namespace orb_iot::bounded {

// Follows x from the plan's first value with its unit, one token at a time:
// at each change, the factor whose run stays within the bound longest
// (ties: the zero factor, then the one ending nearest the sample).  Stops
// where no factor reaches the next sample, at 8192 payload codes, when the
// token list is full (a build with a smaller list codes a shorter prefix),
// or at the end of x; with a budget (max_bytes > 0), also once the prefix
// fits no layout of `mode` in max_bytes (the plan then covers one token
// more than fits).
//
// A pass is decided token by token, each from the samples it reaches, so a
// pass that was open can go on from the start of its last token when more
// samples arrive: `open_at` receives that point (for an open pass; for a
// closed one it holds nothing of use), and `resume` (the same unit, family
// and first value; it may be the same record) starts there.  The plan's
// tokens before that point are then not written again; only `open`,
// `spent` and `covered` are meant to be read.
struct PassPoint {
    std::uint32_t i = 0;      // the last sample coded
    std::uint32_t codes = 0;  // payload codes so far
    std::uint32_t count = 0;  // tokens so far
    double y = 0.0;           // the decoder's value at sample i
    PrefixCost cost;
};
void greedy_pass(const double* x, std::uint32_t n, double e, Plan& plan, std::uint32_t max_bytes = 0,
                 std::uint8_t mode = ANY_MODE, const PassPoint* resume = nullptr, PassPoint* open_at = nullptr);

// Whether a pass of `family` from the unit and first value of `plan` (a
// pass just made) stops at its first token, no token made: where the range
// of factors the estimates left there (the same for every alphabet) holds
// none of the family's.  (Known only where doubles are software.)
inline bool stops_at_once(const Plan& plan, Family family) {
    return (plan.stop_at_once >> static_cast<unsigned>(family) & 1u) != 0;
}

// Cuts the plan's tokens back to cover `covered` samples.
void truncate_plan(Plan& plan, std::uint32_t covered);

// Replays the plan as a decoder would and checks every sample: the tube's
// values are exact already, so this only guards the search itself.
bool plan_holds(const double* x, double e, const Plan& plan);

}  // namespace orb_iot::bounded
