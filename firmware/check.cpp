// The check program of the microcontroller build.  It encodes windows of real
// series with the preset quantiser and with the error-bounded encoder's fast
// level (one packet at a time, and streamed sample by sample within a byte
// budget), decodes every packet, decodes a table of malformed packets, and
// prints one line per case with the return codes and 64-bit FNV-1a checksums
// of the packet bytes and of the decoded samples' bit patterns.
//
// The same source runs on the emulated board and as a host process, each
// linked with liborb_iot_mcu built by its own compiler; the two outputs must
// be identical, byte for byte.  Lines starting with '#' carry measurements
// only the board makes (stack used per call) and are left out of that
// comparison.  Every call also checks that nothing was written past the
// capacity it was given; a violation prints BROKEN and fails the run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "malformed_packets.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "orb_iot_mcu.h"
#include "platform.hpp"
#include "sensor_series.hpp"

namespace {

// ------------------------------------------------------------ output

class Line {
public:
    Line& text(const char* s) {
        while (*s != '\0') put(*s++);
        return *this;
    }
    Line& number(std::int64_t v) {
        if (v < 0) {
            put('-');
            return unsigned_number(0 - static_cast<std::uint64_t>(v));
        }
        return unsigned_number(static_cast<std::uint64_t>(v));
    }
    Line& unsigned_number(std::uint64_t v) {
        char digits[20];
        int k = 0;
        do digits[k++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
        while (k > 0) put(digits[--k]);
        return *this;
    }
    Line& hex(std::uint64_t v) {
        for (int shift = 60; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 15]);
        return *this;
    }
    void end() {
        put('\n');
        fw::write(buffer_, length_);
        length_ = 0;
    }

private:
    void put(char c) {
        if (length_ < sizeof buffer_ - 1) buffer_[length_++] = c;
    }
    char buffer_[160];
    std::size_t length_ = 0;
};

// 64-bit FNV-1a.
struct Checksum {
    std::uint64_t value = 0xcbf29ce484222325ull;
    void add(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 0x100000001b3ull;
    }
};

std::uint64_t checksum_of(const void* data, std::size_t size) {
    Checksum c;
    c.add(data, size);
    return c.value;
}

bool all_ok = true;

// ---------------------------------------------------- measured calls

// The stack each entry point used at most, and what orb_iot_mcu.h says it
// needs.
struct StackUse {
    const char* entry;
    std::uint32_t most;
    std::uint32_t stated;
};
StackUse stack_decode{"orb_iot_decode", 0, ORB_IOT_MCU_STACK_DECODE};
StackUse stack_encode{"orb_iot_encode", 0, ORB_IOT_MCU_STACK_ENCODE};
StackUse stack_fit{"orb_iot_fit_encode", 0, ORB_IOT_MCU_STACK_FIT_ENCODE};
StackUse stack_stream{"orb_iot_fit_stream", 0, ORB_IOT_MCU_STACK_FIT_STREAM};  // push and flush

template <class Call>
void measured(StackUse& use, Call& call) {
    const std::uint32_t used = fw::run_measured([](void* c) { (*static_cast<Call*>(c))(); }, &call);
    if (used > use.most) use.most = used;
}

// Output buffers, each followed by guard bytes that no call may touch.
constexpr std::size_t GUARD = 64;
constexpr std::uint8_t FILL = 0xA5;
constexpr std::uint32_t MAX_SAMPLES = 6000;
constexpr std::uint32_t PACKET_ROOM = ORB_IOT_ENCODE_BOUND(MAX_SAMPLES) > orb_iot_malformed::MAX_LENGTH
    ? ORB_IOT_ENCODE_BOUND(MAX_SAMPLES) : orb_iot_malformed::MAX_LENGTH;
double decoded[MAX_SAMPLES + GUARD];
double decoded_part[MAX_SAMPLES + GUARD];
std::uint8_t packet[PACKET_ROOM + GUARD];

bool filled(const void* data, std::size_t from, std::size_t to) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = from; i < to; ++i)
        if (bytes[i] != FILL) return false;
    return true;
}

// Decodes into `out` (capacity elements, then the guard); checks that
// nothing from the returned count on was written.
std::int32_t decode_checked(const std::uint8_t* p, std::uint32_t length, double* out,
                            std::uint32_t capacity, Line& line) {
    std::memset(out, FILL, (capacity + GUARD) * sizeof(double));
    std::int32_t result = 0;
    auto call = [&] { result = orb_iot_decode(p, length, out, capacity); };
    measured(stack_decode, call);
    const std::size_t written = result > 0 ? static_cast<std::size_t>(result) : 0;
    if (!filled(out, written * sizeof(double), (capacity + GUARD) * sizeof(double))) {
        line.text(" BROKEN");
        all_ok = false;
    }
    return result;
}

// ------------------------------------------------------------ cases

struct Window {
    std::uint32_t start, count;
};

struct Preset {
    const char* name;
    orb_iot_config config;
};

void preset_case(const SensorSeries& s, Window w, const Preset& preset) {
    Line line;
    line.text("enc ").text(s.name).text(" ").unsigned_number(w.start).text("+").unsigned_number(w.count)
        .text(" ").text(preset.name);
    const std::uint32_t capacity = ORB_IOT_ENCODE_BOUND(w.count);
    std::memset(packet, FILL, capacity + GUARD);
    std::int32_t length = 0;
    auto call = [&] { length = orb_iot_encode(s.samples + w.start, w.count, &preset.config, packet, capacity); };
    measured(stack_encode, call);
    if (!filled(packet, capacity, capacity + GUARD)) {
        line.text(" BROKEN");
        all_ok = false;
    }
    line.text(" rc=").number(length);
    if (length > 0) {
        const auto n = static_cast<std::uint32_t>(length);
        line.text(" pkt=").hex(checksum_of(packet, n));
        const std::int32_t count = decode_checked(packet, n, decoded, w.count, line);
        line.text(" dec=").number(count);
        if (count > 0) line.text(" samples=").hex(checksum_of(decoded, static_cast<std::size_t>(count) * sizeof(double)));
        // A smaller capacity gives a prefix of the same samples.
        const std::uint32_t half = w.count / 2;
        if (half > 0) {
            const std::int32_t part = decode_checked(packet, n, decoded_part, half, line);
            const bool prefix = part == static_cast<std::int32_t>(half) &&
                std::memcmp(decoded_part, decoded, half * sizeof(double)) == 0;
            line.text(prefix ? " half=prefix" : " half=DIFFERS");
            if (!prefix) all_ok = false;
        }
    }
    line.end();
}

void bounded_case(const SensorSeries& s, Window w, double bound, const char* bound_name) {
    Line line;
    line.text("fit ").text(s.name).text(" ").unsigned_number(w.start).text("+").unsigned_number(w.count)
        .text(" e=").text(bound_name);
    const double* x = s.samples + w.start;
    std::uint32_t done = 0, count = 0, total = 0;
    Checksum packet_sum, sample_sum;
    bool within = true;
    std::int32_t failure = 0;
    while (done < w.count) {
        const std::uint32_t capacity = ORB_IOT_ENCODE_BOUND(w.count - done);
        std::uint8_t* const out = packet;
        std::memset(out, FILL, capacity + GUARD);
        std::int32_t length = 0;
        std::uint32_t covered = 0;
        auto call = [&] {
            length = orb_iot_fit_encode(x + done, w.count - done, bound, nullptr, out, capacity, &covered, nullptr);
        };
        measured(stack_fit, call);
        if (!filled(out, length > 0 ? static_cast<std::size_t>(length) : 0, capacity + GUARD)) {
            line.text(" BROKEN");
            all_ok = false;
        }
        if (length <= 0) {
            failure = length;
            break;
        }
        const auto n = static_cast<std::uint32_t>(length);
        packet_sum.add(out, n);
        const std::int32_t got = decode_checked(out, n, decoded, covered, line);
        if (got != static_cast<std::int32_t>(covered)) within = false;
        for (std::uint32_t i = 0; i < covered && got > 0; ++i) {
            const double d = decoded[i] - x[done + i];
            if (!(d <= bound && -d <= bound)) within = false;
        }
        sample_sum.add(decoded, covered * sizeof(double));
        done += covered;
        total += n;
        ++count;
    }
    line.text(" rc=").number(failure).text(" packets=").unsigned_number(count).text(" bytes=")
        .unsigned_number(total).text(" pkt=").hex(packet_sum.value).text(" samples=").hex(sample_sum.value)
        .text(within ? " within" : " OUTSIDE");
    if (!within) all_ok = false;
    line.end();
}

// A stream: the window pushed one sample at a time with a budget and a
// window per packet, every packet decoded; its packets must be those of
// the series function with the same limits.
constexpr orb_iot_fit_limits STREAM_LIMITS{51, 64};
alignas(8) std::uint64_t stream_state[ORB_IOT_FIT_STREAM_WORDS(64)];
constexpr std::uint32_t STREAMED_ROOM = 64 * 1024;
std::uint8_t streamed[STREAMED_ROOM];
std::uint8_t series_out[STREAMED_ROOM];
std::uint32_t series_lengths[MAX_SAMPLES];

struct Streamed {
    std::uint32_t bytes = 0, packets = 0;
    bool overflow = false;
};

void keep_packet(void* context, const std::uint8_t* p, std::uint32_t length) {
    auto* out = static_cast<Streamed*>(context);
    if (out->bytes + length > STREAMED_ROOM) {
        out->overflow = true;
        return;
    }
    std::memcpy(streamed + out->bytes, p, length);
    out->bytes += length;
    ++out->packets;
}

void stream_case(const SensorSeries& s, Window w, double bound, const char* bound_name) {
    Line line;
    line.text("stream ").text(s.name).text(" ").unsigned_number(w.start).text("+").unsigned_number(w.count)
        .text(" e=").text(bound_name);
    const double* x = s.samples + w.start;
    Streamed out;
    std::int64_t rc = orb_iot_fit_stream_init(stream_state, sizeof stream_state, bound, nullptr, &STREAM_LIMITS,
                                              nullptr);
    for (std::uint32_t i = 0; i < w.count && rc >= 0; ++i) {
        auto call = [&] { rc = orb_iot_fit_stream_push(stream_state, x + i, 1, keep_packet, &out, nullptr); };
        measured(stack_stream, call);
    }
    if (rc >= 0) {
        auto call = [&] { rc = orb_iot_fit_stream_flush(stream_state, keep_packet, &out, nullptr); };
        measured(stack_stream, call);
    }
    std::uint64_t count = 0;
    const std::int64_t total = orb_iot_fit_encode_series_limited(x, w.count, bound, nullptr, &STREAM_LIMITS,
                                                                 series_out, STREAMED_ROOM, series_lengths,
                                                                 MAX_SAMPLES, &count, nullptr);
    const bool same = rc >= 0 && !out.overflow && total == out.bytes && count == out.packets &&
                      std::memcmp(series_out, streamed, out.bytes) == 0;
    // Each packet within the budget, and every sample within the bound.  A
    // packet's length is not in its header: the series function's lengths
    // give it (the same packets, when `same`).
    bool within = same;
    std::uint32_t done = 0, offset = 0, largest = 0;
    Checksum sample_sum;
    for (std::uint32_t k = 0; within && k < out.packets; ++k) {
        const std::uint32_t n = streamed[offset + 4] | streamed[offset + 5] << 8;
        const std::uint32_t length = series_lengths[k];
        if (length > largest) largest = length;
        const std::int32_t got = decode_checked(streamed + offset, length, decoded, n, line);
        if (got != static_cast<std::int32_t>(n) || done + n > w.count) {
            within = false;
            break;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const double d = decoded[i] - x[done + i];
            if (!(d <= bound && -d <= bound)) within = false;
        }
        sample_sum.add(decoded, n * sizeof(double));
        done += n;
        offset += length;
    }
    within = within && done == w.count && largest <= STREAM_LIMITS.max_bytes;
    line.text(" rc=").number(rc < 0 ? rc : 0).text(" packets=").unsigned_number(out.packets).text(" bytes=")
        .unsigned_number(out.bytes).text(" largest=").unsigned_number(largest).text(" pkt=")
        .hex(checksum_of(streamed, out.bytes)).text(" samples=").hex(sample_sum.value)
        .text(same ? " same" : " DIFFERS").text(within ? " within" : " OUTSIDE");
    if (!same || !within) all_ok = false;
    line.end();
}

void malformed_case(std::size_t index) {
    using namespace orb_iot_malformed;
    const Case c = make_case(index, packet);
    if (c.length == 0) return;
    const auto length = static_cast<std::uint32_t>(c.length);
    Line line;
    line.text("bad ").text(c.name).text(" rc=");
    // Capacities 0, 1, 3 and the packet's own sample count.
    const std::uint32_t own = c.length >= 6 ? static_cast<std::uint32_t>(packet[4] | packet[5] << 8) : 7;
    const std::uint32_t capacities[] = {0, 1, 3, own < MAX_SAMPLES ? own : MAX_SAMPLES};
    std::uint64_t samples = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::int32_t result = decode_checked(packet, length, decoded, capacities[k], line);
        line.number(result).text(k < 3 ? "," : "");
        if (k == 3 && result > 0) samples = checksum_of(decoded, static_cast<std::size_t>(result) * sizeof(double));
    }
    line.text(" samples=").hex(samples);
    line.end();
}

orb_iot_config with_mode(orb_iot_config c, std::uint8_t mode) {
    c.mode = mode;
    return c;
}

}  // namespace

int orb_iot_check_main() {
    Line().text("orb_iot check: token capacity ").unsigned_number(ORB_IOT_MCU_TOKEN_CAPACITY).end();

    // Windows of each series: a short one, one from the middle, the whole.
    for (std::size_t k = 0; k < SENSOR_SERIES_COUNT; ++k) {
        const SensorSeries& s = SENSOR_SERIES[k];
        const Window windows[] = {{0, 1}, {0, 200}, {s.count / 3, 600}, {0, s.count}};
        const Preset presets[] = {
            {"own", s.preset()},
            {"generic", orb_iot_preset_generic()},
            {"step-mode", with_mode(s.preset(), 0)},
        };
        for (const Window& w : windows) {
            for (const Preset& p : presets) preset_case(s, w, p);
            bounded_case(s, w, s.bounds[0], s.bound_names[0]);
            bounded_case(s, w, s.bounds[1], s.bound_names[1]);
            stream_case(s, w, s.bounds[1], s.bound_names[1]);
        }
    }
    for (std::size_t i = 0; i < orb_iot_malformed::CASE_COUNT; ++i) malformed_case(i);

    for (const StackUse* use : {&stack_decode, &stack_encode, &stack_fit, &stack_stream}) {
        if (use->most == 0) continue;  // not measured (a host)
        Line line;
        line.text("# stack ").text(use->entry).text(" ").unsigned_number(use->most).text(" of ")
            .unsigned_number(use->stated);
        // More than the header says: the board's run fails, and so differs
        // from the host's.
        if (use->most > use->stated) {
            line.text(" EXCEEDS orb_iot_mcu.h");
            all_ok = false;
        }
        line.end();
    }
    Line().text(all_ok ? "orb_iot check: all passed" : "orb_iot check: FAILED").end();
    return all_ok ? 0 : 1;
}
