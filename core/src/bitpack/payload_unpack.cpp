#include "bitpack/payload_unpack.hpp"

#include "bitpack/bit_reader.hpp"
#include "bitpack/bit_tokens.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot {

// This decoder collects a packet's tokens before replaying them, so its list
// must hold every token a packet may have.  Builds with a smaller list
// decode in two passes over the payload instead (device/).
static_assert(TOKEN_CAPACITY == MAX_TOKENS, "the token-list decoder needs the full list");

namespace {

// Byte layout: symbol in bits 7-5, run 1-31 in bits 4-0.  A byte whose run
// is 0 carries nothing and is skipped, whatever its symbol bits say.
Failure unpack_bytes(std::span<const std::uint8_t> payload, TokenList& tokens) {
    for (const std::uint8_t byte : payload) {
        const std::uint8_t run = byte & 31;
        if (run == 0) continue;
        if (!tokens.push({static_cast<unsigned>(byte >> 5), 0, run}))
            return CodecError::Unpack;
    }
    return {};
}

// Word layout: big-endian 16-bit words, symbol in bits 15-13, magnitude in
// 12-7, run 1-127 in 6-0.  Words with run 0 are skipped.
Failure unpack_words(std::span<const std::uint8_t> payload, TokenList& tokens) {
    if (payload.size() % 2 != 0) return CodecError::Unpack;
    for (std::size_t i = 0; i < payload.size(); i += 2) {
        const unsigned word = (unsigned{payload[i]} << 8) | payload[i + 1];
        const auto run = static_cast<std::uint16_t>(word & 127);
        if (run == 0) continue;
        if (!tokens.push({word >> 13, (word >> 7) & 63, run}))
            return CodecError::Unpack;
    }
    return {};
}

// Both bit layouts.  Tokens are read until their runs cover exactly
// sample_count - 1 samples; everything after the last token must be zero.
//
// A token is at most 18 bits and one 64-bit look-ahead holds at least 57
// valid bits, so each look-ahead serves three tokens or more.  While at least
// 64 bits remain and a look-ahead's tokens fit in the list, a token can neither
// run out of bits nor overflow the list, so the main loop only checks, once
// per look-ahead, that the runs have not gone past the last sample (an
// explicit run of 0 reads as one that does): a failing packet is still
// refused, only a few tokens later.  Near the end the tail loop checks
// everything token by token, as reading field by field would.
template <bool ZeroRun>
Failure unpack_bits(std::uint16_t sample_count, std::span<const std::uint8_t> payload,
                    TokenList& tokens) {
    BitReader reader(payload);
    if (sample_count >= 2) {
        const std::uint32_t target = sample_count - 1u;
        std::uint32_t sum = 0;
        std::uint32_t count = 0;
        RunToken* const items = tokens.items.data();
        // Tokens are read from a look-ahead while it still holds the longest
        // one: up to 20 tokens of 2 bits, 4 of the common 11.
        constexpr unsigned LAST_START = 57 - 18;
        constexpr std::uint32_t MOST_PER_LOOK_AHEAD = LAST_START / 2 + 1;
        while (sum < target && reader.remaining() >= 64 && count + MOST_PER_LOOK_AHEAD <= MAX_TOKENS) {
            std::uint64_t v = reader.peek64();
            unsigned used = 0;
            RunToken* out = items + count;
            do {
                unsigned width;
                const std::uint32_t word = token_word<ZeroRun>(v, width);
                const std::uint32_t run = word >> 16;
                *out++ = RunToken::of_word(word);
                v <<= width;
                used += width;
                sum += run;
                if (sum >= target) break;
            } while (used <= LAST_START);
            count = static_cast<std::uint32_t>(out - items);
            if (sum > target) return CodecError::Unpack;
            reader.skip(used);
        }
        while (sum < target) {
            unsigned width;
            const std::uint32_t word = token_word<ZeroRun>(reader.peek64(), width);
            const std::uint32_t run = word >> 16;
            // Runs past the last sample (an explicit run of 0 among them), too
            // few bits left for the token, or a 8193rd token.
            if (sum + run > target || width > reader.remaining() || count == MAX_TOKENS)
                return CodecError::Unpack;
            reader.skip(width);
            sum += run;
            items[count++] = RunToken::of_word(word);
        }
        tokens.count = count;
    }
    if (!reader.rest_is_zero()) return CodecError::Unpack;
    return {};
}

}  // namespace

Failure unpack_payload(const PacketHeader& header, std::span<const std::uint8_t> payload,
                       TokenList& tokens) {
    tokens.count = 0;
    switch (header.layout()) {
        case PayloadLayout::Byte: return unpack_bytes(payload, tokens);
        case PayloadLayout::Word: return unpack_words(payload, tokens);
        case PayloadLayout::BitPlain: return unpack_bits<false>(header.sample_count, payload, tokens);
        case PayloadLayout::BitZeroRun: return unpack_bits<true>(header.sample_count, payload, tokens);
    }
    return CodecError::Unpack;
}

Failure unpack_packet(std::span<const std::uint8_t> packet, UnpackedPacket& out) {
    const Expected<PacketHeader> header = parse_header(packet);
    if (!header) return header.error();
    out.header = header.value();
    return unpack_payload(out.header, packet.subspan(HEADER_SIZE, packet.size() - MIN_PACKET_SIZE),
                          out.tokens);
}

}  // namespace orb_iot
