// An array with a gap in it, through a frame and back, with the C++ layer:
// a day of readings every minute from three sensors (a 3 x 1440 float32
// array), an hour of them missing, compressed within 1 % of their range.
//
//   frame_roundtrip
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include <orb_iot.hpp>

// Builds the readings in memory, compresses and decompresses them, then compares the two arrays
// element by element. The exit status is 0 only when the largest error stays within the bound the
// frame reports and all 60 gaps come back as NaN.
int main() {
    namespace oc = orb_iot::cpp;
    constexpr std::uint64_t sensors = 3, minutes = 1440;
    std::vector<float> readings(sensors * minutes);
    for (std::uint64_t s = 0; s < sensors; ++s)
        for (std::uint64_t t = 0; t < minutes; ++t) {
            // One full cycle over the day: t = 720 gives pi, where sensor 0 peaks at 12 + 6 = 18.
            const double day = 2.0 * 3.141592653589793 * static_cast<double>(t) / minutes;
            readings[s * minutes + t] = static_cast<float>(12.0 + 4.0 * s - 6.0 * std::cos(day) + 0.3 * std::sin(7.0 * day));
        }
    // Row 1, the second sensor: indices 2040 to 2099.
    for (std::uint64_t t = 600; t < 660; ++t) readings[minutes + t] = std::numeric_limits<float>::quiet_NaN();

    // Slowest dimension first, matching the s * minutes + t indexing above.
    const std::uint64_t shape[] = {sensors, minutes};
    const auto frame = oc::compress<float>(readings, shape, oc::Bound::relative(0.01));
    if (!frame) {
        std::fprintf(stderr, "compress: %s\n", frame.error().message());
        return 1;
    }
    const auto info = oc::frame_info(*frame);
    const auto back = oc::decompress<float>(*frame);
    if (!info || !back) {
        // With info present, back must be the one that failed.
        std::fprintf(stderr, "decompress: %s\n", (info ? back.error() : info.error()).message());
        return 1;
    }
    double worst = 0.0;
    std::uint64_t missing = 0;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        // A gap has no error to measure, so it is only counted, and only if it is still NaN.
        if (std::isnan(readings[i])) {
            missing += std::isnan((*back)[i]) ? 1 : 0;
            continue;
        }
        worst = std::fmax(worst, std::fabs(static_cast<double>((*back)[i]) - static_cast<double>(readings[i])));
    }
    std::printf("%llu x %llu float32: %zu bytes -> %zu bytes (ratio %.1f)\n",
                static_cast<unsigned long long>(info->shape[0]), static_cast<unsigned long long>(info->shape[1]),
                readings.size() * sizeof(float), frame->size(),
                static_cast<double>(readings.size() * sizeof(float)) / static_cast<double>(frame->size()));
    std::printf("bound %.4g, largest error %.4g, %llu of %llu missing readings kept as NaN\n", info->max_error, worst,
                static_cast<unsigned long long>(missing), static_cast<unsigned long long>(info->nonfinite_count));
    // max_error is in the readings' own units, so worst compares with it directly.
    return worst <= info->max_error && missing == 60 ? 0 : 1;
}
