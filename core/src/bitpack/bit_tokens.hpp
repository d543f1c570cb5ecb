// One token of the two bit layouts, read from a 64-bit look-ahead: shared by
// the token-list decoder (payload_unpack.cpp) and the two-pass decoder of
// small devices (device/two_pass_decode.cpp).
#pragma once

#include <cstdint>

namespace orb_iot {

// The token at the top of v (first bit = bit 63) as one word, its code in
// the low and its run in the high half, and its width.  A zero-run token
// starts with A R: 00 zero run 1; 01 zero run k + 2; 10 token with run 1;
// 11 token with an explicit run 1-127.  A plain token starts with E, set when
// a 7-bit run follows the fields.  Symbol and magnitude stand next to each
// other in the stream, so the code is one 9-bit field; the branch on the kind
// of token predicts well, and each kind then needs only a few shifts.  An
// explicit run of 0, which no valid packet holds, comes out as a run of
// 65535: more than any packet's samples, so the check on the runs' sum
// refuses it.
inline std::uint32_t explicit_run(std::uint64_t field) {
    const auto run = static_cast<std::uint32_t>(field & 127);
    return run != 0 ? run : 0xFFFFu;
}

template <bool ZeroRun>
inline std::uint32_t token_word(std::uint64_t v, unsigned& width) {
    if constexpr (ZeroRun) {
        const auto code = static_cast<std::uint32_t>((v >> 53) & 0x1FF);
        switch (v >> 62) {
            case 0: width = 2; return 1u << 16;
            case 1: width = 9; return static_cast<std::uint32_t>(((v >> 55) & 127) + 2) << 16;
            // The most frequent kind in real series: a token with a run of 1.
            [[likely]] case 2: width = 11; return code | 1u << 16;
            default: width = 18; return code | explicit_run(v >> 46) << 16;
        }
    } else {
        const auto code = static_cast<std::uint32_t>((v >> 54) & 0x1FF);
        if ((v >> 63) == 0) {
            width = 10;
            return code | 1u << 16;
        }
        width = 17;
        return code | explicit_run(v >> 47) << 16;
    }
}

}  // namespace orb_iot
