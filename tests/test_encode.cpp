// Encoding: the quantiser's choices, the stored header fields, the payload
// codings and the limits of the encoder.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "bitpack/payload_pack.hpp"
#include "bitpack/payload_unpack.hpp"
#include "codec/quantiser.hpp"
#include "test_support.hpp"

using namespace orb_iot;
using namespace orb_iot_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The outcome of one quantiser call. `failure` tests true on an error, and the series has meaning
// only when it does not. The series is owned through a pointer, so returning this struct moves the
// pointer and not the token list.
struct Quantised {
    Failure failure;
    std::unique_ptr<QuantisedSeries> series = std::make_unique<QuantisedSeries>();
};

Quantised quantise(const std::vector<double>& samples, const orb_iot_config& c) {
    Quantised q;
    q.failure = quantise_series(samples, c, *q.series);
    return q;
}

struct Encoded {
    std::int32_t result;
    Bytes packet;  // the packet on success, else the whole buffer
};

// Runs the C encoder on a buffer of 0xEE bytes. The default capacity value is a marker for the
// full bound of this sample count. Sixteen spare bytes follow the capacity, which also keeps the
// pointer non-null for capacity 0. After a failure the whole buffer is returned, so a test can
// check that nothing was written.
Encoded encode(const std::vector<double>& samples, const orb_iot_config& c,
               std::uint32_t capacity = 0xFFFFFFFF) {
    if (capacity == 0xFFFFFFFF) capacity = ORB_IOT_ENCODE_BOUND(samples.size());
    Bytes out(capacity + 16, 0xEE);
    const std::int32_t r = orb_iot_encode(samples.data(), static_cast<std::uint32_t>(samples.size()),
                                          &c, out.data(), capacity);
    if (r > 0) out.resize(static_cast<std::size_t>(r));
    return {r, out};
}

// Samples whose every difference gets a token of its own: with a threshold of
// 0.5 and step 1 the series 0, 1, 0, 1, ... codes as +1, -1, +1, ...
std::vector<double> zigzag(std::size_t n) {
    // n samples give n - 1 tokens of run 1, so 8193 samples hit the limit of 8192 exactly.
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<double>(i % 2);
    return s;
}

}  // namespace

// Follows each series through all stages: tokens, bit costs of both codings, and the finished
// packet.
TEST(WorkedEncodings, PacketsByteForByte) {
    struct Case {
        std::uint8_t mode, preset_id;
        double step;
        std::vector<double> samples;
        std::vector<RunToken> tokens;
        std::uint32_t plain_bits, zero_run_bits;
        const char* packet;
    };
    const std::vector<double> rising = {0, 0.0625, 0.125, 0.375, 0.375, 0.375};
    // The first two rows code the same samples. In mode 1 the rise from 0.125 to 0.375 is 4 steps,
    // index 15 covers it and zeros follow. In mode 0 symbol 2 falls short of it, and two more
    // rises are coded although the samples have stopped moving: differences are taken from the
    // reconstructed value, not from the previous sample. For the bit costs, the first row needs 17
    // + 10 + 17 = 44 plain bits against 18 + 11 + 9 = 38, so it is packed as zero-run bits (magic
    // byte 53). The fourth needs 20 against 22 and stays plain (52).
    const Case cases[] = {
        {1, 3, 0.0625, rising, {{1, 0, 2}, {2, 15, 1}, {0, 0, 2}}, 44, 38,
         "53 4F 01 4D 06 00 00 00 00 00 71 02 C8 00 A4 7A 00 61 02"},
        {0, 3, 0.0625, rising, {{1, 0, 2}, {2, 0, 1}, {1, 0, 2}}, 0, 0,
         "52 4F 01 0C 06 00 00 00 00 00 71 02 22 41 22 64 FD"},
        {2, 1, 0.0625, {2, 2, 2, 2, 1, 1}, {{0, 0, 3}, {6, 31, 1}, {7, 0, 1}}, 37, 31,
         "53 4F 01 85 06 00 00 00 00 40 71 02 40 D9 FB 80 F6 8F"},
        {1, 0, 0.0625, {0.5, 0.75, 0.25}, {{2, 15, 1}, {6, 23, 1}}, 20, 22,
         "52 4F 01 41 03 00 00 00 00 3F 71 02 23 D9 70 69 8A"},
        {1, 0, 0.0, {1.5}, {}, 0, 0, "52 4F 01 41 01 00 00 00 C0 3F 0A 00 72 8E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet);
        orb_iot_config s = settings(c.mode, 0.05, c.step);
        s.preset_id = c.preset_id;
        const Quantised q = quantise(c.samples, s);
        ASSERT_FALSE(q.failure);
        EXPECT_EQ(tokens_of(q.series->tokens), c.tokens);
        // Mode 0 uses the byte layout and a single sample has no tokens, so bit costs are compared
        // only for the rest.
        if (c.mode != 0 && !c.tokens.empty()) {
            const BitLayoutCosts costs = bit_layout_costs(q.series->tokens);
            EXPECT_EQ(costs.plain, c.plain_bits);
            EXPECT_EQ(costs.zero_run, c.zero_run_bits);
        }
        const Encoded e = encode(c.samples, s);
        EXPECT_EQ(hex(e.packet), c.packet);
    }
}

// A constant series has no spread to estimate a step from, so the step falls back to 0.001, stored
// as 10 units. Its one token, a zero run of 2, takes 9 bits in the zero-run coding and 17 in the
// plain one. That is 2 payload bytes, and 12 + 2 + 2 gives the length of 16.
TEST(WorkedEncodings, TemperatureReadings) {
    const std::vector<double> samples = {20.0, 20.0, 20.0};
    const orb_iot_config preset = orb_iot_preset_temperature();
    const Quantised q = quantise(samples, preset);
    ASSERT_FALSE(q.failure);
    EXPECT_EQ(q.series->step, 0.001);
    EXPECT_EQ(tokens_of(q.series->tokens), (std::vector<RunToken>{{0, 0, 2}}));

    const Encoded e = encode(samples, preset);
    ASSERT_EQ(e.result, 16);
    EXPECT_EQ(e.packet[0], 0x53);  // zero-run bit layout
    EXPECT_EQ(e.packet[1], 0x4F);
    EXPECT_EQ(e.packet[3], 0x43);  // mode 1, preset 0, adaptive, bit layout
    EXPECT_EQ(e.packet[4], 3);
    EXPECT_EQ(e.packet[5], 0);
    EXPECT_EQ(e.packet[10], 10);
    EXPECT_EQ(e.packet[11], 0);
    double out[3];
    ASSERT_EQ(orb_iot_decode(e.packet.data(), 16, out, 3), 3);
    // Exact equality is due because 20.0 fits binary32 without rounding and the increments are
    // zero.
    EXPECT_EQ(out[0], 20.0);
    EXPECT_EQ(out[1], 20.0);
    EXPECT_EQ(out[2], 20.0);
}

// The first two parts use the same samples and step. With the fixed threshold of 0.25 the move to
// 0.2 lies inside the dead zone and is never coded.
TEST(Quantiser, WorkedExamples) {
    orb_iot_config fixed = settings(1, 0.25, 0.0625);
    const std::vector<double> samples = {0, 0.2, 0.2, 0.2, 0.2};
    EXPECT_EQ(tokens_of(quantise(samples, fixed).series->tokens), (std::vector<RunToken>{{0, 0, 4}}));

    // Adaptation brings the threshold down, bounded below by 0.0625, so the 0.2 is now coded once.
    // What is left of it after index 11 falls back into the dead zone, giving three zeros.
    orb_iot_config adaptive = fixed;
    adaptive.adaptive = 1;
    adaptive.k = 0.5;
    adaptive.alpha = 0.75;
    adaptive.thr_min = 0.0625;
    adaptive.thr_max = 1;
    EXPECT_EQ(tokens_of(quantise(samples, adaptive).series->tokens),
              (std::vector<RunToken>{{1, 11, 1}, {0, 0, 3}}));

    // A step setting of 0 asks for an estimate. For 1, 2, 3, 4 the mean is 2.5 and the squared
    // deviations add up to 5; divided by 4 samples, not 3, that is 1.25, and the step is its root
    // over 64.
    const Quantised q = quantise({1, 2, 3, 4}, settings(0, 0.05, 0.0));
    ASSERT_FALSE(q.failure);
    EXPECT_EQ(q.series->step, 0.017469281074217108);
    EXPECT_EQ(q.series->step, std::sqrt(1.25) / 64);
}

// A difference exactly on an edge belongs to the outer symbol. Rising symbols run 1 to 4 outwards,
// falling ones 7, 6, 5. There are only three for falling differences: between the first edge and
// the last it is 6 all the way, so the middle edge shows only when rising.
TEST(Quantiser, SymbolsAtTheBandEdges) {
    struct Case {
        std::vector<double> bands;
        double d;
        std::uint8_t symbol;
    };
    // Threshold 1 and step 1, so a difference is measured in thresholds.
    const Case cases[] = {
        // bands (1, 4, 16): edges 4, 16, 64
        {{1, 4, 16}, 0.999, 0}, {{1, 4, 16}, 1, 1},       {{1, 4, 16}, 3.999, 1},
        {{1, 4, 16}, 4, 2},     {{1, 4, 16}, 15.999, 2},  {{1, 4, 16}, 16, 3},
        {{1, 4, 16}, 63.99, 3}, {{1, 4, 16}, 64, 4},      {{1, 4, 16}, 1e300, 4},
        {{1, 4, 16}, -0.999, 0}, {{1, 4, 16}, -1, 7},     {{1, 4, 16}, -3.999, 7},
        {{1, 4, 16}, -4, 6},    {{1, 4, 16}, -16, 6},     {{1, 4, 16}, -63.99, 6},
        {{1, 4, 16}, -64, 5},
        // bands (2, 4, 16): edges 8, 32, 64
        {{2, 4, 16}, 7.999, 1}, {{2, 4, 16}, 8, 2},       {{2, 4, 16}, 31.99, 2},
        {{2, 4, 16}, 32, 3},    {{2, 4, 16}, 64, 4},      {{2, 4, 16}, -8, 6},
        {{2, 4, 16}, -63.99, 6}, {{2, 4, 16}, -64, 5},
        // bands (1, 2, 3): edges 4, 16, 16, so symbol 3 never occurs
        {{1, 2, 3}, 15.99, 2},  {{1, 2, 3}, 16, 4},       {{1, 2, 3}, -15.99, 6},
        {{1, 2, 3}, -16, 5},
        // NaN bands drop out of their max: edges 4, 16, 16
        {{NaN, NaN, NaN}, 3.99, 1}, {{NaN, NaN, NaN}, 4, 2}, {{NaN, NaN, NaN}, 16, 4},
        {{NaN, NaN, NaN}, -16, 5},
        // bands below 1 and out of order: E1 4, E2 16, E3 max(b2, b1, E1)
        {{0.5, 0.1, 0.2}, 4, 2}, {{0.5, 0.1, 0.2}, 16, 4},
        {{1, 8, 2}, 31.99, 2},  {{1, 8, 2}, 32, 4},       {{1, 8, 2}, -31.99, 6},
        {{1, 8, 2}, -32, 5},
    };
    for (const Case& c : cases) {
        // All the listed edges fit E1 = 4 * max(1, b0), E2 = 4 * max(b1, E1), E3 = 4 * max(b2, b1,
        // E1). For bands (2, 4, 16) that is 8, then 4 * 8 = 32, then 64. Each edge thus stays at
        // or above the one before, whatever the order of the settings.
        orb_iot_config s = settings(0, 1.0, 1.0, {c.bands[0], c.bands[1], c.bands[2]});
        const Quantised q = quantise({0.0, c.d}, s);
        ASSERT_FALSE(q.failure);
        // Two samples have one difference, hence one token, whose symbol is read below.
        ASSERT_EQ(q.series->tokens.count, 1u);
        EXPECT_EQ(static_cast<int>(q.series->tokens.items[0].symbol()), int{c.symbol})
            << "bands " << c.bands[0] << " " << c.bands[1] << " " << c.bands[2] << ", d " << c.d;
    }
}

// Inputs for which the usual comparisons behave oddly: zero or NaN thresholds, NaN and infinite
// samples, and steps that cannot be estimated. All of them are coded and none is refused.
TEST(Quantiser, TokensOfUnusualInputs) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        orb_iot_config settings;
        std::vector<RunToken> tokens;
    };
    // Takes the settings by value, so each case changes a copy of its own.
    auto with = [](orb_iot_config c, auto change) {
        change(c);
        return c;
    };
    const orb_iot_config step_mode = settings(0, 0.05, 0.01);
    // Without a dead zone even a difference of 0 is coded, as symbol 5. That puts the
    // reconstruction below the sample, the next symbol is 4, and the two go on alternating. In the
    // case of the unrounded step, 0.0012 / 0.00012 is 10 steps, coded by index 26; with the stored
    // step of one unit, 0.0001, it would be 12. In the case of the unrounded first sample,
    // binary32 0.1 is off by about 1.5e-9, far above the threshold of 1e-12, so starting from it
    // would code a movement.
    const Case cases[] = {
        {"no dead zone, step mode", {1, 1, 1, 1},
         with(settings(0, 0.0, 0.01), [](auto& c) { c.thr_min = 0.0; }),
         {{5, 0, 1}, {4, 0, 1}, {5, 0, 1}}},
        {"no dead zone, magnitude mode", {1, 1, 1, 1},
         with(settings(1, 0.0, 0.01), [](auto& c) { c.thr_min = 0.0; }),
         {{5, 0, 1}, {4, 0, 1}, {5, 0, 1}}},
        {"NaN threshold leaves no dead zone", {1, 1, 1}, settings(0, NaN, 0.01), {{5, 0, 1}, {4, 0, 1}}},
        {"threshold <= 0 uses thr_min", {0, 0.4, 0.9},
         with(settings(0, -1.0, 0.1), [](auto& c) { c.thr_min = 0.5; }), {{0, 0, 1}, {1, 0, 1}}},
        {"a NaN sample codes as symbol 5", {0, NaN, 1, 2}, step_mode, {{5, 0, 1}, {3, 0, 2}}},
        {"a NaN sample, magnitude mode", {0, NaN, 1, 1}, settings(1, 0.05, 0.01),
         {{5, 0, 1}, {3, 52, 1}, {0, 0, 1}}},
        {"an infinite difference gets level index 0", {0, INF, 0, 0}, settings(1, 0.05, 0.01),
         {{4, 0, 1}, {0, 0, 2}}},
        {"estimated NaN step, magnitude mode", {0, 0, INF, 1}, settings(1, 0.05, 0.0),
         {{0, 0, 1}, {4, 0, 1}, {5, 0, 1}}},
        {"estimated NaN step, step mode", {0, 0, INF, 1}, settings(0, 0.05, 0.0),
         {{0, 0, 1}, {5, 0, 2}}},
        // The loop runs on the unrounded first sample and step, not on the
        // binary32 and 1/10000 units the packet stores.
        {"the loop starts from the unrounded first sample", {0.1, 0.1, 0.1}, settings(0, 1e-12, 0.01),
         {{0, 0, 2}}},
        {"the loop uses the unrounded step", {0, 0.0012}, settings(1, 1e-6, 0.00012), {{4, 26, 1}}},
        {"a constant series is one zero token", std::vector<double>(100, 3.25), settings(1, 0.05, 0.0),
         {{0, 0, 99}}},
        {"thr_min equal to thr_max pins the threshold", {0, 0.4, 10},
         with(settings(0, 0.05, 1.0), [](auto& c) { c.adaptive = 1; c.thr_min = c.thr_max = 0.5; }),
         {{0, 0, 1}, {3, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Quantised q = quantise(c.samples, c.settings);
        ASSERT_FALSE(q.failure);
        EXPECT_EQ(tokens_of(q.series->tokens), c.tokens);
    }
}

// Settings that differ in value but not in effect must give the same tokens.
TEST(Quantiser, SettingsThatActAlike) {
    // The seed is fixed, and both settings of a pair are always run on this one series, so the
    // test does not depend on the particular values drawn.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> samples(3000);
    double v = 0.0;
    // A random walk of mostly tiny moves, with a larger scale whenever the first draw exceeds 1.5.
    // Both quiet stretches and jumps are needed to bring out a difference in threshold or bands.
    for (double& s : samples) s = v += (noise(rng) > 1.5 ? 3.0 : 0.01) * noise(rng);

    orb_iot_config base = orb_iot_preset_generic();
    // Several pairs fall back on thr_min as the threshold, so it is set here to a known value
    // above zero that leaves them a dead zone.
    base.thr_min = 0.01;
    // `a` and `b` each edit a fresh copy of the base settings. They are plain function pointers,
    // so the lambdas in the table cannot capture anything.
    struct Case {
        const char* what;
        void (*a)(orb_iot_config&);
        void (*b)(orb_iot_config&);
    };
    const Case cases[] = {
        {"alpha NaN acts as 0 (the envelope is the difference)",
         [](orb_iot_config& c) { c.alpha = NaN; }, [](orb_iot_config& c) { c.alpha = 0.0; }},
        {"k 0 and k -3 both pin the threshold to thr_min",
         [](orb_iot_config& c) { c.k = 0.0; }, [](orb_iot_config& c) { c.k = -3.0; }},
        {"k 0 is thr_min as a fixed threshold",
         [](orb_iot_config& c) { c.k = 0.0; }, [](orb_iot_config& c) { c.adaptive = 0; c.threshold = c.thr_min; }},
        {"NaN bands act as (1, 1, 1)",
         [](orb_iot_config& c) { c.bands[0] = c.bands[1] = c.bands[2] = NaN; },
         [](orb_iot_config& c) { c.bands[0] = c.bands[1] = c.bands[2] = 1.0; }},
        {"a threshold below 0 acts as 0: thr_min",
         [](orb_iot_config& c) { c.threshold = -5.0; }, [](orb_iot_config& c) { c.threshold = 0.0; }},
        {"a negative step is estimated like 0",
         [](orb_iot_config& c) { c.step = -1.0; }, [](orb_iot_config& c) { c.step = 0.0; }},
        {"adaptive 1 and 200",
         [](orb_iot_config& c) { c.adaptive = 1; }, [](orb_iot_config& c) { c.adaptive = 200; }},
    };
    for (const Case& c : cases) {
        for (const std::uint8_t mode : {0, 1}) {
            orb_iot_config a = base, b = base;
            // The mode is set before the edits are applied, and both sides get the same one.
            a.mode = b.mode = mode;
            c.a(a);
            c.b(b);
            const Quantised qa = quantise(samples, a), qb = quantise(samples, b);
            ASSERT_FALSE(qa.failure) << c.what;
            ASSERT_FALSE(qb.failure) << c.what;
            // Guards against an empty comparison: two nearly constant codings would be equal
            // without showing anything.
            EXPECT_GT(qa.series->tokens.count, 10u) << c.what;
            EXPECT_EQ(tokens_of(qa.series->tokens), tokens_of(qb.series->tokens)) << c.what << ", mode " << int{mode};
        }
    }
}

// Checks the step the loop uses, in double, and next to it the units stored in the header.
TEST(Quantiser, EffectiveStep) {
    struct Case {
        const char* what;
        std::vector<double> samples;
        double step_setting;
        double step;
        std::uint16_t units;
    };
    // A given step is used as it is, even NaN or infinity; zero or a negative one asks for the
    // estimate. The deviation of {0, 1e-12} is 5e-13, and 1/64 of that is kept in the loop
    // although the header cannot store less than 1 unit. An estimated 0.01746928 is 174.69 units
    // and is stored as 175. A NaN step is stored as 0.
    const Case cases[] = {
        {"one sample, estimated", {7.0}, 0.0, 0.001, 10},
        {"one sample, negative setting", {7.0}, -3.0, 0.001, 10},
        {"one sample, given", {7.0}, 0.25, 0.25, 2500},
        {"constant series", {2, 2, 2}, 0.0, 0.001, 10},
        {"population deviation / 64", {1, 2, 3, 4}, -1.0, 0.017469281074217108, 175},
        {"tiny spread keeps its tiny step", {0, 1e-12}, 0.0, 5e-13 * 0.015625, 1},
        {"NaN setting", {1, 2}, NaN, NaN, 0},
        {"infinite setting", {1, 2}, INF, INF, 65535},
        {"an infinite sample", {1, INF, 2}, 0.0, NaN, 0},
        {"a NaN sample", {1, NaN}, 0.0, NaN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orb_iot_config s = settings(1, 0.05, c.step_setting);
        const Quantised q = quantise(c.samples, s);
        ASSERT_FALSE(q.failure);
        // NaN never compares equal, so it needs a test of its own.
        if (std::isnan(c.step))
            EXPECT_TRUE(std::isnan(q.series->step));
        else
            EXPECT_EQ(q.series->step, c.step);
        const Encoded e = encode(c.samples, s);
        ASSERT_GT(e.result, 0);
        // The header stores the units low byte first, in bytes 10 and 11.
        EXPECT_EQ(e.packet[10] | (e.packet[11] << 8), c.units);
    }
}

// Modes 1 and 2 quantise and pack alike and differ only in the mode bits of the flags.
TEST(Quantiser, AnyModeByteButZeroAndTwoActsAsOne) {
    const std::vector<double> samples = {0, 0.3, 1.7, -4, -4, 12.5, 12.4};
    const orb_iot_config base = settings(1, 0.05, 0.1);
    const Quantised one = quantise(samples, base);
    const Encoded packet_one = encode(samples, base);
    // 64, 128 and 192 have their low two bits clear. An encoder that cut the byte down to two bits
    // would take them for mode 0 and switch to the byte layout.
    for (const int mode : {2, 3, 7, 64, 128, 192, 255}) {
        orb_iot_config s = base;
        s.mode = static_cast<std::uint8_t>(mode);
        const Quantised q = quantise(samples, s);
        EXPECT_EQ(tokens_of(q.series->tokens), tokens_of(one.series->tokens)) << mode;
        EXPECT_EQ(q.series->mode, mode == 2 ? 2 : 1);
        const Encoded e = encode(samples, s);
        ASSERT_EQ(e.packet.size(), packet_one.packet.size());
        EXPECT_EQ(e.packet[3] >> 6, mode == 2 ? 2 : 1) << mode;
        // Everything but the flags byte and the checksum is the same.
        for (std::size_t i = 0; i + 2 < e.packet.size(); ++i)
            if (i != 3) {
                EXPECT_EQ(e.packet[i], packet_one.packet[i]) << mode << " byte " << i;
            }
        // These modes are stored as 1, so even the flags and the checksum must agree.
        if (mode != 2) {
            EXPECT_EQ(e.packet, packet_one.packet) << mode;
        }
    }
}

// Only the low four bits of preset_id fit the flags, in bits 2 to 5: 17 is stored as 1 (0x45) and
// 255 as 15 (0x7D). The adaptive byte shrinks to a single bit, so 2 and 255 both set bit 1.
TEST(Header, PresetIdAndAdaptiveBits) {
    const std::vector<double> samples = {1, 1.5, 1.2, 0.2};
    struct Case {
        std::uint8_t preset_id, adaptive;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {0, 0, 0x41},  {1, 0, 0x45},  {8, 0, 0x61},  {15, 0, 0x7D}, {16, 0, 0x41},
        {17, 0, 0x45}, {255, 0, 0x7D}, {0, 1, 0x43}, {0, 2, 0x43},  {3, 255, 0x4F},
    };
    const Encoded reference = encode(samples, settings(1, 0.05, 0.01));
    for (const Case& c : cases) {
        orb_iot_config s = settings(1, 0.05, 0.01);
        s.preset_id = c.preset_id;
        s.adaptive = c.adaptive;
        const Encoded e = encode(samples, s);
        ASSERT_GT(e.result, 0);
        EXPECT_EQ(e.packet[3], c.flags) << int{c.preset_id} << " " << int{c.adaptive};
        // Adaptation moves the threshold and may change the tokens, so only fixed-threshold
        // packets are held against the reference. The compared range leaves out the twelve header
        // bytes and the checksum, which do depend on preset_id.
        if (!c.adaptive) {
            // preset_id never changes the payload.
            EXPECT_TRUE(std::equal(e.packet.begin() + 12, e.packet.end() - 2, reference.packet.begin() + 12,
                                   reference.packet.end() - 2));
        }
    }
    // Any non-zero adaptive byte codes the same packet; preset 17 is preset 1.
    orb_iot_config a1 = orb_iot_preset_vibration(), a2 = a1;
    a2.adaptive = 2;
    EXPECT_EQ(encode(samples, a1).packet, encode(samples, a2).packet);
    orb_iot_config p17 = a1;
    p17.preset_id = 17;
    EXPECT_EQ(encode(samples, a1).packet, encode(samples, p17).packet);
}

TEST(Header, StepUnits) {
    struct Case {
        double step;
        std::uint16_t units;
    };
    const Case cases[] = {
        {0.01, 100},   {0.0625, 625}, {0.00025, 3}, {0.00015, 1},  {1e-9, 1},
        {6.5534, 65534}, {6.55345, 65535}, {7.0, 65535}, {INF, 65535}, {NaN, 0},
        {0.0, 1},      {-0.0, 1},     {-2.0, 1},    {-INF, 1},     {0.00005, 1},
        {0.00004, 1},  {1.0, 10000},
    };
    for (const Case& c : cases) EXPECT_EQ(step_units(c.step), c.units) << c.step;
}

// Rounding is to the nearest binary32 value with ties to even, at both ends of the range. The
// largest double below the midpoint still stores FLT_MAX, while the midpoint itself goes to
// infinity. Tiny negative values become -0.0 and keep their sign.
TEST(Header, FirstSampleAsBinary32) {
    struct Case {
        double first;
        float stored;
    };
    const double midpoint_to_infinity = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    const Case cases[] = {
        {0.1, 0.1f},
        {-2.0, -2.0f},
        {static_cast<double>(FLT_MAX), FLT_MAX},
        {std::nextafter(midpoint_to_infinity, 0.0), FLT_MAX},
        {midpoint_to_infinity, INFINITY},
        {-midpoint_to_infinity, -INFINITY},
        {-std::nextafter(midpoint_to_infinity, 0.0), -FLT_MAX},
        {1e300, INFINITY},
        {-DBL_MAX, -INFINITY},
        {INF, INFINITY},
        {1e-50, 0.0f},
        {-1e-50, -0.0f},
        {0x1p-149, 0x1p-149f},
        {0x1.8p-150, 0x1p-149f},  // three quarters above the halfway point rounds up
        {0x1p-150, 0.0f},         // halfway to the smallest subnormal: ties to even
    };
    for (const Case& c : cases) {
        const float got = first_sample_binary32(c.first);
        // Compares the four bytes, since == would take -0.0f for 0.0f.
        EXPECT_EQ(std::memcmp(&got, &c.stored, 4), 0) << c.first << " gave " << got;
    }
    EXPECT_TRUE(std::isnan(first_sample_binary32(NaN)));

    const Encoded e = encode({0.1}, settings(1, 0.05, 0.0));
    EXPECT_EQ(hex(Bytes(e.packet.begin() + 6, e.packet.begin() + 10)), "CD CC CC 3D");
}

// A run longer than its field is cut into full codes and a remainder. Packing starts from tokens
// set by hand, so runs can be chosen that need not come from any series.
TEST(Packing, RunsAreCutIntoChunks) {
    struct Case {
        const char* what;
        std::uint8_t mode;
        std::vector<RunToken> tokens;
        std::uint16_t magic;
        Bytes payload;
    };
    // The byte layout holds 31 per code: 65 becomes 31 + 31 + 3. Bit layouts cut at 127. The
    // zero-run field could hold 129, but packing cuts zero runs at 127 as well: 129 becomes 127 +
    // 2, written as k = 125 and k = 0. A remainder of 1 uses the short single form, as in 128. In
    // the tie, nine plain singles take 9 * 10 = 90 bits, and one zero with eight others takes 2 +
    // 8 * 11 = 90.
    const Case cases[] = {
        {"byte layout, run 31", 0, {{0, 0, 31}}, 0x4F52, {0x1F}},
        {"byte layout, run 65", 0, {{0, 0, 65}}, 0x4F52, {0x1F, 0x1F, 0x03}},
        {"byte layout, falling run 32", 0, {{5, 0, 32}}, 0x4F52, {0xBF, 0xA1}},
        {"zero run 2", 1, {{0, 0, 2}}, 0x4F53, bits("01 0000000")},
        {"zero run 127", 1, {{0, 0, 127}}, 0x4F53, bits("01 1111101")},
        {"zero run 128", 1, {{0, 0, 128}}, 0x4F53, bits("01 1111101 00")},
        {"zero run 129", 1, {{0, 0, 129}}, 0x4F53, bits("01 1111101 01 0000000")},
        {"zero run 130", 1, {{0, 0, 130}}, 0x4F53, bits("01 1111101 01 0000001")},
        {"plain run 127", 1, {{1, 1, 127}}, 0x4F52, bits("1 001 000001 1111111")},
        {"plain run 128", 1, {{1, 1, 128}}, 0x4F52, bits("1 001 000001 1111111 0 001 000001")},
        {"plain run 129", 1, {{2, 63, 129}}, 0x4F52,
         bits("1 010 111111 1111111 1 010 111111 0000010")},
        {"symbol 0 with a magnitude is no zero token", 1, {{0, 5, 3}}, 0x4F52, bits("1 000 000101 0000011")},
        // 90 bits either way: the plain layout wins the tie.
        {"tie goes to plain", 2,
         {{0, 0, 1}, {1, 0, 1}, {7, 0, 1}, {1, 0, 1}, {7, 0, 1}, {1, 0, 1}, {7, 0, 1}, {1, 0, 1}, {7, 0, 1}},
         0x4F52,
         bits("0 000 000000 0 001 000000 0 111 000000 0 001 000000 0 111 000000 0 001 000000 0 111 000000 "
              "0 001 000000 0 111 000000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto series = std::make_unique<QuantisedSeries>();
        series->mode = c.mode;
        series->step = 0.01;
        series->first = 0.0;
        std::uint32_t runs = 0;
        for (const RunToken& t : c.tokens) {
            series->tokens.items[series->tokens.count++] = t;
            runs += t.run;
        }
        // The first sample is not covered by any run, so the count is one more than their sum.
        // Unpacking below relies on this, because bit layouts must match it exactly.
        series->sample_count = static_cast<std::uint16_t>(runs + 1);
        Bytes out(512, 0xEE);
        const auto length = pack_packet(*series, out);
        ASSERT_TRUE(length);
        ASSERT_EQ(length.value(), 14 + c.payload.size());
        EXPECT_EQ(out[0] | (out[1] << 8), c.magic);
        EXPECT_EQ(hex(Bytes(out.begin() + 12, out.begin() + 12 + c.payload.size())), hex(c.payload));
        // The byte right behind the packet must keep its fill value.
        EXPECT_EQ(out[length.value()], 0xEE);
        if (c.mode != 0) {
            const BitLayoutCosts costs = bit_layout_costs(series->tokens);
            // The cheaper coding, rounded up to whole bytes, must be exactly the payload written,
            // so the cost count and the packer cannot drift apart.
            EXPECT_EQ((std::min(costs.plain, costs.zero_run) + 7) / 8, c.payload.size());
        }
        // What packing writes, unpacking reads back as the same runs.
        UnpackedPacket unpacked;
        ASSERT_FALSE(unpack_packet(std::span<const std::uint8_t>(out.data(), length.value()), unpacked));
        // Sums are compared and not token lists, because a cut run comes back in pieces: 65
        // returns as 31, 31 and 3.
        std::uint32_t unpacked_runs = 0;
        for (const RunToken& t : unpacked.tokens.view()) unpacked_runs += t.run;
        EXPECT_EQ(unpacked_runs, runs);
    }
}

// A plain single takes 1 + 9 = 10 bits and a run 7 more. In the zero-run coding the prefix has two
// bits, so the same tokens take 11 and 18, while a zero takes 2 and a zero run 9. Long runs add up
// by chunks of 127: 255 is 127 + 127 + 1, or 17 + 17 + 10 = 44. 65535 is 516 full chunks and a
// rest of 3. Symbol 0 with magnitude 3 gets no discount.
TEST(Packing, BitCosts) {
    struct Case {
        RunToken token;
        std::uint32_t plain, zero_run;
    };
    const Case cases[] = {
        {{1, 1, 1}, 10, 11},   {{1, 1, 2}, 17, 18},   {{1, 1, 127}, 17, 18}, {{1, 1, 128}, 27, 29},
        {{1, 1, 129}, 34, 36}, {{1, 1, 254}, 34, 36}, {{1, 1, 255}, 44, 47}, {{0, 0, 1}, 10, 2},
        {{0, 0, 2}, 17, 9},    {{0, 0, 127}, 17, 9},  {{0, 0, 128}, 27, 11}, {{0, 0, 129}, 34, 18},
        {{0, 3, 1}, 10, 11},   {{0, 0, 65535}, 516 * 17 + 17, 516 * 9 + 9},
    };
    for (const Case& c : cases) {
        const BitLayoutCosts costs = bit_layout_costs(token_list({c.token}));
        EXPECT_EQ(costs.plain, c.plain) << c.token;
        EXPECT_EQ(costs.zero_run, c.zero_run) << c.token;
    }
    // A list costs the sum of its tokens, however many there are (lists are
    // counted several tokens at a time, with a tail).
    TokenList list;
    std::uint32_t plain = 0, zero_run = 0;
    // Three rounds over the 14 cases, checked after every push, cover each list length from 1 to
    // 42 and so different sizes of the tail.
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            ASSERT_TRUE(list.push(c.token));
            plain += c.plain;
            zero_run += c.zero_run;
            const BitLayoutCosts costs = bit_layout_costs(list);
            ASSERT_EQ(costs.plain, plain) << list.count << " tokens";
            ASSERT_EQ(costs.zero_run, zero_run) << list.count << " tokens";
        }
}

// The limit is checked from both sides, in the byte layout and in a bit layout.
TEST(EncodeLimits, TokenLimit) {
    const orb_iot_config step_mode = settings(0, 0.5, 1.0);
    const orb_iot_config magnitude_mode = settings(2, 0.5, 1.0);
    for (const orb_iot_config& s : {step_mode, magnitude_mode}) {
        const Quantised fits = quantise(zigzag(8193), s);
        ASSERT_FALSE(fits.failure);
        EXPECT_EQ(fits.series->tokens.count, 8192u);
        const Encoded ok = encode(zigzag(8193), s);
        ASSERT_GT(ok.result, 0);
        std::vector<double> out(8193);
        EXPECT_EQ(orb_iot_decode(ok.packet.data(), static_cast<std::uint32_t>(ok.result), out.data(), 8193), 8193);
        // With step 1 and values 0 and 1 the reconstruction is exact, so the samples must come
        // back equal.
        EXPECT_EQ(out, zigzag(8193));

        EXPECT_EQ(quantise(zigzag(8194), s).failure, CodecError::Encode);
        const Encoded refused = encode(zigzag(8194), s);
        EXPECT_EQ(refused.result, ORB_IOT_ERR_INVALID);
        // A refused call leaves the whole buffer at its fill value, not only the spare bytes.
        EXPECT_EQ(refused.packet, Bytes(refused.packet.size(), 0xEE));
        // The quantiser's refusal comes before any capacity check.
        EXPECT_EQ(encode(zigzag(8194), s, 0).result, ORB_IOT_ERR_INVALID);
        EXPECT_EQ(encode(zigzag(8194), s, 13).result, ORB_IOT_ERR_INVALID);
    }
    // A run merges at most 65535 samples; the limit counts tokens, not samples.
    const Quantised constant = quantise(std::vector<double>(65535, 1.0), settings(1, 0.05, 0.0));
    // 65534 increments of zero merge into one token, far from the limit despite the longest series
    // tried here.
    ASSERT_FALSE(constant.failure);
    EXPECT_EQ(tokens_of(constant.series->tokens), (std::vector<RunToken>{{0, 0, 65534}}));
}

// The limit also holds for the codes in the payload, which is what a decoder
// counts: a long unchanged stretch is one run for the quantiser but one code
// per 31 (step mode) or 127 samples.  A series that fits the quantiser but
// not the decoder is refused rather than packed into a packet nobody reads.
TEST(EncodeLimits, PayloadCodeLimit) {
    // Mode 0 cuts runs at 31 and mode 1 at 127, so the flat stretch is made 310 or 1270 increments
    // long to give ten codes in either.
    for (const std::uint8_t mode : {0, 1}) {
        const std::size_t chunk = mode == 0 ? 31 : 127;
        const auto series = [&](std::size_t alternating) {
            std::vector<double> x(1 + 10 * chunk, 0.0);  // one run of 10 full codes
            // Starts with 1, a change from the zeros before it, so each added sample opens a run
            // of its own.
            for (std::size_t i = 1; i <= alternating; ++i) x.push_back(static_cast<double>(i % 2));
            return x;
        };
        const orb_iot_config s = settings(mode, 0.5, 1.0);
        const std::vector<double> fits = series(8182);  // 10 + 8182 = 8192 codes
        const Encoded ok = encode(fits, s);
        ASSERT_GT(ok.result, 0) << int{mode};
        std::vector<double> out(fits.size());
        EXPECT_EQ(orb_iot_decode(ok.packet.data(), static_cast<std::uint32_t>(ok.result), out.data(),
                                 static_cast<std::uint32_t>(out.size())),
                  static_cast<std::int32_t>(fits.size()));
        EXPECT_EQ(out, fits);

        const std::vector<double> too_many = series(8183);  // 8184 runs, but 8193 codes
        // The quantiser must accept this series; only then does the refusal below come from the
        // count of payload codes. It also comes ahead of the capacity check, as the call with
        // capacity 0 shows.
        ASSERT_FALSE(quantise(too_many, s).failure);
        EXPECT_EQ(encode(too_many, s).result, ORB_IOT_ERR_INVALID) << int{mode};
        EXPECT_EQ(encode(too_many, s, 0).result, ORB_IOT_ERR_INVALID) << int{mode};
    }
}

// With adaptation on, thr_min must not exceed thr_max and neither may be NaN; equal or infinite
// bounds pass. The check depends on the settings and not on the data, so a constant series is
// refused as well.
TEST(EncodeLimits, AdaptiveRange) {
    struct Case {
        double thr_min, thr_max;
        bool valid;
    };
    const Case cases[] = {
        {0.5, 0.1, false}, {0.1, NaN, false}, {NaN, 0.1, false}, {NaN, NaN, false},
        {0.1, 0.5, true},  {0.5, 0.5, true},  {-INF, INF, true},
    };
    for (const Case& c : cases) {
        orb_iot_config s = settings(1, 0.05, 0.01);
        s.adaptive = 1;
        s.thr_min = c.thr_min;
        s.thr_max = c.thr_max;
        for (const std::vector<double>& samples :
             {std::vector<double>{1.0, 2.0}, std::vector<double>{1, 1, 1, 1}}) {
            EXPECT_EQ(encode(samples, s).result > 0, c.valid) << c.thr_min << " " << c.thr_max;
            if (!c.valid) {
                EXPECT_EQ(encode(samples, s).result, ORB_IOT_ERR_INVALID);
                // The refused range is reported as INVALID even when there is no room in the
                // buffer.
                EXPECT_EQ(encode(samples, s, 0).result, ORB_IOT_ERR_INVALID);
            }
        }
        // A single sample is never checked.
        EXPECT_EQ(encode({1.0}, s).result, 14) << c.thr_min << " " << c.thr_max;
        // Without adaptation the bounds mean nothing.
        s.adaptive = 0;
        EXPECT_GT(encode({1.0, 2.0}, s).result, 0);
    }
}

// A packet without payload is 14 bytes in every mode. Both bit costs are then equal at zero, and
// the magic is that of the plain coding (0x52). Flag bit 0 still follows the mode although there
// are no bits to read, and the step is the fallback of 0.001, stored as 10 units.
TEST(EncodeLimits, SingleSample) {
    for (const std::uint8_t mode : {0, 1, 2}) {
        const Encoded e = encode({-7.25}, settings(mode, 0.05, 0.0));
        ASSERT_EQ(e.result, 14);
        EXPECT_EQ(e.packet[0], 0x52);
        EXPECT_EQ(e.packet[3] & 1, mode == 0 ? 0 : 1);
        EXPECT_EQ(e.packet[10], 10);
    }
}
