// Frame sizes over a directory of sensor series: for each series and each
// bound (a share of its range, and lossless), the frame's bytes at both
// efforts, each checked to read back within the bound; then the median
// compression ratio (8 bytes a reading over the frame's bytes) and the
// total bytes.  Optionally each series cut into chunks of N readings, each
// chunk its own frame, as Zarr and the HDF5 filter store arrays.
//
// With chunks, the bound is the share of the whole series' range, the same
// for every chunk.  Speeds are of the frame functions alone (one thread).
//
//   frame_ratio [--sensors DIR] [--chunk N] [--per-series] [--fast-only]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/frame.hpp"
#include "sensor_series.hpp"

namespace fr = orb_iot::frame;

namespace {

struct Sized {
    std::size_t bytes = 0;
    bool ok = true;
    double seconds = 0.0, decode_seconds = 0.0;
};

Sized frame_bytes(const double* x, std::size_t n, double bound, orb_iot::bounded::Effort effort, bool relative) {
    const std::uint64_t shape[1] = {n};
    std::vector<std::uint8_t> out(fr::max_frame_size(1, shape));
    std::vector<std::byte> scratch(fr::encode_scratch_size(n, effort));
    fr::EncodeOptions o;
    o.bound = bound;
    o.kind = relative ? fr::BoundKind::Relative : fr::BoundKind::Absolute;
    o.effort = effort;
    o.scratch = scratch;
    const auto t0 = std::chrono::steady_clock::now();
    const fr::Encoded e = fr::encode_frame(x, 1, shape, o, out);
    const auto t1 = std::chrono::steady_clock::now();
    Sized s;
    s.seconds = std::chrono::duration<double>(t1 - t0).count();
    if (e.status != fr::Status::Ok) return {0, false, 0.0, 0.0};
    s.bytes = e.size;
    std::vector<double> back(n);
    const auto t2 = std::chrono::steady_clock::now();
    const fr::Decoded d = fr::decode_frame({out.data(), e.size}, {reinterpret_cast<std::uint8_t*>(back.data()), n * 8}, n);
    s.decode_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
    if (d.status != fr::Status::Ok) return {0, false, 0.0, 0.0};
    fr::FrameInfo info;
    (void)fr::read_frame_info({out.data(), e.size}, info);
    for (std::size_t i = 0; i < n; ++i) {
        const bool good = info.bound == 0.0 ? std::memcmp(&back[i], &x[i], 8) == 0 : std::fabs(back[i] - x[i]) <= info.bound;
        if (!good) {
            std::fprintf(stderr, "bound broken at %zu: %.17g vs %.17g (bound %g)\n", i, back[i], x[i], info.bound);
            s.ok = false;
            break;
        }
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const auto dir = orb_iot_bench::sensor_dir_from_args(args);
    std::size_t chunk = 0;
    bool per_series = false, fast_only = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (std::strcmp(args[i], "--chunk") == 0 && i + 1 < args.size()) chunk = std::strtoul(args[++i], nullptr, 10);
        if (std::strcmp(args[i], "--per-series") == 0) per_series = true;
        if (std::strcmp(args[i], "--fast-only") == 0) fast_only = true;
    }
    const auto all = orb_iot_bench::read_sensor_dir(dir);
    const double bounds[] = {0.001, 0.01, 0.05, 0.0};
    const char* names[] = {"0.1%", "1%", "5%", "lossless"};
    bool all_ok = true;
    for (int effort = 0; effort < (fast_only ? 1 : 2); ++effort) {
        const auto level = effort == 0 ? orb_iot::bounded::Effort::Fast : orb_iot::bounded::Effort::Thorough;
        for (int b = 0; b < 4; ++b) {
            std::vector<double> ratios;
            std::size_t total = 0, values = 0;
            double seconds = 0.0, decode_seconds = 0.0;
            for (const auto& s : all) {
                const std::size_t n = s.samples.size();
                const std::size_t step = chunk == 0 ? n : chunk;
                std::size_t bytes = 0;
                const auto [lo, hi] = std::minmax_element(s.samples.begin(), s.samples.end());
                const double absolute = bounds[b] * (*hi - *lo);
                for (std::size_t at = 0; at < n; at += step) {
                    const std::size_t len = std::min(step, n - at);
                    const Sized z = chunk == 0 ? frame_bytes(s.samples.data() + at, len, bounds[b], level, true)
                                               : frame_bytes(s.samples.data() + at, len, absolute, level, false);
                    if (!z.ok) {
                        std::fprintf(stderr, "%s %s: FAILED\n", s.name.c_str(), names[b]);
                        all_ok = false;
                    }
                    bytes += z.bytes;
                    seconds += z.seconds;
                    decode_seconds += z.decode_seconds;
                    if (chunk != 0) ratios.push_back(8.0 * static_cast<double>(len) / static_cast<double>(z.bytes));
                }
                if (chunk == 0) ratios.push_back(8.0 * static_cast<double>(n) / static_cast<double>(bytes));
                if (per_series) std::printf("  %-45s %-8s %s %8zu bytes  ratio %7.2f\n", s.name.c_str(), names[b],
                                            effort ? "thorough" : "default ", bytes, 8.0 * n / bytes);
                total += bytes;
                values += n;
            }
            std::printf("%-8s %-9s median ratio %7.2f  total %8.1f KB  encode %6.2f, decode %6.2f M values/s\n",
                        effort ? "thorough" : "default", names[b], median(ratios), static_cast<double>(total) / 1000.0,
                        values / seconds / 1e6, values / decode_seconds / 1e6);
        }
    }
    return all_ok ? 0 : 1;
}
