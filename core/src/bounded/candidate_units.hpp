// The units the search tries, in the order it tries them: from the bound,
// from the data's own grid, from the jumps where every unit stalls, and a
// fine scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bounded/bounded_encoder.hpp"

namespace orb_iot::bounded {

// Candidate units, in the order they are tried (earlier wins ties), in
// storage the caller provides: a few on the stack for the fast level, which
// must run in a small fixed stack, and a long list in the scratch for the
// thorough one.
constexpr std::size_t FAST_UNITS = 28;
constexpr std::size_t THOROUGH_UNITS = 320;
struct UnitList {
    std::span<std::uint16_t> items;
    std::size_t count = 0;
    // Appends the step field for `unit` (rounded down with `down`) unless the
    // list has it already or is full.
    void add(double unit, bool down = false);
    // The same for a step field.
    void add_field(std::uint16_t units);
    bool has(std::uint16_t units) const;
};

// The candidates from the bound alone, first in the list.
void add_candidate_units(UnitList& units, double e, Effort effort);

// A fine scan of units for short series, where a few greedy passes cost
// little and the best unit is often an odd one.
void add_fine_units(UnitList& units, double e, bool short_series);

// Units from the data's own grid, looked for where the first candidates
// reached.
void add_grid_units(UnitList& units, const double* x, std::uint32_t reach, double e);

// Units that put the change where every candidate stalls (or the one after
// it) exactly on a level.
void add_jump_units(UnitList& units, const double* x, std::uint32_t n, std::uint32_t reach, double e);

}  // namespace orb_iot::bounded
