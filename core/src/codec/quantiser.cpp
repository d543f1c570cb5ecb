#include "codec/quantiser.hpp"

#include <bit>
#include <cmath>

#include "codec/alphabet.hpp"
#include "magnitude/levels.hpp"

namespace orb_iot {

namespace {

// The larger of two doubles, where a NaN first operand yields the second
// (and so a NaN second operand yields the first).  In the envelope update
// a < b goes either way from sample to sample, so the comparison is left to
// one maximum instruction; only the NaN case, which practically never
// occurs, is a branch.
inline double max_nan_first(double a, double b) {
    if (std::isnan(a)) [[unlikely]]
        return b;
    return a < b ? b : a;
}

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

namespace {

struct LoopSettings {
    double threshold;  // base threshold
    double step;
    double e1, e2, e3;  // band edges
    double thr_min, thr_max, alpha, k;
    double envelope;  // starting envelope (adaptive only)
};

// The per-sample loop, specialised on adaptation and on the mode family so
// that neither is tested per sample.  Arithmetic and comparisons are exactly
// those of the straightforward loop; only the branches on constants are gone.
template <bool Adaptive, bool Magnitude>
Failure quantise_loop(std::span<const double> samples, const LoopSettings& s, TokenList& tokens) {
    const double step = s.step;
    const double twice_reciprocal = 2.0 / step;
    // Every increment the loop can add, worked out once by the decoder's own
    // rule.  In the magnitude modes only the side and the level matter, so
    // the table holds the zero token's increment, then the rising side's
    // (symbol 1) at 1 + level and the falling side's (symbol 5) at
    // 65 + level; in step mode the increment of symbol s sits at s.  Small,
    // since on a small device it lives on the stack.
    const std::uint8_t mode = Magnitude ? 1 : 0;
    constexpr unsigned RISING = 1, FALLING = 65;
    std::array<double, 129> incs;
    if constexpr (Magnitude) {
        incs[0] = increment(mode, 0, 0, step);
        for (std::uint8_t m = 0; m < 64; ++m) {
            incs[RISING + m] = increment(mode, 1, m, step);
            incs[FALLING + m] = increment(mode, 5, m, step);
        }
    } else {
        for (std::uint8_t symbol = 0; symbol < 8; ++symbol)
            incs[symbol] = increment(mode, symbol, 0, step);
    }
    double envelope = s.envelope;
    double threshold = s.threshold;
    // Adaptive only: the bits of the last envelope seen and the products made
    // from it.  The starting bits are those of no double the loop can hold
    // (a signalling NaN: arithmetic never produces one), so the first sample
    // computes them.
    constexpr std::uint64_t NO_ENVELOPE = 0x7FF0'0000'0000'0001ULL;
    std::uint64_t memo_envelope = NO_ENVELOPE;
    double memo_decayed = 0.0;
    std::uint64_t memo_threshold_envelope = NO_ENVELOPE;
    double memo_threshold = 0.0;
    double recon = samples[0];
    // The open run.  Before the first sample it is a code no sample has with
    // a length of 0, which closing leaves out of the list.
    unsigned run_code = 0xFFFF;  // symbol << 6 | magnitude
    std::uint32_t run_length = 0;
    std::uint32_t count = 0;
    RunToken* const items = tokens.items.data();

    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double d = samples[i] - recon;
        const double ad = std::fabs(d);
        if constexpr (Adaptive) {
            // The sample's own difference takes part in its threshold.  Over
            // a long quiet stretch the envelope decays into the subnormal
            // range and can stop there (0.95 times the smallest subnormal
            // rounds back to it), where each multiplication costs a hundred
            // cycles.  The products depend on the envelope alone, so while
            // its bits do not change they are reused: the same values, faster.
            if (std::bit_cast<std::uint64_t>(envelope) != memo_envelope) {
                memo_envelope = std::bit_cast<std::uint64_t>(envelope);
                memo_decayed = s.alpha * envelope;
            }
            envelope = max_nan_first(memo_decayed, ad);
            if (std::bit_cast<std::uint64_t>(envelope) != memo_threshold_envelope) {
                memo_threshold_envelope = std::bit_cast<std::uint64_t>(envelope);
                memo_threshold = s.k * envelope;
                if (memo_threshold < s.thr_min) memo_threshold = s.thr_min;
                if (memo_threshold > s.thr_max) memo_threshold = s.thr_max;
            }
            threshold = memo_threshold;
        }

        // Strict comparisons; a NaN difference fails them all and lands on
        // the falling side's largest symbol.  There is no -4, so the falling
        // side skips E2.  In the magnitude modes only the side matters to
        // the increment, which is looked up by side and level.
        unsigned code;      // the token's symbol << 6 | magnitude
        unsigned inc_code;  // where its increment sits in incs
        if (ad < threshold) {
            code = 0;
            inc_code = 0;
        } else {
            // A difference of 0 has level 0 like every other below one step.
            const unsigned level = Magnitude ? nearest_level_of_ratio(ad, step, twice_reciprocal) : 0u;
            unsigned symbol;
            if (d > 0.0) {
                symbol = ad < s.e1 * threshold ? 1 : ad < s.e2 * threshold ? 2 : ad < s.e3 * threshold ? 3 : 4;
                inc_code = Magnitude ? RISING + level : symbol;
            } else {
                symbol = ad < s.e1 * threshold ? 7 : ad < s.e3 * threshold ? 6 : 5;
                inc_code = Magnitude ? FALLING + level : symbol;
            }
            code = symbol << 6 | level;
        }

        if (code == run_code && run_length < 65535) {
            ++run_length;
        } else {
            if (count == TOKEN_CAPACITY) return CodecError::Encode;
            items[count] = RunToken::of_word(run_code | run_length << 16);
            count += run_length != 0 ? 1u : 0u;
            run_code = code;
            run_length = 1;
        }
        recon = recon + incs[inc_code];
    }
    if (count == TOKEN_CAPACITY) return CodecError::Encode;
    items[count++] = RunToken::of_word(run_code | run_length << 16);
    tokens.count = count;
    return {};
}

}  // namespace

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

    LoopSettings loop{};
    loop.threshold = s.threshold <= 0.0 ? s.thr_min : s.threshold;
    loop.step = s.step <= 0.0 ? estimate_step(samples) : s.step;
    out.step = loop.step;

    // Band edges as multiples of the threshold.  E1 enters the other two
    // already multiplied by 4, so E1 <= E2 <= E3 always holds.
    loop.e1 = 4.0 * max_nan_first(s.bands[0], 1.0);
    loop.e2 = 4.0 * max_nan_first(s.bands[1], loop.e1);
    loop.e3 = 4.0 * max_nan_first(max_nan_first(s.bands[2], s.bands[1]), loop.e1);
    loop.thr_min = s.thr_min;
    loop.thr_max = s.thr_max;
    loop.alpha = s.alpha;
    loop.k = s.k;

    const bool magnitude = out.mode != 0;
    if (!out.adaptive)
        return magnitude ? quantise_loop<false, true>(samples, loop, out.tokens)
                         : quantise_loop<false, false>(samples, loop, out.tokens);
    // The range is checked once: the settings do not change from sample to
    // sample, so only the first difference could ever fail it.
    if (!(s.thr_min <= s.thr_max)) return CodecError::Encode;
    // The floor of 1e-9 applies only to the starting envelope.
    loop.envelope = loop.threshold / max_nan_first(s.k, 1e-9);
    return magnitude ? quantise_loop<true, true>(samples, loop, out.tokens)
                     : quantise_loop<true, false>(samples, loop, out.tokens);
}

}  // namespace orb_iot
