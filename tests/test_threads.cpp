// The C functions share nothing between calls: many threads encoding and
// decoding at once get exactly the single-threaded results.  And the deepest
// calls fit in 64 KiB of stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "test_support.hpp"

using namespace orb_iot_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORB_IOT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// Asked in a nested #if because a preprocessor without __has_feature could not parse the calls,
// even behind a defined() test on the same line.
#define ORB_IOT_TEST_SANITIZED 1
#endif
#endif

namespace {

struct Job {
    // Borrowed: points into the test's series vector, which has to outlive the jobs and keep its
    // elements in place.
    const std::vector<double>* samples;
    orb_iot_config config;
    Bytes packet;
    std::vector<double> decoded;
};

// Encodes and decodes one job into fresh buffers; true when both match the
// reference results bit for bit.
bool matches(const Job& job) {
    const auto n = static_cast<std::uint32_t>(job.samples->size());
    Bytes packet(ORB_IOT_ENCODE_BOUND(n));
    const std::int32_t len = orb_iot_encode(job.samples->data(), n, &job.config, packet.data(),
                                            static_cast<std::uint32_t>(packet.size()));
    // The sign is checked first, since a negative error code cast to size_t would become a huge
    // length.
    if (len <= 0 || static_cast<std::size_t>(len) != job.packet.size()) return false;
    // The buffer starts at worst-case size; vector comparison includes the size, so the unused
    // tail has to go first.
    packet.resize(static_cast<std::size_t>(len));
    if (packet != job.packet) return false;
    std::vector<double> decoded(n);
    if (orb_iot_decode(packet.data(), static_cast<std::uint32_t>(len), decoded.data(), n) !=
        static_cast<std::int32_t>(n))
        return false;
    // Comparing bytes rather than doubles lets a NaN match itself and tells -0.0 from 0.0.
    return std::memcmp(decoded.data(), job.decoded.data(), n * sizeof(double)) == 0;
}

}  // namespace

// The reference results are made on this thread before any worker starts. From then on the workers
// only read the jobs, so the two atomics are the only state they write in common.
TEST(Threads, ConcurrentCallsGiveTheSingleThreadedResults) {
    const std::vector<Series> series = repository_series();
    ASSERT_FALSE(series.empty());
    std::vector<Job> jobs;
    for (const Series& s : series)
        for (const orb_iot_config& c : {orb_iot_preset_generic(), orb_iot_preset_vibration()})
            for (const std::uint8_t mode : {0, 1}) {
                Job job{&s.values, c, {}, {}};
                job.config.mode = mode;
                const auto n = static_cast<std::uint32_t>(s.values.size());
                job.packet.resize(ORB_IOT_ENCODE_BOUND(n));
                const std::int32_t len = orb_iot_encode(s.values.data(), n, &job.config, job.packet.data(),
                                                        static_cast<std::uint32_t>(job.packet.size()));
                // A failed ASSERT returns from the test. That is harmless here, but with unjoined
                // threads alive their destructors would terminate the process, so none is used
                // after the threads start.
                ASSERT_GT(len, 0) << s.name;
                job.packet.resize(static_cast<std::size_t>(len));
                job.decoded.resize(n);
                ASSERT_EQ(orb_iot_decode(job.packet.data(), static_cast<std::uint32_t>(len), job.decoded.data(), n),
                          static_cast<std::int32_t>(n));
                jobs.push_back(std::move(job));
            }

    constexpr int THREADS = 4, PASSES = 6;
    std::atomic<int> mismatches{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and stays in scope until the joins.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();  // start together
            // There are four jobs per series (two presets, two modes), so the job count is a
            // multiple of 4 and the modulo keeps the combination. Offsets 0, 7, 14 and 21 leave
            // remainders 0, 3, 2 and 1: at equal i the four threads work on four different
            // combinations.
            for (int pass = 0; pass < PASSES; ++pass)
                for (std::size_t i = 0; i < jobs.size(); ++i)
                    // Each thread walks the jobs from its own starting point.
                    if (!matches(jobs[(i + static_cast<std::size_t>(t) * 7) % jobs.size()]))
                        mismatches.fetch_add(1);
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

namespace {

// The large arrays live on the heap and are filled by the test beforehand, so they take nothing
// from the small stack being measured.
struct StackWork {
    std::vector<double> zigzag, staircase;
    Bytes packet, zero_run_packet, too_many_tokens;
    std::vector<double> out;
    std::int32_t results[6] = {};
};

// Unreferenced when the sanitizer branch skips the test, hence maybe_unused. Results are stored
// for the caller to check, which keeps the assertion machinery off this stack.
[[maybe_unused]] void* deepest_calls(void* arg) {
    auto& w = *static_cast<StackWork*>(arg);
    const orb_iot_config step_mode = settings(0, 0.5, 1.0);
    const orb_iot_config estimated = settings(1, 0.05, 0.0);
    // A full token list when encoding and when decoding, the step estimate
    // over the longest series, and a packet refused for its 8193rd token.
    w.results[0] = orb_iot_encode(w.zigzag.data(), 8193, &step_mode,
                                  w.packet.data(), static_cast<std::uint32_t>(w.packet.size()));
    // -100 marks a decode skipped because the encode gave no length; it can't equal the expected
    // sample count.
    w.results[1] = w.results[0] > 0 ? orb_iot_decode(w.packet.data(), static_cast<std::uint32_t>(w.results[0]),
                                                     w.out.data(), static_cast<std::uint32_t>(w.out.size()))
                                    : -100;
    w.results[2] = orb_iot_encode(w.staircase.data(), static_cast<std::uint32_t>(w.staircase.size()), &estimated,
                                  w.zero_run_packet.data(), static_cast<std::uint32_t>(w.zero_run_packet.size()));
    w.results[3] = w.results[2] > 0 ? orb_iot_decode(w.zero_run_packet.data(), static_cast<std::uint32_t>(w.results[2]),
                                                     w.out.data(), static_cast<std::uint32_t>(w.out.size()))
                                    : -100;
    w.results[4] = orb_iot_decode(w.too_many_tokens.data(), static_cast<std::uint32_t>(w.too_many_tokens.size()),
                                  w.out.data(), static_cast<std::uint32_t>(w.out.size()));
    // One sample more than the first call, so one token too many. It reuses w.packet, so it has to
    // come after the decode of that packet.
    w.results[5] = orb_iot_encode(w.zigzag.data(), 8194, &step_mode, w.packet.data(),
                                  static_cast<std::uint32_t>(w.packet.size()));
    return nullptr;
}

}  // namespace

TEST(Stack, DeepestCallsFitIn64KiB) {
#ifdef ORB_IOT_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers enlarge stack frames";
#else
    StackWork w;
    // Alternating 0 and 1 makes every sample differ from the one before: 8193 samples give 8192
    // tokens after the first value.
    for (int i = 0; i < 8194; ++i) w.zigzag.push_back(i % 2);
    // Values run from 0 to 13, since 65534 / 5000 is 13.1: only 13 jumps, with long flat runs
    // between them.
    for (int i = 0; i < 65535; ++i) w.staircase.push_back(std::floor(i / 5000.0));  // a staircase
    w.packet.resize(ORB_IOT_ENCODE_BOUND(65535));
    w.zero_run_packet.resize(ORB_IOT_ENCODE_BOUND(65535));
    w.out.resize(65535);
    HeaderFields f;
    f.magic = 0x4F53;
    f.flags = 0x41;
    // The first sample plus 8193 tokens, so the count agrees with the payload.
    f.sample_count = 8194;
    w.too_many_tokens = make_packet(f, Bytes(2049, 0x00));  // 8193 zero tokens

    // 64 KiB for the library's calls plus a margin for this thread's own
    // frames, its thread-local storage and the guard.  An overflow would
    // crash this test.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 72 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, deepest_calls, &w), 0);
    // The join makes the plain writes to w.results visible here, and w must not go out of scope
    // before it.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);

    EXPECT_EQ(w.results[0], 14 + 8192);  // one byte per token
    EXPECT_EQ(w.results[1], 8193);
    EXPECT_GT(w.results[2], 14);
    EXPECT_EQ(w.results[3], 65535);
    EXPECT_EQ(w.results[4], ORB_IOT_ERR_INVALID);
    EXPECT_EQ(w.results[5], ORB_IOT_ERR_INVALID);
#endif
}
