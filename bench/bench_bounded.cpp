// Error-bounded encoding through liborb_iot_fit's C functions, at both effort
// levels, on real sensor series at bounds of 0.1 %, 1 % and 5 % of each
// series' range (max - min).
//
//   corpus/<effort>/<bound>          every series the encoder codes at that
//                                    bound, one after the other in each
//                                    iteration: samples per second over the
//                                    whole collection, total bytes, median
//                                    ratio, and how many series it refused
//   series/<effort>/<bound>/<name>   one series: a few kinds by default,
//                                    every series with --all-series
//
//   bench_bounded [--sensors DIR] [--all-series] [google benchmark flags]
//
// DIR defaults to the full shared collection when it is present, else the
// selection in data/sensors.  Each series is coded whole with
// orb_iot_fit_encode_series (long series become several packets), with the
// buffers and scratch a C caller would allocate once and reuse.  Every packet
// is decoded once, outside the timing, and checked against the bound.  The
// run ends with the figures at 1 % beside the targets the project tracks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "sensor_series.hpp"

namespace {

using orb_iot_bench::SensorSeries;

struct Effort {
    const char* name;
    std::uint8_t level;
    double target_msps;   // samples per second in C, in millions, at 1 %
    double target_ratio;  // median ratio over the collection at 1 %
};
constexpr Effort EFFORTS[] = {{"fast", ORB_IOT_FIT_FAST, 10.0, 12.5},
                              {"thorough", ORB_IOT_FIT_THOROUGH, 0.2, 16.4}};

struct Bound {
    const char* name;
    double fraction;  // of the series' range
};
constexpr Bound BOUNDS[] = {{"0.1%", 0.001}, {"1%", 0.01}, {"5%", 0.05}};

// Series timed one by one unless --all-series: different kinds and lengths.
const char* const SELECTED[] = {"temperature_chicago_daily", "heartrate_babyecg_infant",
                                "gps_virb-ultra30_lat", "accelerometer_virb-ultra30_x",
                                "vibration_kobe_seismograph", "ecg_scipy-mitbih208_part1"};

double bound_for(const std::vector<double>& x, double fraction) {
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    return fraction * (*hi - *lo);
}

// Output, packet lengths and scratch for series of up to max_samples samples.
class SeriesEncoder {
public:
    SeriesEncoder(std::uint8_t effort, std::size_t max_samples)
        : options_(orb_iot_fit_default_options()),
          scratch_(orb_iot_fit_scratch_size(max_samples, effort)),
          out_(ORB_IOT_FIT_SERIES_BOUND(max_samples)),
          lengths_(max_samples) {
        options_.effort = effort;
        options_.scratch = scratch_.data();
        options_.scratch_size = scratch_.size();
    }

    // Total bytes, or a negative code.
    std::int64_t encode(const std::vector<double>& x, double bound) {
        return orb_iot_fit_encode_series(x.data(), x.size(), bound, &options_, out_.data(), out_.size(),
                                         lengths_.data(), lengths_.size(), &packets_, nullptr);
    }

    std::uint64_t packets() const { return packets_; }

    // Decodes the packets of the last encode of x and checks that they give
    // back x.size() samples, each within the bound.
    bool holds(const std::vector<double>& x, double bound) const {
        std::vector<double> y(std::min<std::size_t>(x.size(), ORB_IOT_MAX_SAMPLES));
        std::size_t offset = 0, start = 0;
        for (std::uint64_t p = 0; p < packets_; ++p) {
            const std::int32_t n = orb_iot_decode(out_.data() + offset, lengths_[p], y.data(),
                                                  static_cast<std::uint32_t>(y.size()));
            if (n <= 0 || start + static_cast<std::size_t>(n) > x.size()) return false;
            for (std::int32_t i = 0; i < n; ++i)
                if (!(std::fabs(y[static_cast<std::size_t>(i)] - x[start + static_cast<std::size_t>(i)]) <=
                      bound))
                    return false;
            offset += lengths_[p];
            start += static_cast<std::size_t>(n);
        }
        return start == x.size();
    }

private:
    orb_iot_fit_options options_;
    std::vector<std::byte> scratch_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint32_t> lengths_;
    std::uint64_t packets_ = 0;
};

std::size_t longest(const std::vector<SensorSeries>& all) {
    std::size_t n = 1;
    for (const auto& s : all) n = std::max(n, s.samples.size());
    return n;
}

// What a corpus benchmark times: the series the encoder codes within the
// bound, their bounds, and the figures of one untimed pass.  Built once per
// (effort, bound), on first use.
struct Corpus {
    std::vector<const SensorSeries*> coded;
    std::vector<double> bounds;
    std::int64_t samples = 0, bytes = 0;
    std::size_t refused = 0;
    double median_ratio = 0.0;
    std::string failure;  // a series whose packets break the bound
};

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const Corpus& corpus(const std::vector<SensorSeries>& all, const Effort& effort, const Bound& bound,
                     SeriesEncoder& encoder) {
    static std::map<std::string, std::unique_ptr<Corpus>> cache;
    auto& slot = cache[std::string(effort.name) + bound.name];
    if (slot) return *slot;
    slot = std::make_unique<Corpus>();
    Corpus& c = *slot;
    std::vector<double> ratios;
    for (const SensorSeries& s : all) {
        const double e = bound_for(s.samples, bound.fraction);
        const std::int64_t bytes = encoder.encode(s.samples, e);
        if (bytes <= 0) {
            ++c.refused;
            continue;
        }
        if (!encoder.holds(s.samples, e) && c.failure.empty()) c.failure = s.name;
        c.coded.push_back(&s);
        c.bounds.push_back(e);
        c.samples += static_cast<std::int64_t>(s.samples.size());
        c.bytes += bytes;
        ratios.push_back(8.0 * static_cast<double>(s.samples.size()) / static_cast<double>(bytes));
    }
    c.median_ratio = median(ratios);
    return c;
}

void run_corpus(benchmark::State& state, const std::vector<SensorSeries>* all, Effort effort, Bound bound) {
    SeriesEncoder encoder(effort.level, longest(*all));
    const Corpus& c = corpus(*all, effort, bound, encoder);
    if (!c.failure.empty()) {
        state.SkipWithError(("packets beyond the bound: " + c.failure).c_str());
        return;
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < c.coded.size(); ++i) {
            const std::int64_t bytes = encoder.encode(c.coded[i]->samples, c.bounds[i]);
            benchmark::DoNotOptimize(bytes);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * c.samples);
    state.counters["series"] = static_cast<double>(c.coded.size());
    state.counters["refused"] = static_cast<double>(c.refused);
    state.counters["bytes"] = static_cast<double>(c.bytes);
    state.counters["median_ratio"] = c.median_ratio;
}

void run_series(benchmark::State& state, const SensorSeries* s, Effort effort, Bound bound) {
    const std::vector<double>& x = s->samples;
    const double e = bound_for(x, bound.fraction);
    SeriesEncoder encoder(effort.level, x.size());
    std::int64_t bytes = encoder.encode(x, e);
    if (bytes <= 0) {
        state.SkipWithError("the encoder refuses this series at this bound");
        return;
    }
    if (!encoder.holds(x, e)) {
        state.SkipWithError("packets beyond the bound");
        return;
    }
    for (auto _ : state) {
        bytes = encoder.encode(x, e);
        benchmark::DoNotOptimize(bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["packets"] = static_cast<double>(encoder.packets());
    state.counters["ratio"] = 8.0 * static_cast<double>(x.size()) / static_cast<double>(bytes);
}

void register_all(const std::vector<SensorSeries>& all, bool every_series) {
    for (const Effort& effort : EFFORTS)
        for (const Bound& bound : BOUNDS) {
            const std::string tail = std::string(effort.name) + "/" + bound.name;
            benchmark::RegisterBenchmark(("corpus/" + tail).c_str(), run_corpus, &all, effort, bound)
                ->Unit(benchmark::kMillisecond);
            for (const SensorSeries& s : all) {
                const bool selected = std::any_of(std::begin(SELECTED), std::end(SELECTED),
                                                  [&](const char* name) { return s.name == name; });
                if (every_series || selected)
                    benchmark::RegisterBenchmark(("series/" + tail + "/" + s.name).c_str(), run_series, &s,
                                                 effort, bound)
                        ->Unit(benchmark::kMicrosecond);
            }
        }
}

// The usual console table, then per effort and bound: the whole collection
// (corpus/: every series in turn, so each call starts cold, as a stream of
// fresh series would) and the median of each series' own speed (series/:
// one series repeated, as bench_codec times the codec; every series with
// --all-series).  With --benchmark_repetitions each figure counts with its
// best repetition.  Last, the figures at 1 % beside their targets.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.benchmark_name();
            const double rate = run.counters.at("items_per_second").value;
            if (name.compare(0, 7, "corpus/") == 0) {
                Figures& f = figures_[name.substr(7)];
                f.rate = std::max(f.rate, rate);
                f.series = run.counters.at("series").value;
                f.refused = run.counters.at("refused").value;
                f.bytes = run.counters.at("bytes").value;
                f.median_ratio = run.counters.at("median_ratio").value;
            } else if (name.compare(0, 7, "series/") == 0) {
                double& best = series_rates_[name.substr(7)];
                best = std::max(best, rate);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (figures_.empty() && series_rates_.empty()) return;
        std::printf("\nM samples/s, whole: all samples of the collection over all the time; per series: "
                    "the median\nof each series' own speed (of the series timed one by one)\n");
        std::printf("%-9s %-5s %7s %8s %12s %16s %12s %13s\n", "effort", "bound", "series", "refused",
                    "whole M/s", "per series M/s", "total bytes", "median ratio");
        for (const Effort& effort : EFFORTS)
            for (const Bound& bound : BOUNDS) {
                const std::string key = std::string(effort.name) + "/" + bound.name;
                const auto it = figures_.find(key);
                const Figures f = it == figures_.end() ? Figures{} : it->second;
                const auto [per_series, timed] = median_series_rate(key);
                if (it == figures_.end() && timed == 0) continue;
                char median_text[32] = "-";
                if (timed > 0) std::snprintf(median_text, sizeof median_text, "%.2f (%zu)", per_series / 1e6, timed);
                std::printf("%-9s %-5s %7.0f %8.0f %12.2f %16s %12.0f %13.2f\n", effort.name, bound.name, f.series,
                            f.refused, f.rate / 1e6, median_text, f.bytes, f.median_ratio);
            }
        for (const Effort& effort : EFFORTS) {
            const std::string key = std::string(effort.name) + "/1%";
            const auto it = figures_.find(key);
            if (it == figures_.end()) continue;
            const Figures& f = it->second;
            const auto [per_series, timed] = median_series_rate(key);
            std::printf("%s at 1 %%: %.2f M samples/s whole", effort.name, f.rate / 1e6);
            if (timed > 0) std::printf(", %.2f per series (median of %zu)", per_series / 1e6, timed);
            std::printf(" (target %.1f); median ratio %.2f (target %.1f)\n", effort.target_msps, f.median_ratio,
                        effort.target_ratio);
        }
    }

private:
    struct Figures {
        double rate = 0, series = 0, refused = 0, bytes = 0, median_ratio = 0;
    };

    // The median speed of the series timed one by one under "effort/bound/",
    // and how many there were.
    std::pair<double, std::size_t> median_series_rate(const std::string& key) const {
        const std::string prefix = key + "/";
        std::vector<double> rates;
        for (const auto& [name, rate] : series_rates_)
            if (name.compare(0, prefix.size(), prefix) == 0) rates.push_back(rate);
        return {median(rates), rates.size()};
    }

    std::map<std::string, Figures> figures_;
    std::map<std::string, double> series_rates_;  // "effort/bound/series" -> samples per second
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const std::filesystem::path dir = orb_iot_bench::sensor_dir_from_args(args);
    const auto all_flag = std::find_if(args.begin(), args.end(),
                                       [](const char* a) { return std::strcmp(a, "--all-series") == 0; });
    const bool every_series = all_flag != args.end();
    if (every_series) args.erase(all_flag);
    const std::vector<SensorSeries> all = orb_iot_bench::read_sensor_dir(dir);
    register_all(all, every_series);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
