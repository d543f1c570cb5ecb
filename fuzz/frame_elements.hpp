// One element of a frame's dtype, read from its little-endian bytes, as a
// double: what the frame fuzz targets compare decoded arrays by.
#pragma once

#include <cstdint>
#include <cstring>

#include "orb_iot_fit.h"

namespace orb_iot_fuzz {

inline double element(const std::uint8_t* p, std::uint8_t dtype) {
    switch (dtype) {
        case ORB_IOT_FIT_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
        case ORB_IOT_FIT_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
        case ORB_IOT_FIT_INT8: return static_cast<std::int8_t>(p[0]);
        case ORB_IOT_FIT_INT16: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
        case ORB_IOT_FIT_INT32: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
        case ORB_IOT_FIT_INT64: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
        case ORB_IOT_FIT_UINT8: return p[0];
        case ORB_IOT_FIT_UINT16: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
        case ORB_IOT_FIT_UINT32: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
        default: { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    }
}

}  // namespace orb_iot_fuzz
