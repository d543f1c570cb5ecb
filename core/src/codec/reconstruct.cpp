#include "codec/reconstruct.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/alphabet.hpp"
#include "codec/step_unit.hpp"

namespace orb_iot {

namespace {

// Only the two totals reconstruction needs; packing's counts over a list
// (bit_layout_costs) are kept apart so that neither pass does the other's work.
struct TokenTotals {
    std::uint32_t runs;       // the sum of the runs
    std::uint32_t code_bits;  // every code ORed together: above 511 if any is
};

TokenTotals token_totals(std::span<const RunToken> tokens) {
    const RunToken* const items = tokens.data();
    const std::size_t n = tokens.size();
    std::size_t i = 0;
    std::uint32_t runs = 0, code_bits = 0;
#if defined(__SSE2__)
    // Four tokens per step, as 32-bit lanes of code | run << 16.  A lane's
    // sum stays below 2048 * 65536.
    __m128i run_lanes = _mm_setzero_si128();
    __m128i word_bits = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(items + i));
        run_lanes = _mm_add_epi32(run_lanes, _mm_srli_epi32(w, 16));
        word_bits = _mm_or_si128(word_bits, w);
    }
    alignas(16) std::uint32_t lanes[2][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), run_lanes);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), word_bits);
    for (int k = 0; k < 4; ++k) {
        runs += lanes[0][k];
        code_bits |= lanes[1][k] & 0xFFFF;
    }
#endif
    for (; i < n; ++i) {
        runs += items[i].run;
        code_bits |= items[i].code;
    }
    return {runs, code_bits};
}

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
        value = replay_run(value, inc, out, written, end);
        written = end;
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
    const TokenTotals totals = token_totals(tokens);
    if (totals.code_bits > 511) return CodecError::Decode;
    const std::uint32_t runs = totals.runs;

    // The quotient step_units / 10000, not a multiplication by 0.0001: the
    // two differ in the last bit for many step values.
    const double unit = step_unit(h.step_units);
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
