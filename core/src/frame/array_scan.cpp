// What an array's finite values span (array_scan.hpp), and the bound a
// request comes to from it.
#include "frame/array_scan.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "frame/bound_check.hpp"
#include "frame/frame_bytes.hpp"

namespace orb_iot::frame::detail {

namespace {

// a - b for a >= b, rounded down rather than to nearest.  The exact error
// of the rounded difference comes from the two-sum identity, which holds in
// binary floating point when nothing overflows.
double difference_below(double a, double b) {
    const double d = a - b;
    const double bv = d - a;  // the part of -b that d carries
    const double err = (a - (d - bv)) + (-b - bv);
    return err < 0.0 ? std::nextafter(d, 0.0) : d;
}

// max - min of finite doubles, rounded down.  A range past the largest double
// is taken at half scale: the bound is a small share of it, and that share
// fits.  `halves` says whether the range returned is half the true one.
double float_range(double lo, double hi, int& halves) {
    halves = 0;
    if (std::isfinite(hi - lo)) return difference_below(hi, lo);
    halves = 1;
    // Halving is exact for values this large; for a tiny one it may round,
    // which one step down covers.
    return std::nextafter(difference_below(hi * 0.5, lo * 0.5), 0.0);
}

// An unsigned 64-bit integer as a double, rounded down.
double u64_below(std::uint64_t v) {
    const double d = static_cast<double>(v);
    if (d >= 18446744073709551616.0) return std::nextafter(d, 0.0);
    return static_cast<std::uint64_t>(d) > v ? std::nextafter(d, 0.0) : d;
}

}  // namespace

Scan scan_array(const std::uint8_t* base, std::uint32_t width, DType dtype, std::uint64_t count) {
    Scan s;
    std::int64_t imin = INT64_MAX, imax = INT64_MIN;
    std::uint64_t umin = UINT64_MAX, umax = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t bits = element_bits(base, width, i);
        if (is_nonfinite(dtype, bits)) continue;
        const double v = to_double(dtype, bits);
        ++s.finite;
        s.min = std::min(s.min, v);
        s.max = std::max(s.max, v);
        if (dtype == DType::Int64) {
            imin = std::min(imin, static_cast<std::int64_t>(bits));
            imax = std::max(imax, static_cast<std::int64_t>(bits));
        } else if (dtype == DType::UInt64) {
            umin = std::min(umin, bits);
            umax = std::max(umax, bits);
        }
    }
    if (s.finite == 0) return s;
    s.max_abs = std::max(std::fabs(s.min), std::fabs(s.max));
    s.integer_range = dtype == DType::Int64 || dtype == DType::UInt64;
    if (dtype == DType::Int64) {
        s.range = u64_below(static_cast<std::uint64_t>(imax) - static_cast<std::uint64_t>(imin));
    } else if (dtype == DType::UInt64) {
        s.range = u64_below(umax - umin);
    }
    return s;
}

// The absolute bound a request comes to.  A relative one is a fraction of
// the finite values' range, never more: the range is rounded down and
// computed without overflow.  Either is then rounded down to a binary32 (at
// most 2^-24 of it) so that the header stores it in four bytes, not eight:
// on a chunk of a thousand readings that is more than a percent of the frame.
double resolve_bound(const EncodeOptions& o, const Scan& s) {
    double e = o.bound;
    if (o.kind == BoundKind::Relative) {
        if (s.finite == 0) return 0.0;
        int halves = 0;
        const double range = s.integer_range ? s.range : float_range(s.min, s.max, halves);
        e = o.bound * range;
        if (halves > 0) e = e * 2.0;
        if (!std::isfinite(e)) e = DBL_MAX;
    }
    return in_binary32_range(e) ? binary32_below(e) : e;
}

}  // namespace orb_iot::frame::detail
