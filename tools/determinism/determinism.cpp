// Prints what the codec makes of a fixed set of inputs, one line per case:
//
//   <series> <settings> enc=<result> len=<bytes> step_units=<n> pkt=<hash>
//       dec=<result> samples=<hash>
//
// and, for the error-bounded encoder, one line per series, effort, mode and
// bound (a share of the series' range):
//
//   <series> bounded-<effort>-<mode>-<share> enc=<result> packets=<count>
//       pkt=<hash> samples=<hash>
//
// and, for frames, one line per series, effort and bound (a share of the
// range, 0 for lossless):
//
//   <series> frame-<effort>-<share> enc=<bytes> version=<1 or 2>
//       frm=<hash> dec=<count> samples=<hash>
//
// The hashes are 64-bit FNV-1a over the packet (or frame) bytes and over the decoded
// samples' bit patterns.  Builds by different compilers, with different
// optimisation levels or for different processors must print exactly the
// same text: every decoder has to rebuild identical samples from a packet,
// and every encoder has to write identical packets from the same samples.
//
//   orb_iot_determinism DIR...   each DIR holds series (*.txt, one
//                                reading per line)
//
// tools/determinism/series/ holds series made to sit on a knife's edge:
// estimate_tie.txt has a first difference of exactly 1.5 estimated steps, a
// tie between the levels 1 and 2 that goes to level 1.  An estimate whose
// sum of squares was computed with fused multiply-adds comes out one unit in
// the last place smaller, and the tie tips to level 2: a different packet.
//
// The synthetic series are made with integer arithmetic and single, exactly
// specified floating-point operations, so they are the same on every build.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"

namespace {

struct Settings {
    const char* name;
    orb_iot_config config;
};

std::vector<Settings> all_settings() {
    std::vector<Settings> list = {
        {"temperature", orb_iot_preset_temperature()},
        {"vibration", orb_iot_preset_vibration()},
        {"accelerometer", orb_iot_preset_accelerometer()},
        {"pressure", orb_iot_preset_pressure()},
        {"gps_track", orb_iot_preset_gps_track()},
        {"voltage", orb_iot_preset_voltage()},
        {"current", orb_iot_preset_current()},
        {"flow", orb_iot_preset_flow()},
        {"generic", orb_iot_preset_generic()},
    };
    // The step mode: with the generic preset's estimated step and adaptive
    // threshold, and with a fixed threshold and step.
    orb_iot_config step_estimated = orb_iot_preset_generic();
    step_estimated.mode = 0;
    list.push_back({"mode0-estimated", step_estimated});
    orb_iot_config step_fixed{};
    step_fixed.mode = 0;
    step_fixed.threshold = 0.05;
    step_fixed.step = 0.0625;
    step_fixed.bands[0] = 1.0;
    step_fixed.bands[1] = 4.0;
    step_fixed.bands[2] = 16.0;
    step_fixed.thr_min = 0.001;
    step_fixed.thr_max = 1.0;
    step_fixed.alpha = 0.95;
    step_fixed.k = 0.15;
    list.push_back({"mode0-fixed", step_fixed});
    // A magnitude mode with a fixed threshold and a step that is not a power
    // of two.
    orb_iot_config magnitude_fixed = step_fixed;
    magnitude_fixed.mode = 1;
    magnitude_fixed.threshold = 0.0625;
    magnitude_fixed.step = 0.0417;
    list.push_back({"mode1-fixed", magnitude_fixed});
    return list;
}

struct Series {
    std::string name;
    std::vector<double> samples;
};

std::vector<double> read_series(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<double> samples;
    std::string line;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        samples.push_back(std::strtod(line.c_str() + start, nullptr));
    }
    return samples;
}

std::vector<Series> series_in(const char* dir) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".txt")
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Series> list;
    for (const auto& path : paths) {
        std::vector<double> samples = read_series(path);
        if (samples.size() > ORB_IOT_MAX_SAMPLES) samples.resize(ORB_IOT_MAX_SAMPLES);
        list.push_back({path.stem().string(), std::move(samples)});
    }
    return list;
}

// A small linear congruential generator: the same numbers everywhere.
struct Lcg {
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 11;  // 53 bits
    }
    // Uniform in [0, 1): a 53-bit integer times 2^-53, both exact.
    double unit() { return static_cast<double>(next()) * 0x1p-53; }
};

std::vector<Series> synthetic_series() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double max = std::numeric_limits<double>::max();
    constexpr double denormal = std::numeric_limits<double>::denorm_min();
    std::vector<Series> list;

    list.push_back({"synthetic-single", {21.5}});
    list.push_back({"synthetic-two", {0.1, 0.2}});
    list.push_back({"synthetic-nan-inf",
                    {20.0, 20.25, nan, 20.5, inf, 20.75, -inf, 21.0, 21.0, nan, 20.0}});
    list.push_back({"synthetic-extremes",
                    {0.0, max, -max, denormal, -0.0, 1e-300, -1e300, 3.5e38, -3.5e38, 1e-45, 0.0}});

    // A ramp whose slope is not a multiple of 0.0001.
    std::vector<double> ramp(3000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i) * 0.00003;
    list.push_back({"synthetic-fine-ramp", std::move(ramp)});

    // A nearly constant series: its estimated step is far below one unit.
    std::vector<double> flat(2000);
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = (i % 3 == 0) ? 1e-12 : 0.0;
    list.push_back({"synthetic-nearly-flat", std::move(flat)});

    // A noisy random walk around 100.
    Lcg lcg{12345};
    std::vector<double> walk(8000);
    double value = 100.0;
    for (double& v : walk) {
        value = value + (lcg.unit() - 0.5);
        v = value;
    }
    list.push_back({"synthetic-random-walk", std::move(walk)});

    // Noise that changes at nearly every sample: needs more than 8192 tokens.
    std::vector<double> noise(30000);
    for (double& v : noise) v = lcg.unit() * 10.0;
    list.push_back({"synthetic-noise", std::move(noise)});

    list.push_back({"synthetic-constant-65535", std::vector<double>(65535, -7.25)});
    return list;
}

std::uint64_t fnv1a(const std::uint8_t* bytes, std::size_t count,
                    std::uint64_t hash = 0xCBF29CE484222325ULL) {
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

// Hashes the samples' bit patterns, least significant byte first, so that
// the result does not depend on the machine's byte order.
std::uint64_t hash_samples(const double* samples, std::size_t count) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        std::uint8_t le[8];
        for (int b = 0; b < 8; ++b) le[b] = static_cast<std::uint8_t>(bits >> (8 * b));
        hash = fnv1a(le, sizeof le, hash);
    }
    return hash;
}

void run_case(const Series& series, const Settings& settings) {
    const auto n = static_cast<std::uint32_t>(series.samples.size());
    std::vector<std::uint8_t> packet(n > 0 ? ORB_IOT_ENCODE_BOUND(n) : ORB_IOT_MIN_PACKET);
    const std::int32_t len = orb_iot_encode(series.samples.data(), n, &settings.config,
                                            packet.data(), static_cast<std::uint32_t>(packet.size()));
    std::printf("%s %s enc=%d", series.name.c_str(), settings.name, static_cast<int>(len));
    if (len < 0) {
        std::printf("\n");
        return;
    }
    const unsigned step_units = packet[10] | (packet[11] << 8);
    std::vector<double> decoded(n);
    const std::int32_t got = orb_iot_decode(packet.data(), static_cast<std::uint32_t>(len),
                                            decoded.data(), n);
    std::printf(" len=%d step_units=%u pkt=%016llx dec=%d samples=%016llx\n",
                static_cast<int>(len), step_units,
                static_cast<unsigned long long>(fnv1a(packet.data(), static_cast<std::size_t>(len))),
                static_cast<int>(got),
                static_cast<unsigned long long>(
                    hash_samples(decoded.data(), got > 0 ? static_cast<std::size_t>(got) : 0)));
}

// The error-bounded encoder over a whole series: every packet, and the
// samples decoded from all of them.  Its search compares doubles all along
// the way, so any difference in one rounding shows as a different packet.
void run_bounded(const Series& series, std::uint8_t effort, std::uint8_t mode, double share) {
    const std::vector<double>& x = series.samples;
    if (x.empty()) return;
    // The range of the finite samples (a series with others is refused
    // either way, and this shows the refusal for them).
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const double v : x)
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    // A share of the range, or of the first value's size for a constant
    // series; both exact products of two doubles.
    const double base = hi > lo ? hi - lo : std::max(1.0, lo < 0 ? -lo : lo);
    const double bound = share * base;
    orb_iot_fit_options options = orb_iot_fit_default_options();
    options.effort = effort;
    options.mode = mode;
    std::vector<unsigned char> scratch(orb_iot_fit_scratch_size(x.size(), effort));
    options.scratch = scratch.data();
    options.scratch_size = scratch.size();
    std::vector<std::uint8_t> out(ORB_IOT_FIT_SERIES_BOUND(x.size()));
    std::vector<std::uint32_t> lengths(x.size());
    std::uint64_t count = 0;
    const std::int64_t total = orb_iot_fit_encode_series(x.data(), x.size(), bound, &options, out.data(),
                                                         out.size(), lengths.data(), lengths.size(),
                                                         &count, nullptr);
    std::printf("%s bounded-%s-%s-%g enc=%lld", series.name.c_str(), effort == ORB_IOT_FIT_FAST ? "fast" : "thorough",
                mode == ORB_IOT_FIT_ANY_MODE ? "any" : mode == 0 ? "mode0" : "mode1", share,
                static_cast<long long>(total));
    if (total < 0) {
        std::printf("\n");
        return;
    }
    std::vector<double> decoded(x.size());
    std::size_t offset = 0, done = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::int32_t got = orb_iot_decode(out.data() + offset, lengths[k], decoded.data() + done,
                                                static_cast<std::uint32_t>(x.size() - done));
        if (got < 0) break;
        offset += lengths[k];
        done += static_cast<std::size_t>(got);
    }
    std::printf(" packets=%llu pkt=%016llx dec=%zu samples=%016llx\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(fnv1a(out.data(), static_cast<std::size_t>(total))), done,
                static_cast<unsigned long long>(hash_samples(decoded.data(), done)));
}

// A series as a frame (float64, one dimension) at a share of its range, or
// lossless for 0: the frame's bytes and the values read back.  The lattice
// segment's step, integers and range coder, and the packets beside them,
// must come out the same on every build.
void run_frame(const Series& series, std::uint8_t effort, double share) {
    const std::vector<double>& x = series.samples;
    const std::uint64_t shape[1] = {x.size()};
    orb_iot_fit_frame_options options = orb_iot_fit_frame_default_options();
    options.max_error = share;
    options.bound_kind = ORB_IOT_FIT_BOUND_RELATIVE;
    options.effort = effort;
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(x.size(), effort));
    options.scratch = scratch.data();
    options.scratch_size = scratch.size();
    std::vector<std::uint8_t> frame(orb_iot_fit_frame_bound(ORB_IOT_FIT_FLOAT64, shape, 1));
    const std::int64_t len = orb_iot_fit_frame_compress(x.data(), ORB_IOT_FIT_FLOAT64, shape, 1, &options,
                                                        frame.data(), frame.size());
    std::printf("%s frame-%s-%g enc=%lld", series.name.c_str(), effort == ORB_IOT_FIT_FAST ? "fast" : "thorough",
                share, static_cast<long long>(len));
    if (len < 0) {
        std::printf("\n");
        return;
    }
    std::vector<double> decoded(x.size());
    const std::int64_t got = orb_iot_fit_frame_decompress(frame.data(), static_cast<std::uint64_t>(len),
                                                          decoded.data(), decoded.size() * 8, x.size());
    std::printf(" version=%u frm=%016llx dec=%lld samples=%016llx\n", static_cast<unsigned>(frame[4]),
                static_cast<unsigned long long>(fnv1a(frame.data(), static_cast<std::size_t>(len))),
                static_cast<long long>(got),
                static_cast<unsigned long long>(hash_samples(decoded.data(), got > 0 ? static_cast<std::size_t>(got) : 0)));
}

// Packets of every payload layout, the word layout included, which the
// encoder never writes: decoding alone.
void decode_fixed_packets() {
    static const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } packets[] = {
        {"packet-bit-plain", {0x52, 0x4F, 0x01, 0x41, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x64,
                              0x00, 0x92, 0x81, 0x00, 0x00, 0x8D, 0x3F}},
        {"packet-bit-zero-run", {0x53, 0x4F, 0x01, 0x81, 0x08, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xC4,
                                 0x09, 0x41, 0xD5, 0x40, 0xFC, 0x48}},
        {"packet-byte", {0x52, 0x4F, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x20, 0x41, 0x88, 0x13,
                         0x22, 0xA2, 0xB2, 0xD1}},
        {"packet-word", {0x52, 0x4F, 0x01, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x27,
                         0x74, 0x03, 0xF8, 0x2F}},
    };
    for (const auto& p : packets) {
        double out[16];
        const std::int32_t got = orb_iot_decode(p.bytes.data(),
                                                static_cast<std::uint32_t>(p.bytes.size()), out, 16);
        std::printf("%s dec=%d samples=%016llx\n", p.name, static_cast<int>(got),
                    static_cast<unsigned long long>(
                        hash_samples(out, got > 0 ? static_cast<std::size_t>(got) : 0)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY-OF-SERIES...\n", argv[0]);
        return 2;
    }
    std::vector<Series> series;
    for (int a = 1; a < argc; ++a) {
        std::vector<Series> found;
        try {
            found = series_in(argv[a]);
        } catch (const std::filesystem::filesystem_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        if (found.empty()) {
            std::fprintf(stderr, "no *.txt series in %s\n", argv[a]);
            return 1;
        }
        for (Series& s : found) series.push_back(std::move(s));
    }
    for (Series& s : synthetic_series()) series.push_back(std::move(s));

    decode_fixed_packets();
    const std::vector<Settings> settings = all_settings();
    for (const Series& s : series)
        for (const Settings& c : settings) run_case(s, c);
    for (const Series& s : series) {
        for (const double share : {0.001, 0.01, 0.05}) {
            run_bounded(s, ORB_IOT_FIT_FAST, ORB_IOT_FIT_ANY_MODE, share);
            run_bounded(s, ORB_IOT_FIT_THOROUGH, ORB_IOT_FIT_ANY_MODE, share);
        }
        run_bounded(s, ORB_IOT_FIT_FAST, 0, 0.01);
        run_bounded(s, ORB_IOT_FIT_THOROUGH, 1, 0.01);
    }
    for (const Series& s : series)
        for (const double share : {0.001, 0.01, 0.05, 0.0}) {
            run_frame(s, ORB_IOT_FIT_FAST, share);
            run_frame(s, ORB_IOT_FIT_THOROUGH, share);
        }
    return 0;
}
