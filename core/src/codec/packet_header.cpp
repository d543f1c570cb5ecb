/*
 * Adapts the boolean header check to a value-or-error result.
 */
#include "codec/packet_header.hpp"

namespace orb_iot {

Expected<PacketHeader> parse_header(std::span<const std::uint8_t> packet) {
    PacketHeader h;
    // On failure h is unspecified, so only the error is returned.
    if (!read_header(packet.data(), packet.size(), h)) return CodecError::Unpack;
    return h;
}

}  // namespace orb_iot
