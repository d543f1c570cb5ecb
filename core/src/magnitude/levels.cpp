#include "magnitude/levels.hpp"

#include <cmath>

namespace orb_iot {

std::uint8_t nearest_level_scan(double x) {
    std::uint8_t best = 0;
    double best_distance = std::fabs(1.0 - x);
    for (unsigned j = 1; j < LEVELS.size(); ++j) {
        const double distance = std::fabs(static_cast<double>(LEVELS[j]) - x);
        if (distance < best_distance) {
            best_distance = distance;
            best = static_cast<std::uint8_t>(j);
        }
    }
    return best;
}

namespace {

// Why a table on ceil(2x) gives exactly the scan's answer for 1 <= x <= 255:
// for x between two neighbouring distinct levels a < b (b <= 2a), both x - a
// and b - x are exact in double (Sterbenz), so the scan decides between them
// by exact comparison: it keeps a when x - a <= b - x, i.e. 2x <= a + b.  Any
// other level is at least one whole unit farther, which no rounding of a
// distance below 256 can bridge.  2x is exact, and 2x <= a + b (an integer)
// holds exactly when ceil(2x) <= a + b, so the answer depends on ceil(2x)
// alone: entry c is the first index of the smallest level a whose midpoint
// sum with the next distinct level is at least c.
constexpr std::array<std::uint8_t, 511> make_ceil2x_table() {
    std::array<std::uint8_t, 511> table{};
    for (unsigned c = 0; c < table.size(); ++c) {
        unsigned j = 0;
        while (true) {
            unsigned next = j;
            while (next < 64 && LEVELS[next] == LEVELS[j]) ++next;
            if (next == 64 || c <= static_cast<unsigned>(LEVELS[j] + LEVELS[next])) break;
            j = next;
        }
        table[c] = static_cast<std::uint8_t>(j);
    }
    return table;
}

}  // namespace

const std::array<std::uint8_t, 511> detail::CEIL2X_TABLE = make_ceil2x_table();

}  // namespace orb_iot
