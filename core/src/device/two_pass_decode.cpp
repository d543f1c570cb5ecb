#include "device/two_pass_decode.hpp"

#include <algorithm>

#include "bitpack/bit_reader.hpp"
#include "bitpack/bit_tokens.hpp"
#include "codec/alphabet.hpp"
#include "codec/binade_steps.hpp"
#include "codec/packet_header.hpp"
#include "codec/reconstruct.hpp"
#include "codec/step_unit.hpp"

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

// Both bit layouts: tokens until their runs cover sample_count - 1 samples,
// then nothing but zero bits.  Each token is read whole from a look-ahead
// (bitpack/bit_tokens.hpp) whose bits past the end read as 0: a token is cut
// short by the end exactly when its width, as read, exceeds the bits left
// (a kind read from padding is no narrower than the fields that were
// missing), so one check per token does what a check per field would.
// The payload lies inside its packet, after the 12-byte header, so the
// reader may look at the bytes before its end (BitReader::peek64_in_packet).
template <bool ZeroRun, class Visit>
Walk walk_bits(std::uint16_t sample_count, std::span<const std::uint8_t> payload, Visit& visit) {
    BitReader reader(payload);
    if (sample_count >= 2) {
        const std::uint32_t target = sample_count - 1u;
        std::uint32_t sum = 0, count = 0;
        while (sum < target) {
            unsigned width;
            const std::uint32_t word = token_word<ZeroRun>(reader.peek64_in_packet(), width);
            const std::uint32_t run = word >> 16;
            // Too few bits left, an explicit run of 0 (read as 65535), runs
            // past the last sample, or an 8193rd token.
            if (width > reader.remaining() || count == MAX_TOKENS || sum + run > target) return Walk::Malformed;
            reader.skip(width);
            ++count;
            sum += run;
            if (!visit(word & 0x1FFu, run)) return Walk::Stopped;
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
        double inc;
#if ORB_IOT_SOFTWARE_DOUBLES
        // The product in integers where it is a normal double (the same
        // bits as the multiplication).
        const int factor = whole_factor(magnitude_mode, code);
        if (factor == 0 || !binade::times_small(unit, factor, inc))
#endif
            inc = unit * exact_factor(magnitude_mode, code);
        const std::uint32_t end = std::min<std::uint32_t>(limit, written + run);
        value = replay_run(value, inc, out, written, end);
        written = end;
        return written < limit;
    }
};

}  // namespace

Expected<std::uint32_t> decode_two_pass(std::span<const std::uint8_t> packet, double* out,
                                        std::uint32_t capacity) {
    PacketHeader h;
    if (!read_header(packet.data(), packet.size(), h)) return CodecError::Unpack;
    const std::span<const std::uint8_t> payload = packet.subspan(HEADER_SIZE, packet.size() - MIN_PACKET_SIZE);

    // First pass: the whole payload, nothing written.
    auto check = [](unsigned, unsigned) { return true; };
    if (walk_tokens(h, payload, check) == Walk::Malformed) return CodecError::Unpack;
    if (capacity == 0) return CodecError::Pack;
    if (h.sample_count == 0) return std::uint32_t{0};

    // Second pass: the samples, from the unit every decoder divides out.
    // Fields set one by one: an aggregate initialisation zeroes the record's
    // padding with a call to memset, a tenth of a two-sample packet's cost.
    Replay replay;
    replay.magnitude_mode = h.mode != 0;
    replay.unit = step_unit(h.step_units);
#if ORB_IOT_SOFTWARE_DOUBLES
    replay.value = binade::widen(h.first_sample);
#else
    replay.value = static_cast<double>(h.first_sample);
#endif
    replay.out = out;
    replay.written = 1;
    replay.limit = std::min<std::uint32_t>(capacity, h.sample_count);
    out[0] = replay.value;
    if (replay.limit > 1) (void)walk_tokens(h, payload, replay);
    return replay.written;
}

}  // namespace orb_iot::device
