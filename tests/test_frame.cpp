// Frames through the C interface of liborb_iot_fit: round trips over dtypes,
// shapes and bounds; NaN and infinities bit for bit; the size guarantee;
// hostile frames, each refused with its code; and frames coded in blocks and
// read in parts on several threads, the same bytes as on one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.hpp"
#include "lattice/integer_coder.hpp"
#include "orb_iot_fit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------ helpers

struct Array {
    std::uint8_t dtype;
    std::vector<std::uint64_t> shape;
    Bytes data;  // native byte order
    std::uint64_t count() const {
        std::uint64_t n = 1;
        for (auto d : shape) n *= d;
        return n;
    }
};

std::uint32_t width(std::uint8_t dtype) { return orb_iot_fit_dtype_size(dtype); }
bool is_float(std::uint8_t dtype) { return dtype == ORB_IOT_FIT_FLOAT64 || dtype == ORB_IOT_FIT_FLOAT32; }

// Element i as a double (exact but for 64-bit integers beyond 2^53), and the
// exact distance between two integer elements.
double value_at(const Array& a, std::uint64_t i) {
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

template <class T>
void put(Array& a, std::uint64_t i, T v) {
    std::memcpy(a.data.data() + i * sizeof(T), &v, sizeof(T));
}

// A value in [-1, 1] -> the dtype's range (80 % of it for integers).
void set_scaled(Array& a, std::uint64_t i, double u, double magnitude) {
    auto ranged = [&](double lo, double hi) { return std::clamp(std::round((lo + hi) / 2 + u * (hi - lo) * 0.4), lo, hi); };
    switch (a.dtype) {
        case ORB_IOT_FIT_FLOAT64: put(a, i, u * magnitude); break;
        case ORB_IOT_FIT_FLOAT32: put(a, i, static_cast<float>(u * magnitude)); break;
        case ORB_IOT_FIT_INT8: put(a, i, static_cast<std::int8_t>(ranged(-128, 127))); break;
        case ORB_IOT_FIT_INT16: put(a, i, static_cast<std::int16_t>(ranged(-32768, 32767))); break;
        case ORB_IOT_FIT_INT32: put(a, i, static_cast<std::int32_t>(ranged(-2147483648.0, 2147483647.0))); break;
        case ORB_IOT_FIT_INT64: put(a, i, static_cast<std::int64_t>(u * 4e18)); break;
        case ORB_IOT_FIT_UINT8: put(a, i, static_cast<std::uint8_t>(ranged(0, 255))); break;
        case ORB_IOT_FIT_UINT16: put(a, i, static_cast<std::uint16_t>(ranged(0, 65535))); break;
        case ORB_IOT_FIT_UINT32: put(a, i, static_cast<std::uint32_t>(ranged(0, 4294967295.0))); break;
        default: put(a, i, static_cast<std::uint64_t>((u + 1.0) * 8e18)); break;
    }
}

// A smooth signal with noise and a few jumps: packets, constants and raw
// segments all get their turn.
Array make_array(std::uint8_t dtype, std::vector<std::uint64_t> shape, double magnitude = 1000.0) {
    Array a{dtype, std::move(shape), {}};
    a.data.resize(a.count() * width(dtype));
    std::mt19937_64 rng(dtype * 7919 + a.count());
    std::normal_distribution<double> noise(0.0, 0.01);
    for (std::uint64_t i = 0; i < a.count(); ++i) {
        double u = 0.6 * std::sin(0.01 * static_cast<double>(i)) + noise(rng);
        if (i % 5000 > 4900) u = 0.3;           // a plateau
        if (i % 777 == 0) u = -u;               // a jump
        set_scaled(a, i, std::clamp(u, -1.0, 1.0), magnitude);
    }
    return a;
}

struct Compressed {
    std::int64_t code;
    Bytes frame;
};

Compressed compress(const Array& a, double bound, std::uint8_t kind, std::uint8_t effort = ORB_IOT_FIT_FAST) {
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(a.count(), effort));
    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    o.max_error = bound;
    o.bound_kind = kind;
    o.effort = effort;
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    const std::uint64_t cap = orb_iot_fit_frame_bound(a.dtype, a.shape.data(), static_cast<std::uint32_t>(a.shape.size()));
    Bytes out(cap + 8, 0xA5);
    const std::int64_t n = orb_iot_fit_frame_compress(a.data.data(), a.dtype, a.shape.data(),
                                                      static_cast<std::uint32_t>(a.shape.size()), &o, out.data(), cap);
    for (std::size_t k = cap; k < out.size(); ++k) EXPECT_EQ(out[k], 0xA5) << "written past the capacity";
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return {n, out};
}

Bytes decompress(const Bytes& frame, std::uint64_t count, std::uint8_t dtype, std::int64_t* code = nullptr) {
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
void expect_within(const Array& a, const Bytes& decoded, double bound) {
    const std::uint32_t w = width(a.dtype);
    const Array d{a.dtype, a.shape, decoded};
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < a.count() && bad < 5; ++i) {
        const bool same_bits = std::memcmp(a.data.data() + i * w, decoded.data() + i * w, w) == 0;
        const double x = value_at(a, i);
        const double y = value_at(d, i);
        bool ok;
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

std::uint64_t overhead_allowed(const Array& a) { return 64 + 8 * a.shape.size(); }

// ------------------------------------------------------------ round trips

const std::uint8_t ALL_DTYPES[] = {ORB_IOT_FIT_FLOAT64, ORB_IOT_FIT_FLOAT32, ORB_IOT_FIT_INT8,  ORB_IOT_FIT_INT16,
                                   ORB_IOT_FIT_INT32,   ORB_IOT_FIT_INT64,   ORB_IOT_FIT_UINT8, ORB_IOT_FIT_UINT16,
                                   ORB_IOT_FIT_UINT32,  ORB_IOT_FIT_UINT64};

struct BoundCase {
    const char* name;
    double value;
    std::uint8_t kind;
};
const BoundCase BOUNDS[] = {
    {"lossless", 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE},
    {"absolute 3", 3.0, ORB_IOT_FIT_BOUND_ABSOLUTE},
    {"1 % of range", 0.01, ORB_IOT_FIT_BOUND_RELATIVE},
    {"0.1 % of range", 0.001, ORB_IOT_FIT_BOUND_RELATIVE},
    {"1e-9 of range", 1e-9, ORB_IOT_FIT_BOUND_RELATIVE},
};

TEST(Frame, RoundTripEveryDtypeShapeAndBound) {
    const std::vector<std::vector<std::uint64_t>> shapes = {{}, {0}, {1}, {7}, {3, 0, 2}, {3, 5}, {2, 3, 4}, {70000}};
    for (const std::uint8_t dtype : ALL_DTYPES)
        for (const auto& shape : shapes)
            for (const BoundCase& b : BOUNDS) {
                SCOPED_TRACE("dtype " + std::to_string(dtype) + ", " + std::to_string(shape.size()) + " dims, " + b.name);
                const Array a = make_array(dtype, shape);
                const Compressed c = compress(a, b.value, b.kind);
                ASSERT_GT(c.code, 0);
                EXPECT_LE(c.frame.size(), a.data.size() + overhead_allowed(a));
                orb_iot_fit_frame_info info{};
                ASSERT_EQ(orb_iot_fit_frame_inspect(c.frame.data(), c.frame.size(), &info), 0);
                EXPECT_EQ(info.dtype, dtype);
                ASSERT_EQ(info.ndim, shape.size());
                for (std::size_t d = 0; d < shape.size(); ++d) EXPECT_EQ(info.shape[d], shape[d]);
                EXPECT_EQ(info.element_count, a.count());
                if (b.value == 0.0) {
                    EXPECT_EQ(info.max_error, 0.0);
                }
                if (b.kind == ORB_IOT_FIT_BOUND_ABSOLUTE) {
                    EXPECT_EQ(info.max_error, b.value);
                }
                expect_within(a, decompress(c.frame, a.count(), dtype), info.max_error);
            }
}

TEST(Frame, ThoroughEffortAndLongSmoothSeriesCompress) {
    const Array a = make_array(ORB_IOT_FIT_FLOAT64, {140000});  // past two windows
    for (const std::uint8_t effort : {ORB_IOT_FIT_FAST, ORB_IOT_FIT_THOROUGH}) {
        const Compressed c = compress(a, 0.01, ORB_IOT_FIT_BOUND_RELATIVE, effort);
        ASSERT_GT(c.code, 0);
        EXPECT_LT(c.frame.size() * 4, a.data.size()) << "effort " << int(effort);
        orb_iot_fit_frame_info info{};
        ASSERT_EQ(orb_iot_fit_frame_inspect(c.frame.data(), c.frame.size(), &info), 0);
        EXPECT_EQ(info.raw_elements, 0u);
        expect_within(a, decompress(c.frame, a.count(), a.dtype), info.max_error);
    }
}

// The packets work in the data's own scale: the same series scaled by 1e-12
// and 1e6 gives frames of nearly the same size.
TEST(Frame, SizeDoesNotDependOnTheDataScale) {
    std::vector<std::size_t> sizes;
    for (const double magnitude : {1e-12, 1.0, 1e6, 1e300}) {
        const Array a = make_array(ORB_IOT_FIT_FLOAT64, {5000}, magnitude);
        const Compressed c = compress(a, 0.01, ORB_IOT_FIT_BOUND_RELATIVE);
        ASSERT_GT(c.code, 0);
        sizes.push_back(c.frame.size());
    }
    const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
    EXPECT_LE(static_cast<double>(*hi), 1.05 * static_cast<double>(*lo));
}

TEST(Frame, ExtremeValuesOfEachKind) {
    struct Case {
        const char* name;
        Array a;
        double bound;
    };
    auto f64 = [](std::vector<double> v) {
        Array a{ORB_IOT_FIT_FLOAT64, {v.size()}, Bytes(v.size() * 8)};
        std::memcpy(a.data.data(), v.data(), a.data.size());
        return a;
    };
    auto i64 = [](std::vector<std::int64_t> v) {
        Array a{ORB_IOT_FIT_INT64, {v.size()}, Bytes(v.size() * 8)};
        std::memcpy(a.data.data(), v.data(), a.data.size());
        return a;
    };
    auto u64 = [](std::vector<std::uint64_t> v) {
        Array a{ORB_IOT_FIT_UINT64, {v.size()}, Bytes(v.size() * 8)};
        std::memcpy(a.data.data(), v.data(), a.data.size());
        return a;
    };
    const double big = std::numeric_limits<double>::max();
    const std::int64_t i_max = std::numeric_limits<std::int64_t>::max(), i_min = std::numeric_limits<std::int64_t>::min();
    const std::vector<Case> cases = {
        {"doubles across the whole range", f64({big, -big, 1e-300, 0.0, -0.0, 5e-324, 1.0, big}), 1e-3},
        {"doubles near the top, lossy", f64({big, big * 0.999, big * 0.998, -big}), big * 1e-3},
        {"tiny doubles", f64({1e-310, 2e-310, 3e-310, 2.5e-310, 1e-311}), 1e-312},
        {"int64 beyond 2^53, lossless", i64({i_max, i_min, i_max - 1, (1LL << 53) + 1, -(1LL << 53) - 1, 0}), 0.0},
        {"int64 beyond 2^53, within 10", i64({i_max, i_max - 3, (1LL << 60) + 7, (1LL << 60) + 9, i_min + 5}), 10.0},
        {"uint64 near its top", u64({~0ull, ~0ull - 1, 1ull << 63, 12345, 0}), 0.0},
        {"uint64 near its top, within 1000", u64({~0ull, ~0ull - 500, (1ull << 63) + 3, 0}), 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Compressed f = compress(c.a, c.bound, ORB_IOT_FIT_BOUND_ABSOLUTE);
        ASSERT_GT(f.code, 0);
        expect_within(c.a, decompress(f.frame, c.a.count(), c.a.dtype), c.bound);
    }
}

TEST(Frame, ConstantArraysStoreTheirConstant) {
    for (const std::uint8_t dtype : {ORB_IOT_FIT_FLOAT64, ORB_IOT_FIT_INT16}) {
        Array a = make_array(dtype, {100, 100});
        for (std::uint64_t i = 1; i < a.count(); ++i)
            std::memcpy(a.data.data() + i * width(dtype), a.data.data(), width(dtype));
        for (const BoundCase& b : BOUNDS) {
            const Compressed c = compress(a, b.value, b.kind);
            ASSERT_GT(c.code, 0);
            orb_iot_fit_frame_info info{};
            ASSERT_EQ(orb_iot_fit_frame_inspect(c.frame.data(), c.frame.size(), &info), 0);
            EXPECT_EQ(info.constant_segments, 1u);
            EXPECT_EQ(info.constant_elements, a.count());
            EXPECT_LT(c.frame.size(), 40u);
            expect_within(a, decompress(c.frame, a.count(), dtype), 0.0);
        }
    }
}

// Noise at a bound far below it: no packet pays, and the frame stays within
// its overhead of the raw bytes.
TEST(Frame, IncompressibleDataStaysNearItsOwnSize) {
    for (const std::uint8_t dtype : {ORB_IOT_FIT_FLOAT64, ORB_IOT_FIT_FLOAT32, ORB_IOT_FIT_INT8}) {
        Array a{dtype, {4, 2500}, Bytes(10000 * width(dtype))};
        std::mt19937_64 rng(5);
        for (auto& b : a.data) b = static_cast<std::uint8_t>(rng());
        if (is_float(dtype))  // keep them finite: clear the top exponent bit
            for (std::uint64_t i = 0; i < a.count(); ++i) a.data[i * width(dtype) + width(dtype) - 1] &= 0x3F;
        for (const double bound : {0.0, 1e-30}) {
            const Compressed c = compress(a, bound, ORB_IOT_FIT_BOUND_ABSOLUTE);
            ASSERT_GT(c.code, 0);
            EXPECT_LE(c.frame.size(), a.data.size() + overhead_allowed(a));
            expect_within(a, decompress(c.frame, a.count(), dtype), bound);
        }
    }
}

// ------------------------------------------------------------ NaN and infinities

TEST(Frame, NonFiniteValuesKeepTheirPositionsAndBits) {
    const std::uint64_t quiet = 0x7FF8000000000000u, payload = 0x7FF80000DEADBEEFu, negative = 0xFFF8000000000123u,
                        signalling = 0x7FF0000000000001u, inf = 0x7FF0000000000000u, ninf = 0xFFF0000000000000u;
    const std::uint32_t q32 = 0x7FC00000u, p32 = 0x7FC0BEEFu, s32 = 0x7F800001u, inf32 = 0x7F800000u, ninf32 = 0xFF800000u;
    struct Layout {
        const char* name;
        std::vector<std::pair<std::uint64_t, int>> at;  // position, pattern index
        std::uint64_t count;
    };
    const std::vector<Layout> layouts = {
        {"scattered", {{0, 0}, {5, 1}, {6, 1}, {7, 2}, {100, 3}, {101, 4}, {102, 5}, {2999, 0}}, 3000},
        {"a long gap of missing readings", {}, 3000},
        {"all of them", {}, 64},
    };
    for (const std::uint8_t dtype : {ORB_IOT_FIT_FLOAT64, ORB_IOT_FIT_FLOAT32})
        for (const Layout& l : layouts)
            for (const double bound : {0.0, 0.5}) {
                SCOPED_TRACE(std::string(l.name) + (dtype == ORB_IOT_FIT_FLOAT64 ? " f64" : " f32"));
                Array a = make_array(dtype, {l.count});
                auto set = [&](std::uint64_t i, int k) {
                    if (dtype == ORB_IOT_FIT_FLOAT64) {
                        const std::uint64_t p[] = {quiet, payload, negative, signalling, inf, ninf};
                        put(a, i, p[k]);
                    } else {
                        const std::uint32_t p[] = {q32, p32, s32, inf32, ninf32, q32};
                        put(a, i, p[k]);
                    }
                };
                for (auto [i, k] : l.at) set(i, k);
                if (l.at.empty() && l.count == 3000)
                    for (std::uint64_t i = 1000; i < 2000; ++i) set(i, 0);
                if (l.count == 64)
                    for (std::uint64_t i = 0; i < 64; ++i) set(i, static_cast<int>(i % 2) * 4);
                // (A few scattered NaN may cost more in the map than raw: the
                // frame then has none, and keeps them in its raw segment.)
                const Compressed c = compress(a, bound, ORB_IOT_FIT_BOUND_ABSOLUTE);
                ASSERT_GT(c.code, 0);
                expect_within(a, decompress(c.frame, a.count(), dtype), bound);
            }
}

// More distinct NaN payloads than the map's table holds: stored raw, still
// bit for bit.
TEST(Frame, ManyDistinctNanPayloadsStayExact) {
    Array a = make_array(ORB_IOT_FIT_FLOAT64, {1000});
    for (std::uint64_t i = 0; i < 1000; i += 2) put(a, i, 0x7FF8000000000000u | i);
    const Compressed c = compress(a, 1.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(c.code, 0);
    EXPECT_LE(c.frame.size(), a.data.size() + overhead_allowed(a));
    expect_within(a, decompress(c.frame, a.count(), a.dtype), 1.0);
}

// ------------------------------------------------------------ refusals

TEST(Frame, CompressRefusesBadArguments) {
    const Array a = make_array(ORB_IOT_FIT_FLOAT64, {10});
    const std::uint64_t shape[] = {10};
    Bytes out(1000);
    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(10, ORB_IOT_FIT_THOROUGH));
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    auto run = [&](const void* data, std::uint8_t dtype, const std::uint64_t* s, std::uint32_t ndim,
                   const orb_iot_fit_frame_options* opt, std::uint64_t cap) {
        return orb_iot_fit_frame_compress(data, dtype, s, ndim, opt, out.data(), cap);
    };
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &o, out.size()) > 0, true);
    EXPECT_EQ(run(nullptr, ORB_IOT_FIT_FLOAT64, shape, 1, &o, out.size()), ORB_IOT_ERR_NULL);
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, nullptr, 1, &o, out.size()), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_fit_frame_compress(a.data.data(), 1, shape, 1, &o, nullptr, 100), ORB_IOT_ERR_NULL);
    EXPECT_EQ(run(a.data.data(), 0, shape, 1, &o, out.size()), ORB_IOT_ERR_INVALID);
    EXPECT_EQ(run(a.data.data(), 11, shape, 1, &o, out.size()), ORB_IOT_ERR_INVALID);
    const std::vector<std::uint64_t> many(65, 1);
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, many.data(), 65, &o, out.size()), ORB_IOT_ERR_INVALID);
    const std::uint64_t overflowing[] = {1ull << 40, 1ull << 40};
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, overflowing, 2, &o, out.size()), ORB_IOT_ERR_INVALID);
    EXPECT_EQ(orb_iot_fit_frame_bound(ORB_IOT_FIT_FLOAT64, overflowing, 2), 0u);
    for (const double bad : {-1.0, std::nan(""), static_cast<double>(INFINITY)}) {
        orb_iot_fit_frame_options b = o;
        b.max_error = bad;
        EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &b, out.size()), ORB_IOT_FIT_ERR_BOUND);
    }
    orb_iot_fit_frame_options b = o;
    b.bound_kind = 2;
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &b, out.size()), ORB_IOT_FIT_ERR_OPTION);
    b = o;
    b.effort = 2;
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &b, out.size()), ORB_IOT_FIT_ERR_OPTION);
    b = o;
    b.scratch_size = orb_iot_fit_frame_scratch_size(10, ORB_IOT_FIT_FAST) - 1;
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &b, out.size()), ORB_IOT_ERR_CAPACITY);
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, nullptr, out.size()), ORB_IOT_ERR_CAPACITY);
    // Too little room: refused, nothing written past it.
    std::fill(out.begin(), out.end(), 0xA5);
    EXPECT_EQ(run(a.data.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &o, 20), ORB_IOT_ERR_CAPACITY);
    EXPECT_TRUE(std::all_of(out.begin() + 20, out.end(), [](std::uint8_t v) { return v == 0xA5; }));
    // An empty array needs no data and no scratch.
    const std::uint64_t empty[] = {0, 5};
    EXPECT_GT(orb_iot_fit_frame_compress(nullptr, ORB_IOT_FIT_INT8, empty, 2, nullptr, out.data(), out.size()), 0);
}

// CRC-32 bit by bit, independent of the library's table.
std::uint32_t reference_crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// A frame without packets, written by hand: header fields, then `body`
// (map and segments), then the checksum over everything.
Bytes read_bytes(const std::string& path) {
    Bytes bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

Bytes hand_frame(std::uint8_t dtype, std::uint8_t flags, std::vector<std::uint64_t> dims, const Bytes& body,
                 std::uint8_t version = 1) {
    Bytes f = {'O', 'R', 'B', 'F', version, dtype, flags, static_cast<std::uint8_t>(dims.size())};
    for (std::uint64_t d : dims) {
        while (d >= 0x80) {
            f.push_back(static_cast<std::uint8_t>(d | 0x80));
            d >>= 7;
        }
        f.push_back(static_cast<std::uint8_t>(d));
    }
    f.insert(f.end(), body.begin(), body.end());
    const std::uint32_t crc = reference_crc32(f.data(), f.size());
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    return f;
}

TEST(Frame, HandMadeFrameDecodes) {
    // int16 [2, 3]: raw 7, -2; constant 5 three times; raw 300.
    const Bytes f = hand_frame(ORB_IOT_FIT_INT16, 0, {2, 3},
                               {0, 2, 7, 0, 0xFE, 0xFF, 1, 3, 5, 0, 0, 1, 0x2C, 0x01});
    std::int16_t out[6] = {};
    ASSERT_EQ(orb_iot_fit_frame_decompress(f.data(), f.size(), out, sizeof out, 6), 6);
    EXPECT_EQ(std::vector<std::int16_t>(out, out + 6), (std::vector<std::int16_t>{7, -2, 5, 5, 5, 300}));
    // float64 [4] with a map: one pattern (+inf), runs at 0 (length 1) and
    // after two finite values (length 1); a constant 2.5 for the two finite.
    Bytes body = {1};
    const std::uint64_t inf = 0x7FF0000000000000u, c = std::bit_cast<std::uint64_t>(2.5);
    for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(inf >> (8 * k)));
    body.insert(body.end(), {2, 0, 1, 2, 1, 1, 2});
    for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(c >> (8 * k)));
    const Bytes g = hand_frame(ORB_IOT_FIT_FLOAT64, 0x04, {4}, body);
    double y[4] = {};
    ASSERT_EQ(orb_iot_fit_frame_decompress(g.data(), g.size(), y, sizeof y, 4), 4);
    EXPECT_EQ(y[0], INFINITY);
    EXPECT_EQ(y[1], 2.5);
    EXPECT_EQ(y[2], 2.5);
    EXPECT_EQ(y[3], INFINITY);
}

TEST(Frame, HostileFramesAreRefusedWithTheirCode) {
    // Where the exact code depends on bytes the change shifts around.
    constexpr std::int64_t ANY_REFUSAL = 1;
    const Bytes raw_body = {0, 2, 7, 0, 0xFE, 0xFF};  // int16 [2]: 7, -2
    Bytes valid = compress(make_array(ORB_IOT_FIT_FLOAT64, {500}), 0.01, ORB_IOT_FIT_BOUND_RELATIVE).frame;
    ASSERT_FALSE(valid.empty());
    // A packet segment made by hand around one packet of 500 values: scale
    // 1 (a binary32), multiplier 0, the packet's length and bytes, then 0.
    std::vector<double> ramp(500);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.01 * static_cast<double>(i % 50);
    std::uint8_t packet[4096];
    std::uint32_t covered = 0;
    const std::int32_t length = orb_iot_fit_encode(ramp.data(), ramp.size(), 0.5, nullptr, packet, sizeof packet,
                                                   &covered, nullptr);
    ASSERT_GT(length, 0);
    ASSERT_EQ(covered, ramp.size());
    ASSERT_LT(length, 128);
    Bytes packet_body = {2, 0, 0, 0x80, 0x3F, 0, static_cast<std::uint8_t>(length)};
    packet_body.insert(packet_body.end(), packet, packet + length);
    packet_body.push_back(0);
    Bytes packets = hand_frame(ORB_IOT_FIT_FLOAT64, 0, {500}, packet_body);
    {
        // The frame's checksum leaves the packet's bytes out.
        packets.resize(packets.size() - 4);
        Bytes covered_bytes(packets.begin(), packets.begin() + 17);
        covered_bytes.insert(covered_bytes.end(), packets.begin() + 17 + length, packets.end());
        const std::uint32_t crc = reference_crc32(covered_bytes.data(), covered_bytes.size());
        for (int k = 0; k < 4; ++k) packets.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    }
    std::vector<double> back(500);
    ASSERT_EQ(orb_iot_fit_frame_decompress(packets.data(), packets.size(), back.data(), 500 * 8, 500), 500);
    Bytes bad_packet = packets;
    bad_packet[8 + 2 + 7 + 12] ^= 0x40;  // a payload byte: the packet's own checksum catches it, not the frame's

    Bytes trailing = valid;
    trailing.push_back(0);
    Bytes flipped_header = valid;
    flipped_header[8] ^= 0x01;  // a dimension

    struct Case {
        const char* name;
        Bytes frame;
        std::int64_t info_code, decode_code;
        std::uint64_t max_elements = 1000;
    };
    // 10^12 NaN in nine bytes of map: info describes it, decoding refuses it
    // before touching the output.
    const Bytes nan_flood = hand_frame(ORB_IOT_FIT_FLOAT64, 0x04, {1000000000000ull},
                                       {1, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F, 1, 0, 0x80, 0xA0, 0x94, 0xA5, 0x8D, 0x1D});
    const std::vector<Case> cases = {
        {"empty", {}, ORB_IOT_ERR_NULL, ORB_IOT_ERR_NULL},
        {"a bare packet", Bytes{0x52, 0x4F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}, ORB_IOT_FIT_ERR_NOT_FRAME, ORB_IOT_FIT_ERR_NOT_FRAME},
        {"the old container", Bytes{'O', 'R', 'B', 'S', 0, 0, 0, 0}, ORB_IOT_FIT_ERR_NOT_FRAME, ORB_IOT_FIT_ERR_NOT_FRAME},
        {"magic only", Bytes{'O', 'R', 'B'}, ORB_IOT_FIT_ERR_TRUNCATED, ORB_IOT_FIT_ERR_TRUNCATED},
        {"version 5", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, raw_body, 5), ORB_IOT_FIT_ERR_VERSION, ORB_IOT_FIT_ERR_VERSION},
        {"dtype 11", hand_frame(11, 0, {2}, raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"reserved flag bit", hand_frame(ORB_IOT_FIT_INT16, 0x08, {2}, raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a map on integers", hand_frame(ORB_IOT_FIT_INT16, 0x04, {2}, raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"65 dimensions", hand_frame(ORB_IOT_FIT_INT16, 0, std::vector<std::uint64_t>(65, 1), raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"shape says 3, segments hold 2", hand_frame(ORB_IOT_FIT_INT16, 0, {3}, raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"shape says 1, segments hold 2", hand_frame(ORB_IOT_FIT_INT16, 0, {1}, raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"shape overflows 64 bits", hand_frame(ORB_IOT_FIT_INT16, 0, {1ull << 40, 1ull << 40}, raw_body), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        // Whatever the order, a zero dimension does not excuse the others.
        {"shape overflows 64 bits before a 0", hand_frame(ORB_IOT_FIT_INT16, 0, {1ull << 40, 1ull << 40, 0}, {}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"shape overflows 64 bits after a 0", hand_frame(ORB_IOT_FIT_INT16, 0, {0, 1ull << 40, 1ull << 40}, {}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a 0 dimension first, then others", hand_frame(ORB_IOT_FIT_INT16, 0, {0, 1ull << 30, 3}, {}), 0, 0},
        {"raw segment past the end", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, {0, 2, 7, 0}), ORB_IOT_FIT_ERR_TRUNCATED, ORB_IOT_FIT_ERR_TRUNCATED},
        {"raw segment claiming 2^55 elements", hand_frame(ORB_IOT_FIT_INT16, 0, {1ull << 55}, {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 1}), ORB_IOT_FIT_ERR_TRUNCATED, ORB_IOT_FIT_ERR_TRUNCATED},
        {"overlong varint", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, {0, 0x82, 0x00, 7, 0, 0xFE, 0xFF}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"unknown segment kind", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, {9, 2, 7, 0, 0xFE, 0xFF}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"packet segment without packets", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, {2, 0, 0, 0x80, 0x3F, 0, 0}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"packet length below 14", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, {2, 0, 0, 0x80, 0x3F, 0, 5, 1, 2, 3, 4, 5, 0}), ORB_IOT_FIT_ERR_PACKET, ORB_IOT_FIT_ERR_PACKET},
        {"a zero scale", hand_frame(ORB_IOT_FIT_INT16, 0, {2}, {2, 0, 0, 0, 0, 0, 0}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a NaN constant", hand_frame(ORB_IOT_FIT_FLOAT32, 0, {2}, {1, 2, 0, 0, 0xC0, 0x7F}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a finite pattern in the map", hand_frame(ORB_IOT_FIT_FLOAT32, 0x04, {2}, {1, 0, 0, 0x80, 0x3F, 1, 0, 2}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"map runs past the end", hand_frame(ORB_IOT_FIT_FLOAT32, 0x04, {2}, {1, 0, 0, 0xC0, 0x7F, 1, 1, 2}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a NaN bound", hand_frame(ORB_IOT_FIT_INT16, 0x01, {2}, {0, 0, 0xC0, 0x7F, 0, 2, 7, 0, 0xFE, 0xFF}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"10^12 NaN", nan_flood, 0, ORB_IOT_FIT_ERR_TOO_LARGE},
        {"a byte after the checksum", trailing, ANY_REFUSAL, ANY_REFUSAL},
        // The last lattice segment holds whatever count the shape says: the checksum catches it.
        {"a changed dimension", flipped_header, ORB_IOT_FIT_ERR_CHECKSUM, ORB_IOT_FIT_ERR_CHECKSUM},
        {"a damaged packet", bad_packet, 0, ORB_IOT_FIT_ERR_PACKET},
        {"more elements than the caller takes", valid, 0, ORB_IOT_FIT_ERR_TOO_LARGE, 499},
    };
    auto expect_code = [](std::int64_t got, std::int64_t want) {
        if (want == ANY_REFUSAL) EXPECT_LT(got, 0);
        else EXPECT_EQ(got, want);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orb_iot_fit_frame_info info{};
        expect_code(orb_iot_fit_frame_inspect(c.frame.empty() ? nullptr : c.frame.data(), c.frame.size(), &info), c.info_code);
        std::vector<double> out(1000, 0.0);
        const std::int64_t r = orb_iot_fit_frame_decompress(c.frame.empty() ? nullptr : c.frame.data(), c.frame.size(),
                                                            out.data(), out.size() * 8, c.max_elements);
        expect_code(r, c.decode_code);
        if (r != ORB_IOT_FIT_ERR_PACKET) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; })) << "written before refusing";
        }
    }
    EXPECT_EQ(orb_iot_fit_frame_inspect(nan_flood.data(), nan_flood.size(), nullptr), ORB_IOT_ERR_NULL);
    orb_iot_fit_frame_info info{};
    ASSERT_EQ(orb_iot_fit_frame_inspect(nan_flood.data(), nan_flood.size(), &info), 0);
    EXPECT_EQ(info.nonfinite_count, 1000000000000ull);
}

// Every prefix of a valid frame is refused, and so is every single-bit
// change outside its packets, with a defined code and no write.
// ------------------------------------------------------------ lattice segments

Array doubles(const std::vector<double>& v) {
    Array a{ORB_IOT_FIT_FLOAT64, {v.size()}, Bytes(v.size() * 8)};
    std::memcpy(a.data.data(), v.data(), a.data.size());
    return a;
}

TEST(Frame, LatticeKeepsGridsAndDecimals) {
    // Readings in tenths with noise of a few tenths; NaN, -0.0 and a value
    // off the grid among them (kept bit for bit lossless, within the bound
    // otherwise).
    std::mt19937_64 rng(7);
    std::vector<double> tenths(3000);
    long level = 200;
    for (double& v : tenths) {
        level += static_cast<long>(rng() % 5) - 2;
        v = static_cast<double>(level) / 10.0;
    }
    tenths[10] = -0.0;
    tenths[11] = 0.1 + 0.2;  // no decimal: 0.30000000000000004
    tenths[12] = NAN;
    const Array a = doubles(tenths);
    // Lossless, and a bound below half the grid: every value bit for bit,
    // version 3 for the lattice segment, far below the raw bytes.
    for (const double bound : {0.0, 0.04}) {
        SCOPED_TRACE(bound);
        const Compressed c = compress(a, bound, ORB_IOT_FIT_BOUND_ABSOLUTE);
        ASSERT_GT(c.code, 0);
        EXPECT_EQ(c.frame[4], 3);
        EXPECT_LT(c.frame.size() * 4, a.data.size());
        const Bytes back = decompress(c.frame, a.count(), a.dtype);
        for (std::size_t i = 0; i < tenths.size(); ++i) {
            if ((i != 10 && i != 11) || bound == 0.0) {
                EXPECT_EQ(std::memcmp(back.data() + 8 * i, a.data.data() + 8 * i, 8), 0) << i;
            }
        }
        expect_within(a, back, bound);
    }
    // A bound of a few grid steps stays within it on every dtype the data fits.
    for (const std::uint8_t dtype : {ORB_IOT_FIT_FLOAT32, ORB_IOT_FIT_INT16, ORB_IOT_FIT_INT64, ORB_IOT_FIT_UINT16}) {
        SCOPED_TRACE(int(dtype));
        Array b = make_array(dtype, {5000});
        const Compressed c = compress(b, 2.5, ORB_IOT_FIT_BOUND_ABSOLUTE);
        ASSERT_GT(c.code, 0);
        expect_within(b, decompress(c.frame, b.count(), dtype), 2.5);
    }
}

TEST(Frame, LosslessDecimalsOnACoarserGridCodeAsTheirCounts) {
    // Readings kept to 0.05 or to 0.2 (a wind speed, a pressure), written
    // as decimals: their hundredths or tenths are all multiples of 5 or 2,
    // and cost no more than the counts themselves; a value off the grid
    // and a NaN go beside them, all bit for bit.
    // Steps of 3 to 7 counts, so that the first values' smallest step does
    // not give the grid away.
    std::mt19937_64 rng(5);
    std::vector<long> counts(4000);
    long level = 3000;
    for (long& v : counts) {
        constexpr long STEPS[] = {-7, -5, -3, 3, 5, 7};
        level += STEPS[rng() % 6];
        v = level;
    }
    Array as_counts{ORB_IOT_FIT_INT64, {counts.size()}, Bytes(counts.size() * 8)};
    for (std::size_t i = 0; i < counts.size(); ++i) put(as_counts, i, static_cast<std::int64_t>(counts[i]));
    const Compressed reference = compress(as_counts, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(reference.code, 0);
    for (const auto& [resolution, per] : {std::pair{5L, 100.0}, std::pair{2L, 10.0}}) {
        SCOPED_TRACE(per);
        std::vector<double> readings(counts.size());
        for (std::size_t i = 0; i < counts.size(); ++i)
            readings[i] = static_cast<double>(counts[i] * resolution) / per;  // as the decimal reads
        readings[100] = 0.1 + 0.2;
        readings[200] = NAN;
        const Array a = doubles(readings);
        const Compressed c = compress(a, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
        ASSERT_GT(c.code, 0);
        EXPECT_LE(c.frame.size(), reference.frame.size() + 32);  // the value off the grid, the NaN
        const Bytes back = decompress(c.frame, a.count(), a.dtype);
        EXPECT_EQ(back, a.data);
    }
}

TEST(Frame, LosslessSignedIntegersOfEveryWidthCodeAlike) {
    // Counts that wander across zero: kept exactly, the negative ones
    // included, on the same lattice whatever the width holding them, so
    // every signed width takes the bytes int64 takes.
    std::mt19937_64 rng(11);
    std::vector<long> counts(3000);
    long level = 0;
    for (long& v : counts) {
        level = std::clamp(level + static_cast<long>(rng() % 7) - 3, -120L, 120L);
        v = level;
    }
    auto array_of = [&](std::uint8_t dtype) {
        Array a{dtype, {counts.size()}, Bytes(counts.size() * width(dtype))};
        for (std::size_t i = 0; i < counts.size(); ++i) {
            switch (dtype) {
                case ORB_IOT_FIT_INT8: put(a, i, static_cast<std::int8_t>(counts[i])); break;
                case ORB_IOT_FIT_INT16: put(a, i, static_cast<std::int16_t>(counts[i])); break;
                case ORB_IOT_FIT_INT32: put(a, i, static_cast<std::int32_t>(counts[i])); break;
                default: put(a, i, static_cast<std::int64_t>(counts[i])); break;
            }
        }
        return a;
    };
    const Array wide = array_of(ORB_IOT_FIT_INT64);
    const Compressed reference = compress(wide, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(reference.code, 0);
    EXPECT_LT(reference.frame.size() * 2, counts.size());  // about 2.5 bits a count
    for (const std::uint8_t dtype : {ORB_IOT_FIT_INT8, ORB_IOT_FIT_INT16, ORB_IOT_FIT_INT32}) {
        SCOPED_TRACE(int(dtype));
        const Array a = array_of(dtype);
        const Compressed c = compress(a, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
        ASSERT_GT(c.code, 0);
        EXPECT_LE(c.frame.size(), reference.frame.size() + 8);
        expect_within(a, decompress(c.frame, a.count(), dtype), 0.0);
    }
}

TEST(Frame, IntegersOnACoarserGridCostWhatTheirCountsCost) {
    // A 12-bit converter's counts left-aligned in 16 bits (multiples of 16)
    // cost what the counts themselves cost, lossless and within a bound
    // below half the grid; so do readings in tens.
    std::mt19937_64 rng(12);
    std::vector<std::int16_t> counts(4000), aligned(4000);
    long level = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        level = std::clamp(level + static_cast<long>(rng() % 21) - 10, -2000L, 2000L);
        counts[i] = static_cast<std::int16_t>(level);
        aligned[i] = static_cast<std::int16_t>(level * 16);
    }
    auto array_of = [](const std::vector<std::int16_t>& v) {
        Array a{ORB_IOT_FIT_INT16, {v.size()}, Bytes(2 * v.size())};
        std::memcpy(a.data.data(), v.data(), a.data.size());
        return a;
    };
    const Compressed plain = compress(array_of(counts), 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(plain.code, 0);
    for (const double bound : {0.0, 7.0}) {
        SCOPED_TRACE(bound);
        const Array a = array_of(aligned);
        const Compressed c = compress(a, bound, ORB_IOT_FIT_BOUND_ABSOLUTE);
        ASSERT_GT(c.code, 0);
        EXPECT_LE(c.frame.size(), plain.frame.size() + 8);
        expect_within(a, decompress(c.frame, a.count(), a.dtype), bound);
    }
}

TEST(Frame, EarlierLatticeCodingsStillRead) {
    // The worked frame of the format document in both codings: version 2
    // codes every decision in the range coder, version 3 leads with R.
    const double hundredths[8] = {19.45, 19.5, 19.55, 19.6, 19.6, 19.65, 19.7, 19.75};
    const Bytes head = {4, 0x46, 0x00, 0x00, 0xA0, 0x41, 0x8A, 0x06, 0x00};
    for (const std::uint8_t version : {2, 3}) {
        Bytes body = head;
        if (version == 3) body.push_back(2);
        body.insert(body.end(), {0x62, 0x22});
        const Bytes frame = hand_frame(ORB_IOT_FIT_FLOAT64, 0, {8}, body, version);
        double out[8] = {};
        ASSERT_EQ(orb_iot_fit_frame_decompress(frame.data(), frame.size(), out, sizeof out, 8), 8) << int(version);
        EXPECT_EQ(std::memcmp(out, hundredths, sizeof out), 0) << int(version);
    }
    // Version 2 frames of real series (the adaptive predictor and the plain
    // bits among them), written before version 3, read to the values they
    // were written with (FNV-1a of the doubles).
    struct Fixture {
        const char* name;
        std::uint64_t count, hash;
    };
    for (const Fixture& f : {Fixture{"vibration_kobe_seismograph", 3048, 0x4b418c148cce7f32},
                             Fixture{"ecg_scipy-mitbih208_short", 1800, 0x5c6c9980f771a4d6},
                             Fixture{"temperature_chicago_daily", 5698, 0x3fb5b8202cf3ed58}}) {
        SCOPED_TRACE(f.name);
        const Bytes frame = read_bytes(std::string(ORB_IOT_TEST_FIXTURE_DIR) + "/frame_v2_" + f.name + ".orbf");
        ASSERT_GT(frame.size(), 5u);
        EXPECT_EQ(frame[4], 2);
        const Bytes back = decompress(frame, f.count, ORB_IOT_FIT_FLOAT64);
        ASSERT_EQ(back.size(), f.count * 8);
        std::uint64_t h = 1469598103934665603ull;
        for (const std::uint8_t b : back) h = (h ^ b) * 1099511628211ull;
        EXPECT_EQ(h, f.hash);
    }
}

TEST(Frame, DecimalGridsTakeTheSameBytesAtEveryScale) {
    // Whole degrees: at 1 % of the range the grid is kept, its step 1, 10^-12
    // or 10^6 by scale, each stored as a power of ten.
    std::mt19937_64 rng(4);
    std::vector<double> degrees(1100);
    long level = 9;
    for (double& v : degrees) {
        level = std::clamp(level + static_cast<long>(rng() % 3) - 1, 3L, 15L);
        v = static_cast<double>(level);
    }
    std::vector<std::size_t> sizes;
    for (const double scale : {1e-12, 1.0, 1e6}) {
        std::vector<double> scaled = degrees;
        for (double& v : scaled) v *= scale;
        const Array a = doubles(scaled);
        const Compressed c = compress(a, 0.01, ORB_IOT_FIT_BOUND_RELATIVE);
        ASSERT_GT(c.code, 0);
        expect_within(a, decompress(c.frame, a.count(), a.dtype), 0.01 * 12.0 * scale);
        sizes.push_back(c.frame.size());
    }
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[1], sizes[2]);
}

TEST(Frame, FramesWithoutLatticeStayVersion1) {
    const Array constant = doubles(std::vector<double>(100, 3.25));
    const Compressed c = compress(constant, 0.01, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(c.code, 0);
    EXPECT_EQ(c.frame[4], 1);
    std::vector<double> noise(64);
    std::mt19937_64 rng(3);
    // Doubles of every magnitude from 2^-60 to 2^60: no lattice holds them.
    for (double& v : noise) v = std::bit_cast<double>((rng() >> 12) | ((0x3C3u + rng() % 120) << 52));
    const Compressed r = compress(doubles(noise), 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(r.code, 0);
    EXPECT_EQ(r.frame[4], 1);
}

TEST(Frame, HostileLatticeSegmentsAreRefused) {
    // int8 [n], a lattice segment: form 0 (order 0, binary32 step), n, the
    // step, zigzag m, no exceptions, an empty coded stream (it reads as
    // zeros: every residual 0, every k 0, so every value m * step).
    auto lattice = [](std::uint64_t n, std::uint8_t form, float step, std::uint8_t m, const Bytes& tail = {0, 0},
                      std::uint8_t version = 2) {
        Bytes body = {4, form};
        for (std::uint64_t v = n; ; v >>= 7) {
            body.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(step);
        for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
        body.push_back(m);
        body.insert(body.end(), tail.begin(), tail.end());
        return hand_frame(ORB_IOT_FIT_INT8, 0, {n}, body, version);
    };
    std::int8_t out[8] = {};
    const Bytes fine = lattice(3, 0, 20.0f, 2);  // 20, 20, 20
    ASSERT_EQ(orb_iot_fit_frame_decompress(fine.data(), fine.size(), out, sizeof out, 8), 3);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[2], 20);
    // The frame's last segment: no count (every value left), no length (up
    // to the checksum).
    const Bytes last = hand_frame(ORB_IOT_FIT_INT8, 0, {3}, {4, 0x40, 0x00, 0x00, 0xA0, 0x41, 2, 0}, 2);
    ASSERT_EQ(orb_iot_fit_frame_decompress(last.data(), last.size(), out, sizeof out, 8), 3);
    EXPECT_EQ(out[2], 20);
    // Version 3: R = 0, no plain bits; the empty range-coded stream reads
    // as zeros all the same.
    const Bytes split = lattice(3, 0, 20.0f, 2, {0, 1, 0}, 3);
    ASSERT_EQ(orb_iot_fit_frame_decompress(split.data(), split.size(), out, sizeof out, 8), 3);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[2], 20);
    // Version 3, a power of ten as the step: one byte, d = 1 (step 10).
    auto decimal = [](std::uint8_t form, std::uint8_t d) {
        return hand_frame(ORB_IOT_FIT_INT8, 0, {3}, {4, form, 3, d, 4, 0, 1, 0}, 3);
    };
    const Bytes tens = decimal(0x80, 1);
    ASSERT_EQ(orb_iot_fit_frame_decompress(tens.data(), tens.size(), out, sizeof out, 8), 3);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[2], 20);
    // One exception (gap 1: the second value) holding -7.
    const Bytes excepted = lattice(3, 0, 20.0f, 2, {1, 1, 0xF9, 0});
    ASSERT_EQ(orb_iot_fit_frame_decompress(excepted.data(), excepted.size(), out, sizeof out, 8), 3);
    EXPECT_EQ(out[1], -7);
    EXPECT_EQ(out[2], 20);

    struct Case {
        const char* name;
        Bytes frame;
        std::int64_t info_code, decode_code;
        std::uint64_t max_elements = 8;
    };
    const std::vector<Case> cases = {
        {"a lattice in a version 1 frame", lattice(3, 0, 20.0f, 2, {0, 0}, 1), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a reserved form bit", lattice(3, 0x80, 20.0f, 2), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"the bound's step without a bound", lattice(3, 0x10, 20.0f, 2), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a negative step", lattice(3, 0, -20.0f, 2), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"an infinite step", lattice(3, 0, INFINITY, 2), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"an exception past the count", lattice(3, 0, 20.0f, 2, {1, 3, 0xF9, 0}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"more exceptions than values", lattice(1, 0, 20.0f, 2, {2, 0, 1, 0, 1, 0}), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"coded bytes past the end", lattice(3, 0, 20.0f, 2, {0, 9, 1, 2}), ORB_IOT_FIT_ERR_TRUNCATED, ORB_IOT_FIT_ERR_TRUNCATED},
        // Values the lattice maps beyond int8, and beyond any double.
        {"a value past the dtype", lattice(3, 0, 200.0f, 2), 0, ORB_IOT_FIT_ERR_PACKET},
        {"a value past double", lattice(3, 0, 3e38f, 0x7E), 0, ORB_IOT_FIT_ERR_PACKET},
        // A stream that is all ones: residuals past every size.
        {"residuals out of range", lattice(3, 0, 20.0f, 2, {0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0, ORB_IOT_FIT_ERR_PACKET},
        // A million values from no bytes: the coder runs out and stops.
        {"a coder run past its bytes", lattice(1000000, 0, 1.0f, 0), 0, ORB_IOT_FIT_ERR_PACKET, 1000000},
        {"bytes the coder leaves unread", lattice(3, 0, 20.0f, 2, {0, 6, 0, 0, 0, 0, 0, 0}), 0, ORB_IOT_FIT_ERR_PACKET},
        // Version 3: the coded integers start with the range-coded stream's
        // length R; the plain bits follow it to the end.
        {"version 3 without R", lattice(3, 0, 20.0f, 2, {0, 0}, 3), 0, ORB_IOT_FIT_ERR_PACKET},
        {"version 3, R not the shortest varint", lattice(3, 0, 20.0f, 2, {0, 2, 0x80, 0x00}, 3), 0, ORB_IOT_FIT_ERR_PACKET},
        {"version 3, R past the bytes", lattice(3, 0, 20.0f, 2, {0, 1, 5}, 3), 0, ORB_IOT_FIT_ERR_PACKET},
        {"version 3, a plain byte left over", lattice(3, 0, 20.0f, 2, {0, 2, 0, 0}, 3), 0, ORB_IOT_FIT_ERR_PACKET},
        {"version 3, padding bits set", lattice(3, 0, 20.0f, 2, {0, 2, 0, 1}, 3), 0, ORB_IOT_FIT_ERR_PACKET},
        {"a power of ten past 10^22", decimal(0x80, 23), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a power of ten and a binary64", decimal(0x88, 1), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
        {"a power of ten and the bound's step", decimal(0x90, 1), ORB_IOT_FIT_ERR_CORRUPT, ORB_IOT_FIT_ERR_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orb_iot_fit_frame_info info{};
        EXPECT_EQ(orb_iot_fit_frame_inspect(c.frame.data(), c.frame.size(), &info), c.info_code);
        std::vector<std::int8_t> big(c.max_elements);
        EXPECT_EQ(orb_iot_fit_frame_decompress(c.frame.data(), c.frame.size(), big.data(), big.size(), c.max_elements),
                  c.decode_code);
    }
}

TEST(Frame, EveryCutAndEveryFlipOutsidePacketsIsRefused) {
    const Array a = make_array(ORB_IOT_FIT_FLOAT32, {40});
    Array with_nan = a;
    put(with_nan, 3, 0x7FC00000u);
    for (const Array* src : {&a, static_cast<const Array*>(&with_nan)}) {
        const Bytes frame = compress(*src, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE).frame;  // raw: no packets
        ASSERT_FALSE(frame.empty());
        std::vector<float> out(40);
        for (std::size_t n = 0; n < frame.size(); ++n) {
            const std::int64_t r = orb_iot_fit_frame_decompress(frame.data(), n, out.data(), 160, 40);
            EXPECT_TRUE(r == ORB_IOT_FIT_ERR_TRUNCATED || r == ORB_IOT_FIT_ERR_CORRUPT || r == ORB_IOT_FIT_ERR_CHECKSUM) << n << ": " << r;
        }
        for (std::size_t k = 0; k < frame.size() * 8; ++k) {
            Bytes f = frame;
            f[k / 8] ^= static_cast<std::uint8_t>(1u << (k % 8));
            const std::int64_t r = orb_iot_fit_frame_decompress(f.data(), f.size(), out.data(), 160, 40);
            EXPECT_LT(r, 0) << "bit " << k;
            EXPECT_NE(r, ORB_IOT_FIT_ERR_PACKET);
        }
    }
}

TEST(Frame, LosslessFloatsNearAGridComeBackThroughCorrections) {
    // Rates a calibration computed as (count * 1000) / 16400: about two in
    // three are an ulp off count / 16.4, so no lattice holds them exactly,
    // but the nearest one does within an ulp.  Kept bit for bit at about a
    // tenth of their raw size, in a frame of version 4.
    std::mt19937_64 rng(21);
    std::vector<double> rates(5000);
    long count = 300;
    for (double& v : rates) {
        count += static_cast<long>(rng() % 9) - 4;
        v = (static_cast<double>(count) * 1000.0) / 16400.0;
    }
    rates[7] = NAN;
    rates[8] = std::bit_cast<double>(std::uint64_t{0x3FF123456789ABCD});  // far from the lattice
    const Array a = doubles(rates);
    const Compressed c = compress(a, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(c.code, 0);
    EXPECT_EQ(c.frame[4], 4);
    EXPECT_LT(c.frame.size() * 8, a.data.size());
    expect_within(a, decompress(c.frame, a.count(), a.dtype), 0.0);
    // The same rates as float32 sit on count / 16.4 exactly.  Their first
    // values fit 16.3999996 as well (the inverse of their smallest step to
    // eight digits, a hair cheaper by log2 D), the counts past 200 only
    // 16.4: the simpler divisor is the one kept.
    Array f{ORB_IOT_FIT_FLOAT32, {rates.size()}, Bytes(4 * rates.size())};
    count = 0;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        count += static_cast<long>(rng() % 9) - 4;
        put(f, i, static_cast<float>((static_cast<double>(count) * 1000.0) / 16400.0));
    }
    const Compressed narrow = compress(f, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE);
    ASSERT_GT(narrow.code, 0);
    EXPECT_LT(narrow.frame.size() * 4, f.data.size());
    expect_within(f, decompress(narrow.frame, f.count(), f.dtype), 0.0);
}

TEST(Frame, CorrectedLatticeSegments) {
    // float64 [n]: a corrected lattice segment with a binary64 step, m = 0,
    // no exceptions, the integers k and the corrections d coded as the
    // encoder codes them.
    auto varint = [](Bytes& to, std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) to.push_back(static_cast<std::uint8_t>(v | 0x80));
        to.push_back(static_cast<std::uint8_t>(v));
    };
    auto frame = [&](const std::vector<std::int64_t>& k, const std::vector<std::int64_t>& d, double step,
                     std::uint8_t dtype = ORB_IOT_FIT_FLOAT64, std::uint8_t version = 4) {
        auto coded = [&](const std::vector<std::int64_t>& v) {
            Bytes out(64 + 16 * v.size()), raw(64 + 16 * v.size());
            const std::size_t n = orb_iot::lattice::encode_integers_split(v.data(), v.size(), 0, out.data(),
                                                                          out.size(), raw.data(), raw.size());
            Bytes with_length;
            varint(with_length, n);
            with_length.insert(with_length.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
            return with_length;
        };
        Bytes body = {5, 0x08};
        varint(body, k.size());
        const auto bits = std::bit_cast<std::uint64_t>(step);
        for (int b = 0; b < 8; ++b) body.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
        body.push_back(0);  // m
        body.push_back(0);  // no exceptions
        for (const Bytes& part : {coded(k), coded(d)}) body.insert(body.end(), part.begin(), part.end());
        return hand_frame(dtype, 0, {k.size()}, body, version);
    };
    auto bits_of = [](const Bytes& f, std::size_t n) {
        std::vector<std::uint64_t> out(n);
        const std::int64_t r = orb_iot_fit_frame_decompress(f.data(), f.size(), out.data(), 8 * n, n);
        EXPECT_EQ(r, static_cast<std::int64_t>(n));
        return out;
    };
    // Corrections move along the order of the doubles, across zero too:
    // 1 + 1 ulp, 1 - 1 ulp, -0.0, the negative subnormal next to it, and
    // the largest double from 2^1023.
    const double top = 0x1p1023;
    EXPECT_EQ(bits_of(frame({1, 1, 0, 0}, {1, -1, -1, -2}, 1.0), 4),
              (std::vector<std::uint64_t>{0x3FF0000000000001u, 0x3FEFFFFFFFFFFFFFu, 0x8000000000000000u,
                                          0x8000000000000001u}));
    EXPECT_EQ(bits_of(frame({1}, {(std::int64_t{1} << 52) - 1}, top), 1),
              (std::vector<std::uint64_t>{0x7FEFFFFFFFFFFFFFu}));

    std::uint64_t out[2];
    struct Case {
        const char* name;
        Bytes f;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"a correction to infinity", frame({1}, {std::int64_t{1} << 52}, top), ORB_IOT_FIT_ERR_PACKET},
        {"a correction to minus infinity", frame({-1}, {-(std::int64_t{1} << 52)}, top), ORB_IOT_FIT_ERR_PACKET},
        {"a correction past every integer", frame({1}, {std::int64_t{1} << 60}, top), ORB_IOT_FIT_ERR_PACKET},
        {"in a version 3 frame", frame({1}, {0}, 1.0, ORB_IOT_FIT_FLOAT64, 3), ORB_IOT_FIT_ERR_CORRUPT},
        {"on integers", frame({1}, {0}, 1.0, ORB_IOT_FIT_INT64), ORB_IOT_FIT_ERR_CORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orb_iot_fit_frame_decompress(c.f.data(), c.f.size(), out, sizeof out, 2), c.code);
    }
    // Fewer corrections than integers: the stream reads zeros past its end
    // only for a few bytes, then runs out.
    std::vector<std::int64_t> ones(2000, 1);
    const Bytes whole = frame(ones, ones, 1.0);
    ASSERT_EQ(bits_of(whole, ones.size())[1999], 0x3FF0000000000001u);
    const Bytes short_corrections = frame(ones, {1, 1, 1}, 1.0);
    std::vector<double> many(2000);
    EXPECT_EQ(orb_iot_fit_frame_decompress(short_corrections.data(), short_corrections.size(), many.data(),
                                           8 * many.size(), many.size()),
              ORB_IOT_FIT_ERR_PACKET);
}

TEST(Frame, DecompressChecksTheOutputBeforeWriting) {
    const Array a = make_array(ORB_IOT_FIT_UINT16, {3, 3});
    const Bytes frame = compress(a, 0.0, ORB_IOT_FIT_BOUND_ABSOLUTE).frame;
    Bytes out(18, 0x77);
    EXPECT_EQ(orb_iot_fit_frame_decompress(frame.data(), frame.size(), out.data(), 17, 100), ORB_IOT_ERR_CAPACITY);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t v) { return v == 0x77; }));
    EXPECT_EQ(orb_iot_fit_frame_decompress(frame.data(), frame.size(), nullptr, 0, 100), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_fit_frame_decompress(nullptr, 10, out.data(), 18, 100), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_fit_frame_decompress(frame.data(), frame.size(), out.data(), 18, 9), 9);
}

// ------------------------------------------------------------ threads

namespace fr = orb_iot::frame;

// Runs f(i) for i in [0, n) on `threads` threads, each taking every
// threads-th index.
template <class F>
void on_threads(unsigned threads, std::uint64_t n, F f) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (std::uint64_t i = t; i < n; i += threads) f(i);
        });
    for (std::thread& thread : pool) thread.join();
}

// Past two blocks, with runs of NaN across the block and part boundaries
// and a plateau where a constant segment meets a block's end.
Array blocked_array() {
    Array a = make_array(ORB_IOT_FIT_FLOAT64, {2 * fr::BLOCK_ELEMENTS + 40000});
    const std::uint64_t nan = 0x7FF8000000000000u, inf = 0x7FF0000000000000u;
    for (std::uint64_t i = 0; i < a.count(); i += 9973)
        for (std::uint64_t k = i; k < std::min(i + 40, a.count()); ++k) put(a, k, k % 2 ? nan : inf);
    for (std::uint64_t k = fr::BLOCK_ELEMENTS - 3000; k < fr::BLOCK_ELEMENTS + 2000; ++k) put(a, k, 1.5);
    put(a, a.count() - 1, nan);
    return a;
}

TEST(Frame, BlocksCodedOnThreadsGiveTheSingleThreadedFrame) {
    const Array a = blocked_array();
    for (const double bound : {0.0, 0.01}) {
        SCOPED_TRACE(bound);
        const Compressed c = compress(a, bound, ORB_IOT_FIT_BOUND_RELATIVE);
        ASSERT_GT(c.code, 0);
        fr::EncodeOptions o;
        o.bound = bound;
        o.kind = fr::BoundKind::Relative;
        fr::FramePlan plan;
        ASSERT_EQ(fr::plan_frame(a.data.data(), a.dtype, a.shape, o, plan), fr::Status::Ok);
        ASSERT_EQ(plan.blocks, 3u);
        std::vector<Bytes> blocks(plan.blocks);
        on_threads(3, plan.blocks, [&](std::uint64_t k) {
            std::vector<std::byte> scratch(fr::encode_scratch_size(plan.count, plan.effort));
            const std::span<const std::uint8_t> b = fr::encode_block(plan, k, scratch);
            blocks[k].assign(b.begin(), b.end());
        });
        Bytes frame(orb_iot_fit_frame_bound(a.dtype, a.shape.data(), 1));
        const fr::BlockSource from_blocks = [](void* context, std::uint64_t k) {
            const Bytes& b = (*static_cast<std::vector<Bytes>*>(context))[k];
            return std::span<const std::uint8_t>(b.data(), b.size());
        };
        const fr::Encoded e = fr::assemble_frame(plan, from_blocks, &blocks, frame);
        ASSERT_EQ(e.status, fr::Status::Ok);
        frame.resize(e.size);
        EXPECT_TRUE(frame == c.frame);
    }
}

TEST(Frame, PartsReadOnThreadsGiveTheWholeArray) {
    const Array a = blocked_array();
    for (const double bound : {0.0, 0.01}) {
        const Compressed c = compress(a, bound, ORB_IOT_FIT_BOUND_RELATIVE);
        ASSERT_GT(c.code, 0);
        const Bytes whole = decompress(c.frame, a.count(), a.dtype);
        for (const std::size_t wanted : {2, 7, 64}) {
            SCOPED_TRACE(std::to_string(bound) + ", " + std::to_string(wanted) + " parts");
            std::vector<fr::ReadPart> parts(wanted);
            fr::FrameInfo info;
            const fr::Parts cut = fr::read_parts(c.frame, a.count(), 1000, parts, info);
            ASSERT_EQ(cut.status, fr::Status::Ok);
            EXPECT_GT(cut.count, 1u);
            Bytes out(whole.size(), 0x5A);
            std::vector<fr::Status> status(cut.count);
            on_threads(3, cut.count, [&](std::uint64_t t) { status[t] = fr::decode_part(c.frame, parts[t], out.data()); });
            for (const fr::Status s : status) EXPECT_EQ(s, fr::Status::Ok);
            EXPECT_TRUE(out == whole);
        }
    }
}

}  // namespace
