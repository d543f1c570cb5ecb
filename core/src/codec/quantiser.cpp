#include "codec/quantiser.hpp"

#include <cmath>

#include "codec/alphabet.hpp"
#include "magnitude/levels.hpp"

namespace orb_iot {

namespace {

// The larger of two doubles, where a NaN first operand yields the second
// (and so a NaN second operand yields the first).
inline double max_nan_first(double a, double b) { return (a < b || std::isnan(a)) ? b : a; }

// Effective mode: 0 and 2 are themselves, every other byte acts as 1.
inline std::uint8_t effective_mode(std::uint8_t mode) {
    return (mode == 0 || mode == 2) ? mode : 1;
}

}  // namespace

double estimate_step(std::span<const double> samples) {
    if (samples.size() < 2) return 0.001;
    const double n = static_cast<double>(samples.size());
    double total = 0.0;
    for (const double s : samples) total = total + s;
    const double mean = total / n;
    double acc = 0.0;
    for (const double s : samples) {
        const double dev = s - mean;
        // The product is rounded before the sum: this file is compiled with
        // floating-point contraction off, so no fused multiply-add appears.
        const double square = dev * dev;
        acc = acc + square;
    }
    const double sd = std::sqrt(acc / n);
    return (sd > 0.0 || std::isnan(sd)) ? sd * 0.015625 : 0.001;
}

Failure quantise_series(std::span<const double> samples, const orb_iot_config& s,
                        QuantisedSeries& out) {
    const std::size_t n = samples.size();
    out.first = samples[0];
    out.sample_count = static_cast<std::uint16_t>(n);
    out.preset_id = s.preset_id;
    out.mode = effective_mode(s.mode);
    out.adaptive = s.adaptive != 0;
    out.tokens.count = 0;

    if (n == 1) {
        out.step = s.step <= 0.0 ? 0.001 : s.step;
        return {};
    }

    const double base_threshold = s.threshold <= 0.0 ? s.thr_min : s.threshold;
    const double step = s.step <= 0.0 ? estimate_step(samples) : s.step;
    out.step = step;

    // Band edges as multiples of the threshold.  E1 enters the other two
    // already multiplied by 4, so E1 <= E2 <= E3 always holds.
    const double e1 = 4.0 * max_nan_first(s.bands[0], 1.0);
    const double e2 = 4.0 * max_nan_first(s.bands[1], e1);
    const double e3 = 4.0 * max_nan_first(max_nan_first(s.bands[2], s.bands[1]), e1);

    const bool adaptive = out.adaptive;
    const std::uint8_t mode = out.mode;
    if (adaptive && !(s.thr_min <= s.thr_max)) return CodecError::Encode;
    double envelope = adaptive ? base_threshold / max_nan_first(s.k, 1e-9) : 0.0;
    double threshold = base_threshold;

    double recon = samples[0];
    TokenList& tokens = out.tokens;
    std::uint8_t run_symbol = 0;
    std::uint8_t run_magnitude = 0;
    std::uint16_t run_length = 0;  // 0: no run open yet

    for (std::size_t i = 1; i < n; ++i) {
        const double d = samples[i] - recon;
        const double ad = std::fabs(d);
        if (adaptive) {
            // The sample's own difference takes part in its threshold.
            envelope = max_nan_first(s.alpha * envelope, ad);
            threshold = s.k * envelope;
            if (threshold < s.thr_min) threshold = s.thr_min;
            if (threshold > s.thr_max) threshold = s.thr_max;
        }

        // Strict comparisons; a NaN difference fails them all and lands on
        // the falling side's largest symbol.  There is no -4, so the falling
        // side skips E2.
        std::uint8_t symbol;
        if (ad < threshold) {
            symbol = 0;
        } else if (d > 0.0) {
            symbol = ad < e1 * threshold ? 1 : ad < e2 * threshold ? 2 : ad < e3 * threshold ? 3 : 4;
        } else {
            symbol = ad < e1 * threshold ? 7 : ad < e3 * threshold ? 6 : 5;
        }

        std::uint8_t magnitude = 0;
        if (mode != 0 && symbol != 0 && d != 0.0) magnitude = nearest_level(ad / step);

        const double inc = increment(mode, symbol, magnitude, step);

        if (run_length != 0 && symbol == run_symbol && magnitude == run_magnitude &&
            run_length < 65535) {
            ++run_length;
        } else {
            if (run_length != 0 && !tokens.push({run_symbol, run_magnitude, run_length}))
                return CodecError::Encode;
            run_symbol = symbol;
            run_magnitude = magnitude;
            run_length = 1;
        }
        recon = recon + inc;
    }
    if (!tokens.push({run_symbol, run_magnitude, run_length})) return CodecError::Encode;
    return {};
}

}  // namespace orb_iot
