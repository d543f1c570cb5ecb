#include "codec/encode.hpp"

#include "bitpack/payload_pack.hpp"
#include "codec/quantiser.hpp"

namespace orb_iot {

Expected<std::uint32_t> encode_into(std::span<const double> samples, const orb_iot_config& settings,
                                    std::span<std::uint8_t> out) {
    QuantisedSeries series;
    if (const Failure failure = quantise_series(samples, settings, series)) return *failure;
    return pack_packet(series, out);
}

}  // namespace orb_iot
