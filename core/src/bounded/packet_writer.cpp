/*
 * Serialises a plan as header, payload and a 16-bit checksum over both. The byte and word layouts
 * are stored directly as whole bytes, while the two bit layouts go through a BitWriter that starts
 * behind the header. Runs must be cut, and codes sized, exactly as add_token_cost prices them,
 * because choice.bytes is the room given to the payload writer.
 */
#include "bounded/packet_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bitpack/bit_writer.hpp"
#include "codec/packet_header.hpp"

namespace orb_iot::bounded {

namespace {

// Returns the index just past the payload, which is where the checksum goes.
std::uint32_t write_payload(const Plan& plan, PayloadLayout layout, std::uint8_t* out,
                            std::size_t capacity) {
    if (plan.tokens.count == 0) return HEADER_SIZE;  // a packet of one sample: no payload
    std::size_t index = HEADER_SIZE;
    if (layout == PayloadLayout::Byte || layout == PayloadLayout::Word) {
        const std::uint32_t chunk_max = layout == PayloadLayout::Byte ? BYTE_CHUNK : BITS_CHUNK;
        for (const RunToken& t : plan.tokens.view())
            for (std::uint32_t left = t.run; left > 0;) {
                const std::uint32_t chunk = std::min(left, chunk_max);
                left -= chunk;
                if (layout == PayloadLayout::Byte) {
                    // The symbol takes the top three bits and the run the low five: symbol 3 with
                    // a run of 5 gives 96 + 5 = 101.
                    out[index++] = static_cast<std::uint8_t>(t.symbol() << 5 | chunk);
                } else {
                    // The run fills the low seven bits and the word is stored high byte first:
                    // code 65 with a run of 3 gives 0x2083, stored as 0x20, 0x83.
                    const std::uint32_t word = std::uint32_t{t.code} << 7 | chunk;
                    out[index++] = static_cast<std::uint8_t>(word >> 8);
                    out[index++] = static_cast<std::uint8_t>(word & 0xFF);
                }
            }
        return static_cast<std::uint32_t>(index);
    }
    BitWriter writer(out, capacity, HEADER_SIZE);
    const bool zero_run = layout == PayloadLayout::BitZeroRun;
    for (const RunToken& t : plan.tokens.view()) {
        const std::uint32_t code = t.code;
        const std::uint32_t chunk_max = zero_run && code == 0 ? ZERO_RUN_CHUNK : BITS_CHUNK;
        for (std::uint32_t left = t.run; left > 0;) {
            const std::uint32_t chunk = std::min(left, chunk_max);
            left -= chunk;
            if (!zero_run) {
                // The leading bit tells the two forms apart: 0 for a lone sample, 1 when a run
                // field follows the code.
                if (chunk == 1)
                    writer.write_bits(code, 10);
                else
                    writer.write_bits(1u << 16 | code << 7 | chunk, 17);
            } else if (code == 0) {
                // Runs of 1 have their own short form, so the field stores the run less 2, and 129
                // becomes 127, the most seven bits hold.
                if (chunk == 1)
                    writer.write_bits(0, 2);
                else
                    writer.write_bits(1u << 7 | (chunk - 2), 9);
            } else {
                // Of the two prefix bits, the first marks a nonzero code and the second a run
                // field.
                if (chunk == 1)
                    writer.write_bits(2u << 9 | code, 11);
                else
                    writer.write_bits(3u << 16 | code << 7 | chunk, 18);
            }
        }
    }
    writer.finish();
    return static_cast<std::uint32_t>(writer.index());
}

}  // namespace

// A byte-family plan is labelled mode 0 whatever the options say; a level plan is labelled 2 only
// if mode 2 was asked for, and otherwise 1, ANY_MODE included.
void write_packet(const Plan& plan, const Choice& choice, const Options& options, std::uint8_t* out) {
    // (Every field given at once: no zeroing first.)
    const PacketHeader h{
        .zero_run = choice.layout == PayloadLayout::BitZeroRun,
        .mode = static_cast<std::uint8_t>(plan.family == Family::Byte ? 0 : options.mode == 2 ? 2 : 1),
        .bit_layout = choice.layout == PayloadLayout::BitPlain || choice.layout == PayloadLayout::BitZeroRun,
        .adaptive = false,
        .preset_id = static_cast<std::uint8_t>(options.preset_id & 15),
        .sample_count = static_cast<std::uint16_t>(plan.covered),
        .first_sample = plan.first,
        .step_units = plan.units,
    };
    write_header(h, out);
    const std::uint32_t end = write_payload(plan, choice.layout, out, choice.bytes);
    // The header has to be in place by now, as the checksum covers it. The checksum goes out low
    // byte first, the reverse of the word layout.
    const std::uint16_t crc = packet_crc16(out, end);
    out[end] = static_cast<std::uint8_t>(crc & 0xFF);
    out[end + 1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace orb_iot::bounded
