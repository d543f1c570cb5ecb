#include "codec/encode.hpp"

#include "bitpack/payload_pack.hpp"
#include "codec/quantiser.hpp"

namespace orb_iot {

Expected<std::uint32_t> encode_into(std::span<const double> samples, const orb_iot_config& settings,
                                    std::span<std::uint8_t> out) {
    QuantisedSeries series;
    if (const Failure failure = quantise_series(samples, settings, series)) return *failure;
    // The quantiser counts merged runs, but the payload cuts a run into codes
    // of at most 31 or 127 samples, and a decoder holds at most 8192 codes.
    // A series whose codes would exceed that is refused like one with too
    // many runs, rather than packed into a packet that no decoder reads.
    // Every code covers at least one sample, so only a series of more than
    // 8193 samples can get there.
    if (samples.size() - 1 > MAX_TOKENS && payload_code_count(series.tokens, series.mode) > MAX_TOKENS)
        return CodecError::Encode;
    return pack_packet(series, out);
}

}  // namespace orb_iot
