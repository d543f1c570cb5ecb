// Frames through liborb_iot_fit's C functions: every real sensor series as a
// float64 array, at a bound relative to its range (0.1 %, 1 % and 5 %), at
// both effort levels.
//
//   compress/<effort>/<bound>     the whole collection, one frame a series:
//                                 elements per second, total bytes, median
//                                 ratio
//   decompress/<effort>/<bound>   the same frames read back
//
//   bench_frame [--sensors DIR] [google benchmark flags]
//
// Every frame is decompressed once, outside the timing, and checked against
// its bound.  The run ends with the figures the frame is held to at 1 %: the
// size of every series scaled by 1e-12, 1 and 1e6 (a frame's size must not
// depend on the data's magnitude), the Kobe seismogram's and the 51-sample
// diode current's ratios, and how many series no frame could hold within
// 0.1 % (none may be refused for its scale or its first sample).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "orb_iot_fit.h"
#include "sensor_series.hpp"

namespace {

using orb_iot_bench::SensorSeries;

struct Effort {
    const char* name;
    std::uint8_t level;
};
constexpr Effort EFFORTS[] = {{"fast", ORB_IOT_FIT_FAST}, {"thorough", ORB_IOT_FIT_THOROUGH}};

struct Bound {
    const char* name;
    double fraction;  // of the series' range
};
constexpr Bound BOUNDS[] = {{"0.1%", 0.001}, {"1%", 0.01}, {"5%", 0.05}};

// One frame writer with its buffers, allocated once and reused, as a C
// caller would.
class Framer {
public:
    Framer(std::uint8_t effort, double fraction) {
        options_ = orb_iot_fit_frame_default_options();
        options_.max_error = fraction;
        options_.bound_kind = ORB_IOT_FIT_BOUND_RELATIVE;
        options_.effort = effort;
    }

    // The frame's length, or a negative code.
    std::int64_t compress(const std::vector<double>& x) {
        const std::uint64_t shape[1] = {x.size()};
        const std::uint64_t cap = orb_iot_fit_frame_bound(ORB_IOT_FIT_FLOAT64, shape, 1);
        if (out_.size() < cap) out_.resize(cap);
        const std::size_t need = orb_iot_fit_frame_scratch_size(x.size(), options_.effort);
        if (scratch_.size() < need) scratch_.resize(need);
        options_.scratch = scratch_.data();
        options_.scratch_size = scratch_.size();
        return orb_iot_fit_frame_compress(x.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &options_, out_.data(),
                                          out_.size());
    }

    const std::uint8_t* frame() const { return out_.data(); }

private:
    orb_iot_fit_frame_options options_{};
    std::vector<std::uint8_t> out_;
    std::vector<unsigned char> scratch_;
};

double range_of(const std::vector<double>& x) {
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    return *hi - *lo;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Decompresses a frame and checks every value against the bound it was made
// for; false when it does not hold.
bool holds(const std::uint8_t* frame, std::int64_t len, const std::vector<double>& x, double fraction) {
    std::vector<double> back(x.size());
    const std::int64_t got = orb_iot_fit_frame_decompress(frame, static_cast<std::uint64_t>(len), back.data(),
                                                          back.size() * sizeof(double), x.size());
    if (got != static_cast<std::int64_t>(x.size())) return false;
    const double bound = fraction * range_of(x);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(std::fabs(back[i] - x[i]) <= bound)) return false;
    return true;
}

void bench_compress(benchmark::State& state, const std::vector<SensorSeries>* all, Effort effort, Bound bound) {
    Framer framer(effort.level, bound.fraction);
    std::int64_t total = 0, refused = 0, elements = 0;
    std::vector<double> ratios;
    for (const SensorSeries& s : *all) {
        const std::int64_t len = framer.compress(s.samples);
        if (len < 0 || !holds(framer.frame(), len, s.samples, bound.fraction)) {
            ++refused;
            continue;
        }
        total += len;
        ratios.push_back(8.0 * static_cast<double>(s.samples.size()) / static_cast<double>(len));
    }
    for (auto _ : state)
        for (const SensorSeries& s : *all) {
            benchmark::DoNotOptimize(framer.compress(s.samples));
            elements += static_cast<std::int64_t>(s.samples.size());
        }
    state.SetItemsProcessed(elements);
    state.counters["bytes"] = static_cast<double>(total);
    state.counters["median_ratio"] = median(ratios);
    state.counters["refused"] = static_cast<double>(refused);
}

void bench_decompress(benchmark::State& state, const std::vector<SensorSeries>* all, Effort effort,
                      Bound bound) {
    Framer framer(effort.level, bound.fraction);
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t longest = 0;
    for (const SensorSeries& s : *all) {
        const std::int64_t len = framer.compress(s.samples);
        if (len < 0) continue;
        frames.emplace_back(framer.frame(), framer.frame() + len);
        longest = std::max(longest, s.samples.size());
    }
    std::vector<double> out(longest);
    std::int64_t elements = 0;
    for (auto _ : state)
        for (const auto& f : frames) {
            const std::int64_t got =
                orb_iot_fit_frame_decompress(f.data(), f.size(), out.data(), out.size() * sizeof(double), longest);
            benchmark::DoNotOptimize(out.data());
            elements += got > 0 ? got : 0;
        }
    state.SetItemsProcessed(elements);
}

// The figures the frame is held to, printed after the timings.
void report_targets(const std::vector<SensorSeries>& all) {
    std::printf("\nframes at a bound of 1 %% of each series' range (float64):\n");
    for (const Effort& effort : EFFORTS) {
        Framer framer(effort.level, 0.01);
        double worst_spread = 0.0;
        std::string worst;
        double kobe = 0.0, diode = 0.0;
        for (const SensorSeries& s : all) {
            std::int64_t sizes[3];
            const double scales[3] = {1e-12, 1.0, 1e6};
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                std::vector<double> scaled(s.samples);
                for (double& v : scaled) v *= scales[k];
                sizes[k] = framer.compress(scaled);
                ok = ok && sizes[k] > 0 && holds(framer.frame(), sizes[k], scaled, 0.01);
            }
            if (!ok) {
                std::printf("  %s: %s not coded within the bound at every scale\n", effort.name, s.name.c_str());
                continue;
            }
            const auto [lo, hi] = std::minmax_element(sizes, sizes + 3);
            const double spread = static_cast<double>(*hi - *lo) / static_cast<double>(*lo);
            if (spread > worst_spread) worst_spread = spread, worst = s.name;
            const double ratio = 8.0 * static_cast<double>(s.samples.size()) / static_cast<double>(sizes[1]);
            if (s.name == "vibration_kobe_seismograph") kobe = ratio;
            if (s.name == "current_goes17-xrsb2_diode0") diode = ratio;
        }
        Framer tight(effort.level, 0.001);
        int refused = 0;
        for (const SensorSeries& s : all) {
            const std::int64_t len = tight.compress(s.samples);
            if (len < 0 || !holds(tight.frame(), len, s.samples, 0.001)) ++refused;
        }
        std::printf("  %-8s sizes at x1e-12, x1, x1e6 differ by at most %.2f %% (%s; target 5 %%); "
                    "kobe ratio %.2f (target 6); diode ratio %.2f (target 3.5); refused at 0.1 %%: %d\n",
                    effort.name, 100.0 * worst_spread, worst.empty() ? "-" : worst.c_str(), kobe, diode,
                    refused);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const std::filesystem::path dir = orb_iot_bench::sensor_dir_from_args(args);
    static const std::vector<SensorSeries> all = orb_iot_bench::read_sensor_dir(dir);
    for (const Effort& effort : EFFORTS)
        for (const Bound& bound : BOUNDS) {
            const std::string suffix = std::string(effort.name) + "/" + bound.name;
            benchmark::RegisterBenchmark(("compress/" + suffix).c_str(), bench_compress, &all, effort, bound)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decompress/" + suffix).c_str(), bench_decompress, &all, effort, bound)
                ->Unit(benchmark::kMillisecond);
        }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_targets(all);
    return 0;
}
