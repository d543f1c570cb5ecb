#include "device/two_pass_decode.hpp"

#include <algorithm>

#include "bitpack/bit_reader.hpp"
#include "codec/alphabet.hpp"
#include "codec/packet_header.hpp"
#include "codec/reconstruct.hpp"

namespace orb_iot::device {

namespace {

// How a walk over the tokens ended.
enum class Walk : std::uint8_t { Done, Stopped, Malformed };

// Reads the payload's tokens in order and hands each to visit(code, run),
// which returns false to stop the walk early.  Every check of the format is
// made here, so that a walk that ends Done or Stopped has seen only valid
// tokens; a payload that fails a check ends Malformed at the first failure.
// See the token-list decoder (bitpack/payload_unpack.cpp) for the layouts.
template <class Visit>
Walk walk_bytes(std::span<const std::uint8_t> payload, Visit& visit) {
    std::uint32_t count = 0;
    for (const std::uint8_t byte : payload) {
        const unsigned run = byte & 31u;
        if (run == 0) continue;  // carries nothing, whatever its symbol bits
        if (count == MAX_TOKENS) return Walk::Malformed;
        ++count;
        if (!visit(unsigned{byte} >> 5 << 6, run)) return Walk::Stopped;
    }
    return Walk::Done;
}

template <class Visit>
Walk walk_words(std::span<const std::uint8_t> payload, Visit& visit) {
    if (payload.size() % 2 != 0) return Walk::Malformed;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        const unsigned word = unsigned{payload[i]} << 8 | payload[i + 1];
        const unsigned run = word & 127u;
        if (run == 0) continue;
        if (count == MAX_TOKENS) return Walk::Malformed;
        ++count;
        if (!visit(word >> 7, run)) return Walk::Stopped;  // symbol and magnitude: one 9-bit code
    }
    return Walk::Done;
}

// A 9-bit code (3-bit symbol, then 6-bit magnitude).
inline bool read_code(BitReader& reader, unsigned& code) {
    unsigned symbol = 0, magnitude = 0;
    if (!reader.read_bits(3, symbol) || !reader.read_bits(6, magnitude)) return false;
    code = symbol << 6 | magnitude;
    return true;
}

// An explicit run field: 1 to 127, where 0 is malformed.
inline bool read_run(BitReader& reader, unsigned& run) {
    return reader.read_bits(7, run) && run != 0;
}

// Both bit layouts: tokens until their runs cover sample_count - 1 samples,
// then nothing but zero bits.
template <bool ZeroRun, class Visit>
Walk walk_bits(std::uint16_t sample_count, std::span<const std::uint8_t> payload, Visit& visit) {
    BitReader reader(payload);
    if (sample_count >= 2) {
        const std::uint32_t target = sample_count - 1u;
        std::uint32_t sum = 0, count = 0;
        while (sum < target) {
            unsigned code = 0, run = 1, first = 0, second = 0;
            if (!reader.read_bits(1, first)) return Walk::Malformed;
            if constexpr (ZeroRun) {
                // A R: 00 zero run 1; 01 zero run k + 2; 10 code, run 1;
                // 11 code and an explicit run.
                if (!reader.read_bits(1, second)) return Walk::Malformed;
                if (first == 0) {
                    if (second == 1) {
                        unsigned k = 0;
                        if (!reader.read_bits(7, k)) return Walk::Malformed;
                        run = k + 2;
                    }
                } else {
                    if (!read_code(reader, code)) return Walk::Malformed;
                    if (second == 1 && !read_run(reader, run)) return Walk::Malformed;
                }
            } else {
                // E, the code, and the run when E is set.
                if (!read_code(reader, code)) return Walk::Malformed;
                if (first == 1 && !read_run(reader, run)) return Walk::Malformed;
            }
            if (count == MAX_TOKENS || sum + run > target) return Walk::Malformed;
            ++count;
            sum += run;
            if (!visit(code, run)) return Walk::Stopped;
        }
    }
    return reader.rest_is_zero() ? Walk::Done : Walk::Malformed;
}

template <class Visit>
Walk walk_tokens(const PacketHeader& header, std::span<const std::uint8_t> payload, Visit& visit) {
    switch (header.layout()) {
        case PayloadLayout::Byte: return walk_bytes(payload, visit);
        case PayloadLayout::Word: return walk_words(payload, visit);
        case PayloadLayout::BitPlain: return walk_bits<false>(header.sample_count, payload, visit);
        case PayloadLayout::BitZeroRun: return walk_bits<true>(header.sample_count, payload, visit);
    }
    return Walk::Malformed;
}

// The second pass: each token adds its increment once per sample, in order,
// in double precision, exactly as the token-list decoder replays its list.
struct Replay {
    bool magnitude_mode;
    double unit;
    double value;
    double* out;
    std::uint32_t written;
    std::uint32_t limit;

    bool operator()(unsigned code, unsigned run) {
        const double inc = unit * exact_factor(magnitude_mode, code);
        const std::uint32_t end = std::min<std::uint32_t>(limit, written + run);
        value = replay_run(value, inc, out, written, end);
        written = end;
        return written < limit;
    }
};

}  // namespace

Expected<std::uint32_t> decode_two_pass(std::span<const std::uint8_t> packet, double* out,
                                        std::uint32_t capacity) {
    const Expected<PacketHeader> parsed = parse_header(packet);
    if (!parsed) return parsed.error();
    const PacketHeader h = parsed.value();
    const std::span<const std::uint8_t> payload = packet.subspan(HEADER_SIZE, packet.size() - MIN_PACKET_SIZE);

    // First pass: the whole payload, nothing written.
    auto check = [](unsigned, unsigned) { return true; };
    if (walk_tokens(h, payload, check) == Walk::Malformed) return CodecError::Unpack;
    if (capacity == 0) return CodecError::Pack;
    if (h.sample_count == 0) return std::uint32_t{0};

    // Second pass: the samples.  One division, as every decoder does.
    Replay replay{h.mode != 0, static_cast<double>(h.step_units) / 10000.0,
                  static_cast<double>(h.first_sample), out, 1,
                  std::min<std::uint32_t>(capacity, h.sample_count)};
    out[0] = replay.value;
    if (replay.limit > 1) (void)walk_tokens(h, payload, replay);
    return replay.written;
}

}  // namespace orb_iot::device
