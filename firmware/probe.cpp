// A probe image: the board's start-up code and calls of one configuration's
// entry points, nothing else, so that the linker keeps exactly the codec
// objects that configuration needs and their flash can be measured.
#include <cstdint>

#include "orb_iot.h"
#include "orb_iot_fit.h"

namespace {
double samples[8];
double decoded[8];
std::uint8_t packet[ORB_IOT_ENCODE_BOUND(8)];
volatile std::uint32_t length = sizeof packet;
}  // namespace

int orb_iot_check_main() {
    std::int32_t sum = 0;
#if ORB_IOT_PROBE_DECODER || ORB_IOT_PROBE_DECODER_PRESET_ENCODER
    sum += orb_iot_decode(packet, length, decoded, 8);
#endif
#if ORB_IOT_PROBE_PRESET_ENCODER || ORB_IOT_PROBE_DECODER_PRESET_ENCODER
    const orb_iot_config config = orb_iot_preset_generic();
    sum += orb_iot_encode(samples, 8, &config, packet, length);
#endif
#if ORB_IOT_PROBE_BOUNDED_ENCODER
    std::uint32_t covered = 0;
    sum += orb_iot_fit_encode(samples, 8, 0.5, nullptr, packet, length, &covered, nullptr);
#endif
#if ORB_IOT_PROBE_STREAM_ENCODER
    alignas(8) static std::uint64_t stream[ORB_IOT_FIT_STREAM_WORDS(8)];
    const orb_iot_fit_limits limits{51, 8};
    auto sink = [](void*, const std::uint8_t*, std::uint32_t) {};
    sum += orb_iot_fit_stream_init(stream, sizeof stream, 0.5, nullptr, &limits, nullptr);
    sum += static_cast<std::int32_t>(orb_iot_fit_stream_push(stream, samples, 8, sink, nullptr, nullptr));
    sum += static_cast<std::int32_t>(orb_iot_fit_stream_flush(stream, sink, nullptr, nullptr));
#endif
    return sum < 0 ? 1 : 0;
}
