#include "codec/reconstruct.hpp"

#include <algorithm>

#include "codec/alphabet.hpp"

namespace orb_iot {

namespace {

// Replays the tokens from `value` into out[written ..], never writing
// at or past `limit`.  With Bounded false the caller has proved that the runs
// end before `limit`, and the per-token bound disappears.
template <bool Bounded>
std::uint32_t replay(std::span<const RunToken> tokens, const double* factors, double unit,
                     double value, double* out, std::uint32_t written, std::uint32_t limit) {
    for (const RunToken& token : tokens) {
        if (Bounded && written == limit) break;
        // One multiplication per token, one addition per sample.
        const double inc = unit * factors[token.code];
        const std::uint32_t end =
            Bounded ? std::min<std::uint32_t>(limit, written + token.run) : written + token.run;
        value = value + inc;
        out[written++] = value;
        if (written == end) continue;
        if (inc == 0.0) {
            // Adding zero changes a value at most once (-0.0 + 0.0 is +0.0;
            // anything else stays as it is), so after the first sum every
            // further one gives the same value again: a fill writes exactly
            // what one addition per sample would.
            std::fill(out + written, out + end, value);
            written = end;
        } else {
            for (; written < end; ++written) {
                value = value + inc;
                out[written] = value;
            }
        }
    }
    return written;
}

}  // namespace

Expected<std::uint32_t> reconstruct_into(const UnpackedPacket& packet, double* out,
                                         std::uint32_t capacity) {
    const PacketHeader& h = packet.header;
    if (h.sample_count == 0) return std::uint32_t{0};
    const std::uint32_t limit = std::min<std::uint32_t>(capacity, h.sample_count);
    const std::span<const RunToken> tokens = packet.tokens.view();

    // Tokens come from 3-bit and 6-bit fields; only a list built by other
    // means can hold anything else.  Check them all first, so that such a
    // list is refused before a single sample is written.
    std::uint32_t runs = 0;
    unsigned out_of_range = 0;
    for (const RunToken& token : tokens) {
        out_of_range |= token.code > 511;
        runs += token.run;
    }
    if (out_of_range != 0) return CodecError::Decode;

    // One division, not a multiplication by 0.0001: the two differ in the
    // last bit for many step values.
    const double unit = static_cast<double>(h.step_units) / 10000.0;
    const double* const factors = FACTORS[h.mode != 0 ? 1 : 0].data();
    const double value = static_cast<double>(h.first_sample);
    out[0] = value;
    // Runs that end before the limit (always so for a whole bit-layout
    // packet) need no per-token bound.
    if (std::uint64_t{runs} + 1 <= limit)
        return replay<false>(tokens, factors, unit, value, out, 1, limit);
    return replay<true>(tokens, factors, unit, value, out, 1, limit);
}

}  // namespace orb_iot
