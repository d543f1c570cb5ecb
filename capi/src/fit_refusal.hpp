// The return codes and detail records of the orb_iot_fit functions, from
// the encoder's refusals.
#pragma once

#include <cstdint>

#include "bounded/bounded_encoder.hpp"
#include "orb_iot_fit.h"

namespace orb_iot_fit_capi {

namespace bd = orb_iot::bounded;

// Several limits share one code: Capacity and Scratch both give the capacity error, and Effort,
// Mode, Budget and Window all give the option error, so the limit stored in the detail is what
// tells them apart. None, or a value outside the list, ends as ORB_IOT_ERR_INVALID.
inline std::int32_t code_for(bd::Limit limit) {
    switch (limit) {
        case bd::Limit::Pointer: return ORB_IOT_ERR_NULL;
        case bd::Limit::Count: return ORB_IOT_ERR_INVALID;
        case bd::Limit::Capacity:
        case bd::Limit::Scratch: return ORB_IOT_ERR_CAPACITY;
        case bd::Limit::Bound: return ORB_IOT_FIT_ERR_BOUND;
        case bd::Limit::NonFinite: return ORB_IOT_FIT_ERR_SAMPLE;
        case bd::Limit::Binary32: return ORB_IOT_FIT_ERR_FIRST;
        case bd::Limit::Effort:
        case bd::Limit::Mode:
        case bd::Limit::Budget:
        case bd::Limit::Window: return ORB_IOT_FIT_ERR_OPTION;
        case bd::Limit::None: break;
    }
    return ORB_IOT_ERR_INVALID;
}

// The detail is optional, and the code comes back either way, so callers can return this call
// directly.
inline std::int32_t report(orb_iot_fit_detail* detail, bd::Limit limit, std::uint64_t index, double value) {
    if (detail != nullptr) {
        detail->limit = static_cast<std::uint32_t>(limit);
        detail->index = index;
        detail->value = value;
    }
    return code_for(limit);
}

// The encoders call this first, so a successful call leaves no earlier refusal in the record.
inline void clear(orb_iot_fit_detail* detail) {
    if (detail != nullptr) *detail = orb_iot_fit_detail{ORB_IOT_FIT_LIMIT_NONE, 0, 0.0};
}

}  // namespace orb_iot_fit_capi
