// Writing the chosen plan as a packet: header, payload in its layout, and
// checksum.
#pragma once

#include <cstdint>

#include "bounded/bounded_encoder.hpp"
#include "bounded/layout_choice.hpp"
#include "bounded/plan.hpp"

namespace orb_iot::bounded {

// Writes the packet; `out` holds at least choice.bytes bytes.
void write_packet(const Plan& plan, const Choice& choice, const Options& options, std::uint8_t* out);

}  // namespace orb_iot::bounded
