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

// Validates length, magic, version, checksum and flags, in that order, and
// reads the header.  Fails with Unpack; never reads outside `packet`.
Expected<PacketHeader> parse_header(std::span<const std::uint8_t> packet);

// Writes the 12 header bytes for `header` (version 1; the magic follows
// `zero_run`).  `out` must hold at least 12 bytes.
void write_header(const PacketHeader& header, std::uint8_t* out);

}  // namespace orb_iot
