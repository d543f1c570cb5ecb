// Reading a packet: header, checksum and the payload's tokens in any of the
// four layouts.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"

namespace orb_iot {

// Validates the whole packet and fills `out` with its header and tokens.
// Fails with Unpack, leaving nothing meaningful in `out`.
Failure unpack_packet(std::span<const std::uint8_t> packet, UnpackedPacket& out);

// The tokens of a payload (packet bytes 12 .. len-3) in the layout that
// `header` selects.
Failure unpack_payload(const PacketHeader& header, std::span<const std::uint8_t> payload,
                       TokenList& tokens);

}  // namespace orb_iot
