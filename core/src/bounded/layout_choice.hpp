// The size of a plan in each payload layout, and the smallest layout a
// packet may use.
#pragma once

#include <cstdint>
#include <limits>

#include "bounded/bounded_encoder.hpp"
#include "bounded/plan.hpp"
#include "codec/codec_types.hpp"

namespace orb_iot::bounded {

struct LayoutCost {
    std::uint32_t bytes;   // whole packet, header and checksum included
    std::uint32_t codes;   // payload codes
};

LayoutCost layout_cost(const TokenList& tokens, PayloadLayout layout);

// Adds one token's payload bits and codes in `layout` (the sums layout_cost
// makes).
void add_token_cost(const RunToken& t, PayloadLayout layout, std::uint64_t& bits, std::uint32_t& codes);

// The running size of a prefix in each layout the plan may use, for a byte
// budget: a prefix fits when one of them holds it in max_bytes (and in 8192
// codes).
constexpr std::uint8_t bit_of(PayloadLayout layout) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(layout));
}

struct PrefixCost {
    std::uint8_t allowed = 0;  // bit per PayloadLayout
    // (At most 8192 tokens of at most 516 codes of 18 bits: 32 bits hold it.)
    std::uint32_t bits[4] = {0, 0, 0, 0};
    std::uint32_t codes[4] = {0, 0, 0, 0};

    PrefixCost() = default;
    // (Inline: every greedy pass makes one.)
    PrefixCost(Family family, std::uint8_t mode)
        : allowed(family == Family::Byte ? bit_of(PayloadLayout::Byte)
                  : static_cast<std::uint8_t>(bit_of(PayloadLayout::BitPlain) | bit_of(PayloadLayout::BitZeroRun) |
                                              (mode == ANY_MODE ? bit_of(PayloadLayout::Word) : 0))) {}
    void add(const RunToken& t);
    bool fits(std::uint32_t max_bytes) const;
};

// Cuts the plan to its longest prefix that fits in max_bytes (at least 14):
// whole tokens, then as much of the next token's run as still fits.
void cut_to_budget(Plan& plan, std::uint8_t mode, std::uint32_t max_bytes);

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
