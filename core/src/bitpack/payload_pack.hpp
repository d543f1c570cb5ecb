// Writing a packet: layout choice, header, payload and checksum.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"

namespace orb_iot {

struct BitLayoutCosts {
    std::uint32_t plain;     // payload bits in the plain bit layout
    std::uint32_t zero_run;  // payload bits in the zero-run bit layout
};

// Bits each bit layout would take for these tokens, chunking runs at 127.
BitLayoutCosts bit_layout_costs(const TokenList& tokens);

// How many codes the payload of a packet in `mode` would hold for these
// tokens: runs are cut into codes of at most 31 samples in step mode and 127
// in the bit layouts.
std::uint32_t payload_code_count(const TokenList& tokens, std::uint8_t mode);

// The step as stored: step * 10000 rounded half away from zero, clamped to
// 1..65535; NaN gives 0.
std::uint16_t step_units(double step);

// The first sample as stored: binary32, nearest with ties to even, infinities
// beyond the binary32 range, NaN stays NaN.
float first_sample_binary32(double first);

// Writes the packet for `series` at the start of `out`; returns its length or
// Pack when it does not fit (nothing is written when out holds fewer than 14
// bytes; otherwise the bytes that fitted stay, to be ignored).
Expected<std::uint32_t> pack_packet(const QuantisedSeries& series, std::span<std::uint8_t> out);

}  // namespace orb_iot
