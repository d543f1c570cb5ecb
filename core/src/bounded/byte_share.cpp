#include "bounded/byte_share.hpp"

#include <cstdint>

#include "bounded/layout_choice.hpp"
#include "codec/binade_steps.hpp"

namespace orb_iot::bounded {

namespace {

// The level codes of the byte multipliers (the first magnitude index of
// each level, symbol 1 or 5, or the zero code), beside the byte codes and
// the factors.
struct Shared {
    std::uint16_t level_code, byte_code;
    std::int8_t factor;
};
constexpr Shared SHARED[] = {
    {5u << 6 | 23, 5u << 6, -8}, {5u << 6 | 5, 6u << 6, -2}, {5u << 6 | 0, 7u << 6, -1}, {0, 0, 0},
    {1u << 6 | 0, 1u << 6, 1},   {1u << 6 | 5, 2u << 6, 2},  {1u << 6 | 15, 3u << 6, 4}, {1u << 6 | 23, 4u << 6, 8},
};
static_assert([] {
    for (const Shared& s : SHARED) {
        bool level = false, byte = false;
        for (const Factor& f : LEVEL_FACTORS) level = level || (f.code == s.level_code && f.value == s.factor);
        for (const Factor& f : BYTE_FACTORS) byte = byte || (f.code == s.byte_code && f.value == s.factor);
        if (!level || !byte) return false;
    }
    return true;
}());

}  // namespace

bool share_level_tokens(Plan& plan, std::uint8_t mode, PassPoint& from) {
    const std::uint32_t count = plan.tokens.count;
    std::uint32_t shared = 0, byte_codes = 0, level_codes = 0;
    for (; shared < count; ++shared) {
        RunToken& t = plan.tokens.items[shared];
        const Shared* s = SHARED;
        while (s != SHARED + 8 && s->level_code != t.code) ++s;
        if (s == SHARED + 8) break;
        const std::uint32_t need = chunks_of(t.run, BYTE_CHUNK);
        if (byte_codes + need > MAX_TOKENS) break;
        byte_codes += need;
        level_codes += chunks_of(t.run, BITS_CHUNK);
        t.code = s->byte_code;
    }
    plan.family = Family::Byte;
    plan.open = plan.spent = false;
    plan.stop_at_once = 0;
    // (A level pass stopped by its 8192 codes, or with a run cut to them,
    // may part from the byte pass there: that one goes on by itself.)
    if (shared == count && level_codes < MAX_TOKENS) return true;
    // The value where the passes part, as they reached it (runs of zero
    // added once: adding it again gives the same).
    const double unit = unit_of(plan.units);
    double y = binade::widen(plan.first);
    std::uint32_t i = 0;
    for (std::uint32_t k = 0; k < shared; ++k) {
        const RunToken t = plan.tokens.items[k];
        const Shared* s = SHARED;
        while (s->byte_code != t.code) ++s;
        i += t.run;
        // (The double arithmetic itself: the routines of the greedy pass's
        // integer paths are compiled for speed there, and a copy of them
        // compiled here for size could stand in for them.)
        const double inc = increment_of(unit, s->factor);
        for (std::uint32_t r = s->factor == 0 ? t.run - 1 : 0; r < t.run; ++r) y = y + inc;
    }
    from = {i, byte_codes, shared, y, PrefixCost(Family::Byte, mode)};
    return false;
}

}  // namespace orb_iot::bounded
