// Byte budgets for the error-bounded encoder: every packet fits in
// max_bytes, decodes within the bound, and is the longest prefix that fits;
// a window caps the samples per packet; without limits the packets are those
// of the functions without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "test_support.hpp"

namespace {

// Carries the result of one encoding from encode_limited to the checks. The packets lie back to
// back in bytes and only their lengths are kept, so a reader finds packet k by adding up the
// lengths before it. When total is negative it is an error code, lengths is empty and bytes keeps
// its full bound size, so callers must look at total before anything else.
struct Series {
    int64_t total = 0;
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> bytes;
};

// Allocates for the worst case, encodes, then trims both vectors to what was produced. A null
// limits pointer is passed on as it is, which the test without limits relies on.
Series encode_limited(const std::vector<double>& x, double e, const orb_iot_fit_limits* limits,
                      uint8_t effort = ORB_IOT_FIT_FAST) {
    orb_iot_fit_options o = orb_iot_fit_default_options();
    o.effort = effort;
    // The scratch size depends on the effort, so it is asked for with the same effort that goes
    // into the options. The vector must stay alive until the encode call returns, because the
    // options hold only a pointer to it.
    std::vector<unsigned char> scratch(orb_iot_fit_scratch_size(x.size(), effort));
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    Series s;
    s.bytes.assign(ORB_IOT_FIT_SERIES_BOUND(x.size()), 0);
    // One length slot per sample is enough, since a packet covers at least one sample.
    s.lengths.assign(x.size(), 0);
    uint64_t count = 0;
    s.total = orb_iot_fit_encode_series_limited(x.data(), x.size(), e, &o, limits, s.bytes.data(), s.bytes.size(),
                                                s.lengths.data(), s.lengths.size(), &count, nullptr);
    // The packet count is used only after success; a failed call leaves no lengths to walk.
    s.lengths.resize(s.total >= 0 ? count : 0);
    if (s.total >= 0) s.bytes.resize(static_cast<size_t>(s.total));
    return s;
}

// Decodes every packet: each within the limits, the samples within e, all
// of x covered.
void check_series(const Series& s, const std::vector<double>& x, double e, const orb_iot_fit_limits& limits) {
    // 65535 is the largest count that the two count bytes of a packet header can hold, so one
    // buffer serves every packet.
    std::vector<double> y(65535);
    // Two positions move in step: at counts samples in x, offset counts bytes in the stream. A
    // failed ASSERT leaves only this helper, not the calling test, so the caller's loops go on to
    // the next case.
    size_t at = 0, offset = 0;
    for (const uint32_t len : s.lengths) {
        if (limits.max_bytes != 0) {
            ASSERT_LE(len, limits.max_bytes) << "packet at sample " << at;
        }
        const int32_t got = orb_iot_decode(s.bytes.data() + offset, len, y.data(), 65535);
        ASSERT_GT(got, 0) << "packet at sample " << at;
        if (limits.max_samples != 0) {
            ASSERT_LE(static_cast<uint32_t>(got), limits.max_samples);
        }
        // The bound is compared without any tolerance, so an error even slightly above e fails.
        for (int32_t k = 0; k < got; ++k)
            ASSERT_LE(std::fabs(y[static_cast<size_t>(k)] - x[at + static_cast<size_t>(k)]), e)
                << "sample " << at + static_cast<size_t>(k);
        at += static_cast<size_t>(got);
        offset += len;
    }
    // Each packet can be right by itself while the series stops early; only the sum of the counts
    // shows that the whole of x was covered.
    EXPECT_EQ(at, x.size());
}

TEST(Budget, EveryPacketOfEveryRepositorySeriesFitsAndDecodesWithinTheBound) {
    for (const auto& series : orb_iot_test::repository_series()) {
        const auto& x = series.values;
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        // The bound scales with the range of the series: values from 10 to 30 give bounds of 0.02,
        // 0.2 and 1.0. The iterators are dereferenced, so a series must not be empty.
        for (const double share : {0.001, 0.01, 0.05}) {
            const double e = share * (*hi - *lo);
            // 14 is the smallest budget that is accepted; the last test shows 13 refused.
            for (const uint32_t budget : {14u, 20u, 51u, 115u, 222u, 244u}) {
                SCOPED_TRACE(testing::Message() << series.name << " at " << share << " budget " << budget);
                const orb_iot_fit_limits limits{budget, 0};
                const Series s = encode_limited(x, e, &limits);
                // Only this error is excused, and only for this budget. Other failures, and an
                // empty result, stop the test at the next line.
                if (s.total == ORB_IOT_FIT_ERR_FIRST) continue;  // positions beyond binary32 at tight bounds
                ASSERT_GT(s.total, 0);
                check_series(s, x, e, limits);
            }
        }
    }
}

// The thorough level keeps to the budget too, and the budget only ever
// shortens a packet: from the same first sample, the encoder without one
// covers at least as many samples.
TEST(Budget, ThoroughLevelKeepsToItAndNoPacketOutgrowsTheUnlimitedOne) {
    for (const auto& series : orb_iot_test::repository_series()) {
        const auto& x = series.values;
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        const double e = 0.01 * (*hi - *lo);
        for (const uint32_t budget : {20u, 51u, 222u}) {
            SCOPED_TRACE(testing::Message() << series.name << " budget " << budget);
            const orb_iot_fit_limits limits{budget, 0};
            if (budget == 51 && series.name < "h") {  // a few series: the thorough level is slow
                const Series t = encode_limited(x, e, &limits, ORB_IOT_FIT_THOROUGH);
                // This also skips the fast level comparison below for the same series and budget.
                if (t.total == ORB_IOT_FIT_ERR_FIRST) continue;  // positions beyond binary32
                ASSERT_GT(t.total, 0);
                check_series(t, x, e, limits);
            }
            const Series s = encode_limited(x, e, &limits);
            if (s.total == ORB_IOT_FIT_ERR_FIRST) continue;
            ASSERT_GT(s.total, 0);
            size_t at = 0, offset = 0;
            // Sized once for the largest packet and overwritten by each unlimited encoding.
            std::vector<uint8_t> out(ORB_IOT_ENCODE_BOUND(65535));
            for (const uint32_t len : s.lengths) {
                // Takes the sample count straight from the header, low byte first: bytes 0x2C and
                // 0x01 give 44 + 256 = 300.
                const uint32_t count = s.bytes[offset + 4] | uint32_t{s.bytes[offset + 5]} << 8;
                uint32_t unlimited = 0;
                // Starts at the first sample of the budgeted packet and offers all the samples
                // left, so both encoders face the same choice and their counts can be compared.
                ASSERT_GT(orb_iot_fit_encode(x.data() + at, x.size() - at, e, nullptr, out.data(),
                                             static_cast<uint32_t>(out.size()), &unlimited, nullptr), 0);
                // Equal counts are fine: they occur where the budget was not what ended the
                // packet.
                EXPECT_GE(unlimited, count) << "packet at sample " << at;
                at += count;
                offset += len;
            }
        }
    }
}

TEST(Budget, NoLimitsGiveThePacketsOfTheFunctionsWithout) {
    const auto all = orb_iot_test::repository_series();
    for (const auto& series : all) {
        const auto& x = series.values;
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        const double e = 0.01 * (*hi - *lo);
        // Two ways to say no limit: zeros switch both limits off, and a window of 65535 equals the
        // most samples a packet can count, so it cannot cut one short.
        const orb_iot_fit_limits none{0, 0}, full{0, 65535};
        std::vector<uint8_t> plain(ORB_IOT_FIT_SERIES_BOUND(x.size()));
        std::vector<uint32_t> lengths(x.size());
        uint64_t count = 0;
        // Null options here must give the same bytes as the default options at the fast level,
        // which encode_limited fills in explicitly.
        const int64_t total = orb_iot_fit_encode_series(x.data(), x.size(), e, nullptr, plain.data(), plain.size(),
                                                        lengths.data(), lengths.size(), &count, nullptr);
        if (total == ORB_IOT_FIT_ERR_FIRST) continue;  // positions beyond binary32
        ASSERT_GT(total, 0);
        plain.resize(static_cast<size_t>(total));
        EXPECT_EQ(encode_limited(x, e, &none).bytes, plain) << series.name;
        EXPECT_EQ(encode_limited(x, e, &full).bytes, plain) << series.name;
        EXPECT_EQ(encode_limited(x, e, nullptr).bytes, plain) << series.name;
    }
}

TEST(Budget, WindowCapsTheSamplesOfEachPacket) {
    std::vector<double> flat(1000, 2.5);  // one packet without a window
    for (const uint32_t window : {1u, 2u, 64u, 999u, 1000u}) {
        const orb_iot_fit_limits limits{0, window};
        const Series s = encode_limited(flat, 0.1, &limits);
        ASSERT_GT(s.total, 0);
        // The packet count is 1000 / window rounded up: a window of 64 gives 1063 / 64 = 16
        // packets, and 999 gives 1998 / 999 = 2, the second with a single sample.
        EXPECT_EQ(s.lengths.size(), (1000 + window - 1) / window) << "window " << window;
        check_series(s, flat, 0.1, limits);
    }
}

TEST(Budget, OutOfRangeLimitsAreRefusedAsOptions) {
    const double x[3] = {1.0, 2.0, 3.0};
    uint8_t out[64];
    uint32_t covered = 0;
    struct Case {
        orb_iot_fit_limits limits;
        uint32_t limit;
        double value;
    };
    // 13 and 65536 lie just outside the accepted ranges. The budget of 1 shows that a small value
    // is refused and not taken as zero, which means no budget.
    for (const Case c : {Case{{13, 0}, ORB_IOT_FIT_LIMIT_BUDGET, 13.0}, Case{{1, 0}, ORB_IOT_FIT_LIMIT_BUDGET, 1.0},
                         Case{{0, 65536}, ORB_IOT_FIT_LIMIT_WINDOW, 65536.0}}) {
        // Cleared for each case, so the limit and value found below cannot be left over from the
        // case before.
        orb_iot_fit_detail d{};
        EXPECT_EQ(orb_iot_fit_encode_limited(x, 3, 0.1, nullptr, &c.limits, out, sizeof out, &covered, &d),
                  ORB_IOT_FIT_ERR_OPTION);
        EXPECT_EQ(d.limit, c.limit);
        EXPECT_EQ(d.value, c.value);
    }
    // A budget of 14 holds one sample: the header and the checksum.
    const orb_iot_fit_limits smallest{14, 0};
    const double ramp[4] = {0.0, 10.0, 20.0, 30.0};
    // The output capacity equals the budget, so the packet must fit both exactly. The ramp climbs
    // by 10 per sample, yet the call succeeds with one sample covered and leaves the other three
    // to a next packet.
    ASSERT_EQ(orb_iot_fit_encode_limited(ramp, 4, 0.1, nullptr, &smallest, out, 14, &covered, nullptr), 14);
    EXPECT_EQ(covered, 1u);
}

}  // namespace
