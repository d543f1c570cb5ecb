// Whether a value written comes back within the bound of its input, in the
// dtype's own terms; and the binary32 helpers the encoders share.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "frame/frame.hpp"

namespace orb_iot::frame::detail {

inline std::int64_t sign_extend(std::uint64_t bits, std::uint32_t width) {
    const unsigned shift = 64 - 8 * width;
    return static_cast<std::int64_t>(bits << shift) >> shift;
}

// Whether an output element lies within the bound of its input, in the
// dtype's own terms: floats by |y - x| <= bound in double arithmetic (float32
// after its rounding), integers exactly.
struct Check {
    DType dtype;
    std::uint32_t width;
    double bound;
    std::uint64_t int_bound;
    bool any_int;

    Check(DType t, std::uint32_t w, double e) : dtype(t), width(w), bound(e) {
        any_int = !(e < 18446744073709551616.0);
        int_bound = any_int ? 0 : static_cast<std::uint64_t>(std::floor(e));
    }
    bool holds(std::uint64_t in, std::uint64_t out) const {
        // Bound 0 asks for the same bits, so that -0.0 and 0.0 stay apart;
        // the dtype's own bits only, since an integer worked out from a
        // double comes sign-extended to 64 bits and one read from the array
        // does not.
        if (bound == 0.0) {
            const std::uint64_t mask = width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
            return ((in ^ out) & mask) == 0;
        }
        switch (dtype) {
            case DType::Float64: return std::fabs(std::bit_cast<double>(out) - std::bit_cast<double>(in)) <= bound;
            case DType::Float32:
                return std::fabs(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(out))) -
                                 static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(in)))) <= bound;
            case DType::Int8:
            case DType::Int16:
            case DType::Int32:
            case DType::Int64: {
                const std::int64_t a = sign_extend(in, width), b = sign_extend(out, width);
                const std::uint64_t d = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
                return any_int || d <= int_bound;
            }
            default: {
                const std::uint64_t d = in >= out ? in - out : out - in;
                return any_int || d <= int_bound;
            }
        }
    }
};

inline bool in_binary32_range(double v) { return v >= static_cast<double>(FLT_MIN) && v <= static_cast<double>(FLT_MAX); }

// The largest binary32 not above v (v in binary32's normal range).
inline double binary32_below(double v) {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) > v) f = std::nextafter(f, 0.0f);
    return static_cast<double>(f);
}

}  // namespace orb_iot::frame::detail
