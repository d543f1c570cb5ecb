// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstring>

namespace orb_iot_fuzz {

// Any broken promise ends the run at once, where libFuzzer reports it.
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

inline std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace orb_iot_fuzz
