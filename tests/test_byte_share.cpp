// A unit's byte pass made from its level pass (share_level_tokens, then the
// greedy pass from where they part) must be the byte pass made on its own,
// token for token: on random walks, grids, smooth curves and long holds, at
// units from a fifth of the bound to several bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bounded/byte_share.hpp"
#include "bounded/greedy_pass.hpp"
#include "bounded/plan.hpp"

using namespace orb_iot::bounded;

namespace {

std::vector<double> series(std::mt19937_64& rng, int shape, std::size_t n) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(n);
    double v = 20.0, d = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
            case 0: v += noise(rng); break;                                     // a walk
            case 1: v = std::round((v + noise(rng)) * 4.0) / 4.0; break;        // on a grid
            case 2: d += 0.05 * noise(rng); v += d; break;                      // smooth
            default: if (rng() % 40 == 0) v += 30.0 * noise(rng); break;        // holds and jumps
        }
        x[i] = v;
    }
    return x;
}

TEST(ByteShare, TheBytePassFromTheLevelPassIsTheBytePassItself) {
    std::mt19937_64 rng(20261218);
    int shared_throughout = 0, parted = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::vector<double> x = series(rng, trial % 4, 1 + rng() % 600);
        const double e = std::ldexp(0.05 + static_cast<double>(rng() % 100) / 50.0, static_cast<int>(rng() % 4) - 1);
        Plan level, alone;
        level.family = Family::Level;
        alone.family = Family::Byte;
        level.units = alone.units = static_cast<std::uint16_t>(1 + rng() % 65535);
        level.first = alone.first = static_cast<float>(x[0]);
        if (!(std::fabs(static_cast<double>(level.first) - x[0]) <= e)) continue;
        const auto n = static_cast<std::uint32_t>(x.size());
        greedy_pass(x.data(), n, e, level);
        greedy_pass(x.data(), n, e, alone);
        PassPoint from;
        if (share_level_tokens(level, ANY_MODE, from)) {
            ++shared_throughout;
        } else {
            ++parted;
            greedy_pass(x.data(), n, e, level, 0, ANY_MODE, &from);
        }
        ASSERT_EQ(level.family, Family::Byte);
        ASSERT_EQ(level.covered, alone.covered) << "trial " << trial;
        ASSERT_EQ(level.tokens.count, alone.tokens.count) << "trial " << trial;
        for (std::uint32_t k = 0; k < alone.tokens.count; ++k) {
            ASSERT_EQ(level.tokens.items[k].code, alone.tokens.items[k].code) << "trial " << trial << " token " << k;
            ASSERT_EQ(level.tokens.items[k].run, alone.tokens.items[k].run) << "trial " << trial << " token " << k;
        }
    }
    // Both ways out are taken often.
    EXPECT_GT(shared_throughout, 100);
    EXPECT_GT(parted, 100);
}

}  // namespace
