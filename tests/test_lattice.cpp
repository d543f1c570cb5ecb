// The lattice segments' integer coder on its own: the vector form of the
// adaptive filter against its plain loops, the plain bit stream, and the
// round trip of integers through the coding of frame version 3.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lattice/integer_coder.hpp"

namespace lt = orb_iot::lattice;

namespace {

TEST(Lattice, VectorFilterMatchesItsLoops) {
    std::mt19937_64 rng(11);
    // Lanes at and near the limits, and random ones.
    const std::int16_t edges[] = {0, 1, -1, 2047, -2047, 32767, -32767, 16, -16};
    for (int round = 0; round < 2000; ++round) {
        std::int16_t w[lt::TAPS], s[lt::TAPS];
        for (std::uint32_t j = 0; j < lt::TAPS; ++j) {
            w[j] = round % 3 == 0 ? edges[rng() % 9] : static_cast<std::int16_t>(rng() % 65535 - 32767);
            s[j] = round % 5 == 0 ? edges[rng() % 5] : static_cast<std::int16_t>(rng() % 4095 - 2047);
        }
        std::int32_t sum = 0;
        for (std::uint32_t j = 0; j < lt::TAPS; ++j) sum += std::int32_t{w[j]} * std::int32_t{s[j]};
        EXPECT_EQ((lt::dot_taps<std::int16_t, std::int32_t>(w, s)), sum);
        const std::int32_t rate = rng() % 2 ? lt::LMS_RATE : -lt::LMS_RATE;
        std::int16_t expected[lt::TAPS];
        for (std::uint32_t j = 0; j < lt::TAPS; ++j) {
            std::int32_t v = w[j] + (s[j] > 0 ? rate : s[j] < 0 ? -rate : 0);
            v = v > 32767 ? 32767 : v < -32767 ? -32767 : v;
            expected[j] = static_cast<std::int16_t>(v);
        }
        lt::nudge_taps<std::int16_t>(w, s, rate, 32767);
        for (std::uint32_t j = 0; j < lt::TAPS; ++j) ASSERT_EQ(w[j], expected[j]) << round << " " << j;
    }
}

TEST(Lattice, PlainBitsComeBackAndEndCleanly) {
    std::mt19937_64 rng(5);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> values;
    for (int i = 0; i < 5000; ++i) {
        const std::uint32_t count = static_cast<std::uint32_t>(rng() % 33);
        values.push_back({rng() & ((std::uint64_t{1} << count) - 1), count});
    }
    std::vector<std::uint8_t> out(5000 * 8);
    lt::RawBitWriter w(out.data(), out.size());
    for (const auto& [v, count] : values) w.put(v, count);
    const std::size_t size = w.finish();
    ASSERT_NE(size, SIZE_MAX);
    lt::RawBitReader r(out.data(), size);
    for (const auto& [v, count] : values) ASSERT_EQ(r.get(count), v);
    EXPECT_TRUE(r.finished_cleanly());
    // One byte short reads past the end; one more is left over.
    lt::RawBitReader cut(out.data(), size - 1);
    for (const auto& [v, count] : values) (void)cut.get(count);
    EXPECT_FALSE(cut.finished_cleanly());
    out[size] = 0;
    lt::RawBitReader longer(out.data(), size + 1);
    for (const auto& [v, count] : values) (void)longer.get(count);
    EXPECT_FALSE(longer.finished_cleanly());
    // Too small an output is reported, not overrun.
    lt::RawBitWriter small(out.data(), 3);
    for (const auto& [v, count] : values) small.put(v, count);
    EXPECT_EQ(small.finish(), SIZE_MAX);
}

TEST(Lattice, IntegersRoundTripAtEveryOrder) {
    std::mt19937_64 rng(9);
    std::vector<std::int64_t> k(3000);
    std::int64_t level = 0;
    for (std::size_t i = 0; i < k.size(); ++i) {
        level += static_cast<std::int64_t>(rng() % 201) - 100;
        k[i] = i % 500 == 7 ? static_cast<std::int64_t>(rng() >> 4) - (std::int64_t{1} << 59) : level;
    }
    k[10] = lt::MAX_INTEGER;  // residuals of every size, up to 2^62
    k[11] = -lt::MAX_INTEGER;
    for (std::uint32_t order = 0; order <= lt::MAX_ORDER; ++order) {
        SCOPED_TRACE(order);
        std::vector<std::uint8_t> out(k.size() * 10), raw(k.size() * 8 + 8);
        const std::size_t size =
            lt::encode_integers_split(k.data(), k.size(), order, out.data(), out.size(), raw.data(), raw.size());
        ASSERT_NE(size, SIZE_MAX);
        lt::SplitIntegerReader reader(out.data(), size, order);
        for (std::size_t i = 0; i < k.size(); ++i) {
            std::int64_t v;
            ASSERT_TRUE(reader.next(v)) << i;
            ASSERT_EQ(v, k[i]) << i;
        }
        EXPECT_TRUE(reader.finished());
        // Too little room anywhere is reported.
        EXPECT_EQ(lt::encode_integers_split(k.data(), k.size(), order, out.data(), size - 1, raw.data(), raw.size()),
                  SIZE_MAX);
    }
}

}  // namespace
