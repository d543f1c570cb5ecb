// The constant-time nearest-level search must give the reference scan's
// answer for every double: at and around every midpoint and level, at the
// ends of the range and over millions of random values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "magnitude/levels.hpp"
#include "test_support.hpp"

using namespace orb_iot;

namespace {

// Checks x and the `ulps` doubles on either side of it.
::testing::AssertionResult agrees_around(double x, int ulps) {
    double below = x, above = x;
    for (int i = 0; i <= ulps; ++i) {
        for (const double v : {below, above})
            if (nearest_level(v) != nearest_level_scan(v))
                return ::testing::AssertionFailure()
                       << "x = " << std::hexfloat << v << std::defaultfloat << " (" << v
                       << "): " << int{nearest_level(v)} << " vs scan " << int{nearest_level_scan(v)};
        below = std::nextafter(below, -std::numeric_limits<double>::infinity());
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(NearestLevel, KnownAnswers) {
    struct Case {
        double x;
        unsigned index;
    };
    const Case cases[] = {
        {1.4, 0},  {1.5, 0},  {1.6, 5},   {2.5, 5},   {3.5, 11},  {16, 31},
        {300, 63}, {0.0, 0},  {1.0, 0},   {2.0, 5},   {255, 63},  {254.9, 63},
        {16.01, 32}, {245, 63}, {244, 62},
        {1e300, 0},  // every distance rounds to 1e300: the tie keeps index 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_level(c.x), c.index) << c.x;
        EXPECT_EQ(nearest_level_scan(c.x), c.index) << c.x;
    }
    EXPECT_EQ(nearest_level(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(nearest_level(std::numeric_limits<double>::infinity()), 0);
}

TEST(NearestLevel, MidpointsAndLevels) {
    for (std::size_t j = 0; j < LEVELS.size(); ++j) {
        const double level = LEVELS[j];
        EXPECT_TRUE(agrees_around(level, 8));
        if (j + 1 < LEVELS.size() && LEVELS[j + 1] != LEVELS[j]) {
            const double mid = (level + LEVELS[j + 1]) / 2.0;
            EXPECT_TRUE(agrees_around(mid, 8));
            // Quarter points too, where the integer part of 2x changes.
            EXPECT_TRUE(agrees_around(mid - 0.25, 2));
            EXPECT_TRUE(agrees_around(mid + 0.25, 2));
        }
    }
}

TEST(NearestLevel, EndsOfTheRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double special[] = {
        0.0, -0.0, std::numeric_limits<double>::denorm_min(), 0x1p-1022, 0x1.fffffffffffffp-1023,
        1e-300, 0.5, 1.0, 127.5, 255.0, 255.5, 256.0, 0x1p52, 0x1p52 + 1, 0x1p52 - 0.5, 0x1p53,
        0x1p53 + 2, 0x1p60, 1e300, std::numeric_limits<double>::max(), -1.0, -300.0, -0x1p52,
        -std::numeric_limits<double>::max(),
    };
    for (const double x : special) EXPECT_TRUE(agrees_around(x, 16));
    for (const double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), -std::nan("")})
        EXPECT_EQ(nearest_level(x), nearest_level_scan(x)) << x;
}

// The encoder's search on a ratio (numerator / step, given 2 / step) must
// agree with the scan on the correctly rounded quotient, also where the
// ratio sits on or next to a midpoint and for steps whose reciprocal is
// inexact, huge, tiny or not finite.
TEST(NearestLevel, OfRatioAgreesWithTheScanOfTheQuotient) {
    const double inf = std::numeric_limits<double>::infinity();
    const double steps[] = {0.0625, 0.01, 0.1, 0.017469281074217108, 1.0 / 3.0, 7.0, 1e-300,
                            std::numeric_limits<double>::denorm_min(), 1e300, 5e-13 * 0.015625,
                            inf, std::nan("")};
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> ratio(0.0, 300.0);
    int mismatches = 0;
    const auto check = [&](double numerator, double step) {
        const std::uint8_t got = nearest_level_of_ratio(numerator, step, 2.0 / step);
        const std::uint8_t want = nearest_level_scan(numerator / step);
        if (got != want && ++mismatches <= 5)
            ADD_FAILURE() << std::hexfloat << "numerator " << numerator << ", step " << step
                          << std::defaultfloat << ": " << int{got} << " vs scan " << int{want};
    };
    for (const double step : steps) {
        // Every half-integer ratio (the midpoints and the levels) and its
        // neighbours a few ulps of the numerator away.
        for (int twice = 0; twice <= 1100; ++twice) {
            double numerator = (twice / 2.0) * step;
            for (int i = 0; i < 4; ++i) numerator = std::nextafter(numerator, -inf);
            for (int i = 0; i < 9; ++i) {
                check(numerator, step);
                numerator = std::nextafter(numerator, inf);
            }
        }
        for (int i = 0; i < 100000; ++i) check(ratio(rng) * step, step);
    }
    for (int i = 0; i < 300000; ++i)
        check(std::fabs(std::bit_cast<double>(rng())), std::fabs(std::bit_cast<double>(rng())));
    EXPECT_EQ(mismatches, 0);
}

TEST(NearestLevel, RandomSweep) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> uniform(0.0, 300.0);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    constexpr int N = 1'000'000;
    int mismatches = 0;
    const auto check = [&](double x) {
        if (nearest_level(x) != nearest_level_scan(x) && ++mismatches <= 5)
            ADD_FAILURE() << "x = " << std::hexfloat << x << std::defaultfloat << " (" << x << ")";
    };
    for (int i = 0; i < N; ++i) check(uniform(rng));
    for (int i = 0; i < N; ++i) check(std::pow(10.0, exponent(rng)));  // log-uniform
    for (int i = 0; i < N; ++i) check(std::bit_cast<double>(rng()));   // any bit pattern
    EXPECT_EQ(mismatches, 0);
}
