// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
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

// The fuzzer's input, byte by byte; past its end every byte reads as 0.
struct Reader {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= std::uint64_t{byte()} << (8 * k);
        return v;
    }
};

}  // namespace orb_iot_fuzz
