#include "bitpack/payload_unpack.hpp"

#include "bitpack/bit_reader.hpp"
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

// The token at the top of v (first bit = bit 63) as one word, its code in
// the low and its run in the high half, and its width.  A zero-run token
// starts with A R: 00 zero run 1; 01 zero run k + 2; 10 token with run 1;
// 11 token with an explicit run 1-127.  A plain token starts with E, set when
// a 7-bit run follows the fields.  Symbol and magnitude stand next to each
// other in the stream, so the code is one 9-bit field; the branch on the kind
// of token predicts well, and each kind then needs only a few shifts.  An
// explicit run of 0, which no valid packet holds, comes out as a run of
// 65535: more than any packet's samples, so the check on the runs' sum
// refuses it.
inline std::uint32_t explicit_run(std::uint64_t field) {
    const auto run = static_cast<std::uint32_t>(field & 127);
    return run != 0 ? run : 0xFFFFu;
}

template <bool ZeroRun>
inline std::uint32_t token_word(std::uint64_t v, unsigned& width) {
    if constexpr (ZeroRun) {
        const auto code = static_cast<std::uint32_t>((v >> 53) & 0x1FF);
        switch (v >> 62) {
            case 0: width = 2; return 1u << 16;
            case 1: width = 9; return static_cast<std::uint32_t>(((v >> 55) & 127) + 2) << 16;
            // The most frequent kind in real series: a token with a run of 1.
            [[likely]] case 2: width = 11; return code | 1u << 16;
            default: width = 18; return code | explicit_run(v >> 46) << 16;
        }
    } else {
        const auto code = static_cast<std::uint32_t>((v >> 54) & 0x1FF);
        if ((v >> 63) == 0) {
            width = 10;
            return code | 1u << 16;
        }
        width = 17;
        return code | explicit_run(v >> 47) << 16;
    }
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
