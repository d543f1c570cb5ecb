// What the frame's encoder and decoder share: the constants of the byte
// layout, variable-length integers, the checksum, and the conversions between
// an array's elements and doubles.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "frame/frame.hpp"

namespace orb_iot::frame::detail {

inline constexpr std::array<std::uint8_t, 4> MAGIC = {'O', 'R', 'B', 'F'};
// Version 1 frames hold raw, constant and packet segments; version 2 adds
// the lattice segment, and version 3 codes its integers with fewer range
// coder steps (lattice/integer_coder.hpp).  A writer marks a frame 3 only
// when it holds a lattice segment, so that readers of version 1 still read
// every frame without one.
//
// Version 4 adds the corrected lattice segment (SEGMENT_LATTICE_ULPS), and a
// writer marks a frame 4 only when it holds one.
inline constexpr std::uint8_t VERSION_1 = 1, VERSION_2 = 2, VERSION_3 = 3, VERSION_4 = 4;
inline constexpr std::size_t CHECKSUM_BYTES = 4;

// The flags byte: how the bound is stored, and whether a map of non-finite
// values follows.  The other bits must be zero.
inline constexpr std::uint8_t BOUND_NONE = 0, BOUND_BINARY32 = 1, BOUND_BINARY64 = 2;
inline constexpr std::uint8_t FLAG_BOUND_MASK = 0x03, FLAG_NONFINITE = 0x04;

// Segment kinds, the first byte of each segment.  The two packet kinds
// differ in how they store the scale: as a binary32 or a binary64.
inline constexpr std::uint8_t SEGMENT_RAW = 0, SEGMENT_CONSTANT = 1, SEGMENT_PACKETS = 2, SEGMENT_PACKETS_WIDE = 3;
inline constexpr std::uint8_t SEGMENT_LATTICE = 4;
// A lattice segment whose values may each lie a few ulps off their lattice
// point (floats kept exactly that a calibration put close to a grid but not
// on it): after the lattice segment's fields and coded integers come, coded
// the same way with predictor 0, the corrections d, one a value, that move
// each mapped value by d steps of its dtype's bit order (ordered_bits).  Its
// coded integers' length is always stored; the LAST flag leaves out the
// corrections' length instead.
inline constexpr std::uint8_t SEGMENT_LATTICE_ULPS = 5;

// A lattice segment's form byte: the predictor (0 to 3), whether the
// integers map by division rather than multiplication, how the step is
// stored (as a binary32, as a binary64, or not at all, taken from the
// frame's bound: lattice_step_of_bound), whether each value passes
// through a binary32 (float32 readings kept as doubles), and whether the
// segment is the frame's last, holding every value left and coded up to the
// checksum, so that its count and length are not stored.  In version 3 the
// last bit says that the step is a power of ten, 10^d, stored as d in one
// byte (0 to 22: every such power is a double exactly), so that a decimal
// grid costs the same at every scale; in version 2 it is zero.
inline constexpr std::uint8_t LATTICE_ORDER_MASK = 0x03, LATTICE_DIVIDE = 0x04, LATTICE_WIDE = 0x08,
                              LATTICE_STEP_OF_BOUND = 0x10, LATTICE_BINARY32 = 0x20, LATTICE_LAST = 0x40,
                              LATTICE_DECIMAL = 0x80;
inline constexpr std::uint8_t MAX_DECIMAL_EXPONENT = 22;

// 10^d for d from 0 to MAX_DECIMAL_EXPONENT, each exact.
inline double power_of_ten(std::uint32_t d) {
    static constexpr double POWERS[MAX_DECIMAL_EXPONENT + 1] = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    return POWERS[d];
}

// The step a lattice takes from the frame's bound e, so that the segment
// need not store it: 2 e (1 - 2^-20), each operation rounded to double,
// then rounded down to a binary32 where that is in binary32's normal range.
// Each value's nearest lattice point then lies within e (1 - 2^-20), which
// leaves room for the mapping's own rounding on values below 2^30 e.
inline double lattice_step_of_bound(double e) {
    const double t = (2.0 * e) * (1.0 - 0x1p-20);
    if (!(t >= 0x1p-126 && t <= 3.4028234663852886e38)) return t;
    float f = static_cast<float>(t);
    if (static_cast<double>(f) > t) f = std::nextafter(f, 0.0f);
    return static_cast<double>(f);
}

// Offsets are m * scale with |m| at most this.
inline constexpr std::uint64_t MAX_OFFSET_MULTIPLIER = std::uint64_t{1} << 62;
inline constexpr std::size_t MAX_VARINT_BYTES = 10;
// Dimensions are below 2^56, so that each takes at most eight varint bytes.
inline constexpr std::uint64_t MAX_DIM = (std::uint64_t{1} << 56) - 1;
// Distinct NaN and infinity bit patterns one map may hold.
inline constexpr std::size_t MAX_PATTERNS = 255;

// ------------------------------------------------------------ varints
// Unsigned LEB128: seven bits per byte, least significant group first, the
// top bit set on every byte but the last.  Readers accept only the shortest
// form, so that every value has exactly one encoding.

inline std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline std::size_t put_varint(std::uint8_t* out, std::uint64_t v) {
    std::size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);
    return n;
}

// Signed values as unsigned ones, small magnitudes first: 0, -1, 1, -2, ...
inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

// ------------------------------------------------------------ checksum
// CRC-32 (the reflected polynomial 0xEDB88320, initial and final value
// 0xFFFFFFFF; check value 0xCBF43926 over "123456789"), kept running over
// the ranges of the frame outside its packets.

// The byte table and seven more, T[j][b] = T[j-1][b] run through eight
// more zero bits, which take eight bytes a step instead of one.
inline constexpr std::array<std::array<std::uint32_t, 256>, 8> CRC32_TABLES = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][b] = c;
    }
    for (std::size_t j = 1; j < 8; ++j)
        for (std::uint32_t b = 0; b < 256; ++b) t[j][b] = t[0][t[j - 1][b] & 0xFF] ^ (t[j - 1][b] >> 8);
    return t;
}();

struct Crc32 {
    std::uint32_t state = 0xFFFFFFFFu;
    void add(const std::uint8_t* p, std::size_t n) {
        const auto& t = CRC32_TABLES;
        std::uint32_t c = state;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint32_t lo = c ^ (std::uint32_t{p[i]} | std::uint32_t{p[i + 1]} << 8 |
                                          std::uint32_t{p[i + 2]} << 16 | std::uint32_t{p[i + 3]} << 24);
            c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
                t[3][p[i + 4]] ^ t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]];
        }
        for (; i < n; ++i) c = t[0][(c ^ p[i]) & 0xFF] ^ (c >> 8);
        state = c;
    }
    std::uint32_t value() const { return state ^ 0xFFFFFFFFu; }
};

// ------------------------------------------------------------ elements

inline std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{p[k]} << (8 * k);
    return v;
}
inline void store_le(std::uint8_t* p, std::uint64_t v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// An element's bits, from the caller's array in native byte order.
inline std::uint64_t element_bits(const std::uint8_t* base, std::size_t width, std::uint64_t i) {
    const std::uint8_t* p = base + i * width;
    switch (width) {
        case 1: return p[0];
        case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
        case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
        default: { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
    }
}
inline void put_element_bits(std::uint8_t* base, std::size_t width, std::uint64_t i, std::uint64_t bits) {
    std::uint8_t* p = base + i * width;
    switch (width) {
        case 1: p[0] = static_cast<std::uint8_t>(bits); break;
        case 2: { const auto v = static_cast<std::uint16_t>(bits); std::memcpy(p, &v, 2); break; }
        case 4: { const auto v = static_cast<std::uint32_t>(bits); std::memcpy(p, &v, 4); break; }
        default: std::memcpy(p, &bits, 8); break;
    }
}

// An element's value as a double: exact for every type but 64-bit integers
// beyond 2^53, which round.
inline double to_double(DType t, std::uint64_t bits) {
    switch (t) {
        case DType::Float64: return std::bit_cast<double>(bits);
        case DType::Float32: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
        case DType::Int8: return static_cast<double>(static_cast<std::int8_t>(bits));
        case DType::Int16: return static_cast<double>(static_cast<std::int16_t>(bits));
        case DType::Int32: return static_cast<double>(static_cast<std::int32_t>(bits));
        case DType::Int64: return static_cast<double>(static_cast<std::int64_t>(bits));
        case DType::UInt8:
        case DType::UInt16:
        case DType::UInt32:
        case DType::UInt64: return static_cast<double>(bits);
    }
    return 0.0;
}

// Nearest integer, ties to even, whatever the floating-point environment's
// rounding mode.  Doubles of 2^52 and more are integers already.
inline double round_half_even(double y) {
    if (!(std::fabs(y) < 4503599627370496.0)) return y;
    const double f = std::floor(y);
    const double d = y - f;  // exact: both lie within a factor of two
    if (d > 0.5) return f + 1.0;
    if (d < 0.5) return f;
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// A decoded double as an element of the type: float32 by IEEE rounding (to
// nearest, ties to even; beyond its range to infinity), integers rounded to
// nearest, ties to even, and saturated at the type's limits, NaN giving 0.
inline std::uint64_t from_double(DType t, double y) {
    auto signed_bits = [](double v, int bits) -> std::uint64_t {
        const double limit = std::ldexp(1.0, bits - 1);  // 2^(bits-1), exact
        std::int64_t r;
        if (std::isnan(v)) r = 0;
        else if (v >= limit) r = static_cast<std::int64_t>((std::uint64_t{1} << (bits - 1)) - 1);
        else if (v < -limit) r = -static_cast<std::int64_t>((std::uint64_t{1} << (bits - 1)) - 1) - 1;
        else r = static_cast<std::int64_t>(round_half_even(v));
        return static_cast<std::uint64_t>(r);
    };
    auto unsigned_bits = [](double v, int bits) -> std::uint64_t {
        const double limit = std::ldexp(1.0, bits);
        if (std::isnan(v) || v <= 0.0) return 0;
        if (v >= limit) return bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        return static_cast<std::uint64_t>(round_half_even(v));
    };
    switch (t) {
        case DType::Float64: return std::bit_cast<std::uint64_t>(y);
        case DType::Float32: return std::bit_cast<std::uint32_t>(static_cast<float>(y));
        case DType::Int8: return signed_bits(round_half_even(y), 8);
        case DType::Int16: return signed_bits(round_half_even(y), 16);
        case DType::Int32: return signed_bits(round_half_even(y), 32);
        case DType::Int64: return signed_bits(round_half_even(y), 64);
        case DType::UInt8: return unsigned_bits(round_half_even(y), 8);
        case DType::UInt16: return unsigned_bits(round_half_even(y), 16);
        case DType::UInt32: return unsigned_bits(round_half_even(y), 32);
        case DType::UInt64: return unsigned_bits(round_half_even(y), 64);
    }
    return 0;
}

// Whether an element is NaN or infinite (never so for integers).
inline bool is_nonfinite(DType t, std::uint64_t bits) {
    if (t == DType::Float64) return (bits & 0x7FF0000000000000u) == 0x7FF0000000000000u;
    if (t == DType::Float32) return (bits & 0x7F800000u) == 0x7F800000u;
    return false;
}

// A float's bits as a signed integer in the order of the values: 0 for +0,
// -1 for -0, n for the n-th float above +0 and -1 - n for the n-th below -0,
// so that neighbouring floats are neighbouring integers and a difference
// counts the floats between two values.  `width` is 8 or 4.
inline std::int64_t ordered_bits(std::uint64_t bits, std::uint32_t width) {
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    const auto magnitude = static_cast<std::int64_t>(bits & (sign - 1));
    return (bits & sign) ? -magnitude - 1 : magnitude;
}

// The float whose ordered_bits is t, where that is a finite float of the
// width (false for anything else: past the largest finite value, or beyond
// the width).
inline bool from_ordered_bits(std::int64_t t, std::uint32_t width, std::uint64_t& bits) {
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    const std::uint64_t infinity = width == 8 ? 0x7FF0000000000000u : 0x7F800000u;
    const std::uint64_t magnitude = t >= 0 ? static_cast<std::uint64_t>(t) : ~static_cast<std::uint64_t>(t);
    if (magnitude >= infinity) return false;
    bits = t >= 0 ? magnitude : magnitude | sign;
    return true;
}

// The packets' values z map back to the data's as offset + scale * z: one
// multiplication and one addition in double precision, never fused.
inline double offset_of(std::int64_t m, double scale) { return static_cast<double>(m) * scale; }

// A lattice segment's integers k map to values in one of two ways:
//   multiplication: y = offset + step * k, with offset = m * step (as for
//                   packets: one multiplication, one addition, not fused);
//   division:       y = (m + k) / step, the sum exact in integers, then one
//                   correctly rounded division, so that k / 10^d gives the
//                   double nearest the decimal itself.
// |m| is at most 2^62 and |k| at most 2^60, so m + k never overflows.
// Narrowed, y is then rounded to the nearest binary32 and widened again:
// float32 readings stored as doubles (65.4f as 65.4000015258789) come back
// bit for bit from 654 / 10.
struct LatticeMapping {
    bool divide = false;
    double step = 1.0;
    std::int64_t m = 0;
    double offset = 0.0;
    bool narrow = false;

    LatticeMapping() = default;
    LatticeMapping(bool d, double s, std::int64_t mult, bool n = false)
        : divide(d), step(s), m(mult), offset(offset_of(mult, s)), narrow(n) {}
    double value(std::int64_t k) const {
        const double y = divide ? static_cast<double>(m + k) / step : offset + step * static_cast<double>(k);
        return narrow ? static_cast<double>(static_cast<float>(y)) : y;
    }
};

// A lattice value as an element of the type, or false where it does not fit
// the type (not finite; beyond float32's range; an integer type's rounded
// value outside its limits): such a segment is malformed, never saturated.
inline bool lattice_element(DType t, double y, std::uint64_t& bits) {
    if (!std::isfinite(y)) return false;
    switch (t) {
        case DType::Float64: bits = std::bit_cast<std::uint64_t>(y); return true;
        case DType::Float32: {
            const float f = static_cast<float>(y);
            if (!std::isfinite(f)) return false;
            bits = std::bit_cast<std::uint32_t>(f);
            return true;
        }
        default: break;
    }
    const double r = round_half_even(y);
    double lo = 0.0, hi = 0.0;  // the type's limits: lo <= r < hi
    switch (t) {
        case DType::Int8: lo = -128.0; hi = 128.0; break;
        case DType::Int16: lo = -32768.0; hi = 32768.0; break;
        case DType::Int32: lo = -2147483648.0; hi = 2147483648.0; break;
        case DType::Int64: lo = -9223372036854775808.0; hi = 9223372036854775808.0; break;
        case DType::UInt8: hi = 256.0; break;
        case DType::UInt16: hi = 65536.0; break;
        case DType::UInt32: hi = 4294967296.0; break;
        default: hi = 18446744073709551616.0; break;
    }
    if (!(r >= lo && r < hi)) return false;
    bits = from_double(t, r);
    return true;
}

// The checksum of a frame's bytes before its checksum field: every byte
// outside its packets.  `body` must be a frame this library wrote.
std::uint32_t frame_checksum(std::span<const std::uint8_t> body);

}  // namespace orb_iot::frame::detail
