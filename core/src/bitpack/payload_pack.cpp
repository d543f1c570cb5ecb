#include "bitpack/payload_pack.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bitpack/bit_writer.hpp"
#include "codec/binade_steps.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot {

namespace {

constexpr std::uint32_t BYTE_CHUNK = 31;   // longest run one byte-layout code carries
constexpr std::uint32_t BITS_CHUNK = 127;  // longest run one bit-layout code carries

inline bool is_zero_token(const RunToken& t) { return t.code == 0; }

// Byte layout: one byte (symbol << 5 | length) per chunk of up to 31.  Each
// byte is stored only when it and the two checksum bytes still fit.
Expected<std::uint32_t> write_byte_payload(const TokenList& tokens, std::span<std::uint8_t> out) {
    std::size_t index = HEADER_SIZE;
    for (const RunToken& t : tokens.view()) {
        for (std::uint32_t left = t.run; left > 0;) {
            const std::uint32_t chunk = std::min(left, BYTE_CHUNK);
            if (index + 3 > out.size()) return CodecError::Pack;
            out[index++] = static_cast<std::uint8_t>((t.symbol() << 5) | chunk);
            left -= chunk;
        }
    }
    return static_cast<std::uint32_t>(index);
}

// Plain bit layout: 0 sss mmmmmm for a single, 1 sss mmmmmm rrrrrrr for a
// chunk of 2-127.  Every chunk repeats the token's symbol and magnitude.
inline void write_plain_chunk(BitWriter& writer, std::uint32_t code, std::uint32_t chunk) {
    if (chunk == 1)
        writer.write_bits(code, 10);
    else
        writer.write_bits((1u << 16) | (code << 7) | chunk, 17);
}

// Zero-run bit layout: zero tokens take 00 (single) or 01 kkkkkkk (chunk of
// k + 2); other tokens 10 sss mmmmmm (single) or 11 sss mmmmmm rrrrrrr.
// Zero runs are cut at 127 like all others, although 01 could carry 129.
inline void write_zero_run_chunk(BitWriter& writer, std::uint32_t code, std::uint32_t chunk) {
    if (code == 0) {
        if (chunk == 1)
            writer.write_bits(0, 2);
        else
            writer.write_bits((1u << 7) | (chunk - 2), 9);
    } else {
        if (chunk == 1)
            writer.write_bits((2u << 9) | code, 11);
        else
            writer.write_bits((3u << 16) | (code << 7) | chunk, 18);
    }
}

// Both bit layouts.  A writer that has run out of room stores nothing more,
// so the loop goes on to the end and asks once.
template <void (*WriteChunk)(BitWriter&, std::uint32_t, std::uint32_t)>
Expected<std::uint32_t> write_bit_payload(const TokenList& tokens, std::span<std::uint8_t> out) {
    BitWriter writer(out.data(), out.size(), HEADER_SIZE);
    for (const RunToken& t : tokens.view()) {
        if (t.run <= BITS_CHUNK) {  // one chunk: the common case
            WriteChunk(writer, t.code, t.run);
            continue;
        }
        for (std::uint32_t left = t.run; left > 0;) {
            const std::uint32_t chunk = std::min(left, BITS_CHUNK);
            WriteChunk(writer, t.code, chunk);
            left -= chunk;
        }
    }
    if (!writer.finish()) return CodecError::Pack;
    return static_cast<std::uint32_t>(writer.index());
}

struct TokenCounts {
    std::uint32_t singles;  // runs of 1
    std::uint32_t nonzero;  // tokens other than the zero token
    bool longer;            // whether any run exceeds 127
};

TokenCounts count_tokens(const TokenList& tokens) {
    const RunToken* const items = tokens.items.data();
    const std::uint32_t n = tokens.count;
    std::uint32_t i = 0;
    std::uint32_t singles = 0, zeros = 0, longer_bits = 0;
#if defined(__SSE2__)
    // Four tokens per step, as 32-bit lanes of code | run << 16: lanes that
    // compare true are -1, so subtracting the masks counts them.
    __m128i single_lanes = _mm_setzero_si128();
    __m128i zero_lanes = _mm_setzero_si128();
    __m128i longer_lanes = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    const __m128i code_mask = _mm_set1_epi32(0xFFFF);
    for (; i + 4 <= n; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(items + i));
        single_lanes = _mm_sub_epi32(single_lanes, _mm_cmpeq_epi32(_mm_srli_epi32(w, 16), one));
        zero_lanes = _mm_sub_epi32(zero_lanes, _mm_cmpeq_epi32(_mm_and_si128(w, code_mask), _mm_setzero_si128()));
        longer_lanes = _mm_or_si128(longer_lanes, _mm_srli_epi32(w, 23));  // run >= 128
    }
    alignas(16) std::uint32_t lanes[3][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), single_lanes);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), zero_lanes);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), longer_lanes);
    for (int k = 0; k < 4; ++k) {
        singles += lanes[0][k];
        zeros += lanes[1][k];
        longer_bits |= lanes[2][k];
    }
#endif
    for (; i < n; ++i) {
        singles += items[i].run == 1 ? 1u : 0u;
        zeros += items[i].code == 0 ? 1u : 0u;
        longer_bits |= items[i].run > BITS_CHUNK ? 1u : 0u;
    }
    return {singles, n - zeros, longer_bits != 0};
}

}  // namespace

BitLayoutCosts bit_layout_costs(const TokenList& tokens) {
    // A run of up to 127 is one code: plain 10 bits, or 17 with a run field;
    // zero-run 2 or 9 bits for a zero token and 11 or 18 for any other.  So
    // the costs follow from three counts, which a loop of no branches
    // gathers; the rare longer runs are corrected afterwards.
    const TokenCounts counts = count_tokens(tokens);
    const std::uint32_t singles = counts.singles, nonzero = counts.nonzero;
    const bool longer = counts.longer;
    const std::uint32_t count = tokens.count;
    const std::uint32_t runs_fields = 7 * (count - singles);
    BitLayoutCosts costs{10 * count + runs_fields, 2 * count + 9 * nonzero + runs_fields};
    if (!longer) return costs;
    for (const RunToken& t : tokens.view()) {
        if (t.run <= BITS_CHUNK) continue;
        // Counted above as one code with a run field; it is `full` chunks of
        // 127 and then nothing, a single, or a shorter chunk.
        const bool zero = is_zero_token(t);
        const std::uint32_t full = t.run / BITS_CHUNK;
        const std::uint32_t rest = t.run % BITS_CHUNK;
        const std::uint32_t singles_here = rest == 1 ? 1 : 0;
        const std::uint32_t longs = full + (rest > 1 ? 1 : 0);
        costs.plain += 10 * singles_here + 17 * longs - 17;
        costs.zero_run += zero ? 2 * singles_here + 9 * longs - 9 : 11 * singles_here + 18 * longs - 18;
    }
    return costs;
}

namespace {
// Runs of at most one chunk, nearly all of them, are one code each; a
// longer run adds its further chunks.  The chunk length is a template
// argument so that the division is one by a constant.
template <std::uint32_t Chunk>
std::uint32_t code_count(const TokenList& tokens) {
    std::uint32_t longer = 0;
    for (const RunToken& t : tokens.view()) longer += t.run > Chunk ? 1u : 0u;
    std::uint32_t codes = tokens.count;
    if (longer == 0) return codes;
    for (const RunToken& t : tokens.view())
        if (t.run > Chunk) codes += (t.run + Chunk - 1) / Chunk - 1;
    return codes;
}
}  // namespace

std::uint32_t payload_code_count(const TokenList& tokens, std::uint8_t mode) {
    return mode == 0 ? code_count<BYTE_CHUNK>(tokens) : code_count<BITS_CHUNK>(tokens);
}

std::uint16_t step_units(double step) {
    const double q = std::round(step * 10000.0);  // halves away from zero
    if (q <= 0.0) return 1;
    if (q >= 65535.0) return 65535;
    if (std::isnan(q)) return 0;
    return static_cast<std::uint16_t>(q);
}

float first_sample_binary32(double first) {
    // Converting an out-of-range double to float is undefined in C++, so the
    // overflow is spelled out.  Values from halfway between FLT_MAX and 2^128
    // upward round to infinity (the tie goes to the even 2^128); the rest of
    // the overflow range rounds down to FLT_MAX.
#if ORB_IOT_SOFTWARE_DOUBLES
    // The common case in integers, where doubles are software.
    if (float narrowed; binade::narrow(first, narrowed)) return narrowed;
#endif
    constexpr double overflow_at = 0x1.ffffffp127;
    const double magnitude = std::fabs(first);
    if (magnitude > static_cast<double>(FLT_MAX) && !std::isnan(first)) {
        const float big = magnitude >= overflow_at ? INFINITY : FLT_MAX;
        return std::signbit(first) ? -big : big;
    }
    return static_cast<float>(first);
}

Expected<std::uint32_t> pack_packet(const QuantisedSeries& series, std::span<std::uint8_t> out) {
    if (out.size() < MIN_PACKET_SIZE) return CodecError::Pack;

    PacketHeader h;
    h.mode = series.mode;
    h.bit_layout = series.mode != 0;
    h.adaptive = series.adaptive;
    h.preset_id = series.preset_id;
    h.sample_count = series.sample_count;
    h.first_sample = first_sample_binary32(series.first);
    h.step_units = step_units(series.step);
    // The zero-run variant only when strictly shorter; ties keep the plain one.
    if (series.mode != 0 && series.tokens.count > 0) {
        const BitLayoutCosts costs = bit_layout_costs(series.tokens);
        h.zero_run = costs.zero_run < costs.plain;
    }
    write_header(h, out.data());

    Expected<std::uint32_t> end = CodecError::Pack;
    switch (h.layout()) {
        case PayloadLayout::Byte: end = write_byte_payload(series.tokens, out); break;
        case PayloadLayout::BitZeroRun: end = write_bit_payload<write_zero_run_chunk>(series.tokens, out); break;
        default: end = write_bit_payload<write_plain_chunk>(series.tokens, out); break;
    }
    if (!end) return end;
    const std::uint32_t length = end.value();
    if (std::size_t{length} + CHECKSUM_SIZE > out.size()) return CodecError::Pack;
    const std::uint16_t crc = packet_crc16(out.data(), length);
    out[length] = static_cast<std::uint8_t>(crc & 0xFF);
    out[length + 1] = static_cast<std::uint8_t>(crc >> 8);
    return length + static_cast<std::uint32_t>(CHECKSUM_SIZE);
}

}  // namespace orb_iot
