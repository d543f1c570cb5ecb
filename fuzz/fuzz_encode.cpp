// Fuzzes orb_iot_encode with arbitrary samples (NaN and infinities included),
// settings and capacities, and checks every packet by decoding it.
//
// Input layout (every part optional; missing bytes read as 0):
//   byte 0      mode            byte 1   adaptive         byte 2   preset_id
//   then the nine double fields threshold, step, bands[0..2], thr_min,
//   thr_max, alpha, k, each as one selector byte: below 0x80 it picks an
//   entry of INTERESTING (values the presets and the format's edges use),
//   otherwise the next 8 bytes are the double's bits
//   then        capacity kind (1 byte) and value (2 bytes, little-endian):
//                 kind % 4 = 0: ORB_IOT_ENCODE_BOUND(n), always enough
//                            1: the value (0 to 65535)
//                            2: the value % 32 (below and around the minimum)
//                            3: ORB_IOT_ENCODE_BOUND(n) - value % 64
//   then        sample kind (1 byte) and count (2 bytes, little-endian):
//                 kind % 4 = 0: the rest, 8 bytes per raw double
//                            1: the rest as a walk: each byte a signed step
//                               times a scale taken from INTERESTING
//                            2: as 1, but `count` samples, cycling through
//                               the rest (long series, many tokens)
//                            3: as 0, but `count` samples, cycling
//                 for kinds 2 and 3 bit 2 of the kind adds 1 to the count,
//                 so that 0 and 65536 samples are reachable.
//
// Checks, trapping on any violation:
//   - the result is -2, -3 or 14 to the capacity, never -1;
//   - 0 or more than 65535 samples, or adaptive settings with
//     thr_min > thr_max or a NaN bound on two or more samples: -2;
//   - -2 otherwise only when more tokens than a packet holds could be needed
//     (more than 8192 differences); -3 never with ENCODE_BOUND(n) bytes;
//   - one sample always gives 14 bytes;
//   - nothing is written past the capacity, nothing at all on -2 or on a
//     capacity below 14;
//   - a packet decodes to exactly n samples, the first being samples[0]
//     rounded to binary32, and nothing past them is written;
//   - the same call with exactly the packet's length as capacity gives the
//     same bytes, and one byte less gives -3.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "orb_iot.h"
#include "fuzz_support.hpp"

namespace {

using orb_iot_fuzz::bits_of;
using orb_iot_fuzz::check;

constexpr std::size_t GUARD = 32;
constexpr std::uint8_t SENTINEL = 0xA5;
constexpr std::uint64_t SAMPLE_SENTINEL_BITS = 0x7FF4'A5A5'5A5A'0001ULL;

constexpr double INTERESTING[] = {
    0.0, -0.0, 1.0, -1.0, 0.001, 0.01, 0.02, 0.03, 0.05, 0.1, 0.15, 0.25, 0.5, 0.95, 0.75,
    2.0, 4.0, 8.0, 16.0, 64.0, 255.0, 0.0625, 0.0001, 0.00005, 0.00015, 0.00025, 1e-9, 1e-12,
    6.5534, 6.55345, 7.0, 1e6, -1e6, 1e300, -1e300, 4e-324,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(), std::numeric_limits<double>::min(), 3.4028235e38,
    3.5e38, 100996.0, 37.398, -122.136};
constexpr std::size_t INTERESTING_COUNT = sizeof INTERESTING / sizeof INTERESTING[0];


class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const std::uint8_t lo = byte();
        return static_cast<std::uint16_t>(lo | (byte() << 8));
    }
    double raw_double() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    double field() {
        const std::uint8_t selector = byte();
        if (selector < 0x80) return INTERESTING[selector % INTERESTING_COUNT];
        return raw_double();
    }
    std::vector<std::uint8_t> rest() {
        std::vector<std::uint8_t> bytes(data_ + pos_, data_ + size_);
        pos_ = size_;
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

double double_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i)
        bits |= static_cast<std::uint64_t>(bytes[(offset + i) % bytes.size()]) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<double> make_samples(Input& in) {
    const std::uint8_t kind = in.byte();
    const std::uint16_t count_field = in.u16();
    const double base = in.field();
    const double scale = in.field();
    const std::vector<std::uint8_t> bytes = in.rest();

    std::size_t n = 0;
    switch (kind % 4) {
        case 0: n = bytes.size() / 8; break;
        case 1: n = bytes.size(); break;
        default: n = bytes.empty() ? 0 : count_field + ((kind >> 2) & 1u); break;
    }
    std::vector<double> samples(n);
    double value = base;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind % 4 == 0 || kind % 4 == 3) {
            samples[i] = double_at(bytes, 8 * i);
        } else {
            value = value + static_cast<std::int8_t>(bytes[i % bytes.size()]) * scale;
            samples[i] = value;
        }
    }
    return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    orb_iot_config config{};
    config.mode = in.byte();
    config.adaptive = in.byte();
    config.preset_id = in.byte();
    config.threshold = in.field();
    config.step = in.field();
    config.bands[0] = in.field();
    config.bands[1] = in.field();
    config.bands[2] = in.field();
    config.thr_min = in.field();
    config.thr_max = in.field();
    config.alpha = in.field();
    config.k = in.field();
    const std::uint8_t capacity_kind = in.byte();
    const std::uint16_t capacity_value = in.u16();
    const std::vector<double> samples = make_samples(in);

    const std::size_t n = samples.size();
    const bool count_ok = n >= 1 && n <= ORB_IOT_MAX_SAMPLES;
    const std::uint32_t bound =
        count_ok ? ORB_IOT_ENCODE_BOUND(static_cast<std::uint32_t>(n)) : ORB_IOT_MIN_PACKET;
    std::uint32_t capacity = 0;
    switch (capacity_kind % 4) {
        case 0: capacity = bound; break;
        case 1: capacity = capacity_value; break;
        case 2: capacity = capacity_value % 32u; break;
        default: capacity = bound - std::min<std::uint32_t>(bound, capacity_value % 64u); break;
    }

    std::vector<std::uint8_t> out(capacity + GUARD, SENTINEL);
    static const double no_samples = 0.0;
    const double* sample_ptr = n > 0 ? samples.data() : &no_samples;
    const std::int32_t result = orb_iot_encode(sample_ptr, static_cast<std::uint32_t>(n), &config,
                                               out.data(), capacity);

    for (std::size_t i = capacity; i < out.size(); ++i) check(out[i] == SENTINEL);
    const auto all_untouched = [&] {
        for (const std::uint8_t b : out)
            if (b != SENTINEL) return false;
        return true;
    };

    const bool bad_range = config.adaptive != 0 && n >= 2 && !(config.thr_min <= config.thr_max);
    if (!count_ok || bad_range) check(result == ORB_IOT_ERR_INVALID);

    if (result < 0) {
        check(result == ORB_IOT_ERR_INVALID || result == ORB_IOT_ERR_CAPACITY);
        if (result == ORB_IOT_ERR_INVALID) {
            // n - 1 differences make at most n - 1 tokens.
            check(!count_ok || bad_range || n - 1 > 8192);
            check(all_untouched());
        } else {
            check(capacity < bound);
            if (capacity < ORB_IOT_MIN_PACKET) check(all_untouched());
        }
        return 0;
    }

    const auto len = static_cast<std::uint32_t>(result);
    check(len >= ORB_IOT_MIN_PACKET && len <= capacity);
    if (n == 1) check(len == ORB_IOT_MIN_PACKET);
    check(static_cast<std::uint32_t>(out[4] | (out[5] << 8)) == n);

    // The packet decodes to exactly n samples, whatever the layout: the
    // encoder's runs always add up to n - 1.
    std::vector<double> decoded(n + GUARD);
    for (double& d : decoded) std::memcpy(&d, &SAMPLE_SENTINEL_BITS, sizeof d);
    const std::vector<std::uint8_t> packet(out.begin(), out.begin() + len);
    const std::int32_t got = orb_iot_decode(packet.data(), len, decoded.data(),
                                            static_cast<std::uint32_t>(n));
    check(got == static_cast<std::int32_t>(n));
    for (std::size_t i = n; i < decoded.size(); ++i) check(bits_of(decoded[i]) == SAMPLE_SENTINEL_BITS);
    const double first = static_cast<double>(static_cast<float>(samples[0]));
    check(bits_of(first) == bits_of(decoded[0]) || (std::isnan(first) && std::isnan(decoded[0])));

    // Packing succeeds exactly when the whole packet fits.
    std::vector<std::uint8_t> exact(len);
    check(orb_iot_encode(sample_ptr, static_cast<std::uint32_t>(n), &config, exact.data(), len) ==
          result);
    check(exact == packet);
    std::vector<std::uint8_t> short_by_one(len - 1);
    check(orb_iot_encode(sample_ptr, static_cast<std::uint32_t>(n), &config, short_by_one.data(),
                         len - 1) == ORB_IOT_ERR_CAPACITY);
    return 0;
}
