// Round trips on real and generated series, with every preset in every mode:
// each packet the encoder returns decodes to exactly its sample count, and
// where the stored first sample and step are exact, the decoder reproduces
// the encoder's own running reconstruction bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "codec/alphabet.hpp"
#include "codec/quantiser.hpp"
#include "test_support.hpp"

using namespace orb_iot;
using namespace orb_iot_test;

namespace {

// Every preset, each in modes 0, 1 and 2.
std::vector<orb_iot_config> all_settings() {
    std::vector<orb_iot_config> out;
    for (const orb_iot_config& preset : all_presets())
        for (const std::uint8_t mode : {0, 1, 2}) {
            orb_iot_config c = preset;
            c.mode = mode;
            out.push_back(c);
        }
    return out;
}

std::string describe(const orb_iot_config& c) {
    return "preset " + std::to_string(c.preset_id) + ", mode " + std::to_string(c.mode) +
           ", step " + std::to_string(c.step);
}

// Encodes and decodes; returns false (with a failure recorded) on any fault.
void check_round_trip(const std::vector<double>& samples, const orb_iot_config& c,
                      const std::string& name) {
    SCOPED_TRACE(name + ": " + describe(c));
    const auto n = static_cast<std::uint32_t>(samples.size());
    std::vector<std::uint8_t> packet(ORB_IOT_ENCODE_BOUND(n));
    const std::int32_t len =
        orb_iot_encode(samples.data(), n, &c, packet.data(), static_cast<std::uint32_t>(packet.size()));
    if (len == ORB_IOT_ERR_INVALID) {
        // Only a series that needs more than 8192 tokens may be refused here
        // (the presets' adaptive ranges are valid).
        ASSERT_LE(c.thr_min, c.thr_max);
        auto series = std::make_unique<QuantisedSeries>();
        EXPECT_EQ(quantise_series(samples, c, *series), CodecError::Encode);
        EXPECT_GT(n, 8193u);
        return;
    }
    ASSERT_GE(len, 14);
    EXPECT_EQ(packet[4] | (packet[5] << 8), static_cast<int>(n));
    EXPECT_EQ(packet[3] >> 6, c.mode);

    std::vector<double> decoded(n + 1, sentinel());
    ASSERT_EQ(orb_iot_decode(packet.data(), static_cast<std::uint32_t>(len), decoded.data(), n + 1),
              static_cast<std::int32_t>(n));
    EXPECT_TRUE(is_sentinel(decoded[n]));
}

// With the first sample exact in binary32 and a step that the packet stores
// exactly (step_units / 10000 == step), the decoder's samples are the
// quantiser's running reconstruction: replay its tokens from the unrounded
// values and compare bit for bit.
void check_bit_exact(const std::vector<double>& samples, const orb_iot_config& c,
                     const std::string& name) {
    SCOPED_TRACE(name + ": " + describe(c));
    ASSERT_EQ(static_cast<double>(static_cast<float>(samples[0])), samples[0]);
    ASSERT_GT(c.step, 0.0);
    ASSERT_EQ(std::round(c.step * 10000.0) / 10000.0, c.step);

    auto series = std::make_unique<QuantisedSeries>();
    if (quantise_series(samples, c, *series)) return;  // too many tokens: nothing to compare
    std::vector<double> replay = {samples[0]};
    double value = samples[0];
    for (const RunToken& t : series->tokens.view()) {
        const double inc = increment(series->mode, static_cast<std::uint8_t>(t.symbol()),
                                     static_cast<std::uint8_t>(t.magnitude()), series->step);
        for (unsigned r = 0; r < t.run; ++r) replay.push_back(value = value + inc);
    }
    ASSERT_EQ(replay.size(), samples.size());

    const auto n = static_cast<std::uint32_t>(samples.size());
    std::vector<std::uint8_t> packet(ORB_IOT_ENCODE_BOUND(n));
    const std::int32_t len =
        orb_iot_encode(samples.data(), n, &c, packet.data(), static_cast<std::uint32_t>(packet.size()));
    ASSERT_GT(len, 0);
    std::vector<double> decoded(n);
    ASSERT_EQ(orb_iot_decode(packet.data(), static_cast<std::uint32_t>(len), decoded.data(), n),
              static_cast<std::int32_t>(n));
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_TRUE(same_bits(decoded[i], replay[i]))
            << "sample " << i << ": decoded " << decoded[i] << ", encoder had " << replay[i];
}

std::vector<Series> generated_series() {
    std::mt19937_64 rng(4242);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Series> out;
    const auto add = [&](std::string name, std::size_t n, auto f) {
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
        out.push_back({std::move(name), std::move(v)});
    };
    for (const std::size_t n : {1, 2, 3, 130, 2000}) {
        double walk = 0.0, slow = 0.0;
        add("walk " + std::to_string(n), n, [&](std::size_t) { return walk += normal(rng); });
        add("slow walk " + std::to_string(n), n, [&](std::size_t) { return slow += 0.001 * normal(rng); });
        add("sine " + std::to_string(n), n, [](std::size_t i) { return 25.0 + 3.0 * std::sin(0.05 * i); });
        add("constant " + std::to_string(n), n, [](std::size_t) { return -12.75; });
        add("steps " + std::to_string(n), n, [](std::size_t i) { return (i / 50) % 2 ? 1000.0 : -1000.0; });
        add("spikes " + std::to_string(n), n, [](std::size_t i) { return i % 97 == 3 ? 5e4 : 0.5; });
        add("large offset " + std::to_string(n), n,
            [](std::size_t i) { return 1.0e7 + 0.25 * std::cos(0.3 * i); });
        add("noise " + std::to_string(n), n, [&](std::size_t) { return 100.0 * normal(rng); });
    }
    double walk = 50.0;
    add("long walk", 65535, [&](std::size_t) { return walk += 0.05 * normal(rng); });
    add("long noise", 20000, [&](std::size_t) { return normal(rng); });  // needs too many tokens
    add("long constant", 65535, [](std::size_t) { return 1.0; });
    return out;
}

}  // namespace

TEST(RoundTrip, GeneratedSeries) {
    for (const Series& s : generated_series())
        for (const orb_iot_config& c : all_settings()) check_round_trip(s.values, c, s.name);
}

TEST(RoundTrip, RepositorySeries) {
    const std::vector<Series> series = repository_series();
    ASSERT_GE(series.size(), 10u) << "no series in " << ORB_IOT_TEST_SENSOR_DIR;
    for (const Series& s : series) {
        ASSERT_FALSE(s.values.empty()) << s.name;
        for (const orb_iot_config& c : all_settings()) check_round_trip(s.values, c, s.name);
    }
}

// The full collection beside the checkout, when it is there.
TEST(RoundTrip, SharedSeries) {
    const std::vector<Series> series = extra_series();
    if (series.empty()) GTEST_SKIP() << "no series in " << ORB_IOT_TEST_EXTRA_SENSOR_DIR;
    for (const Series& s : series) {
        if (s.values.empty() || s.values.size() > 65535) continue;
        for (const orb_iot_config& c : all_settings()) check_round_trip(s.values, c, s.name);
    }
}

TEST(BitExact, DecoderReplaysTheEncodersReconstruction) {
    std::vector<Series> series = generated_series();
    for (Series& s : repository_series()) series.push_back(std::move(s));
    for (Series& s : series) {
        if (s.values.empty()) continue;
        s.values[0] = static_cast<double>(static_cast<float>(s.values[0]));
        for (orb_iot_config c : all_settings()) {
            // The presets' own steps of 0.01 and 0.1 are stored exactly; the
            // estimating presets get explicit steps that are too.
            for (const double step : {c.step, 0.0625, 0.5}) {
                if (step <= 0.0) continue;
                c.step = step;
                check_bit_exact(s.values, c, s.name);
            }
        }
    }
}
