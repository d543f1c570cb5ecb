// What a unit's byte pass shares with its level pass.
#pragma once

#include <cstdint>

#include "bounded/greedy_pass.hpp"
#include "bounded/plan.hpp"

namespace orb_iot::bounded {

// Turns the level pass just made in `plan` into the byte pass of the same
// unit and first value, as far as they are the same, for greedy_pass
// without a budget to go on from `from`; true where they are the same
// throughout (the plan is then the byte pass).
//
// The byte alphabet's multipliers are levels too, and at each token both
// passes take the first best factor by the same rules from the same value:
// where the level pass took a multiplier, the byte pass, weighing a subset
// that holds it, takes it too.  So the byte pass's tokens are the level
// pass's up to the first that took another level (or that would pass 8192
// codes in the byte layout).  Where every token is a multiplier, it ends
// where the level pass ended: the token list full, the samples' end, or no
// factor reaching the next sample (none of fewer factors does either).
bool share_level_tokens(Plan& plan, std::uint8_t mode, PassPoint& from);

}  // namespace orb_iot::bounded
