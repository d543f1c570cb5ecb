// The exported C functions: argument checks and the mapping of codec
// failures to the pinned return codes.  Everything else is the codec's.
#include <cstdint>
#include <span>

#include "codec/encode.hpp"
#include "orb_iot.h"
#if ORB_IOT_TWO_PASS_DECODE
#include "device/two_pass_decode.hpp"
#else
#include "bitpack/payload_unpack.hpp"
#include "codec/reconstruct.hpp"
#endif

namespace {

using orb_iot::CodecError;

// Pack alone becomes the capacity error; every other codec error is reported as invalid. Both the
// encoder and the two-pass decoder go through this mapping.
constexpr std::int32_t code_for(CodecError error) {
    return error == CodecError::Pack ? ORB_IOT_ERR_CAPACITY : ORB_IOT_ERR_INVALID;
}

// The nine presets differ in id, threshold, step and the three bands; mode and the adaptive
// settings are fixed here, so a change to those reaches all of them.
constexpr orb_iot_config make_preset(std::uint8_t id, double threshold, double step, double b0,
                                      double b1, double b2) {
    // The empty braces zero any member that is not assigned below.
    orb_iot_config c{};
    c.mode = 1;
    c.threshold = threshold;
    c.step = step;
    c.bands[0] = b0;
    c.bands[1] = b1;
    c.bands[2] = b2;
    c.adaptive = 1;
    c.thr_min = 0.001;
    c.thr_max = 1.0;
    c.alpha = 0.95;
    c.k = 0.15;
    c.preset_id = id;
    return c;
}

}  // namespace

extern "C" {

ORB_IOT_API orb_iot_config orb_iot_preset_temperature(void) { return make_preset(0, 0.05, 0.0, 1, 2, 4); }
ORB_IOT_API orb_iot_config orb_iot_preset_vibration(void) { return make_preset(1, 0.02, 0.01, 1, 4, 16); }
ORB_IOT_API orb_iot_config orb_iot_preset_accelerometer(void) { return make_preset(2, 0.03, 0.01, 1, 4, 16); }
ORB_IOT_API orb_iot_config orb_iot_preset_pressure(void) { return make_preset(3, 0.01, 0.1, 1, 2, 8); }
ORB_IOT_API orb_iot_config orb_iot_preset_gps_track(void) { return make_preset(4, 0.001, 0.0, 1, 4, 16); }
ORB_IOT_API orb_iot_config orb_iot_preset_voltage(void) { return make_preset(5, 0.02, 0.01, 1, 4, 16); }
ORB_IOT_API orb_iot_config orb_iot_preset_current(void) { return make_preset(6, 0.02, 0.01, 1, 4, 16); }
ORB_IOT_API orb_iot_config orb_iot_preset_flow(void) { return make_preset(7, 0.05, 0.0, 1, 2, 8); }
ORB_IOT_API orb_iot_config orb_iot_preset_generic(void) { return make_preset(8, 0.05, 0.0, 1, 4, 16); }

// A raw sample counts as 8 bytes, so 100 samples in a 50-byte packet give 800 / 50 = 16. An empty
// packet gives 0 instead of a division by zero. The product wraps, so 536870912 samples count as 0
// raw bytes.
ORB_IOT_API float orb_iot_compression_ratio(uint32_t packet_len, uint32_t sample_count) {
    if (packet_len == 0) return 0.0f;
    const std::uint32_t raw = sample_count * 8u;  // modulo 2^32 by design
    // Single precision throughout: both operands rounded to float, one float
    // division.
    return static_cast<float>(raw) / static_cast<float>(packet_len);
}

ORB_IOT_API int32_t orb_iot_encode(const double* samples, uint32_t sample_count,
                                   const orb_iot_config* config, uint8_t* out,
                                   uint32_t out_capacity) {
    // This has to come before config is dereferenced for the codec call. A null pointer is thus
    // reported ahead of a bad sample count.
    if (samples == nullptr || config == nullptr || out == nullptr) return ORB_IOT_ERR_NULL;
    if (sample_count == 0 || sample_count > ORB_IOT_MAX_SAMPLES) return ORB_IOT_ERR_INVALID;
    const auto result = orb_iot::encode_into({samples, sample_count}, *config, {out, out_capacity});
    if (!result) return code_for(result.error());
    return static_cast<std::int32_t>(result.value());
}

ORB_IOT_API int32_t orb_iot_decode(const uint8_t* packet, uint32_t packet_len, double* out,
                                   uint32_t out_capacity) {
    if (packet == nullptr || out == nullptr) return ORB_IOT_ERR_NULL;
#if ORB_IOT_TWO_PASS_DECODE
    // Builds for small devices: no token list on the stack, the same results.
    const auto decoded = orb_iot::device::decode_two_pass({packet, packet_len}, out, out_capacity);
    if (!decoded) return code_for(decoded.error());
    return static_cast<std::int32_t>(decoded.value());
#else
    orb_iot::UnpackedPacket unpacked;
    // A true result here means failure, the opposite sense to the results tested with ! elsewhere.
    // The output buffer is not passed in, so a packet refused at this step leaves it untouched.
    if (orb_iot::unpack_packet({packet, packet_len}, unpacked)) return ORB_IOT_ERR_INVALID;
    // Tested after unpacking, so a malformed packet is reported as invalid even when the output
    // has no room.
    if (out_capacity == 0) return ORB_IOT_ERR_CAPACITY;
    const auto written = orb_iot::reconstruct_into(unpacked, out, out_capacity);
    // Any failure while writing the samples gives the invalid code; only a capacity of zero gives
    // the capacity code in this branch.
    if (!written) return ORB_IOT_ERR_INVALID;
    return static_cast<std::int32_t>(written.value());
#endif
}

}  // extern "C"
