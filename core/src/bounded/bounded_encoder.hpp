// Error-bounded encoding: standard packets whose decoding lies within a bound
// of every sample they cover.
//
// The decoder's arithmetic is simple enough to replay while encoding: it
// starts from the binary32 first sample widened to double and adds, once per
// sample, the increment unit * factor of the sample's token, in double
// precision and in order.  So instead of quantising and hoping, the encoder
// here chooses every token knowing the exact double each decoder will hold,
// and accepts a choice only when |y - x| <= bound for that very double.  No
// margin is left to rounding, and none is needed.
//
// What is searched: the unit (step_units / 10000), the token at each sample
// (greedily at the fast level, by dynamic programming over the reachable
// values at the thorough level), and the payload layout (all four, or those
// of one mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Whether the thorough level is built.  Builds for small devices leave it out
// (its programme needs kilobytes of stack): their effort is the fast level,
// a constant, so that the compiler drops the thorough code altogether.
#ifndef ORB_IOT_BOUNDED_THOROUGH
#define ORB_IOT_BOUNDED_THOROUGH 1
#endif

namespace orb_iot::bounded {

enum class Effort : std::uint8_t { Fast = 0, Thorough = 1 };

// The layouts a packet may use: any, or only those of mode 0 (byte layout),
// mode 1 or mode 2 (the two bit layouts, that mode in the header).
inline constexpr std::uint8_t ANY_MODE = 255;

// Which limit a refused request ran into.  The values are those of the C
// interface's ORB_IOT_FIT_LIMIT_* constants.
enum class Limit : std::uint8_t {
    None = 0,
    Pointer = 1,
    Count = 2,
    Capacity = 3,
    Scratch = 4,
    Bound = 5,
    NonFinite = 6,
    Binary32 = 7,
    Effort = 8,
    Mode = 9,
    Budget = 10,
    Window = 11,
};

struct Refusal {
    Limit limit = Limit::None;
    std::uint64_t index = 0;  // the sample concerned, where there is one
    double value = 0.0;       // the offending value, or what was needed
};

struct Options {
#if ORB_IOT_BOUNDED_THOROUGH
    Effort effort = Effort::Fast;
#else
    static constexpr Effort effort = Effort::Fast;
#endif
    std::uint8_t mode = ANY_MODE;
    std::uint8_t preset_id = 8;
    std::span<std::byte> scratch;  // thorough only; see scratch_size
    // Set by a caller that has already checked every sample for NaN and
    // infinity; unchecked, the first 65535 are checked here.
    bool finite_checked = false;
    // The most bytes the packet may take (at least MIN_BUDGET), or 0 for no
    // limit but the format's.
    std::uint32_t max_bytes = 0;
    // The most samples the packet may cover (1 to 65535): the encoder looks
    // at no more than these, the packet's window.
    std::uint32_t max_samples = 65535;
    // Set by a stream: the samples given are followed by at least one more,
    // not given yet.  The outcome is then `settled` only when no sample after
    // those given could change it.
    bool more_follow = false;
    // With more_follow: the unit whose pass was open when these samples
    // were last asked about (Outcome::open_units), tried first: while it
    // stays open nothing else needs to be tried.  0: none.  The answer
    // never depends on it, only the work.
    std::uint16_t open_units = 0;
    bool open_in_byte_family = false;
    // With open_units: where that unit's pass stood (an opaque record the
    // encoder fills in, PassPoint, of OPEN_POINT_BYTES), so that asking
    // again goes on from there; null: the pass starts over.
    void* open_point = nullptr;
};

// Bytes of the record behind Options::open_point (8-byte aligned).
inline constexpr std::size_t OPEN_POINT_BYTES = 64;

// The smallest budget: a packet's header and checksum, for one sample.
inline constexpr std::uint32_t MIN_BUDGET = 14;

struct Packed {
    std::uint32_t length = 0;   // packet bytes written at the start of out
    std::uint32_t covered = 0;  // samples the packet codes, from the first
};

struct Outcome {
    bool ok = false;
    // With more_follow: false when the packet depends on samples not given
    // yet; nothing is written then.
    bool settled = true;
    // When not settled because a pass was open: its unit and family, for
    // Options::open_units next time.
    std::uint16_t open_units = 0;
    bool open_in_byte_family = false;
    Packed packed;
    Refusal refusal;
};

// Scratch bytes the effort needs for a packet of up to min(n, 65535) samples.
std::size_t scratch_size(std::uint64_t sample_count, Effort effort);

// One packet for the longest prefix of `samples` (any count from 1; at most
// max_samples are coded) that the encoder can hold within `bound` and, with
// a budget, in max_bytes, ending at the end of the samples or before a
// sample whose binary32 value lies within the bound.  Writes nothing to
// `out` unless it succeeds.  A capacity of at least
// 14 + ceil(10 * (min(n, max_samples) - 1) / 8), or of max_bytes, never
// fails for room.
Outcome encode_bounded(std::span<const double> samples, double bound, const Options& options,
                       std::span<std::uint8_t> out);

// The binary32 error of a sample, |binary32(x) - x| (infinite where the
// float overflows): a packet may start at x when this is within the bound.
double binary32_error(double x);

}  // namespace orb_iot::bounded
