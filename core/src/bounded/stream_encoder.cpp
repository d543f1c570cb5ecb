#include "bounded/stream_encoder.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "bounded/plan.hpp"

namespace orb_iot::bounded {

namespace {

constexpr std::uint32_t STREAM_MAGIC = 0x5354524Du;

struct StreamState {
    std::uint32_t magic;
    std::uint32_t window;    // most samples per packet
    std::uint32_t held;      // samples held, not yet in a packet
    std::uint32_t next_try;  // held count at which to ask again whether the packet is settled
    std::uint64_t coded;     // samples in packets so far
    double bound;
    std::uint32_t max_bytes;
    std::uint8_t mode;
    std::uint8_t preset_id;
    // A sample that must start a packet lies farther than the bound from its
    // binary32 value: the series cannot go on (as the series loop refuses).
    std::uint8_t stuck;
    std::uint8_t open_in_byte_family;
    std::uint16_t open_units;  // the unit whose pass was open when last asked (0: none)
    Limit stuck_limit;
    std::uint64_t stuck_index;
    double stuck_value;
};
// The fixed part: the state, then the point of the open pass.
constexpr std::size_t POINT_OFFSET = 64;
static_assert(sizeof(StreamState) <= POINT_OFFSET && POINT_OFFSET + OPEN_POINT_BYTES <= STREAM_FIXED_BYTES);
static_assert(alignof(StreamState) <= 8);

StreamState& state_of(std::byte* memory) { return *reinterpret_cast<StreamState*>(memory); }
double* held_samples(std::byte* memory) { return reinterpret_cast<double*>(memory + STREAM_FIXED_BYTES); }
std::uint8_t* packet_room(std::byte* memory, std::uint32_t window) {
    return reinterpret_cast<std::uint8_t*>(memory + STREAM_FIXED_BYTES + 8u * (std::size_t{window} + 1u));
}

StreamOutcome refused(Limit limit, std::uint64_t index, double value, std::uint64_t packets = 0) {
    StreamOutcome o;
    o.packets = packets;
    o.refusal = {limit, index, value};
    return o;
}

// A packet is asked for again after this many more samples: at once while
// the packet is short, then after a thirty-second of its length, so that
// the questions cost a small multiple of one encode of the packet.
std::uint32_t next_question(std::uint32_t held) { return held + 1 + held / 32; }

enum class Step { Written, Unsettled, Refused };

// Codes the packet at the start of the samples held, if it is settled;
// `more` says whether samples may follow those held.
Step write_first_packet(std::byte* memory, bool more, PacketSink sink, void* context, StreamOutcome& outcome) {
    StreamState& s = state_of(memory);
    double* const x = held_samples(memory);
    Options options;
    options.mode = s.mode;
    options.preset_id = s.preset_id;
    options.finite_checked = true;
    options.max_bytes = s.max_bytes;
    options.max_samples = s.window;
    options.more_follow = more;
    options.open_units = s.open_units;
    options.open_in_byte_family = s.open_in_byte_family != 0;
    options.open_point = memory + POINT_OFFSET;
    std::uint8_t* const out = packet_room(memory, s.window);
    const Outcome r = encode_bounded({x, s.held}, s.bound, options, {out, stream_packet_room(s.window)});
    if (!r.ok) {
        // Only a start no packet can take is refused here (the rest was
        // checked when the samples came in).
        s.stuck = 1;
        s.stuck_limit = r.refusal.limit;
        s.stuck_index = s.coded + r.refusal.index;
        s.stuck_value = r.refusal.value;
        outcome.refusal = {s.stuck_limit, s.stuck_index, s.stuck_value};
        return Step::Refused;
    }
    if (!r.settled) {
        s.open_units = r.open_units;
        s.open_in_byte_family = r.open_in_byte_family ? 1 : 0;
        return Step::Unsettled;
    }
    s.open_units = 0;
    sink(context, out, r.packed.length);
    ++outcome.packets;
    const std::uint32_t covered = r.packed.covered;
    s.coded += covered;
    s.held -= covered;
    std::memmove(x, x + covered, std::size_t{s.held} * sizeof(double));
    s.next_try = 0;
    return Step::Written;
}

}  // namespace

bool stream_valid(const std::byte* memory) {
    if (memory == nullptr || reinterpret_cast<std::uintptr_t>(memory) % 8 != 0) return false;
    const auto& s = *reinterpret_cast<const StreamState*>(memory);
    return s.magic == STREAM_MAGIC && s.window >= 1 && s.window <= MAX_SAMPLES && s.held <= s.window + 1;
}

StreamOutcome stream_init(std::span<std::byte> memory, double bound, const Options& options) {
    if (options.effort != Effort::Fast) return refused(Limit::Effort, 0, static_cast<double>(options.effort));
    if (options.mode > 2 && options.mode != ANY_MODE) return refused(Limit::Mode, 0, options.mode);
    if (!(bound > 0.0) || !std::isfinite(bound)) return refused(Limit::Bound, 0, bound);
    if (options.max_bytes != 0 && options.max_bytes < MIN_BUDGET)
        return refused(Limit::Budget, 0, static_cast<double>(options.max_bytes));
    if (options.max_samples < 1 || options.max_samples > MAX_SAMPLES)
        return refused(Limit::Window, 0, static_cast<double>(options.max_samples));
    if (memory.data() == nullptr || reinterpret_cast<std::uintptr_t>(memory.data()) % 8 != 0)
        return refused(Limit::Pointer, 0, 0.0);
    const std::size_t need = stream_bytes(options.max_samples);
    if (memory.size() < need) return refused(Limit::Capacity, 0, static_cast<double>(need));
    StreamState& s = state_of(memory.data());
    s = StreamState{};
    s.magic = STREAM_MAGIC;
    s.window = options.max_samples;
    s.bound = bound;
    s.max_bytes = options.max_bytes;
    s.mode = options.mode;
    s.preset_id = options.preset_id;
    StreamOutcome o;
    o.ok = true;
    return o;
}

StreamOutcome stream_push(std::byte* memory, std::span<const double> samples, PacketSink sink, void* context) {
    StreamState& s = state_of(memory);
    if (s.stuck) return refused(s.stuck_limit, s.stuck_index, s.stuck_value);
    // The whole call is refused before anything is taken.
    const std::uint64_t first = s.coded + s.held;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (!std::isfinite(samples[i])) return refused(Limit::NonFinite, first + i, samples[i]);
    if (s.held == 0 && !samples.empty()) {
        const double error = binary32_error(samples[0]);
        if (!(error <= s.bound)) return refused(Limit::Binary32, first, error);
    }
    StreamOutcome outcome;
    double* const x = held_samples(memory);
    for (const double sample : samples) {
        x[s.held++] = sample;
        for (;;) {
            Step step;
            if (s.held == s.window + 1)
                step = write_first_packet(memory, false, sink, context, outcome);
            else if (s.held < s.window && s.held >= s.next_try)
                step = write_first_packet(memory, true, sink, context, outcome);
            else
                break;
            if (step == Step::Refused) return outcome;
            if (step == Step::Unsettled) {
                s.next_try = next_question(s.held);
                break;
            }
        }
    }
    outcome.ok = true;
    return outcome;
}

StreamOutcome stream_flush(std::byte* memory, PacketSink sink, void* context) {
    StreamState& s = state_of(memory);
    if (s.stuck) return refused(s.stuck_limit, s.stuck_index, s.stuck_value);
    StreamOutcome outcome;
    while (s.held > 0)
        if (write_first_packet(memory, false, sink, context, outcome) == Step::Refused) return outcome;
    s.next_try = 0;
    outcome.ok = true;
    return outcome;
}

}  // namespace orb_iot::bounded
