// Packet framing: the 12-byte header, the CRC-16 trailer and header parsing.
//
//   offset  size  field
//   0       2     magic 0x4F52, or 0x4F53 for the zero-run bit layout (LE)
//   2       1     version, always 1
//   3       1     flags: mode << 6 | preset_id << 2 | adaptive << 1 | bit_layout
//   4       2     sample_count (LE)
//   6       4     first sample as binary32 (LE)
//   10      2     step in units of 1/10000 (LE)
//   12      n     payload
//   12+n    2     CRC-16/CCITT-FALSE of bytes 0 .. 11+n, low byte first
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"

namespace orb_iot {

inline constexpr std::uint16_t MAGIC_PLAIN = 0x4F52;
inline constexpr std::uint16_t MAGIC_ZERO_RUN = 0x4F53;
inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 12;
inline constexpr std::size_t CHECKSUM_SIZE = 2;
inline constexpr std::size_t MIN_PACKET_SIZE = HEADER_SIZE + CHECKSUM_SIZE;

namespace detail {
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}
}  // namespace detail

// CRC of each single byte under polynomial 0x1021, MSB first, initial value 0.
inline constexpr std::array<std::uint16_t, 256> CRC_TABLE = detail::make_crc_table();

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
std::uint16_t packet_crc16(const std::uint8_t* bytes, std::size_t count);

// Validates length, magic, version, flags and checksum and reads the
// header into `h`; false, with `h` unspecified, for a packet that fails any
// of them.  Inline, since a decoder of packets of a few samples spends much
// of its time here; the cheap checks come first, the checksum last.  Never
// reads outside the len bytes at p.
inline bool read_header(const std::uint8_t* p, std::size_t len, PacketHeader& h) {
    if (len < MIN_PACKET_SIZE) return false;
    const unsigned magic = unsigned{p[0]} | unsigned{p[1]} << 8;
    const unsigned flags = p[3];
    if ((magic | 1u) != MAGIC_ZERO_RUN || p[2] != FORMAT_VERSION || flags >= 0xC0) return false;
    const unsigned stored = unsigned{p[len - 2]} | unsigned{p[len - 1]} << 8;
    if (packet_crc16(p, len - CHECKSUM_SIZE) != stored) return false;
    h.zero_run = (magic & 1) != 0;
    h.mode = static_cast<std::uint8_t>(flags >> 6);
    h.bit_layout = (flags & 1) != 0;
    h.adaptive = (flags & 2) != 0;
    h.preset_id = static_cast<std::uint8_t>((flags >> 2) & 15);
    h.sample_count = static_cast<std::uint16_t>(p[4] | p[5] << 8);
    std::uint32_t bits;
    std::memcpy(&bits, p + 6, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    h.first_sample = std::bit_cast<float>(bits);
    h.step_units = static_cast<std::uint16_t>(p[10] | p[11] << 8);
    return true;
}

// read_header for a span, failing with Unpack.
Expected<PacketHeader> parse_header(std::span<const std::uint8_t> packet);

// Writes the 12 header bytes for `header` (version 1; the magic follows
// `zero_run`).  `out` must hold at least 12 bytes.  (Inline: a device writes
// a header for packets of two samples, and the header's fields then go
// straight into the bytes.)
inline void write_header(const PacketHeader& h, std::uint8_t* out) {
    const std::uint16_t magic = h.zero_run ? MAGIC_ZERO_RUN : MAGIC_PLAIN;
    out[0] = static_cast<std::uint8_t>(magic & 0xFF);
    out[1] = static_cast<std::uint8_t>(magic >> 8);
    out[2] = FORMAT_VERSION;
    out[3] = static_cast<std::uint8_t>((h.mode << 6) | ((h.preset_id << 2) & 0x3C) |
                                       (h.adaptive ? 2 : 0) | (h.bit_layout ? 1 : 0));
    out[4] = static_cast<std::uint8_t>(h.sample_count & 0xFF);
    out[5] = static_cast<std::uint8_t>(h.sample_count >> 8);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(h.first_sample);
    out[6] = static_cast<std::uint8_t>(bits);
    out[7] = static_cast<std::uint8_t>(bits >> 8);
    out[8] = static_cast<std::uint8_t>(bits >> 16);
    out[9] = static_cast<std::uint8_t>(bits >> 24);
    out[10] = static_cast<std::uint8_t>(h.step_units & 0xFF);
    out[11] = static_cast<std::uint8_t>(h.step_units >> 8);
}

}  // namespace orb_iot
