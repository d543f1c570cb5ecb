// The exported stream functions of liborb_iot_fit (and of the device
// library): argument checks and the mapping of refusals to return codes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bounded/bounded_encoder.hpp"
#include "bounded/stream_encoder.hpp"
#include "fit_refusal.hpp"
#include "orb_iot_fit.h"

namespace {

namespace bd = orb_iot::bounded;
using orb_iot_fit_capi::clear;
using orb_iot_fit_capi::report;

// Callers size the stream's memory with the public macros, so these must agree with what the core
// computes.
static_assert(ORB_IOT_FIT_STREAM_FIXED_BYTES == bd::STREAM_FIXED_BYTES);
// Compared at a small, a middle and a large window, so a difference in the per-sample part shows
// up as well as one in the fixed part.
static_assert(ORB_IOT_FIT_STREAM_BYTES(1) == bd::stream_bytes(1) &&
              ORB_IOT_FIT_STREAM_BYTES(64) == bd::stream_bytes(64) &&
              ORB_IOT_FIT_STREAM_BYTES(65535) == bd::stream_bytes(65535));

// Shared ending of the three calls below: the number of packets on success, otherwise whatever
// report returns for the refusal's limit, index and value.
std::int64_t result(const bd::StreamOutcome& r, orb_iot_fit_detail* detail) {
    if (!r.ok) return report(detail, r.refusal.limit, r.refusal.index, r.refusal.value);
    return static_cast<std::int64_t>(r.packets);
}

}  // namespace

extern "C" {

// Has to succeed on a block of memory before push or flush can use it, since both first ask
// stream_valid about that memory.
ORB_IOT_FIT_API int32_t orb_iot_fit_stream_init(void* stream, size_t stream_bytes, double max_error,
                                                const orb_iot_fit_options* options,
                                                const orb_iot_fit_limits* limits,
                                                orb_iot_fit_detail* detail) {
    clear(detail);
    if (stream == nullptr) return report(detail, bd::Limit::Pointer, 0, 0.0);
    const orb_iot_fit_options o = options != nullptr ? *options : orb_iot_fit_default_options();
    // Streams accept the fast effort only; another value is refused and handed back in the detail.
    if (o.effort != ORB_IOT_FIT_FAST) return report(detail, bd::Limit::Effort, 0, o.effort);
    bd::Options opts;
    opts.mode = o.mode;
    opts.preset_id = o.preset_id;
    if (limits != nullptr) {
        // A budget of 0 skips this check and is passed on as it is; the minimum applies to nonzero
        // budgets only.
        if (limits->max_bytes != 0 && limits->max_bytes < ORB_IOT_FIT_MIN_BUDGET)
            return report(detail, bd::Limit::Budget, 0, limits->max_bytes);
        if (limits->max_samples > ORB_IOT_MAX_SAMPLES)
            return report(detail, bd::Limit::Window, 0, limits->max_samples);
        opts.max_bytes = limits->max_bytes;
        // A window of 0 keeps the default already in opts, unlike max_bytes, which is copied even
        // when 0.
        if (limits->max_samples != 0) opts.max_samples = limits->max_samples;
    }
    // The memory's size is given to the core only here; push and flush pass on just the pointer.
    const bd::StreamOutcome r = bd::stream_init({static_cast<std::byte*>(stream), stream_bytes}, max_error, opts);
    return static_cast<std::int32_t>(result(r, detail));
}

ORB_IOT_FIT_API int64_t orb_iot_fit_stream_push(void* stream, const double* samples, uint64_t count,
                                                orb_iot_fit_packet_sink sink, void* context,
                                                orb_iot_fit_detail* detail) {
    clear(detail);
    // Null samples are fine for a count of 0, but the sink is required even then.
    if (stream == nullptr || sink == nullptr || (samples == nullptr && count > 0))
        return report(detail, bd::Limit::Pointer, 0, 0.0);
    auto* memory = static_cast<std::byte*>(stream);
    // Tested before the empty-push shortcut, so pushing nothing to memory that holds no valid
    // stream is still refused.
    if (!bd::stream_valid(memory)) return report(detail, bd::Limit::Count, 0, 0.0);
    if (count == 0) return 0;
    return result(bd::stream_push(memory, {samples, static_cast<std::size_t>(count)}, sink, context), detail);
}

// Makes the same pointer and validity checks as push, in the same order, and likewise returns the
// packet count.
ORB_IOT_FIT_API int64_t orb_iot_fit_stream_flush(void* stream, orb_iot_fit_packet_sink sink, void* context,
                                                 orb_iot_fit_detail* detail) {
    clear(detail);
    if (stream == nullptr || sink == nullptr) return report(detail, bd::Limit::Pointer, 0, 0.0);
    auto* memory = static_cast<std::byte*>(stream);
    if (!bd::stream_valid(memory)) return report(detail, bd::Limit::Count, 0, 0.0);
    return result(bd::stream_flush(memory, sink, context), detail);
}

}  // extern "C"
