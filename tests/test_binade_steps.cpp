// The bit-pattern shortcuts for double sums and bound checks must agree with
// the hardware's double arithmetic whenever they decide: on sums near and
// across binade boundaries, half-way increments, mixed signs, tiny and
// subnormal operands, and millions of random cases shaped like sensor values;
// and so must the unit of every step field.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "codec/binade_steps.hpp"
#include "codec/step_unit.hpp"

using namespace orb_iot;
using binade::bits_of;
using binade::double_of;

namespace {

// Checks one addition, by a step and by add_once, and, for the sum, one
// bound check against x; counts the cases the shortcuts decided.
struct Checker {
    std::uint64_t decided_sums = 0, decided_once = 0, decided_checks = 0;

    ::testing::AssertionResult operator()(double v, double inc, double x, double e) {
        std::uint64_t b = bits_of(v);
        const binade::Step step = binade::step_in(binade::top_of(b), inc);
        const double sum = v + inc;
        if (binade::add_within(b, step)) {
            ++decided_sums;
            if (b != bits_of(sum))
                return ::testing::AssertionFailure() << std::hexfloat << v << " + " << inc << " gave "
                                                     << double_of(b) << ", not " << sum;
        } else if (b != bits_of(v)) {
            return ::testing::AssertionFailure() << "an undecided sum changed its operand";
        }
        // add_once decides every sum a step does, and half-way increments.
        std::uint64_t once = bits_of(v);
        if (binade::add_once(once, inc)) {
            ++decided_once;
            if (once != bits_of(sum))
                return ::testing::AssertionFailure() << std::hexfloat << "add_once: " << v << " + " << inc
                                                     << " gave " << double_of(once) << ", not " << sum;
        } else if (once != bits_of(v)) {
            return ::testing::AssertionFailure() << "add_once changed the operand of a sum it left undecided";
        } else if (b != bits_of(v)) {
            return ::testing::AssertionFailure() << std::hexfloat << "add_once left " << v << " + " << inc
                                                 << " undecided";
        }
        const std::uint32_t field = binade::top_of(bits_of(sum)) & 0x7FFu;
        const binade::Within w =
            binade::within(bits_of(sum), bits_of(x), binade::ulps_within(field == 0 ? 1 : field, e));
        const binade::Within across = binade::within_across(bits_of(sum), bits_of(x), e);
        for (const binade::Within decided : {w, across}) {
            if (decided == binade::Within::Undecided) continue;
            ++decided_checks;
            const bool expected = std::fabs(sum - x) <= e;
            if ((decided == binade::Within::Yes) != expected)
                return ::testing::AssertionFailure() << std::hexfloat << "|" << sum << " - " << x << "| <= " << e
                                                     << ": " << expected;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST(BinadeSteps, EdgesOfBinadesTiesAndSigns) {
    Checker check;
    const double ulp_of_one = std::ldexp(1.0, -52);
    // Values at and next to powers of two, increments of whole, half and
    // odd fractions of their ulps, both signs, both directions.
    for (const double power : {1.0, 2.0, 0x1p-1022, 0x1p-1000, 1024.0, 0x1p1000}) {
        for (int k = -3; k <= 3; ++k) {
            const double v0 = power + k * power * ulp_of_one / 2;
            for (const double sign : {1.0, -1.0}) {
                const double v = sign * v0;
                for (const double fraction : {0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.5, 3.0, 1e3, 1e15, 3e15, 1e17})
                    for (const double inc_sign : {1.0, -1.0}) {
                        const double inc = inc_sign * fraction * power * ulp_of_one;
                        for (const double e : {power * ulp_of_one, 2.5 * power * ulp_of_one, power, 1e-300})
                            ASSERT_TRUE(check(v, inc, v + 3 * inc, e));
                    }
            }
        }
    }
    // Zeros, subnormals and a subnormal increment.
    for (const double v : {0.0, -0.0, 0x1p-1070, -0x1p-1060, 0x1p-1022})
        for (const double inc : {0x1p-1074, -0x1p-1074, 0x1.8p-1073, 1.0})
            ASSERT_TRUE(check(v, inc, v, 0x1p-1073));
    EXPECT_GT(check.decided_sums, 100u);
    EXPECT_GT(check.decided_once, check.decided_sums);  // the half-way increments
    EXPECT_GT(check.decided_checks, 100u);
}

TEST(BinadeSteps, RandomSensorLikeSums) {
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> magnitude(-6.0, 6.0), unit(-4.0, 1.0);
    std::uniform_int_distribution<int> factor(-255, 255), runs(1, 60);
    Checker check;
    std::uint64_t cases = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        // A walk from a value of some decade by one increment, checked
        // against points near it, crossing binades and zero on the way.
        double v = std::pow(10.0, magnitude(rng)) * (rng() % 2 ? 1.0 : -1.0);
        const double inc = std::pow(10.0, unit(rng)) / 10000.0 * factor(rng);
        const double e = std::fabs(inc) * (0.5 + static_cast<double>(rng() % 100) / 40.0) + 1e-300;
        std::normal_distribution<double> noise(0.0, e);
        for (int k = runs(rng); k > 0; --k) {
            const double x = v + inc + noise(rng);
            ASSERT_TRUE(check(v, inc, x, e));
            // And a case exactly at the bound's edge, and just past it.
            const double sum = v + inc;
            ASSERT_TRUE(check(v, inc, sum + e, e));
            ASSERT_TRUE(check(v, inc, std::nextafter(sum + e, std::numeric_limits<double>::infinity()), e));
            ASSERT_TRUE(check(v, inc, sum - e, e));
            // Just across the nearest power of two, and the bound's edge
            // measured from there.
            const double power = std::exp2(std::round(std::log2(std::fabs(sum)))) * (sum < 0 ? -1.0 : 1.0);
            ASSERT_TRUE(check(v, inc, std::nextafter(power, 0.0), std::fabs(sum - power) + e * 0.5));
            ASSERT_TRUE(check(v, inc, power + (sum - power) * 0.5, std::fabs(sum - power) * 0.5));
            v = sum;
            cases += 4;
        }
    }
    // The shortcuts decide nearly everything on such data, add_once also
    // the sums that cross a power of two.
    EXPECT_GT(check.decided_sums, cases * 9 / 10);
    EXPECT_GT(check.decided_once, check.decided_sums);
    EXPECT_GT(check.decided_checks, cases * 8 / 10);
}

}  // namespace

// Every step field's unit, worked out in integers, is the division's.
TEST(StepUnit, EveryStepFieldMatchesTheDivision) {
    for (std::uint32_t units = 0; units <= 0xFFFFu; ++units)
        ASSERT_EQ(bits_of(step_unit(units)), bits_of(static_cast<double>(units) / 10000.0)) << units;
}

// Every increment a packet can hold, unit times factor, worked out in
// integers, is the multiplication's.
TEST(StepUnit, EveryIncrementMatchesTheMultiplication) {
    for (std::uint32_t units = 1; units <= 0xFFFFu; ++units) {
        const double unit = static_cast<double>(units) / 10000.0;
        for (int factor = -255; factor <= 255; factor += (factor >= -16 && factor < 16) ? 1 : 7) {
            if (factor == 0) continue;
            double product = 0.0;
            ASSERT_TRUE(binade::times_small(unit, factor, product));
            ASSERT_EQ(bits_of(product), bits_of(unit * factor)) << units << " * " << factor;
        }
    }
}

// Quotients by small whole numbers, worked out in integers, are the
// division's: every divisor up to 300 and random ones up to 65535, over
// random values of every magnitude, and values of few bits (exact quotients
// and half-way cases).
TEST(StepUnit, SmallQuotientsMatchTheDivision) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(-1000.0, 1000.0);
    std::uniform_int_distribution<std::uint32_t> divisor(1, 0xFFFF);
    auto check = [](double a, std::uint32_t k) {
        double q = 0.0;
        if (!binade::divide_small(a, k, q)) return ::testing::AssertionSuccess();
        if (bits_of(q) == bits_of(a / k)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << std::hexfloat << a << " / " << k << ": " << q << " vs " << a / k;
    };
    for (int trial = 0; trial < 200000; ++trial) {
        const double a = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, static_cast<int>(exponent(rng))) *
                         (rng() % 2 ? 1.0 : -1.0);
        ASSERT_TRUE(check(a, static_cast<std::uint32_t>(trial % 300 + 1)));
        ASSERT_TRUE(check(a, divisor(rng)));
        const double few = static_cast<double>(rng() % 4096 + 1) * 0.25;
        ASSERT_TRUE(check(few, static_cast<std::uint32_t>(trial % 300 + 1)));
    }
    for (const std::uint32_t k : {1u, 2u, 3u, 7u, 10000u, 65535u}) {
        double q = 0.0;
        ASSERT_TRUE(binade::divide_small(1.0, k, q));
        EXPECT_EQ(q, 1.0 / k);
    }
}

// A first sample widened in integers is the conversion's, for floats spread
// over every exponent field and both signs (a stride prime to the fraction's
// powers of two), and for the zeros, subnormals, infinities and NaNs at the
// edges of the fields.
TEST(Widen, MatchesTheConversion) {
    auto check = [](std::uint32_t b) {
        const float f = std::bit_cast<float>(b);
        ASSERT_EQ(bits_of(binade::widen(f)), bits_of(static_cast<double>(f))) << std::hex << b;
    };
    for (std::uint64_t b = 0; b <= 0xFFFFFFFFu; b += 4099) check(static_cast<std::uint32_t>(b));
    for (const std::uint32_t b : {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x7F7FFFFFu,
                                  0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7F800001u, 0xFFFFFFFFu})
        check(b);
}

// Narrowing to binary32 in integers must give the conversion's value (ties
// to even, carries into the exponent) wherever it decides, and decide for
// every double whose binary32 is normal below the top binade; the tests on
// bit patterns must agree with the comparisons they stand for.  Doubles
// around every float exponent (at, just off and half-way between binary32
// values) and a random spread of bit patterns.
TEST(Narrow, MatchesTheConversionAndTheComparisons) {
    auto check = [](double v) {
        float f;
        const int field = static_cast<int>(binade::top_of(bits_of(v)) & 0x7FFu) - (1023 - 127);
        if (binade::narrow(v, f))
            ASSERT_EQ(std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(static_cast<float>(v)))
                << std::hexfloat << v;
        else
            ASSERT_TRUE(field < 1 || field > 253 || std::isnan(v)) << std::hexfloat << v;
        const bool exact = std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max() &&
                           static_cast<double>(static_cast<float>(v)) == v &&
                           std::fabs(v) >= std::numeric_limits<float>::min();
        ASSERT_EQ(binade::is_binary32(v), exact) << std::hexfloat << v;
        ASSERT_EQ(binade::positive_finite(v), v > 0.0 && std::isfinite(v)) << std::hexfloat << v;
        if (!std::isnan(v) && !std::signbit(v)) {
            for (const double w : {0.0, 7.0, 14.0, 28.0, 32.0, v, std::nextafter(v, 0.0),
                                   std::numeric_limits<double>::infinity()}) {
                ASSERT_EQ(binade::at_least(v, w), v >= w) << std::hexfloat << v << " " << w;
            }
        }
    };
    const double half_ulp = std::ldexp(1.0, -24);  // of a binary32 in [1, 2)
    for (int exponent = -160; exponent <= 130; ++exponent)
        for (const double m : {1.0, 1.0 + 2 * half_ulp, 1.0 + half_ulp, 1.0 + 3 * half_ulp, 2.0 - half_ulp,
                               2.0 - half_ulp / 2, 1.0 + half_ulp * (1 + 0x1p-28), 1.5, 1.0 + 0x1p-40})
            for (const double sign : {1.0, -1.0}) check(sign * std::ldexp(m, exponent));
    std::mt19937_64 random(22);
    for (int k = 0; k < 1000000; ++k) check(double_of(random()));
    for (const double v : {0.0, -0.0, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(), 0x1.fffffefffffffp127, 0x1.ffffffp127})
        check(v);
}
