// The exported frame functions of liborb_iot_fit: argument checks and the
// mapping of the core's statuses to return codes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/frame.hpp"
#include "orb_iot_fit.h"

namespace {

namespace fr = orb_iot::frame;

// A public error code is the core's status number negated, so no table is needed; the assertions
// below keep the two sets of numbers in step.
std::int32_t code_for(fr::Status s) { return -static_cast<std::int32_t>(s); }

// Saturates instead of truncating where size_t is narrower than 64 bits: with a 32-bit size_t, a
// length of 2^32 + 16 becomes 4294967295, while a plain cast would leave 16.
std::size_t clamp_size(std::uint64_t n) { return n < SIZE_MAX ? static_cast<std::size_t>(n) : SIZE_MAX; }

}  // namespace

// The functions below check ndim against the public limit and then hand the shape to the core, so
// both limits must be the same number.
static_assert(ORB_IOT_FIT_FRAME_MAX_DIMS == fr::MAX_DIMS);
// code_for only negates, so a status renumbered in the core would silently change what callers
// receive; these assertions stop the build instead.
static_assert(ORB_IOT_ERR_INVALID == -static_cast<int>(fr::Status::Invalid) &&
              ORB_IOT_ERR_CAPACITY == -static_cast<int>(fr::Status::Capacity) &&
              ORB_IOT_FIT_ERR_BOUND == -static_cast<int>(fr::Status::Bound) &&
              ORB_IOT_FIT_ERR_OPTION == -static_cast<int>(fr::Status::Option) &&
              ORB_IOT_FIT_ERR_NOT_FRAME == -static_cast<int>(fr::Status::NotFrame) &&
              ORB_IOT_FIT_ERR_VERSION == -static_cast<int>(fr::Status::Version) &&
              ORB_IOT_FIT_ERR_TRUNCATED == -static_cast<int>(fr::Status::Truncated) &&
              ORB_IOT_FIT_ERR_CORRUPT == -static_cast<int>(fr::Status::Corrupt) &&
              ORB_IOT_FIT_ERR_CHECKSUM == -static_cast<int>(fr::Status::Checksum) &&
              ORB_IOT_FIT_ERR_PACKET == -static_cast<int>(fr::Status::Packet) &&
              ORB_IOT_FIT_ERR_TOO_LARGE == -static_cast<int>(fr::Status::TooLarge));
// Type codes cross this boundary as plain numbers in both directions, unchanged, so the public and
// the core numbering must be identical.
static_assert(ORB_IOT_FIT_FLOAT64 == static_cast<unsigned>(fr::DType::Float64) &&
              ORB_IOT_FIT_FLOAT32 == static_cast<unsigned>(fr::DType::Float32) &&
              ORB_IOT_FIT_INT8 == static_cast<unsigned>(fr::DType::Int8) &&
              ORB_IOT_FIT_INT64 == static_cast<unsigned>(fr::DType::Int64) &&
              ORB_IOT_FIT_UINT8 == static_cast<unsigned>(fr::DType::UInt8) &&
              ORB_IOT_FIT_UINT64 == static_cast<unsigned>(fr::DType::UInt64));

extern "C" {

// Also supplies the options when orb_iot_fit_frame_compress is given a null pointer, so a change
// here changes that call too.
ORB_IOT_FIT_API orb_iot_fit_frame_options orb_iot_fit_frame_default_options(void) {
    orb_iot_fit_frame_options o{};
    o.max_error = 0.0;
    o.bound_kind = ORB_IOT_FIT_BOUND_ABSOLUTE;
    o.effort = ORB_IOT_FIT_FAST;
    o.scratch = nullptr;
    o.scratch_size = 0;
    return o;
}

ORB_IOT_FIT_API uint32_t orb_iot_fit_dtype_size(uint8_t dtype) { return fr::width_of(dtype); }

// Returns 0 for arguments it refuses. A null shape is accepted only with ndim 0, where there is
// nothing to read.
ORB_IOT_FIT_API uint64_t orb_iot_fit_frame_bound(uint8_t dtype, const uint64_t* shape, uint32_t ndim) {
    if (ndim > ORB_IOT_FIT_FRAME_MAX_DIMS || (shape == nullptr && ndim > 0)) return 0;
    return fr::max_frame_size(dtype, {shape, ndim});
}

// The effort is range-checked before the cast, so the core gets no value above the highest public
// one; 0 marks the refusal.
ORB_IOT_FIT_API size_t orb_iot_fit_frame_scratch_size(uint64_t element_count, uint8_t effort) {
    if (effort > ORB_IOT_FIT_THOROUGH) return 0;
    return fr::encode_scratch_size(element_count, static_cast<orb_iot::bounded::Effort>(effort));
}

// Returns the frame's size in bytes, or a negative code. The checks run in a fixed order, so with
// several bad arguments the first one tested decides the code.
ORB_IOT_FIT_API int64_t orb_iot_fit_frame_compress(const void* data, uint8_t dtype, const uint64_t* shape,
                                                   uint32_t ndim, const orb_iot_fit_frame_options* options,
                                                   uint8_t* out, uint64_t out_capacity) {
    // A null data pointer can't be judged yet: it is allowed for an empty array, and the element
    // count is known only after the shape has been checked.
    if (out == nullptr || (shape == nullptr && ndim > 0)) return ORB_IOT_ERR_NULL;
    if (ndim > ORB_IOT_FIT_FRAME_MAX_DIMS) return ORB_IOT_ERR_INVALID;
    const std::span<const std::uint64_t> dims{shape, ndim};
    // Must stay ahead of the product below, which relies on this check to rule out overflow.
    if (fr::max_frame_size(dtype, dims) == 0) return ORB_IOT_ERR_INVALID;
    // Starting at 1 makes a shape of no dimensions one element, so its data must not be null; a
    // shape such as {4, 0} gives 0 and may come with null data.
    std::uint64_t count = 1;
    for (const std::uint64_t d : dims) count *= d;  // no overflow: checked above
    if (data == nullptr && count > 0) return ORB_IOT_ERR_NULL;
    const orb_iot_fit_frame_options o = options != nullptr ? *options : orb_iot_fit_frame_default_options();
    // Both fields are cast to core enums below, so out-of-range values have to be turned away
    // here.
    if (o.bound_kind > ORB_IOT_FIT_BOUND_RELATIVE || o.effort > ORB_IOT_FIT_THOROUGH) return ORB_IOT_FIT_ERR_OPTION;
    fr::EncodeOptions eo;
    eo.bound = o.max_error;
    eo.kind = static_cast<fr::BoundKind>(o.bound_kind);
    eo.effort = static_cast<orb_iot::bounded::Effort>(o.effort);
    // Without a scratch pointer the size beside it is ignored and eo.scratch keeps its default.
    if (o.scratch != nullptr) eo.scratch = {static_cast<std::byte*>(o.scratch), o.scratch_size};
    const fr::Encoded r = fr::encode_frame(data, dtype, dims, eo, {out, clamp_size(out_capacity)});
    if (r.status != fr::Status::Ok) return code_for(r.status);
    return static_cast<std::int64_t>(r.size);
}

ORB_IOT_FIT_API int32_t orb_iot_fit_frame_inspect(const uint8_t* frame, uint64_t frame_len,
                                               orb_iot_fit_frame_info* info) {
    if (frame == nullptr || info == nullptr) return ORB_IOT_ERR_NULL;
    fr::FrameInfo f;
    // The caller's struct is written only after the header has been read successfully, so on an
    // error it keeps its old contents.
    if (const fr::Status s = fr::read_frame_info({frame, clamp_size(frame_len)}, f); s != fr::Status::Ok)
        return code_for(s);
    *info = orb_iot_fit_frame_info{};
    info->dtype = static_cast<std::uint8_t>(f.dtype);
    info->ndim = f.ndim;
    // Entries from ndim upward stay 0, because the whole struct was cleared just above.
    for (std::uint32_t d = 0; d < f.ndim; ++d) info->shape[d] = f.shape[d];
    info->element_count = f.element_count;
    info->max_error = f.bound;
    info->nonfinite_count = f.nonfinite_count;
    info->raw_segments = f.raw_segments;
    info->constant_segments = f.constant_segments;
    info->packet_segments = f.packet_segments;
    info->raw_elements = f.raw_elements;
    info->constant_elements = f.constant_elements;
    info->packet_elements = f.packet_elements;
    info->packet_count = f.packet_count;
    return 0;
}

ORB_IOT_FIT_API int64_t orb_iot_fit_frame_decompress(const uint8_t* frame, uint64_t frame_len, void* out,
                                                     uint64_t out_capacity, uint64_t max_elements) {
    if (frame == nullptr) return ORB_IOT_ERR_NULL;
    // A null output is a capacity of nothing: fine for an empty array only.
    std::uint8_t none = 0;
    // The empty span points at a real byte, so the core gets a non-null pointer even when the
    // caller passed none.
    std::span<std::uint8_t> o{&none, 0};
    if (out != nullptr) o = {static_cast<std::uint8_t*>(out), clamp_size(out_capacity)};
    const fr::Decoded r = fr::decode_frame({frame, clamp_size(frame_len)}, o, max_elements);
    // With no output buffer, running out of room really means the pointer was missing, so that is
    // what the caller is told; other errors keep their own code.
    if (r.status == fr::Status::Capacity && out == nullptr) return ORB_IOT_ERR_NULL;
    if (r.status != fr::Status::Ok) return code_for(r.status);
    return static_cast<std::int64_t>(r.count);
}

}  // extern "C"
