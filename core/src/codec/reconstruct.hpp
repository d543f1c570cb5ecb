// Replaying an unpacked packet into samples.  The arithmetic is part of the
// format: start from the binary32 first sample widened to double, and add one
// increment per sample, in order, in double precision without fused
// multiply-add, so that every decoder yields the same bits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/binade_steps.hpp"

#include "codec/codec_types.hpp"

namespace orb_iot {

// The samples of one run: out[from .. end) (from < end), each the value
// before it plus inc, in order; returns the last.  Adding zero changes a
// value at most once (-0.0 + 0.0 is +0.0; anything else stays as it is), so
// after the first sum a zero increment's run is a fill of that sum: exactly
// what one addition per sample would write.
inline double replay_run(double value, double inc, double* out, std::uint32_t from, std::uint32_t end) {
#if ORB_IOT_SOFTWARE_DOUBLES
    // Software doubles: inside one binade each sum is the last one's bit
    // pattern moved by a constant (codec/binade_steps.hpp); a sum that
    // leaves it is added as a double, and the binade's step found anew.  A
    // zero increment (either sign) is told by its bits.
    if ((binade::bits_of(inc) << 1) == 0) {
        value = value + inc;
        std::fill(out + from, out + end, value);
        return value;
    }
    std::uint64_t bits = binade::bits_of(value);
    while (from < end) {
        const binade::Step step = binade::step_in(binade::top_of(bits), inc);
        while (from < end && binade::add_within(bits, step)) {
            std::memcpy(out + from, &bits, sizeof bits);
            ++from;
        }
        if (from == end) break;
        const double sum = binade::double_of(bits) + inc;
        out[from++] = sum;
        bits = binade::bits_of(sum);
    }
    return binade::double_of(bits);
#else
    value = value + inc;
    out[from++] = value;
    if (inc == 0.0) {
        std::fill(out + from, out + end, value);
        return value;
    }
    for (; from < end; ++from) {
        value = value + inc;
        out[from] = value;
    }
    return value;
#endif
}

// Writes at most min(capacity, sample_count) samples to out and returns how
// many it wrote: min(capacity, sample_count, 1 + sum of runs).  capacity must
// be at least 1.  Returns 0 without writing for a packet of 0 samples.  Fails
// with Decode only for a token outside the alphabet, which unpacking never
// produces.
Expected<std::uint32_t> reconstruct_into(const UnpackedPacket& packet, double* out,
                                         std::uint32_t capacity);

// The whole series, in storage from allocate(sample_count), which returns a
// double* (or null when it cannot; the result's data is then null too).
// Fails with Decode for a packet of 0 samples.
template <class Allocate>
Expected<std::span<double>> decode_samples(const UnpackedPacket& packet, Allocate&& allocate) {
    const std::uint32_t n = packet.header.sample_count;
    if (n == 0) return CodecError::Decode;
    double* buffer = allocate(std::size_t{n});
    if (buffer == nullptr) return std::span<double>{};
    const Expected<std::uint32_t> written = reconstruct_into(packet, buffer, n);
    if (!written) return written.error();
    return std::span<double>{buffer, written.value()};
}

}  // namespace orb_iot
