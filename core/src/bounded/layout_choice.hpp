// The size of a plan in each payload layout, and the smallest layout a
// packet may use.
#pragma once

#include <cstdint>
#include <limits>

#include "bounded/plan.hpp"
#include "codec/codec_types.hpp"

namespace orb_iot::bounded {

struct LayoutCost {
    std::uint32_t bytes;   // whole packet, header and checksum included
    std::uint32_t codes;   // payload codes
};

LayoutCost layout_cost(const TokenList& tokens, PayloadLayout layout);

struct Choice {
    PayloadLayout layout = PayloadLayout::BitPlain;
    std::uint32_t bytes = std::numeric_limits<std::uint32_t>::max();
};

// The smallest layout the plan may use (mode 0's byte layout for the byte
// family).  Ties keep the earlier of plain bit, zero-run bit and word layout,
// the quantiser's preference.
Choice best_layout(const Plan& plan, std::uint8_t mode);

// Cuts the plan where its payload would pass 8192 codes in `layout`.
void fit_codes(Plan& plan, PayloadLayout layout);

}  // namespace orb_iot::bounded
