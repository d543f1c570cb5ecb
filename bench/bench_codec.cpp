// Encode and decode throughput through the C API, on real sensor series and
// on synthetic extremes.  Reports samples per second and packet bytes.
//
//   bench_codec [--sensors DIR] [google benchmark flags]
//
// DIR defaults to the full shared collection when it is present, else the
// selection in data/sensors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orb_iot.h"
#include "sensor_series.hpp"

namespace {

struct Series {
    std::string name;
    std::vector<double> samples;
    orb_iot_config config;
};

orb_iot_config preset_for(const std::string& file_name) {
    const std::string kind = file_name.substr(0, file_name.find('_'));
    if (kind == "temperature") return orb_iot_preset_temperature();
    if (kind == "vibration") return orb_iot_preset_vibration();
    if (kind == "accelerometer") return orb_iot_preset_accelerometer();
    if (kind == "pressure") return orb_iot_preset_pressure();
    if (kind == "gps") return orb_iot_preset_gps_track();
    if (kind == "voltage") return orb_iot_preset_voltage();
    if (kind == "current") return orb_iot_preset_current();
    if (kind == "flow") return orb_iot_preset_flow();
    return orb_iot_preset_generic();
}

void run_encode(benchmark::State& state, const std::vector<double>& x, orb_iot_config cfg) {
    std::vector<std::uint8_t> out(ORB_IOT_ENCODE_BOUND(x.size()));
    std::int32_t length = 0;
    for (auto _ : state) {
        length = orb_iot_encode(x.data(), static_cast<std::uint32_t>(x.size()), &cfg, out.data(),
                                static_cast<std::uint32_t>(out.size()));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    if (length < 0) {
        state.SkipWithError("encode refused the series");
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
    state.counters["packet_bytes"] = length;
    state.counters["ratio"] = orb_iot_compression_ratio(static_cast<std::uint32_t>(length),
                                                        static_cast<std::uint32_t>(x.size()));
}

void run_decode(benchmark::State& state, const std::vector<double>& x, orb_iot_config cfg) {
    std::vector<std::uint8_t> packet(ORB_IOT_ENCODE_BOUND(x.size()));
    const std::int32_t length = orb_iot_encode(x.data(), static_cast<std::uint32_t>(x.size()), &cfg,
                                               packet.data(), static_cast<std::uint32_t>(packet.size()));
    if (length < 0) {
        state.SkipWithError("encode refused the series");
        return;
    }
    std::vector<double> out(x.size());
    for (auto _ : state) {
        const std::int32_t n = orb_iot_decode(packet.data(), static_cast<std::uint32_t>(length),
                                              out.data(), static_cast<std::uint32_t>(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(x.size()));
    state.counters["packet_bytes"] = length;
}

void register_pair(const std::string& name, const std::vector<double>& x, orb_iot_config cfg) {
    benchmark::RegisterBenchmark(("encode/" + name).c_str(), run_encode, x, cfg);
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), run_decode, x, cfg);
}

// A slow wave with a little noise: long quiet runs between coded steps, and
// few enough tokens for one packet of 65535 samples.
std::vector<double> noisy_wave(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.003);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 20.0 + 5.0 * std::sin(6.283185307179586 * static_cast<double>(i) / static_cast<double>(n)) +
               noise(rng);
    return x;
}

void register_synthetic() {
    // A constant series: one zero token covering 65534 samples.
    const std::vector<double> constant(65535, 21.5);
    register_pair("synthetic/constant_65535", constant, orb_iot_preset_temperature());

    // Every difference needs a token of its own: alternate around a level so
    // that consecutive symbols differ, 8193 samples -> 8192 tokens.
    std::vector<double> alternating(8193);
    for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i % 2) ? 1.0 : 0.0;
    orb_iot_config fixed = orb_iot_preset_generic();
    fixed.adaptive = 0;
    fixed.step = 0.0625;
    fixed.threshold = 0.25;
    register_pair("synthetic/8192_tokens", alternating, fixed);

    const std::vector<double> wave = noisy_wave(65535, 7);
    for (const std::uint8_t adaptive : {0, 1})
        for (const std::uint8_t mode : {0, 1}) {
            orb_iot_config cfg = orb_iot_preset_temperature();
            cfg.step = 0.01;
            cfg.thr_min = 0.02;  // above the noise, so that quiet runs stay quiet
            cfg.adaptive = adaptive;
            cfg.mode = mode;
            const std::string name = std::string("synthetic/wave_65535_mode") + char('0' + mode) +
                                     (adaptive ? "_adaptive" : "_fixed");
            register_pair(name, wave, cfg);
        }
}

void register_real(const std::filesystem::path& dir) {
    for (const auto& [stem, x] : orb_iot_bench::read_sensor_dir(dir)) {
        if (x.size() > ORB_IOT_MAX_SAMPLES) continue;
        register_pair("real/" + stem, x, preset_for(stem));
        register_pair("real_generic/" + stem, x, orb_iot_preset_generic());
    }
}

// The usual console table, then the figure the project tracks: the median
// speed over the real series with the preset for their kind.  With
// --benchmark_repetitions each series counts with its best repetition.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end()) continue;
            double& best = best_[run.benchmark_name()];
            best = std::max(best, rate->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* op : {"encode", "decode"}) {
            const std::string prefix = std::string(op) + "/real/";
            std::vector<double> rates;
            for (const auto& [name, rate] : best_)
                if (name.compare(0, prefix.size(), prefix) == 0) rates.push_back(rate);
            if (rates.empty()) continue;
            std::sort(rates.begin(), rates.end());
            const std::size_t n = rates.size();
            const double median = n % 2 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
            std::printf("median %s speed over %zu real series with their presets: %.1f M samples/s\n", op,
                        n, median / 1e6);
        }
    }

private:
    std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const std::filesystem::path dir = orb_iot_bench::sensor_dir_from_args(args);
    int count = static_cast<int>(args.size());
    register_synthetic();
    register_real(dir);
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
