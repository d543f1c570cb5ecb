// orb_iot for C++20: the C functions of liborb_iot (packets) and
// liborb_iot_fit (frames) behind spans, vectors and results.
//
//   #include <orb_iot.hpp>
//   std::vector<float> x = ...;
//   auto frame = orb_iot::cpp::compress<float>(x, orb_iot::cpp::Bound::relative(0.01));
//   if (!frame) std::puts(frame.error().message());
//   auto y = orb_iot::cpp::decompress<float>(*frame);
//
// Header-only; link with -lorb_iot_fit (and -lorb_iot for the packet
// functions).  Failures come back as values (Result<T> holds a T or an
// Error with the C code); nothing here throws but Result::value() on an
// error, and nothing is kept between calls.
#ifndef ORB_IOT_HPP
#define ORB_IOT_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orb_iot.h"
#include "orb_iot_fit.h"

namespace orb_iot::cpp {

// A failure: the C interface's negative code, or DTYPE_MISMATCH when a frame
// holds another element type than the one asked for.
struct Error {
    static constexpr int DTYPE_MISMATCH = -100;
    int code = 0;

    const char* message() const noexcept {
        switch (code) {
            case ORB_IOT_ERR_NULL: return "a required pointer is null";
            case ORB_IOT_ERR_INVALID: return "invalid input (dtype, shape, count or packet)";
            case ORB_IOT_ERR_CAPACITY: return "output buffer too small";
            case ORB_IOT_FIT_ERR_BOUND: return "the bound is negative, NaN or infinite";
            case ORB_IOT_FIT_ERR_SAMPLE: return "a sample is NaN or infinite";
            case ORB_IOT_FIT_ERR_FIRST: return "a first sample cannot be held as a binary32 within the bound";
            case ORB_IOT_FIT_ERR_OPTION: return "an option is out of range";
            case ORB_IOT_FIT_ERR_RUNS: return "the packet's runs do not cover its samples";
            case ORB_IOT_FIT_ERR_NOT_FRAME: return "not a frame";
            case ORB_IOT_FIT_ERR_VERSION: return "a frame version this library does not read";
            case ORB_IOT_FIT_ERR_TRUNCATED: return "the frame is cut short";
            case ORB_IOT_FIT_ERR_CORRUPT: return "the frame is corrupt";
            case ORB_IOT_FIT_ERR_CHECKSUM: return "the frame's checksum does not match";
            case ORB_IOT_FIT_ERR_PACKET: return "a packet or lattice segment inside the frame is malformed";
            case ORB_IOT_FIT_ERR_TOO_LARGE: return "the frame holds more elements than allowed";
            case DTYPE_MISMATCH: return "the frame holds another element type";
            default: return "unknown error";
        }
    }
    friend bool operator==(const Error&, const Error&) = default;
};

// What Result::value() throws when there is no value.
class BadResultAccess : public std::exception {
public:
    explicit BadResultAccess(Error e) : error_(e) {}
    const char* what() const noexcept override { return error_.message(); }
    Error error() const noexcept { return error_; }

private:
    Error error_;
};

// A T, or the Error that prevented it.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(error) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Unchecked access, for after a test of has_value().
    T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    T* operator->() noexcept { return std::get_if<0>(&v_); }
    const T* operator->() const noexcept { return std::get_if<0>(&v_); }

    // Checked access: throws BadResultAccess on an error.
    T& value() & {
        if (!has_value()) throw BadResultAccess(error());
        return **this;
    }
    const T& value() const& {
        if (!has_value()) throw BadResultAccess(error());
        return **this;
    }
    // The error; Error{0} when there is a value.
    Error error() const noexcept { return has_value() ? Error{} : std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// ------------------------------------------------------------ packets

// One packet of 1 to 65535 samples with a preset or one's own settings.
inline Result<std::vector<std::uint8_t>> encode_packet(std::span<const double> samples,
                                                       const orb_iot_config& config) {
    if (samples.empty() || samples.size() > 65535) return Error{ORB_IOT_ERR_INVALID};
    std::vector<std::uint8_t> out(ORB_IOT_ENCODE_BOUND(samples.size()));
    const std::int32_t n = orb_iot_encode(samples.data(), static_cast<std::uint32_t>(samples.size()), &config,
                                          out.data(), static_cast<std::uint32_t>(out.size()));
    if (n < 0) return Error{n};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A packet's samples, refusing one whose runs do not cover them.
inline Result<std::vector<double>> decode_packet(std::span<const std::uint8_t> packet) {
    if (packet.size() > UINT32_MAX) return Error{ORB_IOT_ERR_INVALID};
    orb_iot_fit_packet_summary summary{};
    const auto len = static_cast<std::uint32_t>(packet.size());
    const std::int32_t checked = orb_iot_fit_check_packet(packet.data(), len, &summary);
    if (checked < 0) return Error{checked};
    std::vector<double> out(summary.sample_count);
    if (out.empty()) return out;
    const std::int32_t n = orb_iot_decode(packet.data(), len, out.data(), static_cast<std::uint32_t>(out.size()));
    if (n < 0) return Error{n};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// ------------------------------------------------------------ frames

template <class T>
inline constexpr std::uint8_t dtype_of = 0;
template <> inline constexpr std::uint8_t dtype_of<double> = ORB_IOT_FIT_FLOAT64;
template <> inline constexpr std::uint8_t dtype_of<float> = ORB_IOT_FIT_FLOAT32;
template <> inline constexpr std::uint8_t dtype_of<std::int8_t> = ORB_IOT_FIT_INT8;
template <> inline constexpr std::uint8_t dtype_of<std::int16_t> = ORB_IOT_FIT_INT16;
template <> inline constexpr std::uint8_t dtype_of<std::int32_t> = ORB_IOT_FIT_INT32;
template <> inline constexpr std::uint8_t dtype_of<std::int64_t> = ORB_IOT_FIT_INT64;
template <> inline constexpr std::uint8_t dtype_of<std::uint8_t> = ORB_IOT_FIT_UINT8;
template <> inline constexpr std::uint8_t dtype_of<std::uint16_t> = ORB_IOT_FIT_UINT16;
template <> inline constexpr std::uint8_t dtype_of<std::uint32_t> = ORB_IOT_FIT_UINT32;
template <> inline constexpr std::uint8_t dtype_of<std::uint64_t> = ORB_IOT_FIT_UINT64;

// The element types a frame holds.
template <class T>
concept Element = dtype_of<std::remove_cv_t<T>> != 0;

struct Bound {
    double value = 0.0;
    std::uint8_t kind = ORB_IOT_FIT_BOUND_ABSOLUTE;

    static constexpr Bound lossless() { return {}; }
    static constexpr Bound absolute(double e) { return {e, ORB_IOT_FIT_BOUND_ABSOLUTE}; }
    // A fraction of the array's range (largest minus smallest finite value).
    static constexpr Bound relative(double fraction) { return {fraction, ORB_IOT_FIT_BOUND_RELATIVE}; }
};

enum class Effort : std::uint8_t { fast = ORB_IOT_FIT_FAST, thorough = ORB_IOT_FIT_THOROUGH };

// The frame of an array of the given shape (C order; an empty shape is one
// element).  The data must hold exactly the shape's number of elements.
template <Element T>
Result<std::vector<std::uint8_t>> compress(std::span<const T> data, std::span<const std::uint64_t> shape,
                                           Bound bound, Effort effort = Effort::fast) {
    constexpr std::uint8_t dtype = dtype_of<std::remove_cv_t<T>>;
    if (shape.size() > ORB_IOT_FIT_FRAME_MAX_DIMS) return Error{ORB_IOT_ERR_INVALID};
    const auto ndim = static_cast<std::uint32_t>(shape.size());
    const std::uint64_t largest = orb_iot_fit_frame_bound(dtype, shape.data(), ndim);
    if (largest == 0) return Error{ORB_IOT_ERR_INVALID};
    std::uint64_t count = 1;
    for (const std::uint64_t d : shape) count *= d;  // checked by the bound above
    if (count != data.size()) return Error{ORB_IOT_ERR_INVALID};
    std::vector<std::byte> scratch(orb_iot_fit_frame_scratch_size(count, static_cast<std::uint8_t>(effort)));
    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    o.max_error = bound.value;
    o.bound_kind = bound.kind;
    o.effort = static_cast<std::uint8_t>(effort);
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(largest));
    const std::int64_t n = orb_iot_fit_frame_compress(data.data(), dtype, shape.data(), ndim, &o, out.data(), out.size());
    if (n < 0) return Error{static_cast<int>(n)};
    out.resize(static_cast<std::size_t>(n));
    out.shrink_to_fit();
    return out;
}

// A one-dimensional array.
template <Element T>
Result<std::vector<std::uint8_t>> compress(std::span<const T> data, Bound bound, Effort effort = Effort::fast) {
    const std::uint64_t shape[1] = {data.size()};
    return compress<T>(data, std::span<const std::uint64_t>(shape), bound, effort);
}

// A frame's header and segments.
struct FrameInfo : orb_iot_fit_frame_info {
    std::span<const std::uint64_t> dims() const { return {shape, ndim}; }
};

inline Result<FrameInfo> frame_info(std::span<const std::uint8_t> frame) {
    FrameInfo info{};
    const std::int32_t r = orb_iot_fit_frame_inspect(frame.data(), frame.size(), &info);
    if (r < 0) return Error{r};
    return info;
}

// Decodes into the caller's span, which must hold the frame's element count;
// returns that count.
template <Element T>
Result<std::size_t> decompress_into(std::span<const std::uint8_t> frame, std::span<T> out) {
    const Result<FrameInfo> info = frame_info(frame);
    if (!info) return info.error();
    if (info->dtype != dtype_of<T>) return Error{Error::DTYPE_MISMATCH};
    const std::int64_t n = orb_iot_fit_frame_decompress(frame.data(), frame.size(), out.data(),
                                                        out.size_bytes(), out.size());
    if (n < 0) return Error{static_cast<int>(n)};
    return static_cast<std::size_t>(n);
}

// Decodes into a new vector (the shape is in frame_info), refusing a frame of
// more than max_elements elements before allocating anything.
template <Element T>
Result<std::vector<T>> decompress(std::span<const std::uint8_t> frame, std::uint64_t max_elements = UINT32_MAX) {
    const Result<FrameInfo> info = frame_info(frame);
    if (!info) return info.error();
    if (info->dtype != dtype_of<T>) return Error{Error::DTYPE_MISMATCH};
    if (info->element_count > max_elements) return Error{ORB_IOT_FIT_ERR_TOO_LARGE};
    std::vector<T> out(static_cast<std::size_t>(info->element_count));
    const std::int64_t n = orb_iot_fit_frame_decompress(frame.data(), frame.size(), out.data(),
                                                        out.size() * sizeof(T), max_elements);
    if (n < 0) return Error{static_cast<int>(n)};
    return out;
}

}  // namespace orb_iot::cpp

#endif  // ORB_IOT_HPP
