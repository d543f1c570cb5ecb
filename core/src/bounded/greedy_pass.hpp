// The fast level's search for one unit: a greedy path through the unit's
// lattice, each token as long a run as stays within the bound.
#pragma once

#include <cstdint>

#include "bounded/bounded_encoder.hpp"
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
void greedy_pass(const double* x, std::uint32_t n, double e, Plan& plan, std::uint32_t max_bytes = 0,
                 std::uint8_t mode = ANY_MODE);

// Cuts the plan's tokens back to cover `covered` samples.
void truncate_plan(Plan& plan, std::uint32_t covered);

// Replays the plan as a decoder would and checks every sample: the tube's
// values are exact already, so this only guards the search itself.
bool plan_holds(const double* x, double e, const Plan& plan);

}  // namespace orb_iot::bounded
