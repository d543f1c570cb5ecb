// What the frame tests share: arrays of any dtype and shape, the round trip
// through the C API, the bound check, and frames written by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orb_iot_fit.h"

namespace orb_iot_frame_test {

using Bytes = std::vector<std::uint8_t>;

struct Array {
    std::uint8_t dtype;
    std::vector<std::uint64_t> shape;
    Bytes data;  // native byte order
    // An empty shape counts as one element, the empty product; a zero dimension makes the count 0.
    std::uint64_t count() const {
        std::uint64_t n = 1;
        for (auto d : shape) n *= d;
        return n;
    }
};

inline std::uint32_t width(std::uint8_t dtype) { return orb_iot_fit_dtype_size(dtype); }
inline bool is_float(std::uint8_t dtype) { return dtype == ORB_IOT_FIT_FLOAT64 || dtype == ORB_IOT_FIT_FLOAT32; }

// n readings that wander from `start` by at most `spread` a step, held
// within [lo, hi].
inline std::vector<long> clamped_walk(std::uint64_t seed, std::size_t n, long start, long spread, long lo, long hi) {
    // The generator's output is fixed by the C++ standard, and a plain remainder is used instead
    // of a library distribution, so a seed gives the same walk on every platform.
    std::mt19937_64 rng(seed);
    std::vector<long> walk(n);
    long level = start;
    for (long& v : walk) {
        // The remainder lies in [0, 2 * spread], so a spread of 3 draws 0 to 6 and moves by -3 to
        // 3. The clamped level is carried on, so a walk that hits a limit continues from there.
        level = std::clamp(level + static_cast<long>(rng() % static_cast<std::uint64_t>(2 * spread + 1)) - spread, lo, hi);
        v = level;
    }
    return walk;
}

// Element i as a double (exact but for 64-bit integers beyond 2^53), and the
// exact distance between two integer elements.
inline double value_at(const Array& a, std::uint64_t i) {
    // The data is a plain byte vector, so elements are copied out with memcpy rather than read
    // through a cast pointer, which would break the aliasing rules.
    const std::uint8_t* p = a.data.data() + i * width(a.dtype);
    switch (a.dtype) {
        case ORB_IOT_FIT_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
        case ORB_IOT_FIT_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
        case ORB_IOT_FIT_INT8: { std::int8_t v; std::memcpy(&v, p, 1); return v; }
        case ORB_IOT_FIT_INT16: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
        case ORB_IOT_FIT_INT32: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
        case ORB_IOT_FIT_INT64: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
        case ORB_IOT_FIT_UINT8: return p[0];
        case ORB_IOT_FIT_UINT16: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
        case ORB_IOT_FIT_UINT32: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
        default: { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    }
}

// The offset is scaled by sizeof(T), not by the array's dtype, so T must have exactly the
// element's width. That is why set_scaled casts each value before the call.
template <class T>
inline void put(Array& a, std::uint64_t i, T v) {
    std::memcpy(a.data.data() + i * sizeof(T), &v, sizeof(T));
}

// A value in [-1, 1] -> the dtype's range (80 % of it for integers).
inline void set_scaled(Array& a, std::uint64_t i, double u, double magnitude) {
    // For int8, u = 1 gives -0.5 + 255 * 0.4 = 101.5, rounded to 102, and u = -1 gives -103.
    auto ranged = [&](double lo, double hi) { return std::clamp(std::round((lo + hi) / 2 + u * (hi - lo) * 0.4), lo, hi); };
    switch (a.dtype) {
        case ORB_IOT_FIT_FLOAT64: put(a, i, u * magnitude); break;
        case ORB_IOT_FIT_FLOAT32: put(a, i, static_cast<float>(u * magnitude)); break;
        case ORB_IOT_FIT_INT8: put(a, i, static_cast<std::int8_t>(ranged(-128, 127))); break;
        case ORB_IOT_FIT_INT16: put(a, i, static_cast<std::int16_t>(ranged(-32768, 32767))); break;
        case ORB_IOT_FIT_INT32: put(a, i, static_cast<std::int32_t>(ranged(-2147483648.0, 2147483647.0))); break;
        // With u in [-1, 1] the product stays below 2^63, about 9.22e18, so the cast is defined.
        case ORB_IOT_FIT_INT64: put(a, i, static_cast<std::int64_t>(u * 4e18)); break;
        case ORB_IOT_FIT_UINT8: put(a, i, static_cast<std::uint8_t>(ranged(0, 255))); break;
        case ORB_IOT_FIT_UINT16: put(a, i, static_cast<std::uint16_t>(ranged(0, 65535))); break;
        case ORB_IOT_FIT_UINT32: put(a, i, static_cast<std::uint32_t>(ranged(0, 4294967295.0))); break;
        // Shifting u to [0, 2] keeps the value non-negative and at most 1.6e19, below 2^64, about
        // 1.84e19.
        default: put(a, i, static_cast<std::uint64_t>((u + 1.0) * 8e18)); break;
    }
}

// A smooth signal with noise and a few jumps: packets, constants and raw
// segments all get their turn.
inline Array make_array(std::uint8_t dtype, std::vector<std::uint64_t> shape, double magnitude = 1000.0) {
    Array a{dtype, std::move(shape), {}};
    a.data.resize(a.count() * width(dtype));
    // The seed depends on dtype and element count alone, so arrays that differ only in shape or
    // magnitude get the same noise.
    std::mt19937_64 rng(dtype * 7919 + a.count());
    std::normal_distribution<double> noise(0.0, 0.01);
    for (std::uint64_t i = 0; i < a.count(); ++i) {
        double u = 0.6 * std::sin(0.01 * static_cast<double>(i)) + noise(rng);
        // Holds for the last 99 elements of each 5000, so an array needs at least 4902 elements to
        // contain a plateau.
        if (i % 5000 > 4900) u = 0.3;           // a plateau
        // Applied after the plateau, so it can break one: element 34965 is a multiple of 777 and
        // becomes -0.3.
        if (i % 777 == 0) u = -u;               // a jump
        set_scaled(a, i, std::clamp(u, -1.0, 1.0), magnitude);
    }
    return a;
}

// code is the library's return value unchanged; frame is empty when that is zero or negative.
struct Compressed {
    std::int64_t code;
    Bytes frame;
};

inline Compressed compress(const Array& a, double bound, std::uint8_t kind, std::uint8_t effort = ORB_IOT_FIT_FAST) {
    // The options hold only a pointer to this buffer, so it has to live until the compress call
    // returns.
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(a.count(), effort));
    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    o.max_error = bound;
    o.bound_kind = kind;
    o.effort = effort;
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    const std::uint64_t cap = orb_iot_fit_frame_bound(a.dtype, a.shape.data(), static_cast<std::uint32_t>(a.shape.size()));
    // Eight guard bytes follow the capacity given to the library; if one no longer holds the fill
    // value, the call wrote too far.
    Bytes out(cap + 8, 0xA5);
    const std::int64_t n = orb_iot_fit_frame_compress(a.data.data(), a.dtype, a.shape.data(),
                                                      static_cast<std::uint32_t>(a.shape.size()), &o, out.data(), cap);
    for (std::size_t k = cap; k < out.size(); ++k) EXPECT_EQ(out[k], 0xA5) << "written past the capacity";
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return {n, out};
}

// Without a code pointer the call must decode exactly count elements. With one, the result is
// handed back unchecked, so that a test can examine a failure. The returned bytes have full size
// either way, and those never written still hold 0x5A.
inline Bytes decompress(const Bytes& frame, std::uint64_t count, std::uint8_t dtype, std::int64_t* code = nullptr) {
    Bytes out(count * width(dtype) + 8, 0x5A);
    const std::int64_t n = orb_iot_fit_frame_decompress(frame.data(), frame.size(), out.data(), count * width(dtype), count);
    for (std::size_t k = count * width(dtype); k < out.size(); ++k) EXPECT_EQ(out[k], 0x5A);
    if (code) *code = n;
    else EXPECT_EQ(n, static_cast<std::int64_t>(count));
    out.resize(count * width(dtype));
    return out;
}

// Every element within the frame's bound (exact where it is 0; NaN and
// infinities bit for bit).
inline void expect_within(const Array& a, const Bytes& decoded, double bound) {
    // decoded must hold at least as many bytes as the array, since its size is not checked here.
    // Reporting stops after five bad elements.
    const std::uint32_t w = width(a.dtype);
    const Array d{a.dtype, a.shape, decoded};
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < a.count() && bad < 5; ++i) {
        const bool same_bits = std::memcmp(a.data.data() + i * w, decoded.data() + i * w, w) == 0;
        const double x = value_at(a, i);
        const double y = value_at(d, i);
        bool ok;
        // Comparing bits tells 0.0 from -0.0 when the bound is 0. Integer errors are whole
        // numbers, so a bound of 2.7 allows 2. 64-bit integers get extra room because value_at may
        // round both values: near 2^60 the slack is 2^60 / 2^52 = 256.
        if (bound == 0.0 || !std::isfinite(x)) ok = same_bits;
        else if (a.dtype == ORB_IOT_FIT_INT64 || a.dtype == ORB_IOT_FIT_UINT64) ok = std::fabs(y - x) <= std::floor(bound) + std::fabs(x) * 0x1p-52;
        else if (is_float(a.dtype)) ok = std::fabs(y - x) <= bound;
        else ok = std::fabs(y - x) <= std::floor(bound);
        if (!ok) {
            ++bad;
            ADD_FAILURE() << "element " << i << ": " << x << " came back as " << y << " (bound " << bound << ")";
        }
    }
}

// Grows with the number of dimensions only: three dimensions allow 64 + 24 = 88.
inline std::uint64_t overhead_allowed(const Array& a) { return 64 + 8 * a.shape.size(); }

// CRC-32 bit by bit, independent of the library's table.
inline std::uint32_t reference_crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The constant is the CRC-32 polynomial with its bits reversed, which is why the register
        // shifts right, lowest bit first. The ASCII digits 123456789 give 0xCBF43926, and no input
        // gives 0.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// A file's bytes; empty where it cannot be read.
inline Bytes read_bytes(const std::string& path) {
    Bytes bytes;
    // c is an int so that a 0xFF byte stays distinct from EOF. An empty file and an unreadable one
    // return the same result.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

// A frame without packets, written by hand: header fields, then `body`
// (map and segments), then the checksum over everything.
inline Bytes hand_frame(std::uint8_t dtype, std::uint8_t flags, std::vector<std::uint64_t> dims, const Bytes& body,
                 std::uint8_t version = 1) {
    // No field is checked against the others or the body, so a test can build an inconsistent
    // frame whose checksum still matches.
    Bytes f = {'O', 'R', 'B', 'F', version, dtype, flags, static_cast<std::uint8_t>(dims.size())};
    for (std::uint64_t d : dims) {
        // Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes
        // 0xAC 0x02, and 0 a single zero byte.
        while (d >= 0x80) {
            f.push_back(static_cast<std::uint8_t>(d | 0x80));
            d >>= 7;
        }
        f.push_back(static_cast<std::uint8_t>(d));
    }
    f.insert(f.end(), body.begin(), body.end());
    // Taken before its own four bytes are appended, lowest byte first.
    const std::uint32_t crc = reference_crc32(f.data(), f.size());
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    return f;
}

}  // namespace orb_iot_frame_test
