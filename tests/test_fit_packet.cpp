// The packet check of liborb_iot_fit (runs against the header's sample
// count, in every layout), the run-time version, and the stack its
// functions are documented to need.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "test_support.hpp"

using orb_iot_test::Bytes;
using orb_iot_test::bits;
using orb_iot_test::field;
using orb_iot_test::HeaderFields;
using orb_iot_test::make_packet;

namespace {

// A packet of nine samples (so runs must sum to 8) whose payload is one zero
// token of the given run, in the given layout.  (Nine, so that a run 6 short
// cannot be made up by the zero bits that pad a bit layout to whole bytes:
// in the zero-run layout each pair of them reads as a zero run of 1.)
Bytes nine_samples_one_run(unsigned layout, unsigned run) {
    HeaderFields h;
    h.sample_count = 9;
    h.first = 2.5f;
    h.step_units = 100;
    switch (layout) {
        case ORB_IOT_FIT_LAYOUT_BYTE:
            return make_packet(h, {static_cast<std::uint8_t>(run)});
        case ORB_IOT_FIT_LAYOUT_WORD:
            h.flags = 0x40;  // mode 1, word layout
            return make_packet(h, {0x00, static_cast<std::uint8_t>(run)});
        case ORB_IOT_FIT_LAYOUT_BIT_PLAIN:
            h.flags = 0x41;  // mode 1, bit layout
            return make_packet(h, bits("1 000000000 " + field(run, 7)));
        default:
            h.flags = 0x41;
            h.magic = 0x4F53;  // zero-run bit layout: "01" and a zero run of k + 2
            return make_packet(h, bits("01 " + field(run - 2, 7)));
    }
}

}  // namespace

// Runs that fall short of the sample count or go past it: the bit layouts
// are malformed, while the byte and word layouts decode (to fewer samples,
// or cut at the count) and only the check tells.
TEST(CheckPacket, RunSumAgainstSampleCountInEveryLayout) {
    struct Case {
        unsigned layout;
        unsigned run;
        int32_t check;    // orb_iot_fit_check_packet
        int32_t decoded;  // orb_iot_decode with room for 16 samples
    };
    const Case cases[] = {
        {ORB_IOT_FIT_LAYOUT_BYTE, 2, ORB_IOT_FIT_ERR_RUNS, 3},
        {ORB_IOT_FIT_LAYOUT_BYTE, 8, 0, 9},
        {ORB_IOT_FIT_LAYOUT_BYTE, 12, ORB_IOT_FIT_ERR_RUNS, 9},
        {ORB_IOT_FIT_LAYOUT_WORD, 2, ORB_IOT_FIT_ERR_RUNS, 3},
        {ORB_IOT_FIT_LAYOUT_WORD, 8, 0, 9},
        {ORB_IOT_FIT_LAYOUT_WORD, 12, ORB_IOT_FIT_ERR_RUNS, 9},
        {ORB_IOT_FIT_LAYOUT_BIT_PLAIN, 2, ORB_IOT_ERR_INVALID, ORB_IOT_ERR_INVALID},
        {ORB_IOT_FIT_LAYOUT_BIT_PLAIN, 8, 0, 9},
        {ORB_IOT_FIT_LAYOUT_BIT_PLAIN, 12, ORB_IOT_ERR_INVALID, ORB_IOT_ERR_INVALID},
        {ORB_IOT_FIT_LAYOUT_BIT_ZERO_RUN, 2, ORB_IOT_ERR_INVALID, ORB_IOT_ERR_INVALID},
        {ORB_IOT_FIT_LAYOUT_BIT_ZERO_RUN, 8, 0, 9},
        {ORB_IOT_FIT_LAYOUT_BIT_ZERO_RUN, 12, ORB_IOT_ERR_INVALID, ORB_IOT_ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("layout " + std::to_string(c.layout) + ", run " + std::to_string(c.run));
        const Bytes packet = nine_samples_one_run(c.layout, c.run);
        orb_iot_fit_packet_summary summary;
        std::memset(&summary, 0xAB, sizeof summary);
        const orb_iot_fit_packet_summary untouched = summary;
        EXPECT_EQ(orb_iot_fit_check_packet(packet.data(), static_cast<uint32_t>(packet.size()), &summary),
                  c.check);
        double out[16];
        EXPECT_EQ(orb_iot_decode(packet.data(), static_cast<uint32_t>(packet.size()), out, 16), c.decoded);
        if (c.check == ORB_IOT_ERR_INVALID) {
            EXPECT_EQ(std::memcmp(&summary, &untouched, sizeof summary), 0);
            continue;
        }
        EXPECT_EQ(summary.sample_count, 9u);
        EXPECT_EQ(summary.run_sum, c.run);
        EXPECT_EQ(summary.token_count, 1u);
        EXPECT_EQ(summary.layout, c.layout);
        EXPECT_EQ(summary.first_sample, 2.5f);
        EXPECT_EQ(summary.step_units, 100u);
        EXPECT_EQ(summary.mode, c.layout == ORB_IOT_FIT_LAYOUT_BYTE ? 0u : 1u);
    }
}

TEST(CheckPacket, NullsAndPacketsWithoutRuns) {
    orb_iot_fit_packet_summary summary;
    const Bytes one = make_packet({.sample_count = 1, .first = 7.0f}, {});
    EXPECT_EQ(orb_iot_fit_check_packet(nullptr, 14, &summary), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_fit_check_packet(one.data(), 14, nullptr), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_fit_check_packet(one.data(), 13, &summary), ORB_IOT_ERR_INVALID);
    // One sample and no runs, and no samples at all: both consistent; no
    // samples with a run is not.
    EXPECT_EQ(orb_iot_fit_check_packet(one.data(), 14, &summary), 0);
    EXPECT_EQ(summary.sample_count, 1u);
    const Bytes none = make_packet({}, {});
    EXPECT_EQ(orb_iot_fit_check_packet(none.data(), 14, &summary), 0);
    const Bytes none_with_run = make_packet({}, {0x03});
    EXPECT_EQ(orb_iot_fit_check_packet(none_with_run.data(), 15, &summary), ORB_IOT_FIT_ERR_RUNS);
    EXPECT_EQ(summary.run_sum, 3u);
}

TEST(Version, LibraryMatchesHeaders) {
    EXPECT_EQ(orb_iot_fit_version(), static_cast<uint32_t>(ORB_IOT_VERSION_NUMBER));
    EXPECT_STREQ(orb_iot_fit_version_string(), ORB_IOT_FIT_VERSION_STRING);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", ORB_IOT_VERSION_MAJOR,
                  ORB_IOT_VERSION_MINOR, ORB_IOT_VERSION_PATCH);
    EXPECT_STREQ(orb_iot_fit_version_string(), expected);
}

// The sanitizers' instrumentation takes far more stack than the library
// itself, so the documented minimum holds only in an uninstrumented build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORB_IOT_TEST_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORB_IOT_TEST_INSTRUMENTED 1
#endif
#endif

namespace {

// A series that needs a token at nearly every sample (alternating steps),
// its packet, and whether the calls made in a thread all succeeded.
// (orb_iot_encode and orb_iot_decode have a test of their own in
// test_threads.cpp.)
struct HeavyCalls {
    std::vector<double> samples;
    Bytes packet;
    int32_t packet_len = 0;
    bool ok = false;
};

void* check_call(void* arg) {
    auto& h = *static_cast<HeavyCalls*>(arg);
    orb_iot_fit_packet_summary summary;
    h.ok = orb_iot_fit_check_packet(h.packet.data(), static_cast<uint32_t>(h.packet_len), &summary) == 0 &&
           summary.token_count > 8000;
    return nullptr;
}

void* bounded_call(void* arg) {
    auto& h = *static_cast<HeavyCalls*>(arg);
    Bytes out(ORB_IOT_ENCODE_BOUND(8192));
    uint32_t covered = 0;
    h.ok = orb_iot_fit_encode(h.samples.data(), h.samples.size(), 0.01, nullptr, out.data(),
                              static_cast<uint32_t>(out.size()), &covered, nullptr) > 0 &&
           covered > 0;
    return nullptr;
}

// A frame of the same series: the bounded encoder and the packet check one
// after the other in the encoder, then the decoder.
void* frame_call(void* arg) {
    auto& h = *static_cast<HeavyCalls*>(arg);
    const std::uint64_t shape[1] = {h.samples.size()};
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(shape[0], ORB_IOT_FIT_FAST));
    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    o.max_error = 0.01;
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    Bytes frame(orb_iot_fit_frame_bound(ORB_IOT_FIT_FLOAT64, shape, 1));
    const int64_t len = orb_iot_fit_frame_compress(h.samples.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &o,
                                                   frame.data(), frame.size());
    std::vector<double> back(h.samples.size());
    h.ok = len > 0 && orb_iot_fit_frame_decompress(frame.data(), static_cast<uint64_t>(len), back.data(),
                                                   back.size() * sizeof(double), back.size()) ==
                          static_cast<int64_t>(back.size());
    return nullptr;
}

void run_in_thread(std::size_t stack, void* (*call)(void*), HeavyCalls& h) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    h.ok = false;
    ASSERT_EQ(pthread_create(&thread, &attr, call, &h), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(h.ok);
}

}  // namespace

// A thread with the stack orb_iot_fit.h states runs its heaviest calls (an
// overflow crashes the test).
TEST(Stack, DocumentedMinimumSuffices) {
#ifdef ORB_IOT_TEST_INSTRUMENTED
    GTEST_SKIP() << "sanitizer builds need more stack than the library";
#else
    HeavyCalls h;
    for (uint32_t i = 0; i < 8192; ++i) h.samples.push_back((i % 2 == 0 ? 0.0 : 0.02) + 0.03 * i);
    h.packet.resize(ORB_IOT_ENCODE_BOUND(8192));
    const orb_iot_config config = orb_iot_preset_vibration();
    h.packet_len = orb_iot_encode(h.samples.data(), 8192, &config, h.packet.data(),
                                  static_cast<uint32_t>(h.packet.size()));
    ASSERT_GT(h.packet_len, 0);
    run_in_thread(ORB_IOT_FIT_MIN_STACK_CODEC, check_call, h);
    run_in_thread(ORB_IOT_FIT_MIN_STACK, bounded_call, h);
    run_in_thread(ORB_IOT_FIT_MIN_STACK, frame_call, h);
#endif
}
