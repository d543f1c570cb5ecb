// What an array's finite values span, and the absolute bound an encoding
// request comes to from it.
#pragma once

#include <cmath>
#include <cstdint>

#include "frame/frame.hpp"

namespace orb_iot::frame::detail {

struct Scan {
    std::uint64_t finite = 0;
    double min = INFINITY, max = -INFINITY, max_abs = 0.0;
    // The finite values' range, max - min, rounded down to a double: taken
    // on the integers themselves for 64-bit integer dtypes, whose values a
    // double cannot all hold, so that a relative bound never exceeds its
    // share of the true range.
    double range = 0.0;
    bool integer_range = false;
};

// One pass over the count elements of `width` bytes from base.
Scan scan_array(const std::uint8_t* base, std::uint32_t width, DType dtype, std::uint64_t count);

// The absolute bound a request comes to: a relative one resolved on the
// scan, either rounded down to a binary32 where it is in that range.
double resolve_bound(const EncodeOptions& o, const Scan& s);

}  // namespace orb_iot::frame::detail
