// The exported functions of liborb_iot_fit: error-bounded encoding (argument
// checks, the series loop and the mapping of refusals to return codes and
// detail), the packet check and the version.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitpack/payload_unpack.hpp"
#include "bounded/bounded_encoder.hpp"
#include "fit_refusal.hpp"
#include "orb_iot_fit.h"

namespace {

namespace bd = orb_iot::bounded;
using orb_iot_fit_capi::clear;
using orb_iot_fit_capi::report;

// Options from the C record, with the checks that do not look at the
// samples: the options themselves, then a count of at least one.  Returns
// Limit::None when the call can go on.
bd::Limit read_options(const orb_iot_fit_options* given, const orb_iot_fit_limits* limits, std::uint64_t n,
                       bd::Options& options, double& value) {
    // A null record stands for the defaults. The checks below set value before they refuse, so the
    // detail carries the number that was turned down.
    const orb_iot_fit_options o = given != nullptr ? *given : orb_iot_fit_default_options();
    // Builds without the thorough level take the fast level only.
    const unsigned highest_effort = ORB_IOT_BOUNDED_THOROUGH ? ORB_IOT_FIT_THOROUGH : ORB_IOT_FIT_FAST;
    if (o.effort > highest_effort) {
        value = o.effort;
        return bd::Limit::Effort;
    }
    // Modes 0 to 2 name one mode each; the only other value accepted is ORB_IOT_FIT_ANY_MODE.
    if (o.mode > 2 && o.mode != ORB_IOT_FIT_ANY_MODE) {
        value = o.mode;
        return bd::Limit::Mode;
    }
#if ORB_IOT_BOUNDED_THOROUGH
    // The cast relies on the range check above. Without the thorough level, effort keeps the
    // default of bd::Options.
    options.effort = static_cast<bd::Effort>(o.effort);
#endif
    options.mode = o.mode;
    options.preset_id = o.preset_id;
    if (limits != nullptr) {
        // Zero passes as no byte budget given and is copied on as zero; only a nonzero budget
        // under the minimum is refused.
        if (limits->max_bytes != 0 && limits->max_bytes < ORB_IOT_FIT_MIN_BUDGET) {
            value = limits->max_bytes;
            return bd::Limit::Budget;
        }
        if (limits->max_samples > ORB_IOT_MAX_SAMPLES) {
            value = limits->max_samples;
            return bd::Limit::Window;
        }
        options.max_bytes = limits->max_bytes;
        // Zero leaves the window at the default of bd::Options rather than setting it to zero
        // samples.
        if (limits->max_samples != 0) options.max_samples = limits->max_samples;
    }
    if (options.effort == bd::Effort::Thorough) {
        const std::size_t need = bd::scratch_size(n, options.effort);
        // A need of zero accepts a null buffer. Otherwise the refusal puts the needed size in
        // value, so the caller can allocate that much and call again.
        if (need > 0 && (o.scratch == nullptr || o.scratch_size < need)) {
            value = static_cast<double>(need);
            return bd::Limit::Scratch;
        }
        // The span is cut to the needed size, even if the caller's buffer is larger.
        options.scratch = {static_cast<std::byte*>(o.scratch), need};
    }
    // The count is tested last, so a call with both a bad option and no samples is refused for the
    // option.
    if (n == 0) {
        value = 0.0;
        return bd::Limit::Count;
    }
    return bd::Limit::None;
}

// Index and value of the first NaN or infinite sample, if any: those whose
// exponent field is all ones (a test of the bits, where doubles may be
// software).
bool first_nonfinite(const double* samples, std::uint64_t n, std::uint64_t& index) {
    // The mask covers bits 52 to 62 and leaves out the sign, so both infinities and every NaN
    // match. 1.0 has the exponent field 0x3FF and passes, as does the largest finite double with
    // 0x7FE.
    constexpr std::uint64_t EXPONENT = std::uint64_t{0x7FF} << 52;
    for (std::uint64_t i = 0; i < n; ++i)
        if ((std::bit_cast<std::uint64_t>(samples[i]) & EXPONENT) == EXPONENT) {
            // The index is written only when a sample is found; on false it keeps the caller's
            // value.
            index = i;
            return true;
        }
    return false;
}

}  // namespace

// The packet check casts the codec's layout straight into the summary, so the C constants must
// keep the same numbers as the enum.
static_assert(ORB_IOT_FIT_LAYOUT_BYTE == static_cast<unsigned>(orb_iot::PayloadLayout::Byte) &&
              ORB_IOT_FIT_LAYOUT_WORD == static_cast<unsigned>(orb_iot::PayloadLayout::Word) &&
              ORB_IOT_FIT_LAYOUT_BIT_PLAIN == static_cast<unsigned>(orb_iot::PayloadLayout::BitPlain) &&
              ORB_IOT_FIT_LAYOUT_BIT_ZERO_RUN == static_cast<unsigned>(orb_iot::PayloadLayout::BitZeroRun));
// Two digits hold 0 to 99; a part of 100 would carry into the part above it.
static_assert(ORB_IOT_VERSION_MAJOR < 100 && ORB_IOT_VERSION_MINOR < 100 && ORB_IOT_VERSION_PATCH < 100,
              "the version number keeps two decimal digits per part");

extern "C" {

ORB_IOT_FIT_API uint32_t orb_iot_fit_version(void) { return ORB_IOT_VERSION_NUMBER; }

ORB_IOT_FIT_API const char* orb_iot_fit_version_string(void) { return ORB_IOT_FIT_VERSION_STRING; }

#if !ORB_IOT_TWO_PASS_DECODE
// The check reads the packet into a token list, as the host's decoder does;
// the microcontroller build, which keeps no token list, leaves it out.
ORB_IOT_FIT_API int32_t orb_iot_fit_check_packet(const uint8_t* packet, uint32_t packet_len,
                                                 orb_iot_fit_packet_summary* summary) {
    if (packet == nullptr || summary == nullptr) return ORB_IOT_ERR_NULL;
    orb_iot::UnpackedPacket unpacked;
    // A packet that cannot be unpacked returns here, before any field of the summary is written.
    if (orb_iot::unpack_packet({packet, packet_len}, unpacked)) return ORB_IOT_ERR_INVALID;
    const orb_iot::PacketHeader& h = unpacked.header;
    // At most 8192 runs of at most 65535 samples: no overflow.
    std::uint32_t runs = 0;
    for (const orb_iot::RunToken& token : unpacked.tokens.view()) runs += token.run;
    // The summary is filled before the run total is judged, so a caller who gets
    // ORB_IOT_FIT_ERR_RUNS can still compare sample_count with run_sum.
    summary->sample_count = h.sample_count;
    summary->run_sum = runs;
    summary->token_count = unpacked.tokens.count;
    summary->first_sample = h.first_sample;
    summary->step_units = h.step_units;
    summary->layout = static_cast<std::uint8_t>(h.layout());
    summary->mode = h.mode;
    summary->preset_id = h.preset_id;
    summary->adaptive = h.adaptive ? 1 : 0;
    // The header holds the first sample itself, so the runs account for the rest: 100 samples need
    // runs adding up to 99. A count of zero expects zero, which keeps the subtraction from
    // wrapping.
    const std::uint32_t expected = h.sample_count > 0 ? h.sample_count - 1u : 0u;
    return runs == expected ? 0 : ORB_IOT_FIT_ERR_RUNS;
}
#endif

ORB_IOT_FIT_API orb_iot_fit_options orb_iot_fit_default_options(void) {
    // These values also apply when an encoder is given null options. The fast level goes with the
    // null scratch buffer, and preset id 8 is the one orb_iot_preset_generic uses.
    orb_iot_fit_options o{};
    o.effort = ORB_IOT_FIT_FAST;
    o.mode = ORB_IOT_FIT_ANY_MODE;
    o.preset_id = 8;
    o.scratch = nullptr;
    o.scratch_size = 0;
    return o;
}

// For the thorough level this is the same computation that the option check makes, so a buffer of
// this size for the same sample count meets it. Any other effort gets 0.
ORB_IOT_FIT_API size_t orb_iot_fit_scratch_size(uint64_t sample_count, uint8_t effort) {
    if (effort != ORB_IOT_FIT_THOROUGH) return 0;
    return bd::scratch_size(sample_count, bd::Effort::Thorough);
}

ORB_IOT_FIT_API int32_t orb_iot_fit_encode(const double* samples, uint64_t sample_count,
                                           double max_error, const orb_iot_fit_options* options,
                                           uint8_t* out, uint32_t out_capacity, uint32_t* covered,
                                           orb_iot_fit_detail* detail) {
    // With null limits the budget and window checks are skipped and the defaults of bd::Options
    // stay in force.
    return orb_iot_fit_encode_limited(samples, sample_count, max_error, options, nullptr, out, out_capacity,
                                      covered, detail);
}

// Encodes one packet from the front of the samples and reports through covered how many it took;
// that may be fewer than were given, and the caller goes on from there. On a refusal covered is
// not written. The error bound and the sample values are judged by encode_bounded here, not
// beforehand as in the series function.
ORB_IOT_FIT_API int32_t orb_iot_fit_encode_limited(const double* samples, uint64_t sample_count,
                                                   double max_error, const orb_iot_fit_options* options,
                                                   const orb_iot_fit_limits* limits, uint8_t* out,
                                                   uint32_t out_capacity, uint32_t* covered,
                                                   orb_iot_fit_detail* detail) {
    clear(detail);
    if (samples == nullptr || out == nullptr || covered == nullptr)
        return report(detail, bd::Limit::Pointer, 0, 0.0);
    bd::Options o;
    double value = 0.0;
    if (const bd::Limit limit = read_options(options, limits, sample_count, o, value); limit != bd::Limit::None)
        return report(detail, limit, 0, value);
    const bd::Outcome r = bd::encode_bounded({samples, static_cast<std::size_t>(sample_count)},
                                             max_error, o, {out, out_capacity});
    if (!r.ok) return report(detail, r.refusal.limit, r.refusal.index, r.refusal.value);
    *covered = r.packed.covered;
    return static_cast<std::int32_t>(r.packed.length);
}

ORB_IOT_FIT_API int64_t orb_iot_fit_encode_series(const double* samples, uint64_t sample_count,
                                                  double max_error,
                                                  const orb_iot_fit_options* options, uint8_t* out,
                                                  uint64_t out_capacity, uint32_t* packet_lengths,
                                                  uint64_t max_packets, uint64_t* packet_count,
                                                  orb_iot_fit_detail* detail) {
    return orb_iot_fit_encode_series_limited(samples, sample_count, max_error, options, nullptr, out,
                                             out_capacity, packet_lengths, max_packets, packet_count, detail);
}

// Encodes the whole series as packets laid back to back in out, with no gaps or separators, so
// packet_lengths is needed to find the boundaries: lengths 40 and 25 put the second packet at
// offset 40 and return 65.
ORB_IOT_FIT_API int64_t orb_iot_fit_encode_series_limited(const double* samples, uint64_t sample_count,
                                                          double max_error, const orb_iot_fit_options* options,
                                                          const orb_iot_fit_limits* limits, uint8_t* out,
                                                          uint64_t out_capacity, uint32_t* packet_lengths,
                                                          uint64_t max_packets, uint64_t* packet_count,
                                                          orb_iot_fit_detail* detail) {
    clear(detail);
    if (samples == nullptr || out == nullptr || packet_lengths == nullptr || packet_count == nullptr)
        return report(detail, bd::Limit::Pointer, 0, 0.0);
    bd::Options o;
    double value = 0.0;
    if (const bd::Limit limit = read_options(options, limits, sample_count, o, value); limit != bd::Limit::None)
        return report(detail, limit, 0, value);
    // Written as a negated comparison so that NaN is refused along with zero and negative bounds;
    // isfinite then refuses positive infinity.
    if (!(max_error > 0.0) || !std::isfinite(max_error))
        return report(detail, bd::Limit::Bound, 0, max_error);
    std::uint64_t bad = 0;
    // The whole input is scanned before the first packet, so a bad sample near the end is refused
    // before any output is written.
    if (first_nonfinite(samples, sample_count, bad))
        return report(detail, bd::Limit::NonFinite, bad, samples[bad]);
    // This holds for every packet because each one is cut from the samples just scanned; it must
    // not be set ahead of that scan.
    o.finite_checked = true;

    // At the top of each pass, the samples before start are encoded in the first written bytes of
    // out, and packets lengths are stored.
    std::uint64_t start = 0, written = 0, packets = 0;
    while (start < sample_count) {
        // Checked before encoding, so packet_lengths is not written past its end. With room for 3
        // packets and samples left over, the detail gets the value 4 and the index of the first
        // sample not yet encoded.
        if (packets == max_packets)
            return report(detail, bd::Limit::Capacity, start, static_cast<double>(packets + 1));
        // Each packet may use what is left of the caller's buffer, up to the
        // largest packet there is.
        const std::uint64_t room = out_capacity - written;
        // The clamp keeps the capacity within 32 bits: 100 bytes left give 100, while 5000000000
        // give 4294967295.
        const auto capacity = static_cast<std::size_t>(room < UINT32_MAX ? room : UINT32_MAX);
        const bd::Outcome r = bd::encode_bounded(
            {samples + start, static_cast<std::size_t>(sample_count - start)}, max_error, o,
            {out + written, capacity});
        if (!r.ok) {
            // The encoder counts from the start of its own slice, so its index is shifted to the
            // whole series: index 7 in a slice starting at 1000 becomes 1007. For a capacity
            // refusal the index is the start of the packet that did not fit.
            const std::uint64_t index = r.refusal.limit == bd::Limit::Capacity ? start : start + r.refusal.index;
            return report(detail, r.refusal.limit, index, r.refusal.value);
        }
        packet_lengths[packets++] = r.packed.length;
        written += r.packed.length;
        // The loop ends only if each successful packet covers at least one sample.
        start += r.packed.covered;
    }
    *packet_count = packets;
    // The packet count is stored only on this path. After a refusal midway, the earlier packets
    // and their lengths remain in the caller's buffers, but packet_count is left as it was.
    return static_cast<std::int64_t>(written);
}

}  // extern "C"
