// What the bounded encoder's stages share: the two alphabets of increments
// (as factors of the unit), a candidate coding of a prefix (a plan), and the
// decoder's own arithmetic for one increment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec_types.hpp"
#include "codec/step_unit.hpp"
#include "magnitude/levels.hpp"

namespace orb_iot::bounded {

inline constexpr std::uint32_t MAX_SAMPLES = 65535;

// Longest run one payload code carries, per layout.  The zero-run layout
// codes a zero run of up to 129 (k + 2 in seven bits), any other run up to
// 127.
inline constexpr std::uint32_t BYTE_CHUNK = 31;
inline constexpr std::uint32_t BITS_CHUNK = 127;
inline constexpr std::uint32_t ZERO_RUN_CHUNK = 129;

// The two alphabets of increments, as factors of the unit: mode 0's eight
// multipliers, and the magnitude modes' zero and signed levels.
enum class Family : std::uint8_t { Byte = 0, Level = 1 };

// A factor with the code that carries it.
struct Factor {
    std::int16_t value;
    std::uint16_t code;
};

// Mode 0: symbol s adds MULTIPLIERS[s]; the magnitude field is absent.
inline constexpr std::array<Factor, 8> BYTE_FACTORS = {{
    {-8, 5 << 6}, {-2, 6 << 6}, {-1, 7 << 6}, {0, 0}, {1, 1 << 6}, {2, 2 << 6}, {4, 3 << 6}, {8, 4 << 6},
}};

// The magnitude modes: every distinct level once, with the first magnitude
// index that has it, as symbol 1 (positive) or 5 (negative); zero is code 0.
inline constexpr std::size_t DISTINCT_LEVELS = [] {
    std::size_t count = 0;
    for (std::size_t j = 0; j < LEVELS.size(); ++j)
        if (j == 0 || LEVELS[j] != LEVELS[j - 1]) ++count;
    return count;
}();
using LevelFactors = std::array<Factor, 2 * DISTINCT_LEVELS + 1>;
inline constexpr LevelFactors LEVEL_FACTORS = [] {
    LevelFactors table{};
    std::size_t at = DISTINCT_LEVELS;  // the zero factor sits in the middle
    table[at] = {0, 0};
    std::size_t up = at + 1, down = at - 1;
    for (std::size_t j = 0; j < LEVELS.size(); ++j) {
        if (j > 0 && LEVELS[j] == LEVELS[j - 1]) continue;
        const auto level = static_cast<std::int16_t>(LEVELS[j]);
        table[up++] = {level, static_cast<std::uint16_t>(1u << 6 | j)};
        table[down--] = {static_cast<std::int16_t>(-level), static_cast<std::uint16_t>(5u << 6 | j)};
    }
    return table;
}();

inline std::span<const Factor> factors_of(Family family) {
    if (family == Family::Byte) return BYTE_FACTORS;
    return LEVEL_FACTORS;
}

// One candidate coding of a prefix: its unit, first value and tokens.
// Tokens are logical runs (up to 65534 samples); the payload cuts them into
// codes of the layout's longest run.
struct Plan {
    Family family = Family::Level;
    std::uint16_t units = 1;
    float first = 0.0f;
    std::uint32_t covered = 0;
    // Set by the greedy pass when a run it weighed reached the last sample
    // given: more samples could have made it longer, or chosen another.
    bool open = false;
    // Set by the greedy pass when it stopped because the prefix no longer
    // fits the byte budget (rather than where the series left its lattice).
    bool spent = false;
    // Bit k set where a pass of family k (Family's value) from the same unit
    // and first value stops at its first token (see stops_at_once).
    std::uint8_t stop_at_once = 0;
    TokenList tokens;
};

inline std::uint32_t chunks_of(std::uint32_t run, std::uint32_t chunk) { return (run + chunk - 1) / chunk; }

// The increment of one sample, exactly as a decoder computes it: the unit
// times the exact factor, and exactly 0.0 for the zero token.
inline double increment_of(double unit, int factor) {
    return factor == 0 ? 0.0 : unit * static_cast<double>(factor);
}

inline double unit_of(std::uint16_t units) { return step_unit(units); }

// Which plan to keep: the one that covers more samples, then the smaller.
inline bool better_plan(std::uint32_t covered, std::uint32_t bytes, std::uint32_t best_covered,
                        std::uint32_t best_bytes) {
    return covered > best_covered || (covered == best_covered && bytes < best_bytes);
}

}  // namespace orb_iot::bounded
