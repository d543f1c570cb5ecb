// Writing a lattice segment: a block's values as integers on a lattice
// y = offset + step * k (or (m + k) / step for decimals kept exactly),
// coded losslessly (core/src/lattice/), with the few values no lattice point
// holds within the bound kept raw beside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/bound_check.hpp"
#include "frame/frame.hpp"

namespace orb_iot::frame::detail {

// Where a lattice segment is worked out: one integer, one correction and
// one exception position per value, for up to `n` values, and room for the
// plain bits of their residuals (at most 61 a value) while they are coded.
struct LatticeWork {
    std::int64_t* k = nullptr;
    std::int64_t* d = nullptr;
    std::uint32_t* exceptions = nullptr;
    std::uint8_t* raw = nullptr;
    std::size_t raw_capacity = 0;
};

inline std::size_t lattice_raw_bytes(std::uint64_t n) { return static_cast<std::size_t>(n) * 8 + 8; }

// Bytes of LatticeWork for blocks of n values (8-byte aligned parts).
inline std::size_t lattice_work_bytes(std::uint64_t n) {
    return static_cast<std::size_t>(n) * (2 * sizeof(std::int64_t) + sizeof(std::uint32_t)) + 16 + lattice_raw_bytes(n);
}

struct LatticeRequest {
    const std::uint64_t* bits;  // the values, as the elements' bits
    std::uint64_t n;            // at least 1, at most 2^32 - 1
    DType dtype;
    std::uint32_t width;
    const Check* check;
    double max_abs;             // of the array's finite values
    bool thorough;
    bool last;                  // the frame's last segment: its count and length go without saying
};

// Writes the values as one lattice segment into out[0 .. capacity) and
// returns its size: 0 where no lattice suits them (a bound below the
// values' own precision, too many values off every lattice) or the segment
// does not fit.
std::size_t write_lattice_segment(const LatticeRequest& request, LatticeWork work, std::uint8_t* out,
                                  std::size_t capacity);

}  // namespace orb_iot::frame::detail
