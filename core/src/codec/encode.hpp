// The whole encoder: quantise, then pack into the caller's buffer.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"
#include "orb_iot.h"

namespace orb_iot {

// Samples (1 to 65535, checked by the caller) and settings to a packet at the
// start of `out`.  Returns the packet length, Encode (even when `out` is also
// too small; `out` is then untouched) or Pack.  Encode comes from the
// quantiser, or when the payload would hold more than 8192 codes (runs are
// cut into codes of at most 31 or 127 samples): every packet returned decodes.
Expected<std::uint32_t> encode_into(std::span<const double> samples, const orb_iot_config& settings,
                                    std::span<std::uint8_t> out);

}  // namespace orb_iot
