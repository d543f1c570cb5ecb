// Instructions per sample on the emulated board, for the entry points a
// sensor node runs: the error-bounded encoder's fast level at 1 % of each
// series' range (packet by packet, as orb_iot_fit_encode_series does), the
// stream encoder with a 51-byte budget, the decoder, and the preset encoder
// on windows of 256 samples.
//
// QEMU runs the image with -icount shift=0: every instruction advances the
// board's virtual clock by exactly one nanosecond.  The FPGA block's cycle
// counter runs at 25 MHz of that clock, one count per 40 instructions, so
// a count over a whole series gives its instructions to within 40.
#include <cstdint>
#include <cstring>

#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "platform.hpp"
#include "sensor_series.hpp"

namespace {

volatile std::uint32_t& counter() { return *reinterpret_cast<volatile std::uint32_t*>(0x40028018u); }
constexpr std::uint64_t INSTRUCTIONS_PER_COUNT = 40;

void print(const char* text) { fw::write(text, std::strlen(text)); }
void print_number(std::uint64_t v) {
    char digits[20];
    int k = 0;
    do digits[k++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (k > 0) fw::write(&digits[--k], 1);
}

std::uint8_t packets[64 * 1024];
std::uint32_t lengths[8192];
double decoded[8192];
alignas(8) std::uint64_t stream_state[ORB_IOT_FIT_STREAM_WORDS(64)];
void ignore(void*, const std::uint8_t*, std::uint32_t) {}

template <class Work>
std::uint64_t instructions(Work work) {
    const std::uint32_t before = counter();
    work();
    return std::uint64_t{counter() - before} * INSTRUCTIONS_PER_COUNT;
}

void report(const char* what, const SensorSeries& s, std::uint64_t total) {
    print("instructions ");
    print(what);
    print(" ");
    print(s.name);
    print(" ");
    print_number((total + s.count / 2) / s.count);
    print(" per sample\n");
}

}  // namespace

int orb_iot_check_main() {
    // The count of a loop of known length (two instructions an iteration).
    const std::uint64_t loop = instructions([] {
        std::uint32_t n = 1000000;
        // Unified syntax: GCC hands inline assembly to ARMv6-M in the older one.
        asm volatile(".syntax unified\n1: subs %0, %0, #1\n bne 1b" : "+r"(n) : : "cc");
    });
    print("instructions calibration: a loop of 2000000 counted as ");
    print_number(loop);
    print("\n");
    for (std::size_t k = 0; k < SENSOR_SERIES_COUNT; ++k) {
        const SensorSeries& s = SENSOR_SERIES[k];
        double lo = s.samples[0], hi = s.samples[0];
        for (std::uint32_t i = 1; i < s.count; ++i) {
            if (s.samples[i] < lo) lo = s.samples[i];
            if (s.samples[i] > hi) hi = s.samples[i];
        }
        const double bound = 0.01 * (hi - lo);
        std::uint64_t count = 0;
        std::int64_t total = 0;
        report("fit_encode", s, instructions([&] {
            total = orb_iot_fit_encode_series(s.samples, s.count, bound, nullptr, packets, sizeof packets, lengths,
                                              8192, &count, nullptr);
        }));
        if (total <= 0) return 1;
        report("decode", s, instructions([&] {
            std::uint32_t offset = 0;
            for (std::uint64_t p = 0; p < count; ++p) {
                (void)orb_iot_decode(packets + offset, lengths[p], decoded, 8192);
                offset += lengths[p];
            }
        }));
        const orb_iot_fit_limits limits{51, 64};
        report("fit_encode_51", s, instructions([&] {
            (void)orb_iot_fit_encode_series_limited(s.samples, s.count, bound, nullptr, &limits, packets,
                                                    sizeof packets, lengths, 8192, &count, nullptr);
        }));
        report("stream_51", s, instructions([&] {
            (void)orb_iot_fit_stream_init(stream_state, sizeof stream_state, bound, nullptr, &limits, nullptr);
            for (std::uint32_t i = 0; i < s.count; ++i)
                (void)orb_iot_fit_stream_push(stream_state, s.samples + i, 1, ignore, nullptr, nullptr);
            (void)orb_iot_fit_stream_flush(stream_state, ignore, nullptr, nullptr);
        }));
        const orb_iot_config config = s.preset();
        report("preset_encode", s, instructions([&] {
            for (std::uint32_t at = 0; at + 256 <= s.count; at += 256)
                (void)orb_iot_encode(s.samples + at, 256, &config, packets, sizeof packets);
        }) * s.count / (s.count / 256 * 256));
    }
    return 0;
}
