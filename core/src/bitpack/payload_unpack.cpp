#include "bitpack/payload_unpack.hpp"

#include "bitpack/bit_reader.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot {

namespace {

// Byte layout: symbol in bits 7-5, run 1-31 in bits 4-0.  A byte whose run
// is 0 carries nothing and is skipped, whatever its symbol bits say.
Failure unpack_bytes(std::span<const std::uint8_t> payload, TokenList& tokens) {
    for (const std::uint8_t byte : payload) {
        const std::uint8_t run = byte & 31;
        if (run == 0) continue;
        if (!tokens.push({static_cast<std::uint8_t>(byte >> 5), 0, run}))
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
        if (!tokens.push({static_cast<std::uint8_t>(word >> 13),
                          static_cast<std::uint8_t>((word >> 7) & 63), run}))
            return CodecError::Unpack;
    }
    return {};
}

// Both bit layouts.  Tokens are read until their runs cover exactly
// sample_count - 1 samples; everything after the last token must be zero.
// Each token is decoded from one 32-bit look-ahead: a token is at most 18
// bits, and a read that would run past the end is caught by comparing the
// token's width with the bits remaining before any of them is used.
template <bool ZeroRun>
Failure unpack_bits(std::uint16_t sample_count, std::span<const std::uint8_t> payload,
                    TokenList& tokens) {
    BitReader reader(payload);
    if (sample_count >= 2) {
        const std::uint32_t target = sample_count - 1u;
        std::uint32_t sum = 0;
        while (sum < target) {
            const std::uint64_t left = reader.remaining();
            const std::uint32_t w = reader.peek32();
            RunToken token{};
            unsigned width;
            if constexpr (ZeroRun) {
                // Prefix A R: 00 zero run 1; 01 zero run k + 2; 10 token run 1;
                // 11 token with an explicit run 1-127.
                if (left < 2) return CodecError::Unpack;
                switch (w >> 30) {
                    case 0:
                        token = {0, 0, 1};
                        width = 2;
                        break;
                    case 1:
                        token = {0, 0, static_cast<std::uint16_t>(((w >> 23) & 127) + 2)};
                        width = 9;
                        break;
                    case 2:
                        token = {static_cast<std::uint8_t>((w >> 27) & 7),
                                 static_cast<std::uint8_t>((w >> 21) & 63), 1};
                        width = 11;
                        break;
                    default:
                        token = {static_cast<std::uint8_t>((w >> 27) & 7),
                                 static_cast<std::uint8_t>((w >> 21) & 63),
                                 static_cast<std::uint16_t>((w >> 14) & 127)};
                        width = 18;
                        break;
                }
            } else {
                // E (1 bit), symbol (3), magnitude (6), then a 7-bit run if E.
                token = {static_cast<std::uint8_t>((w >> 28) & 7),
                         static_cast<std::uint8_t>((w >> 22) & 63), 1};
                width = 10;
                if (w >> 31) {
                    width = 17;
                    token.run = static_cast<std::uint16_t>((w >> 15) & 127);
                }
            }
            if (left < width) return CodecError::Unpack;
            if (token.run == 0) return CodecError::Unpack;  // an explicit run of 0
            reader.skip(width);
            if (tokens.full()) return CodecError::Unpack;
            sum += token.run;
            if (sum > target) return CodecError::Unpack;
            tokens.items[tokens.count++] = token;
        }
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
