// The error-bounded encoder, through liborb_iot_fit's C interface: every
// packet it writes decodes (with the plain decoder) within the bound, the
// refusals come with their code and detail, and nothing is written outside
// the caller's buffer or on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "test_support.hpp"

namespace {

using orb_iot_test::Bytes;

// Outcome of one encode_series call. A total of zero or more is the byte count of all packets laid
// end to end in bytes, with one entry in lengths for each; a negative total is the refusal code,
// which detail explains, and lengths is then empty.
struct Coded {
    int64_t total = 0;
    std::vector<uint32_t> lengths;
    Bytes bytes;
    orb_iot_fit_detail detail{};
};

// Sizes every buffer from x.size() up front, runs the series encoder once, then trims the result
// to what was written. Starting from the default options means that only effort, mode and scratch
// differ from a call with plain defaults.
Coded encode_series(const std::vector<double>& x, double e, uint8_t effort = ORB_IOT_FIT_FAST,
                    uint8_t mode = ORB_IOT_FIT_ANY_MODE) {
    orb_iot_fit_options o = orb_iot_fit_default_options();
    o.effort = effort;
    o.mode = mode;
    // The options hold only a pointer to this buffer, so it has to stay alive, and must not be
    // resized, until the encoder returns.
    std::vector<unsigned char> scratch(orb_iot_fit_scratch_size(x.size(), effort));
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    Coded c;
    c.bytes.assign(ORB_IOT_FIT_SERIES_BOUND(x.size()), 0);
    // One length per sample is enough, since a packet covers at least one sample.
    c.lengths.assign(x.size(), 0);
    uint64_t count = 0;
    c.total = orb_iot_fit_encode_series(x.data(), x.size(), e, &o, c.bytes.data(), c.bytes.size(),
                                        c.lengths.data(), c.lengths.size(), &count, &c.detail);
    // After a refusal count has no use here, so no packet is kept. The bytes are cut only for a
    // total of zero or more: a negative one turned into size_t would ask for a huge buffer.
    c.lengths.resize(c.total >= 0 ? count : 0);
    if (c.total >= 0) c.bytes.resize(static_cast<size_t>(c.total));
    return c;
}

// Decodes the packets one after the other with orb_iot_decode and checks
// that they give exactly x.size() samples, each within e; returns the modes
// and layouts seen as (mode << 2 | bit_layout << 1 | zero_run) bits.
unsigned check_decodes_within(const Coded& c, const std::vector<double>& x, double e) {
    // One bit per combination of mode and layout, gathered over all packets, so that callers can
    // test for a set of layouts with a mask.
    unsigned seen = 0;
    size_t at = 0, offset = 0;
    // The packet's count field has 16 bits, so 65535 doubles hold any packet's samples.
    std::vector<double> y(65535);
    for (const uint32_t len : c.lengths) {
        const uint8_t* p = c.bytes.data() + offset;
        // The sample count is stored low byte first: bytes 0x34, 0x12 give 0x1234, or 4660
        // samples.
        const uint32_t count = p[4] | uint32_t{p[5]} << 8;
        const int32_t got = orb_iot_decode(p, len, y.data(), static_cast<uint32_t>(y.size()));
        EXPECT_EQ(got, static_cast<int32_t>(count)) << "packet at sample " << at;
        // Without a positive count there is nothing to compare and no way to step at forward: a
        // negative code cast to size_t would wrap round.
        if (got <= 0) return seen;
        for (int32_t k = 0; k < got; ++k)
            EXPECT_LE(std::fabs(y[static_cast<size_t>(k)] - x[at + static_cast<size_t>(k)]), e)
                << "sample " << at + static_cast<size_t>(k);
        // Mode 2 with both flags set gives 2 << 2 | 1 << 1 | 1 = 11, so bit 11 is set. Two mode
        // bits and two flags give numbers from 0 to 15.
        seen |= 1u << ((p[3] >> 6) << 2 | (p[3] & 1u) << 1 | (p[0] & 1u));
        at += static_cast<size_t>(got);
        offset += len;
    }
    // Both cursors must end exactly at their ends: at short of x.size() means samples were left
    // out, and offset short of the byte count means bytes that belong to no packet.
    EXPECT_EQ(at, x.size());
    EXPECT_EQ(offset, c.bytes.size());
    return seen;
}

// Draws from the caller's generator, so each series depends on the calls made before it;
// reordering shapes in a test changes the later data. The square wave, constant and ramp draw
// nothing. Standard libraries may turn the same generator output into different normal values.
std::vector<double> make_series(int shape, size_t n, double scale, std::mt19937_64& rng) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(n);
    double walk = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        switch (shape) {
            case 0: x[i] = noise(rng); break;                                    // white noise
            case 1: walk += noise(rng) * 0.1; x[i] = walk; break;                // random walk
            case 2: x[i] = std::sin(t / 37.0) + 0.01 * noise(rng); break;        // smooth wave
            // Samples 0 to 96 are -1, 97 to 193 are +1, and so on: long flat runs parted by jumps
            // of 2.
            case 3: x[i] = (i / 97) % 2 ? 1.0 : -1.0; break;                     // square wave
            // A draw of 0.33 becomes 6.6, rounds to 7 and gives 0.7, so values repeat often and
            // differ by multiples of 0.1.
            case 4: x[i] = std::round(noise(rng) * 20.0) / 10.0; break;          // 0.1 grid
            case 5: x[i] = 3.0; break;                                           // constant
            // The spikes include sample 0, which starts at 40 rather than 0; sample 500 is 185 +
            // 40 = 225.
            case 6: x[i] = t * 0.37 + (i % 500 == 0 ? 40.0 : 0.0); break;        // ramp with spikes
            default: x[i] = std::exp(noise(rng) * 3.0); break;                   // heavy tail
        }
        // Scaling the stored sample and not walk keeps the factor from compounding along the
        // random walk.
        x[i] *= scale;
    }
    return x;
}

// Runs 8 shapes at 4 scales and 5 bounds, 160 series in all, each at both efforts. A series must
// either decode within e or be refused for a packet start that can be confirmed here.
TEST(Bounded, RandomSeriesOfManyShapesScalesAndBoundsDecodeWithinTheBound) {
    std::mt19937_64 rng(20261215);
    const double scales[] = {1e-3, 1.0, 250.0, 1e4};
    const double shares[] = {1e-4, 1e-3, 1e-2, 0.1, 0.7};
    unsigned seen = 0;
    for (int shape = 0; shape < 8; ++shape)
        for (const double scale : scales)
            for (const double share : shares) {
                // From 1 to 3000 samples: never none, as the minimum and maximum below are
                // dereferenced.
                const size_t n = 1 + rng() % 3000;
                const std::vector<double> x = make_series(shape, n, scale, rng);
                const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
                // A constant or single-sample series has range 0, and a bound of 0 is refused. The
                // second term keeps e positive: the constant shape at scale 250 and share 0.01
                // gets max(0, 2.5) = 2.5.
                const double e = std::max(share * (*hi - *lo), share * scale);
                for (const uint8_t effort : {ORB_IOT_FIT_FAST, ORB_IOT_FIT_THOROUGH}) {
                    SCOPED_TRACE(testing::Message() << "shape " << shape << " scale " << scale
                                                    << " e " << e << " n " << n << " effort " << int(effort));
                    const Coded c = encode_series(x, e, effort);
                    if (c.total < 0) {
                        // Only a packet start that binary32 cannot hold within e.
                        EXPECT_EQ(c.total, ORB_IOT_FIT_ERR_FIRST);
                        EXPECT_EQ(c.detail.limit, ORB_IOT_FIT_LIMIT_BINARY32);
                        // The conversion rounds to the nearest float, so if this one is further
                        // than e from the sample, no other float is closer and the refusal was
                        // justified.
                        const float f = static_cast<float>(x[c.detail.index]);
                        EXPECT_GT(std::fabs(static_cast<double>(f) - x[c.detail.index]), e);
                        continue;
                    }
                    seen |= check_decodes_within(c, x, e);
                }
            }
    // The search used more than one layout along the way.
    EXPECT_GT(__builtin_popcount(seen), 1);
}

// Encodes one smooth wave with each mode forced in turn and reads the layouts back from the packet
// headers, so the check rests on what was written and not on the options.
TEST(Bounded, ModeOptionKeepsToThatModesLayouts) {
    std::mt19937_64 rng(7);
    const std::vector<double> x = make_series(2, 4000, 10.0, rng);
    for (const uint8_t mode : {0, 1, 2})
        for (const uint8_t effort : {ORB_IOT_FIT_FAST, ORB_IOT_FIT_THOROUGH}) {
            const Coded c = encode_series(x, 0.05, effort, mode);
            ASSERT_GT(c.total, 0);
            const unsigned seen = check_decodes_within(c, x, 0.05);
            // Mode 0 is the byte layout; modes 1 and 2 only the bit layouts.
            const unsigned allowed = mode == 0 ? 0x7u : (0x3u << (mode * 4 + 2));
            // For mode 1 the mask is 0x3 << 6, bits 6 and 7: mode 1 with the bit layout, zero_run
            // set or not. For mode 2 it is bits 10 and 11. Mode 0 allows bits 0 to 2, so both
            // flags together are ruled out.
            EXPECT_EQ(seen & ~allowed, 0u) << "mode " << int(mode) << " layouts " << seen;
        }
}

// Each call gets its own scratch and output buffers, so equal results also show that the packets
// do not depend on where those lie. The lengths are compared too, because they say where the bytes
// are cut into packets.
TEST(Bounded, SamePacketsEveryTime) {
    std::mt19937_64 rng(11);
    const std::vector<double> x = make_series(1, 20000, 3.0, rng);
    for (const uint8_t effort : {ORB_IOT_FIT_FAST, ORB_IOT_FIT_THOROUGH}) {
        const Coded a = encode_series(x, 0.02, effort), b = encode_series(x, 0.02, effort);
        EXPECT_EQ(a.bytes, b.bytes);
        EXPECT_EQ(a.lengths, b.lengths);
    }
}

// Compares total sizes only, at 1 % of each series' range; decoding within the bound is checked by
// the other tests.
TEST(Bounded, ThoroughIsNeverLargerThanFast) {
    for (const auto& s : orb_iot_test::repository_series()) {
        const auto [lo, hi] = std::minmax_element(s.values.begin(), s.values.end());
        const double e = 0.01 * (*hi - *lo);
        // A constant series has no range and so no usable bound here; written this way, the test
        // also skips a NaN.
        if (!(e > 0)) continue;
        const Coded fast = encode_series(s.values, e), thorough = encode_series(s.values, e, ORB_IOT_FIT_THOROUGH);
        // Latitudes to 1e-8 degrees: no packet starts within the bound from
        // a binary32 first sample (the frame offsets them first).
        if (fast.total == ORB_IOT_FIT_ERR_FIRST) continue;
        ASSERT_GT(fast.total, 0) << s.name;
        EXPECT_LE(thorough.total, fast.total) << s.name;
    }
}

// Looks at the two things that end a packet before the samples run out: the 16-bit count, and the
// need for the following sample to be a possible first sample.
TEST(Bounded, OnePacketCoversAtMost65535AndEndsWhereTheNextCanStart) {
    // 70000 samples of a slow ramp: the first packet stops at the packet limit.
    std::vector<double> x(70000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i) * 0.001;
    std::vector<uint8_t> out(ORB_IOT_ENCODE_BOUND(65535));
    uint32_t covered = 0;
    const int32_t len = orb_iot_fit_encode(x.data(), x.size(), 0.01, nullptr, out.data(),
                                           static_cast<uint32_t>(out.size()), &covered, nullptr);
    ASSERT_GT(len, 0);
    EXPECT_EQ(covered, 65535u);

    // With e far below binary32's spacing at 1.5, only samples that are
    // floats can start a packet: 1.5 + 1e-9 cannot, so the packet of the
    // 1.5s ends one earlier, before the last 1.5.
    const double e = 1e-12;
    // Floats near 1.5 are 2^-23, about 1.2e-7, apart, so 1.5 + 1e-9 rounds to 1.5 and is off by
    // 1e-9, a thousand times e. A packet of all three 1.5s would leave index 3 to start the next
    // one.
    std::vector<double> y = {1.5, 1.5, 1.5, 1.5 + 1e-9, 2.0};
    ASSERT_EQ(orb_iot_fit_encode(y.data(), y.size(), e, nullptr, out.data(),
                                 static_cast<uint32_t>(out.size()), &covered, nullptr), 15);
    // Samples 0 and 1 are covered, which leaves index 2, the last 1.5, as the next start.
    EXPECT_EQ(covered, 2u);
    // The series cannot go on past 1.5 + 1e-9: refused at that sample.
    const Coded c = encode_series(y, e);
    EXPECT_EQ(c.total, ORB_IOT_FIT_ERR_FIRST);
    EXPECT_EQ(c.detail.limit, ORB_IOT_FIT_LIMIT_BINARY32);
    // The index counts from the start of the series, not of the packet being built, and the total
    // is a refusal even though an earlier packet could be made.
    EXPECT_EQ(c.detail.index, 3u);
}

// Encodes once with ample room to learn the length, then repeats the call with exactly that
// capacity and with one byte less.
TEST(Bounded, CapacityIsExactAndNothingIsWrittenOnFailure) {
    std::mt19937_64 rng(5);
    const std::vector<double> x = make_series(0, 3000, 1.0, rng);
    std::vector<uint8_t> out(ORB_IOT_ENCODE_BOUND(3000), 0xA5);
    uint32_t covered = 0;
    const int32_t len = orb_iot_fit_encode(x.data(), x.size(), 0.01, nullptr, out.data(),
                                           static_cast<uint32_t>(out.size()), &covered, nullptr);
    ASSERT_GT(len, 14);
    const Bytes packet(out.begin(), out.begin() + len);
    // The eight spare bytes are not part of the capacity passed in, so a write past the limit
    // lands in memory the test owns and changes the 0x5A at index len.
    std::vector<uint8_t> exact(static_cast<size_t>(len) + 8, 0x5A);
    EXPECT_EQ(orb_iot_fit_encode(x.data(), x.size(), 0.01, nullptr, exact.data(),
                                 static_cast<uint32_t>(len), &covered, nullptr), len);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), exact.begin()));
    EXPECT_EQ(exact[static_cast<size_t>(len)], 0x5A);

    // Holds len bytes while the encoder is told len - 1, so even a complete packet written by
    // mistake would stay inside the vector and be seen.
    std::vector<uint8_t> small(static_cast<size_t>(len), 0x5A);
    orb_iot_fit_detail d{};
    EXPECT_EQ(orb_iot_fit_encode(x.data(), x.size(), 0.01, nullptr, small.data(),
                                 static_cast<uint32_t>(len - 1), &covered, &d), ORB_IOT_ERR_CAPACITY);
    EXPECT_EQ(d.limit, ORB_IOT_FIT_LIMIT_CAPACITY);
    // The detail gives the size needed, so a caller can retry with a buffer of that size.
    EXPECT_EQ(d.value, len);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0x5A; }));
}

// Puts each refused input through both the single-packet and the series call, which must agree on
// code, limit and index, and must leave the output untouched.
TEST(Bounded, RefusalsCarryTheirCodeAndDetail) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    std::vector<uint8_t> out(256, 0x5A);
    uint32_t covered = 0;
    orb_iot_fit_options thorough = orb_iot_fit_default_options();
    thorough.effort = ORB_IOT_FIT_THOROUGH;  // no scratch given
    // mode_3 is copied before effort_2 is changed, so each of the two has just one bad option and
    // the reported limit cannot come from the other.
    orb_iot_fit_options effort_2 = orb_iot_fit_default_options(), mode_3 = effort_2;
    effort_2.effort = 2;
    mode_3.mode = 3;
    // One refused call and its expected report. options is not owned: it points at the locals
    // above, or is null for the defaults. index is 0 where no single sample is to blame.
    struct Case {
        const char* what;
        std::vector<double> samples;
        double e;
        const orb_iot_fit_options* options;
        int32_t code;
        uint32_t limit;
        uint64_t index;
    };
    // The two binary32 rows differ in kind: 0.1 as a float is off by about 1.5e-9, more than
    // 1e-12, while 1e300 lies beyond the largest float, about 3.4e38, by far more than 1e200.
    const Case cases[] = {
        {"zero bound", x, 0.0, nullptr, ORB_IOT_FIT_ERR_BOUND, ORB_IOT_FIT_LIMIT_BOUND, 0},
        {"negative bound", x, -1.0, nullptr, ORB_IOT_FIT_ERR_BOUND, ORB_IOT_FIT_LIMIT_BOUND, 0},
        {"NaN bound", x, nan, nullptr, ORB_IOT_FIT_ERR_BOUND, ORB_IOT_FIT_LIMIT_BOUND, 0},
        {"infinite bound", x, inf, nullptr, ORB_IOT_FIT_ERR_BOUND, ORB_IOT_FIT_LIMIT_BOUND, 0},
        {"NaN sample", {1.0, 2.0, nan, 3.0}, 0.1, nullptr, ORB_IOT_FIT_ERR_SAMPLE, ORB_IOT_FIT_LIMIT_NONFINITE, 2},
        {"infinite sample", {-inf}, 0.1, nullptr, ORB_IOT_FIT_ERR_SAMPLE, ORB_IOT_FIT_LIMIT_NONFINITE, 0},
        {"first sample beyond binary32", {0.1, 0.2}, 1e-12, nullptr, ORB_IOT_FIT_ERR_FIRST, ORB_IOT_FIT_LIMIT_BINARY32, 0},
        {"first sample beyond binary32's range", {1e300}, 1e200, nullptr, ORB_IOT_FIT_ERR_FIRST, ORB_IOT_FIT_LIMIT_BINARY32, 0},
        {"unknown effort", x, 0.1, &effort_2, ORB_IOT_FIT_ERR_OPTION, ORB_IOT_FIT_LIMIT_EFFORT, 0},
        {"unknown mode", x, 0.1, &mode_3, ORB_IOT_FIT_ERR_OPTION, ORB_IOT_FIT_LIMIT_MODE, 0},
        {"thorough without scratch", x, 0.1, &thorough, ORB_IOT_ERR_CAPACITY, ORB_IOT_FIT_LIMIT_SCRATCH, 0},
        {"no samples", {}, 0.1, nullptr, ORB_IOT_ERR_INVALID, ORB_IOT_FIT_LIMIT_COUNT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid pointer even for no samples: a null one is refused first.
        const double* samples = c.samples.empty() ? x.data() : c.samples.data();
        // Fresh for each case, so a detail left by an earlier refusal cannot pass for this one's.
        orb_iot_fit_detail d{};
        EXPECT_EQ(orb_iot_fit_encode(samples, c.samples.size(), c.e, c.options, out.data(),
                                     static_cast<uint32_t>(out.size()), &covered, &d), c.code);
        EXPECT_EQ(d.limit, c.limit);
        EXPECT_EQ(d.index, c.index);
        // Eight entries exceed the six samples of the longest case, so room for lengths is never
        // the reason for a refusal.
        std::vector<uint32_t> lengths(8);
        uint64_t count = 0;
        orb_iot_fit_detail ds{};
        EXPECT_EQ(orb_iot_fit_encode_series(samples, c.samples.size(), c.e, c.options, out.data(),
                                            out.size(), lengths.data(), lengths.size(), &count, &ds), c.code);
        EXPECT_EQ(ds.limit, c.limit);
        EXPECT_EQ(ds.index, c.index);
        // The buffer is not refilled between cases, so this covers both calls just made and every
        // case before them.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x5A; }));
    }
    // Null pointers: -1 before anything else, detail or not.
    EXPECT_EQ(orb_iot_fit_encode(nullptr, 6, 0.1, nullptr, out.data(), 256, &covered, nullptr), ORB_IOT_ERR_NULL);
    // One required pointer is null at a time. The options and the detail are null in these calls
    // as well, but they are optional, as the successful calls in other tests show.
    EXPECT_EQ(orb_iot_fit_encode(x.data(), 6, 0.1, nullptr, nullptr, 256, &covered, nullptr), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_fit_encode(x.data(), 6, 0.1, nullptr, out.data(), 256, nullptr, nullptr), ORB_IOT_ERR_NULL);
    uint64_t count = 0;
    EXPECT_EQ(orb_iot_fit_encode_series(x.data(), 6, 0.1, nullptr, out.data(), 256, nullptr, 6, &count, nullptr),
              ORB_IOT_ERR_NULL);
}

// Mixes samples and bounds at the ends of the double range. With the largest double as e, even 2 *
// e is infinite, and at 1e-300 the bound is far below the smallest positive float, about 1.4e-45.
TEST(Bounded, HugeFiniteBoundsAndExtremeValuesStayDefined) {
    const double big = std::numeric_limits<double>::max();
    const std::vector<std::vector<double>> inputs = {
        {0.0, 1e30, -1e30, 3.0}, {1e38, -1e38, 1e38}, {1e-300, -1e-300, 0.0}, {3.0, 3.0, 3.0}};
    for (const auto& x : inputs)
        for (const double e : {1e305, big, 1e-3, 1e-300}) {
            SCOPED_TRACE(testing::Message() << "e " << e << " x0 " << x[0]);
            const Coded c = encode_series(x, e);
            if (c.total < 0) {
                // The inputs are finite and the bounds positive, so a first sample that no float
                // can match within e is the only refusal accepted.
                EXPECT_EQ(c.total, ORB_IOT_FIT_ERR_FIRST);
                continue;
            }
            check_decodes_within(c, x, e);
        }
}

// Every real series at 0.1, 1 and 5 % of its range.  The thorough level is
// slow in sanitizer builds, so it runs in the release build only.
TEST(Bounded, RealSeriesDecodeWithinTheBound) {
    // Both sets go into one list, so the bundled and the extra series pass through the same loop.
    std::vector<orb_iot_test::Series> all = orb_iot_test::repository_series();
    for (auto& s : orb_iot_test::extra_series()) all.push_back(std::move(s));
    std::vector<uint8_t> efforts = {ORB_IOT_FIT_FAST};
#ifdef ORB_IOT_TEST_THOROUGH_SERIES
    efforts.push_back(ORB_IOT_FIT_THOROUGH);
#endif
    for (const auto& s : all) {
        const auto [lo, hi] = std::minmax_element(s.values.begin(), s.values.end());
        for (const double share : {0.001, 0.01, 0.05})
            for (const uint8_t effort : efforts) {
                const double e = share * (*hi - *lo);
                // A series without variation would give a bound of 0, which the encoder refuses.
                if (!(e > 0)) continue;
                SCOPED_TRACE(testing::Message() << s.name << " at " << share << " effort " << int(effort));
                const Coded c = encode_series(s.values, e, effort);
                if (c.total == ORB_IOT_FIT_ERR_FIRST) continue;  // high-precision positions at tight bounds
                // Any refusal other than the first-sample one fails here, with the series, share
                // and effort named by the trace.
                ASSERT_GT(c.total, 0);
                check_decodes_within(c, s.values, e);
            }
    }
}

}  // namespace
