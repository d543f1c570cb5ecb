// Fuzzes frames in both directions.
//
// Input layout (missing bytes read as 0): byte 0 chooses the direction.
//   even: the rest is a frame to read.  Byte 1 sets the element limit
//         (2^(byte 1 % 24)); the output holds min(count, 4096) elements.
//   odd:  the rest describes an array to write: byte 1 the dtype (% 10 + 1),
//         byte 2 the number of dimensions (% 4), then one byte per
//         dimension (% 17, so at most 4913 elements; % 9 at the thorough
//         effort); then a byte with the bound kind (bit 0), the effort
//         (bit 1) and a short output (bit 2); two bytes b4, b5 with the
//         bound as 10^(b4 - 128) / (1 + b5), or 0 when b4 is 0; the rest the
//         elements' bytes, repeated to fill the array.
//
// Checks, trapping on any violation:
//   - reading: only the documented codes; nothing written past the output's
//     capacity, nothing at all on a refusal before writing (every code but
//     the malformed-packet one); a success writes exactly the element count
//     that inspecting reports;
//   - writing: success, or -3 only for an output below the bound function;
//     the frame fits 64 + 8 * ndim bytes over the raw values and nothing is
//     written past it; it reads back to the same dtype and shape with every
//     finite value within the recorded bound (integers within its floor)
//     and every NaN and infinity bit for bit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_elements.hpp"
#include "fuzz_support.hpp"
#include "orb_iot_fit.h"

using orb_iot_fuzz::check;
using orb_iot_fuzz::element;
using orb_iot_fuzz::Reader;

namespace {

constexpr std::uint8_t SENTINEL = 0xA5;

void read_frame(const std::uint8_t* frame, std::size_t size, std::uint8_t limit_byte) {
    const std::uint64_t max_elements = std::uint64_t{1} << (limit_byte % 24);
    orb_iot_fit_frame_info info{};
    const std::int32_t inspected = orb_iot_fit_frame_inspect(frame, size, &info);
    check(inspected == 0 || (inspected <= ORB_IOT_FIT_ERR_NOT_FRAME && inspected >= ORB_IOT_FIT_ERR_PACKET));
    const std::size_t width = 8;
    const std::size_t capacity_elements = 4096;
    std::vector<std::uint8_t> out(capacity_elements * width + 64, SENTINEL);
    const std::uint64_t capacity = capacity_elements * width;
    const std::int64_t r = orb_iot_fit_frame_decompress(frame, size, out.data(), capacity, max_elements);
    for (std::size_t k = capacity; k < out.size(); ++k) check(out[k] == SENTINEL);
    if (r >= 0) {
        check(inspected == 0 && static_cast<std::uint64_t>(r) == info.element_count);
        check(info.element_count <= max_elements);
        return;
    }
    check(r == ORB_IOT_ERR_CAPACITY || r == ORB_IOT_FIT_ERR_TOO_LARGE ||
          (r <= ORB_IOT_FIT_ERR_NOT_FRAME && r >= ORB_IOT_FIT_ERR_PACKET));
    if (r != ORB_IOT_FIT_ERR_PACKET)
        for (std::size_t k = 0; k < capacity; ++k) check(out[k] == SENTINEL);
    if (inspected != 0) check(r == inspected);
}


void write_frame(Reader& in) {
    const auto dtype = static_cast<std::uint8_t>(in.byte() % 10 + 1);
    const std::uint32_t ndim = in.byte() % 4;
    std::uint64_t shape[3] = {0, 0, 0};
    std::uint64_t count = 1;
    for (std::uint32_t d = 0; d < ndim; ++d) {
        shape[d] = in.byte() % 17;
        count *= shape[d];
    }
    const std::uint8_t control = in.byte();
    if (control & 2) {
        // The thorough effort tries packets beside every lattice, at tens of
        // times the cost: on 2,310 integers kept exactly it took 4.5 s under
        // the sanitizers, near the timeout once the other targets run
        // beside it.  Its arrays stay within 8^3 elements.
        count = 1;
        for (std::uint32_t d = 0; d < ndim; ++d) {
            shape[d] %= 9;
            count *= shape[d];
        }
    }
    const std::uint8_t b4 = in.byte(), b5 = in.byte();
    const double bound = b4 == 0 ? 0.0 : std::pow(10.0, b4 - 128.0) / (1.0 + b5);
    const std::uint32_t width = orb_iot_fit_dtype_size(dtype);
    std::vector<std::uint8_t> data(count * width + 1);
    const std::size_t rest = in.size - in.at;
    for (std::size_t k = 0; k < count * width; ++k) data[k] = rest ? in.data[in.at + k % rest] : 0;

    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    o.max_error = bound;
    o.bound_kind = control & 1 ? ORB_IOT_FIT_BOUND_RELATIVE : ORB_IOT_FIT_BOUND_ABSOLUTE;
    o.effort = control & 2 ? ORB_IOT_FIT_THOROUGH : ORB_IOT_FIT_FAST;
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(count, o.effort));
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    const std::uint64_t largest = orb_iot_fit_frame_bound(dtype, shape, ndim);
    check(largest > 0 && largest <= count * width + 64 + 8 * ndim);
    const std::uint64_t capacity = control & 4 ? largest / 2 : largest;
    std::vector<std::uint8_t> frame(largest + 16, SENTINEL);
    const std::int64_t n = orb_iot_fit_frame_compress(data.data(), dtype, shape, ndim, &o, frame.data(), capacity);
    for (std::size_t k = capacity; k < frame.size(); ++k) check(frame[k] == SENTINEL);
    if (n < 0) {
        check(n == ORB_IOT_ERR_CAPACITY && capacity < largest);
        return;
    }
    check(static_cast<std::uint64_t>(n) <= capacity);

    orb_iot_fit_frame_info info{};
    check(orb_iot_fit_frame_inspect(frame.data(), static_cast<std::uint64_t>(n), &info) == 0);
    check(info.dtype == dtype && info.ndim == ndim && info.element_count == count);
    for (std::uint32_t d = 0; d < ndim; ++d) check(info.shape[d] == shape[d]);
    // An absolute bound is stored rounded down to a binary32, by at most
    // 2^-24 of it (exactly outside the binary32 range).
    if (o.bound_kind == ORB_IOT_FIT_BOUND_ABSOLUTE)
        check(info.max_error <= bound && info.max_error >= bound - bound * 0x1p-23);
    std::vector<std::uint8_t> back(count * width + 1);
    check(orb_iot_fit_frame_decompress(frame.data(), static_cast<std::uint64_t>(n), back.data(), count * width,
                                       count) == static_cast<std::int64_t>(count));
    const bool is_float = dtype == ORB_IOT_FIT_FLOAT64 || dtype == ORB_IOT_FIT_FLOAT32;
    const bool wide_int = dtype == ORB_IOT_FIT_INT64 || dtype == ORB_IOT_FIT_UINT64;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* a = data.data() + i * width;
        const std::uint8_t* b = back.data() + i * width;
        const double x = element(a, dtype), y = element(b, dtype);
        if (info.max_error == 0.0 || !std::isfinite(x)) check(std::memcmp(a, b, width) == 0);
        else if (is_float) check(std::fabs(y - x) <= info.max_error);
        else if (wide_int) check(std::fabs(y - x) <= std::floor(info.max_error) + std::fabs(x) * 0x1p-52);
        else check(std::fabs(y - x) <= std::floor(info.max_error));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t direction = in.byte();
    if ((direction & 1) == 0) {
        const std::uint8_t limit = in.byte();
        read_frame(data + in.at, size - in.at, limit);
    } else {
        write_frame(in);
    }
    return 0;
}
