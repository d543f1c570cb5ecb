// The thorough level's search for one unit: a dynamic programme over the
// lattice points within the bound of each sample, tracking the exact double
// a decoder holds on every path, and choosing the cheapest path by the
// layout's bit costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bounded/plan.hpp"

namespace orb_iot::bounded {

// Series of up to this many samples also get the programme in a tube twice
// as wide (see lattice_programme.cpp).
inline constexpr std::uint32_t WIDE_UP_TO = 4096;

// Scratch bytes the programme needs for n samples.
std::size_t tube_scratch_bytes(std::uint32_t n);

// Bits the programme charges: a token's first sample (zero token or other),
// and its second (the run field appears); later samples are free.  Runs
// longer than one code are priced exactly afterwards.
struct StepCosts {
    std::uint32_t start_zero, start_other, second;
};
constexpr StepCosts ZERO_RUN_COSTS{2, 11, 7};
constexpr StepCosts PLAIN_COSTS{10, 10, 7};
constexpr StepCosts BYTE_COSTS{8, 8, 0};

// How far some path on the unit's lattice can follow x, whatever it costs:
// the set of points within the bound that a chain of codable steps
// reaches, sample by sample (at most 64 points of a sample's band, around
// the sample).  Values are taken as first + unit * m, which the decoder's
// additions match to within their rounding, so this only ranks units for
// the programme, which decides exactly.
std::uint32_t lattice_reach(const double* x, std::uint32_t n, double e, Family family, std::uint16_t units,
                            float first);

// The cheapest path (by `costs`) through the narrow tube (or with `wide` the
// wide one) around `guide`'s path; fills `plan` (same family, unit and first
// value) and returns false when the scratch is too small.
bool tube_pass(const double* x, std::uint32_t n, double e, const Plan& guide, const StepCosts& costs, bool wide,
               std::span<std::byte> scratch, Plan& plan);

}  // namespace orb_iot::bounded
