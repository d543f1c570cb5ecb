#include "codec/reconstruct.hpp"

#include <algorithm>

#include "codec/alphabet.hpp"

namespace orb_iot {

Expected<std::uint32_t> reconstruct_into(const UnpackedPacket& packet, double* out,
                                         std::uint32_t capacity) {
    const PacketHeader& h = packet.header;
    if (h.sample_count == 0) return std::uint32_t{0};
    const std::uint32_t limit = std::min<std::uint32_t>(capacity, h.sample_count);
    // One division, not a multiplication by 0.0001: the two differ in the
    // last bit for many step values.
    const double unit = static_cast<double>(h.step_units) / 10000.0;
    const double* const factors = FACTORS[h.mode != 0 ? 1 : 0].data();
    double value = static_cast<double>(h.first_sample);
    out[0] = value;
    std::uint32_t written = 1;

    for (const RunToken& token : packet.tokens.view()) {
        if (written == limit) break;
        if (token.symbol > 7 || token.magnitude > 63) return CodecError::Decode;
        // One multiplication per token, one addition per sample.
        const double inc = unit * factors[token.symbol << 6 | token.magnitude];
        const std::uint32_t end = std::min<std::uint32_t>(limit, written + token.run);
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

}  // namespace orb_iot
