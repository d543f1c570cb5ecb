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
#include "frame_test_support.hpp"
#include "orb_iot_fit.h"

namespace {

using namespace orb_iot_frame_test;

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
