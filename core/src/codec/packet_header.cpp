#include "codec/packet_header.hpp"

#include <bit>
#include <cstring>

namespace orb_iot {

Expected<PacketHeader> parse_header(std::span<const std::uint8_t> packet) {
    PacketHeader h;
    if (!read_header(packet.data(), packet.size(), h)) return CodecError::Unpack;
    return h;
}

void write_header(const PacketHeader& h, std::uint8_t* out) {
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
