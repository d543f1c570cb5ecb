// Fuzzes the error-bounded encoder with arbitrary samples, bounds, options
// and capacities, and checks every packet it writes by decoding it.
//
// Input layout (missing bytes read as 0):
//   byte 0      effort (bit 0: thorough), mode selector (bits 1-2: 0 any
//               mode, 1-3 mode 0-2), capacity kind (bits 3-4), limits
//               (bit 5: a budget of 14 + the capacity value % 240 and a
//               window of 1 + (value >> 8) % 300, both 0 when bit 6 is set)
//   bytes 1-8   the bound's bits; when byte 1 is below 0x40 the bound is
//               instead 10^(byte 2 - 128) / 10^(byte 3 % 8), so that
//               ordinary bounds are common
//   bytes 9-10  capacity value (little-endian)
//   rest        samples: 8 bytes per raw double when byte 11 is odd, else
//               each byte a signed step of a walk scaled by 10^(byte 12 - 128)
//
// Checks, trapping on any violation:
//   - the result is a packet of 14 bytes or more that fits the capacity, or
//     one of the documented codes (-2 only for no samples, -3 only for a
//     capacity below the packet, -4 only for a bound that is not positive
//     and finite, -5 only with a NaN or infinite sample among the first
//     65535, -6 only when the first sample's binary32 is farther than the
//     bound); never -1 or -7 here;
//   - nothing is written past the capacity, nothing at all on failure;
//   - the packet decodes with the plain decoder to exactly `covered`
//     samples, each within the bound of its input;
//   - the mode option is kept: mode 0 gives the byte layout, 1 and 2 a bit
//     layout with that mode in the header;
//   - ENCODE_BOUND(min(n, 65535)) bytes never fail for room;
//   - with limits (fast level, up to 1000 samples): the series function's
//     packets fit the budget and window and decode within the bound, and a
//     stream pushed in chunks of sizes drawn from the input writes exactly
//     those packets, or refuses with the same code where the series does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"

using orb_iot_fuzz::check;
using orb_iot_fuzz::Reader;

namespace {

double from_bits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void keep(void* context, const std::uint8_t* packet, std::uint32_t length) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(context);
    bytes->insert(bytes->end(), packet, packet + length);
}

void check_limits(const std::vector<double>& x, double bound, const orb_iot_fit_options& o,
                  const orb_iot_fit_limits& limits, std::uint32_t seed) {
    std::vector<std::uint8_t> series(ORB_IOT_FIT_SERIES_BOUND(x.size()));
    std::vector<std::uint32_t> lengths(x.size());
    std::uint64_t count = 0;
    const std::int64_t total = orb_iot_fit_encode_series_limited(x.data(), x.size(), bound, &o, &limits,
                                                                 series.data(), series.size(), lengths.data(),
                                                                 lengths.size(), &count, nullptr);
    const std::uint32_t window = limits.max_samples == 0 ? 65535 : limits.max_samples;
    std::vector<std::uint64_t> state(ORB_IOT_FIT_STREAM_WORDS(window));
    std::vector<std::uint8_t> streamed;
    std::int64_t code = orb_iot_fit_stream_init(state.data(), state.size() * 8, bound, &o, &limits, nullptr);
    for (std::size_t at = 0; code >= 0 && at < x.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t chunk = std::min<std::size_t>(1 + (seed >> 16) % 97, x.size() - at);
        code = orb_iot_fit_stream_push(state.data(), x.data() + at, chunk, keep, &streamed, nullptr);
        at += chunk;
    }
    if (code >= 0) code = orb_iot_fit_stream_flush(state.data(), keep, &streamed, nullptr);
    if (total < 0) {
        // The series function looks for NaN in all samples first; a stream
        // meets a start it cannot take before a NaN that comes later.
        check(code == total || (total == ORB_IOT_FIT_ERR_SAMPLE && code == ORB_IOT_FIT_ERR_FIRST));
        return;
    }
    check(code >= 0);
    series.resize(static_cast<std::size_t>(total));
    check(streamed == series);
    std::vector<double> y(65535);
    std::size_t offset = 0, done = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (limits.max_bytes != 0) check(lengths[k] <= limits.max_bytes);
        const std::int32_t got = orb_iot_decode(series.data() + offset, lengths[k], y.data(), 65535);
        check(got >= 1 && static_cast<std::uint32_t>(got) <= window && done + static_cast<std::size_t>(got) <= x.size());
        for (std::int32_t i = 0; i < got; ++i) check(std::fabs(y[static_cast<std::size_t>(i)] - x[done + static_cast<std::size_t>(i)]) <= bound);
        done += static_cast<std::size_t>(got);
        offset += lengths[k];
    }
    check(done == x.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t control = in.byte();
    const std::uint8_t b1 = in.byte(), b2 = in.byte(), b3 = in.byte();
    std::uint64_t bound_bits = b1 | std::uint64_t{b2} << 8 | std::uint64_t{b3} << 16;
    for (int k = 3; k < 8; ++k) bound_bits |= std::uint64_t{in.byte()} << (8 * k);
    const double bound = b1 < 0x40 ? std::pow(10.0, b2 - 128.0) / std::pow(10.0, b3 % 8) : from_bits(bound_bits);
    const std::uint32_t cap_value = in.byte() | std::uint32_t{in.byte()} << 8;
    const bool raw = in.byte() & 1;
    const double scale = std::pow(10.0, in.byte() - 128.0);
    std::vector<double> x;
    if (raw) {
        while (in.at + 8 <= size && x.size() < 70000) x.push_back(from_bits(in.u64()));
    } else {
        double v = 0.0;
        while (in.at < size && x.size() < 70000) {
            v += static_cast<std::int8_t>(in.byte()) * scale;
            x.push_back(v);
        }
    }

    orb_iot_fit_options o = orb_iot_fit_default_options();
    o.effort = control & 1 ? ORB_IOT_FIT_THOROUGH : ORB_IOT_FIT_FAST;
    const unsigned mode_sel = control >> 1 & 3;
    o.mode = mode_sel == 0 ? ORB_IOT_FIT_ANY_MODE : static_cast<std::uint8_t>(mode_sel - 1);
    std::vector<unsigned char> scratch(orb_iot_fit_scratch_size(x.size(), o.effort));
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();

    if ((control & 0x20) && o.effort == ORB_IOT_FIT_FAST && !x.empty() && x.size() <= 1000) {
        const bool none = control & 0x40;
        const orb_iot_fit_limits limits{none ? 0u : 14u + cap_value % 240u, none ? 0u : 1u + (cap_value >> 8) % 300u};
        check_limits(x, bound, o, limits, cap_value);
    }

    const std::size_t n = x.size() < 65535 ? x.size() : 65535;
    const std::uint32_t enough = ORB_IOT_ENCODE_BOUND(n == 0 ? 1 : n);
    const unsigned cap_kind = control >> 3 & 3;
    const std::uint32_t capacity = cap_kind == 0 ? enough : cap_kind == 1 ? cap_value % 4096 : enough - cap_value % 64 % enough;
    std::vector<std::uint8_t> out(std::size_t{capacity} + 16, 0xA5);
    std::uint32_t covered = 0;
    orb_iot_fit_detail detail{};
    const double dummy = 0.0;
    const std::int32_t len = orb_iot_fit_encode(x.empty() ? &dummy : x.data(), x.size(), bound, &o,
                                                out.data(), capacity, &covered, &detail);
    for (std::size_t k = capacity; k < out.size(); ++k) check(out[k] == 0xA5);

    bool nonfinite = false;
    for (std::size_t i = 0; i < n; ++i) nonfinite |= !std::isfinite(x[i]);
    const bool bound_ok = bound > 0.0 && std::isfinite(bound);
    if (len < 0) {
        for (std::size_t k = 0; k < capacity; ++k) check(out[k] == 0xA5);
        switch (len) {
            case ORB_IOT_ERR_INVALID: check(x.empty()); break;
            case ORB_IOT_ERR_CAPACITY: check(capacity < enough); break;
            case ORB_IOT_FIT_ERR_BOUND: check(!bound_ok); break;
            case ORB_IOT_FIT_ERR_SAMPLE: check(nonfinite && bound_ok); break;
            case ORB_IOT_FIT_ERR_FIRST: {
                check(!x.empty() && std::isfinite(x[0]) && bound_ok);
                const float f = static_cast<float>(x[0]);
                check(!(std::fabs(static_cast<double>(f) - x[0]) <= bound) || std::fabs(x[0]) > 3.4e38);
                break;
            }
            default: check(false);
        }
        return 0;
    }
    check(bound_ok && !nonfinite && !x.empty());
    check(len >= 14 && static_cast<std::uint32_t>(len) <= capacity);
    check(covered >= 1 && covered <= n);
    const std::uint8_t flags = out[3];
    const unsigned mode = flags >> 6;
    if (o.mode == 0) check(mode == 0);
    if (o.mode == 1 || o.mode == 2) check(mode == o.mode && (flags & 1));
    std::vector<double> y(65535);
    const std::int32_t got = orb_iot_decode(out.data(), static_cast<std::uint32_t>(len), y.data(), 65535);
    check(got == static_cast<std::int32_t>(covered));
    for (std::uint32_t k = 0; k < covered; ++k) check(std::fabs(y[k] - x[k]) <= bound);
    return 0;
}
