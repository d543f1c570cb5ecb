// The C interface: the settings record's binary layout, the presets, the
// compression ratio, and the return codes and buffer discipline of the two
// entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>

#include "test_support.hpp"

using namespace orb_iot_test;

// A change of layout stops the build here, before a test runs. The offsets follow from the fields:
// bands starts at 24 and holds three doubles, so adaptive comes at 24 + 3 * 8 = 48.
static_assert(sizeof(orb_iot_config) == 96);
static_assert(offsetof(orb_iot_config, mode) == 0);
static_assert(offsetof(orb_iot_config, threshold) == 8);
static_assert(offsetof(orb_iot_config, step) == 16);
static_assert(offsetof(orb_iot_config, bands) == 24);
static_assert(offsetof(orb_iot_config, adaptive) == 48);
static_assert(offsetof(orb_iot_config, thr_min) == 56);
static_assert(offsetof(orb_iot_config, thr_max) == 64);
static_assert(offsetof(orb_iot_config, alpha) == 72);
static_assert(offsetof(orb_iot_config, k) == 80);
static_assert(offsetof(orb_iot_config, preset_id) == 88);

// The same layout as seen by a C compiler (test_capi_c11.c); both must agree
// for callers built separately from the library.
TEST(Config, LayoutSeenFromCxx) {
    // The size is repeated at run time so that it shows in the test report; the alignment and the
    // size of bands are checked only here.
    EXPECT_EQ(sizeof(orb_iot_config), 96u);
    EXPECT_EQ(alignof(orb_iot_config), 8u);
    EXPECT_EQ(sizeof(orb_iot_config::bands), 24u);
}

TEST(Config, Presets) {
    // Holds only what differs between presets. The values they share, such as alpha and k, are
    // written once as constants in the loop below.
    struct Case {
        const char* name;
        orb_iot_config (*fn)(void);
        std::uint8_t id;
        double threshold, step, b0, b1, b2;
    };
    const Case cases[] = {
        {"temperature", orb_iot_preset_temperature, 0, 0.05, 0.0, 1.0, 2.0, 4.0},
        {"vibration", orb_iot_preset_vibration, 1, 0.02, 0.01, 1.0, 4.0, 16.0},
        {"accelerometer", orb_iot_preset_accelerometer, 2, 0.03, 0.01, 1.0, 4.0, 16.0},
        {"pressure", orb_iot_preset_pressure, 3, 0.01, 0.1, 1.0, 2.0, 8.0},
        {"gps_track", orb_iot_preset_gps_track, 4, 0.001, 0.0, 1.0, 4.0, 16.0},
        {"voltage", orb_iot_preset_voltage, 5, 0.02, 0.01, 1.0, 4.0, 16.0},
        {"current", orb_iot_preset_current, 6, 0.02, 0.01, 1.0, 4.0, 16.0},
        {"flow", orb_iot_preset_flow, 7, 0.05, 0.0, 1.0, 2.0, 8.0},
        {"generic", orb_iot_preset_generic, 8, 0.05, 0.0, 1.0, 4.0, 16.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orb_iot_config p = c.fn();
        EXPECT_EQ(p.mode, 1);
        // Exact comparison is right here: the table and the preset should hold the same double,
        // with no arithmetic in between.
        EXPECT_EQ(p.threshold, c.threshold);
        EXPECT_EQ(p.step, c.step);
        // A step of -0.0 would compare equal to 0.0 above, so the sign is checked separately.
        EXPECT_FALSE(std::signbit(p.step));
        EXPECT_EQ(p.bands[0], c.b0);
        EXPECT_EQ(p.bands[1], c.b1);
        EXPECT_EQ(p.bands[2], c.b2);
        EXPECT_EQ(p.adaptive, 1);
        EXPECT_EQ(p.thr_min, 0.001);
        EXPECT_EQ(p.thr_max, 1.0);
        EXPECT_EQ(p.alpha, 0.95);
        EXPECT_EQ(p.k, 0.15);
        EXPECT_EQ(p.preset_id, c.id);
        // A second call returns the same record (padding aside).
        const orb_iot_config again = c.fn();
        EXPECT_TRUE(again.mode == p.mode && same_bits(again.threshold, p.threshold) &&
                    same_bits(again.step, p.step) && same_bits(again.bands[0], p.bands[0]) &&
                    same_bits(again.bands[1], p.bands[1]) && same_bits(again.bands[2], p.bands[2]) &&
                    again.adaptive == p.adaptive && same_bits(again.thr_min, p.thr_min) &&
                    same_bits(again.thr_max, p.thr_max) && same_bits(again.alpha, p.alpha) &&
                    same_bits(again.k, p.k) && again.preset_id == p.preset_id);
    }
}

TEST(CompressionRatio, SinglePrecisionQuotient) {
    struct Case {
        std::uint32_t packet_len, sample_count;
        float ratio;
    };
    // The ratio is 8 x count / length, as in 8 / 14 for one sample in 14 bytes. A length of zero
    // gives 0 for any count instead of a division by zero. The product is taken in 32 bits before
    // it becomes a float, which is why large counts wrap.
    const Case cases[] = {
        {0, 100, 0.0f},
        {0, 0, 0.0f},
        {0, 0xFFFFFFFF, 0.0f},
        {14, 0, 0.0f},
        {100, 100, 8.0f},
        {14, 1, 8.0f / 14.0f},
        {3, 1, 8.0f / 3.0f},
        {1, 65535, 524280.0f},
        {8, 0x20000001, 1.0f},            // 8 x count wraps modulo 2^32 to 8
        {1, 0x20000000, 0.0f},            // ... and to 0
        {1, 0x1FFFFFFF, 4294967296.0f},   // 4294967288 rounds to 2^32 as a float
        {0xFFFFFFFF, 0x1FFFFFFF, 1.0f},   // both operands round to 2^32
        // One float division of the rounded operands, which differs from a
        // double quotient rounded to float:
        {62089, 167797093, 0x1.51d0cep+14f},
        {64660, 532734715, 0x1.01782p+16f},
    };
    for (const Case& c : cases) {
        const float r = orb_iot_compression_ratio(c.packet_len, c.sample_count);
        // Comparing the bytes also tells 0.0f from -0.0f, which an ordinary comparison would treat
        // as equal.
        EXPECT_EQ(std::memcmp(&r, &c.ratio, sizeof r), 0)
            << c.packet_len << ", " << c.sample_count << ": " << r << " vs " << c.ratio;
    }
    // The table writes these two as quotients that the compiler works out; the decimal literals
    // pin the results independently of that division.
    EXPECT_EQ(orb_iot_compression_ratio(14, 1), 0.5714286f);
    EXPECT_EQ(orb_iot_compression_ratio(3, 1), 2.6666667f);
}

TEST(EncodeEntry, NullPointersComeFirst) {
    const double samples[] = {1.0, 2.0};
    const orb_iot_config c = orb_iot_preset_generic();
    std::uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    // The counts 0 and 70000 are errors in themselves, so these calls show that the null check is
    // made before the range check.
    for (const std::uint32_t count : {2u, 0u, 70000u}) {
        EXPECT_EQ(orb_iot_encode(nullptr, count, &c, out, 64), ORB_IOT_ERR_NULL);
        EXPECT_EQ(orb_iot_encode(samples, count, nullptr, out, 64), ORB_IOT_ERR_NULL);
        EXPECT_EQ(orb_iot_encode(samples, count, &c, nullptr, 64), ORB_IOT_ERR_NULL);
        // With valid pointers the code depends on the count: a count of 0 is refused as invalid
        // even when the capacity is 0. So only the sign is checked here.
        EXPECT_EQ(orb_iot_encode(samples, count, &c, out, 0) < 0, true);
    }
    EXPECT_EQ(orb_iot_encode(nullptr, 0, nullptr, nullptr, 0), ORB_IOT_ERR_NULL);
    // The fill value shows that no refused call wrote to the buffer.
    for (const std::uint8_t b : out) EXPECT_EQ(b, 0xEE);
}

TEST(EncodeEntry, SampleCountRange) {
    const orb_iot_config c = orb_iot_preset_generic();
    // One more sample than a packet may hold, so the call with 65536 has real memory behind it.
    // The call with 0xFFFFFFFF has not, and must be refused before the samples are read.
    std::vector<double> samples(65536, 4.0);
    std::vector<std::uint8_t> out(ORB_IOT_ENCODE_BOUND(65535) + 8, 0xEE);
    const auto cap = static_cast<std::uint32_t>(out.size());
    EXPECT_EQ(orb_iot_encode(samples.data(), 0, &c, out.data(), cap), ORB_IOT_ERR_INVALID);
    EXPECT_EQ(orb_iot_encode(samples.data(), 65536, &c, out.data(), cap), ORB_IOT_ERR_INVALID);
    EXPECT_EQ(orb_iot_encode(samples.data(), 0xFFFFFFFF, &c, out.data(), cap), ORB_IOT_ERR_INVALID);
    // Both the count and the capacity are wrong here, and the count is reported.
    EXPECT_EQ(orb_iot_encode(samples.data(), 0, &c, out.data(), 0), ORB_IOT_ERR_INVALID);
    for (const std::uint8_t b : out) ASSERT_EQ(b, 0xEE);

    // 65535 is the largest count accepted and sets both count bytes of the header to 0xFF.
    const std::int32_t len = orb_iot_encode(samples.data(), 65535, &c, out.data(), cap);
    ASSERT_GT(len, 0);
    EXPECT_EQ(out[4] | (out[5] << 8), 65535);
    // One element more than the packet holds. The decoder is told about it in its capacity, so the
    // untouched sentinel shows that it stops at the packet's own count.
    std::vector<double> decoded(65536, sentinel());
    ASSERT_EQ(orb_iot_decode(out.data(), static_cast<std::uint32_t>(len), decoded.data(), 65536), 65535);
    for (std::size_t i = 0; i < 65535; ++i) ASSERT_EQ(decoded[i], 4.0) << i;
    EXPECT_TRUE(is_sentinel(decoded[65535]));
}

namespace {

// Three series, one for each layout the encoder writes, each long enough that
// its payload spans many words.
struct LayoutCase {
    // The magic and mode are what the packet must show, so the capacity test can confirm that the
    // settings really led to the layout named here.
    const char* layout;
    std::vector<double> samples;
    orb_iot_config settings;
    std::uint16_t magic;
    std::uint8_t mode;
};

// The seed is fixed, but the standard leaves the algorithm of normal_distribution to the library,
// so the walk may differ between platforms. The test therefore measures the packet length and does
// not expect a fixed one.
std::vector<LayoutCase> layout_cases() {
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> walk(300), sparse(600, 2.0);
    double v = 10.0;
    for (double& s : walk) s = v += noise(rng);
    // Single spikes at 37, 78, 119 and so on. Each gives one rise and one fall of 7, with 39 zero
    // differences before the next rise, which gives the zero-run layout long runs to store.
    for (std::size_t i = 37; i < sparse.size(); i += 41) sparse[i] = 9.0;
    return {
        {"byte", walk, settings(0, 0.05, 0.0625), 0x4F52, 0},
        {"plain bit", walk, settings(1, 0.05, 0.0625), 0x4F52, 1},
        {"zero-run bit", sparse, settings(2, 0.05, 0.0625), 0x4F53, 2},
    };
}

}  // namespace

// A packet of L bytes fits in exactly L bytes; with any smaller capacity the
// encoder reports -3 and never writes at or beyond the capacity.
TEST(EncodeEntry, CapacityInEveryLayout) {
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.layout);
        const auto n = static_cast<std::uint32_t>(c.samples.size());
        std::vector<std::uint8_t> reference(ORB_IOT_ENCODE_BOUND(n));
        const std::int32_t L = orb_iot_encode(c.samples.data(), n, &c.settings, reference.data(),
                                              static_cast<std::uint32_t>(reference.size()));
        // A packet this long makes many of the short capacities below end inside the payload and
        // not in the header.
        ASSERT_GT(L, 40);
        ASSERT_EQ(reference[0] | (reference[1] << 8), c.magic);
        // The mode sits in the top two bits of byte 3.
        ASSERT_EQ(reference[3] >> 6, c.mode);

        // Tries each capacity from nothing up to two bytes more than needed, so both sides of the
        // exact fit are covered.
        for (std::uint32_t capacity = 0; capacity <= static_cast<std::uint32_t>(L) + 2; ++capacity) {
            // A fresh buffer for each capacity, longer than the packet, so a write past the stated
            // capacity lands in memory the test owns and can inspect.
            std::vector<std::uint8_t> out(static_cast<std::size_t>(L) + 16, 0xEE);
            const std::int32_t r = orb_iot_encode(c.samples.data(), n, &c.settings, out.data(), capacity);
            if (capacity >= static_cast<std::uint32_t>(L)) {
                ASSERT_EQ(r, L) << "capacity " << capacity;
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + L, reference.begin()));
                for (std::size_t i = static_cast<std::size_t>(L); i < out.size(); ++i)
                    ASSERT_EQ(out[i], 0xEE) << "capacity " << capacity << ", byte " << i;
            } else {
                ASSERT_EQ(r, ORB_IOT_ERR_CAPACITY) << "capacity " << capacity;
                // Below 14 bytes nothing at all may be written. From 14 on, a refused call may
                // already have filled the bytes under its capacity: with 20, bytes 0 to 19 may
                // have changed but byte 20 and those after it must not.
                for (std::size_t i = capacity < 14 ? 0 : capacity; i < out.size(); ++i)
                    ASSERT_EQ(out[i], 0xEE) << "capacity " << capacity << ", byte " << i;
            }
        }
    }
}

TEST(EncodeEntry, ThirteenBytesAreTooFewForAnyPacket) {
    const double one = 3.0;
    const orb_iot_config c = orb_iot_preset_temperature();
    std::uint8_t out[20];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(orb_iot_encode(&one, 1, &c, out, 13), ORB_IOT_ERR_CAPACITY);
    for (const std::uint8_t b : out) EXPECT_EQ(b, 0xEE);
    // One byte more than the refused call above is enough: a single sample has no differences, so
    // its packet has no payload.
    EXPECT_EQ(orb_iot_encode(&one, 1, &c, out, 14), 14);
    EXPECT_EQ(out[14], 0xEE);
}

// The bound in the header suffices for the worst series: every difference a
// token of its own, alternating so that no two merge.
TEST(EncodeEntry, EncodeBoundSuffices) {
    for (const std::uint8_t mode : {0, 1, 2}) {
        for (const std::uint32_t n : {1u, 2u, 3u, 9u, 100u, 8193u}) {
            std::vector<double> s(n);
            // The differences alternate between +1 and -1, each one whole step and above the
            // threshold of 0.5, so none is dropped and no neighbours are equal.
            for (std::uint32_t i = 0; i < n; ++i) s[i] = (i % 2) ? 1.0 : 0.0;
            const orb_iot_config c = settings(mode, 0.5, 1.0);
            std::vector<std::uint8_t> out(ORB_IOT_ENCODE_BOUND(n));
            const std::int32_t r = orb_iot_encode(s.data(), n, &c, out.data(), static_cast<std::uint32_t>(out.size()));
            ASSERT_GT(r, 0) << int{mode} << " " << n;
            // In both bit modes the bound is met exactly, so it could not be lowered by even one
            // byte. The byte mode, and a single sample, are only required to fit.
            if (mode != 0 && n > 1) {
                EXPECT_EQ(static_cast<std::uint32_t>(r), ORB_IOT_ENCODE_BOUND(n));
            }
        }
    }
}
