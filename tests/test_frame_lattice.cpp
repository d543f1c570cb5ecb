// Lattice segments through the C interface of liborb_iot_fit: grids and
// decimals kept, lossless integers and decimals on their own grids, earlier
// codings still read, corrected lattices, and hostile lattice segments, each
// refused with its code.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame_test_support.hpp"
#include "lattice/integer_coder.hpp"
#include "orb_iot_fit.h"

namespace {

using namespace orb_iot_frame_test;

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
    const std::vector<long> counts = clamped_walk(11, 3000, 0, 3, -120, 120);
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
    std::vector<double> degrees;
    for (const long level : clamped_walk(4, 1100, 9, 1, 3, 15)) degrees.push_back(static_cast<double>(level));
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

}  // namespace
