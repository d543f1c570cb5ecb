#include "codec/packet_header.hpp"

#include <bit>
#include <cstring>

namespace orb_iot {

namespace {

inline std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

Expected<PacketHeader> parse_header(std::span<const std::uint8_t> packet) {
    const std::size_t len = packet.size();
    if (len < MIN_PACKET_SIZE) return CodecError::Unpack;
    const std::uint8_t* p = packet.data();
    const std::uint16_t magic = load_le16(p);
    if (magic != MAGIC_PLAIN && magic != MAGIC_ZERO_RUN) return CodecError::Unpack;
    if (p[2] != FORMAT_VERSION) return CodecError::Unpack;
    if (packet_crc16(p, len - CHECKSUM_SIZE) != load_le16(p + len - CHECKSUM_SIZE))
        return CodecError::Unpack;
    const std::uint8_t flags = p[3];
    if (flags >= 0xC0) return CodecError::Unpack;  // mode 3 does not exist

    PacketHeader h;
    h.zero_run = (magic & 1) != 0;
    h.mode = static_cast<std::uint8_t>(flags >> 6);
    h.bit_layout = (flags & 1) != 0;
    h.adaptive = (flags & 2) != 0;
    h.preset_id = static_cast<std::uint8_t>((flags >> 2) & 15);
    h.sample_count = load_le16(p + 4);
    const std::uint32_t bits = static_cast<std::uint32_t>(p[6]) |
                               (static_cast<std::uint32_t>(p[7]) << 8) |
                               (static_cast<std::uint32_t>(p[8]) << 16) |
                               (static_cast<std::uint32_t>(p[9]) << 24);
    h.first_sample = std::bit_cast<float>(bits);
    h.step_units = load_le16(p + 10);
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
