// The streaming encoder: its packets are those of the series function for
// the same samples, options and limits, however the samples are pushed;
// bad input is refused without losing what the stream holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "test_support.hpp"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

void collect(void* context, const uint8_t* packet, uint32_t length) {
    static_cast<Packets*>(context)->emplace_back(packet, packet + length);
}

Packets series_packets(const std::vector<double>& x, double e, const orb_iot_fit_limits& limits, uint8_t mode) {
    orb_iot_fit_options o = orb_iot_fit_default_options();
    o.mode = mode;
    std::vector<uint8_t> bytes(ORB_IOT_FIT_SERIES_BOUND(x.size()));
    std::vector<uint32_t> lengths(x.size());
    uint64_t count = 0;
    const int64_t total = orb_iot_fit_encode_series_limited(x.data(), x.size(), e, &o, &limits, bytes.data(),
                                                            bytes.size(), lengths.data(), lengths.size(), &count,
                                                            nullptr);
    Packets packets;
    if (total < 0) return packets;
    size_t offset = 0;
    for (uint64_t k = 0; k < count; ++k) {
        packets.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                             bytes.begin() + static_cast<std::ptrdiff_t>(offset + lengths[k]));
        offset += lengths[k];
    }
    return packets;
}

struct Stream {
    std::vector<uint64_t> memory;
    explicit Stream(uint32_t window) : memory(ORB_IOT_FIT_STREAM_WORDS(window)) {}
    void* state() { return memory.data(); }
    size_t bytes() const { return memory.size() * 8; }
};

// Pushes x in chunks of the sizes `chunk` draws, then flushes.
Packets stream_packets(const std::vector<double>& x, double e, const orb_iot_fit_limits& limits, uint8_t mode,
                       const std::function<size_t()>& chunk) {
    Stream s(limits.max_samples == 0 ? 65535 : limits.max_samples);
    orb_iot_fit_options o = orb_iot_fit_default_options();
    o.mode = mode;
    EXPECT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), e, &o, &limits, nullptr), 0);
    Packets packets;
    for (size_t at = 0; at < x.size();) {
        const size_t n = std::min(chunk(), x.size() - at);
        const int64_t written = orb_iot_fit_stream_push(s.state(), x.data() + at, n, collect, &packets, nullptr);
        EXPECT_GE(written, 0) << "push at " << at;
        if (written < 0) return {};
        at += n;
    }
    EXPECT_GE(orb_iot_fit_stream_flush(s.state(), collect, &packets, nullptr), 0);
    return packets;
}

// Every repository series at three bounds, with and without budget and
// window, pushed one sample at a time and in random chunks.
TEST(Stream, WritesThePacketsOfTheSeriesFunctionForEveryChunking) {
    struct Config {
        orb_iot_fit_limits limits;
        uint8_t mode;
    };
    const Config configs[] = {{{0, 0}, ORB_IOT_FIT_ANY_MODE},  {{51, 64}, ORB_IOT_FIT_ANY_MODE},
                              {{222, 0}, ORB_IOT_FIT_ANY_MODE}, {{0, 300}, ORB_IOT_FIT_ANY_MODE},
                              {{20, 256}, 0},                    {{115, 1000}, 2}};
    std::mt19937 rng(7);
    for (const auto& series : orb_iot_test::repository_series()) {
        const auto& x = series.values;
        const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
        for (const double share : {0.001, 0.01, 0.05}) {
            const double e = share * (*hi - *lo);
            for (const Config& c : configs) {
                SCOPED_TRACE(testing::Message() << series.name << " at " << share << " budget " << c.limits.max_bytes
                                                << " window " << c.limits.max_samples << " mode " << int(c.mode));
                const Packets expected = series_packets(x, e, c.limits, c.mode);
                if (expected.empty()) continue;  // refused (a start beyond binary32 at a tight bound)
                EXPECT_EQ(stream_packets(x, e, c.limits, c.mode, [] { return size_t{1}; }), expected);
                std::uniform_int_distribution<size_t> sizes(1, 700);
                EXPECT_EQ(stream_packets(x, e, c.limits, c.mode, [&] { return sizes(rng); }), expected);
            }
        }
    }
}

// A packet leaves as soon as a sample cannot join it (here, with one sample
// more: where every unit stalls, the encoder also weighs units for the
// change after the stall), not at the flush.
TEST(Stream, WritesAPacketWhenTheNextSampleCannotJoinIt) {
    Stream s(1000);
    const orb_iot_fit_limits window{0, 1000};
    ASSERT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), 0.01, nullptr, &window, nullptr), 0);
    Packets packets;
    std::vector<double> x(20, 1.0);
    ASSERT_EQ(orb_iot_fit_stream_push(s.state(), x.data(), x.size(), collect, &packets, nullptr), 0);
    const double jump[2] = {1.0e6, 1.0e6};  // beyond any increment a packet codes
    ASSERT_EQ(orb_iot_fit_stream_push(s.state(), jump, 2, collect, &packets, nullptr), 1);
    EXPECT_EQ(packets[0][4] | packets[0][5] << 8, 20);
    ASSERT_EQ(orb_iot_fit_stream_flush(s.state(), collect, &packets, nullptr), 1);
    EXPECT_EQ(packets[1][4] | packets[1][5] << 8, 2);
}

TEST(Stream, RefusesBadInputAndKeepsThePacketItWasBuilding) {
    Stream s(64);
    const orb_iot_fit_limits limits{51, 64};
    orb_iot_fit_detail d{};
    // Set-up refusals: the bound, the budget, the window, the effort, the memory.
    for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), bad, nullptr, &limits, &d), ORB_IOT_FIT_ERR_BOUND);
    const orb_iot_fit_limits small{13, 64}, wide{0, 65536};
    EXPECT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), 0.1, nullptr, &small, &d), ORB_IOT_FIT_ERR_OPTION);
    EXPECT_EQ(d.limit, ORB_IOT_FIT_LIMIT_BUDGET);
    EXPECT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), 0.1, nullptr, &wide, &d), ORB_IOT_FIT_ERR_OPTION);
    EXPECT_EQ(d.limit, ORB_IOT_FIT_LIMIT_WINDOW);
    orb_iot_fit_options thorough = orb_iot_fit_default_options();
    thorough.effort = ORB_IOT_FIT_THOROUGH;
    EXPECT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), 0.1, &thorough, &limits, &d), ORB_IOT_FIT_ERR_OPTION);
    EXPECT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes() - 8, 0.1, nullptr, &limits, &d), ORB_IOT_ERR_CAPACITY);
    EXPECT_EQ(orb_iot_fit_stream_init(static_cast<uint8_t*>(s.state()) + 4, s.bytes() - 8, 0.1, nullptr, &limits, &d),
              ORB_IOT_ERR_NULL);
    Packets packets;
    std::vector<uint64_t> never_set(ORB_IOT_FIT_STREAM_WORDS(64));
    EXPECT_EQ(orb_iot_fit_stream_push(never_set.data(), nullptr, 0, collect, &packets, &d), ORB_IOT_ERR_INVALID);

    // A NaN or an infinity refuses the whole push; what was held is kept.
    ASSERT_EQ(orb_iot_fit_stream_init(s.state(), s.bytes(), 0.1, nullptr, &limits, &d), 0);
    const std::vector<double> first = {1.0, 1.05, 1.1};
    ASSERT_EQ(orb_iot_fit_stream_push(s.state(), first.data(), first.size(), collect, &packets, &d), 0);
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const double chunk[3] = {1.15, bad, 1.2};
        EXPECT_EQ(orb_iot_fit_stream_push(s.state(), chunk, 3, collect, &packets, &d), ORB_IOT_FIT_ERR_SAMPLE);
        EXPECT_EQ(d.limit, ORB_IOT_FIT_LIMIT_NONFINITE);
        EXPECT_EQ(d.index, 4u);  // counted from init
    }
    EXPECT_TRUE(packets.empty());
    ASSERT_EQ(orb_iot_fit_stream_flush(s.state(), collect, &packets, &d), 1);
    const orb_iot_fit_limits same{51, 64};
    EXPECT_EQ(packets, series_packets(first, 0.1, same, ORB_IOT_FIT_ANY_MODE));

    // A first sample no packet can start from (its binary32 value too far).
    const double precise = 16777217.0;  // 2^24 + 1: binary32 is 1 away
    EXPECT_EQ(orb_iot_fit_stream_push(s.state(), &precise, 1, collect, &packets, &d), ORB_IOT_FIT_ERR_FIRST);
    EXPECT_EQ(d.limit, ORB_IOT_FIT_LIMIT_BINARY32);
    EXPECT_EQ(orb_iot_fit_stream_flush(s.state(), collect, &packets, &d), 0);  // still usable, nothing held
}

}  // namespace
