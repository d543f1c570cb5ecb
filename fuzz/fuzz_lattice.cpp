// Fuzzes lattice segments: their reader, past the frame's checksum, and the
// round trip of arrays that sit on grids and decimals.
//
// Input layout (missing bytes read as 0): byte 0 chooses the direction.
//   even: a frame holding one lattice segment is made around the rest,
//         with a correct checksum, so that the fuzzer reaches the range
//         decoder: byte 1 the dtype (% 10 + 1), byte 2 the element count
//         (% 64, then 2^(byte 3 % 15) more when byte 3 >= 128), byte 4 the
//         flags (bit 0: a binary32 bound of 1.5 is stored; bit 1: version 3,
//         else 2; bit 2: a corrected lattice segment in a version 4 frame),
//         then the segment's own bytes from its form on (the fuzzer writes
//         them).
//   odd:  an array is written and read back: byte 1 the dtype, byte 2 the
//         count (% 64 * 16, a quarter of that at the thorough effort),
//         byte 3 a grid (10^-(byte 3 % 6)), byte 4 the
//         bound in grid steps (byte 4 / 64, 0 lossless), byte 5 the effort
//         (bit 0) and, bit 1, floats made as a calibration makes them,
//         (level * 1000) / 16400, a few ulps off any lattice; the rest are
//         steps of the walk the values take on the grid (as signed bytes),
//         with a byte of 0x80 making the value NaN.
//
// Checks, trapping on any violation:
//   - reading: only the documented codes; nothing written past the output;
//     nothing written at all on a refusal before writing (every code but
//     the one for a malformed packet or coded stream); a frame read twice
//     gives the same bytes;
//   - writing: success; every value back within the bound (bit for bit
//     when lossless), the frame no larger than the raw array plus its
//     header.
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

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void read_lattice(Reader& in) {
    const auto dtype = static_cast<std::uint8_t>(in.byte() % 10 + 1);
    std::uint64_t count = in.byte() % 64;
    const std::uint8_t big = in.byte();
    if (big >= 128) count += std::uint64_t{1} << (big % 15);
    const std::uint8_t flags = in.byte();
    const bool corrected = (flags & 4) != 0;
    const std::uint8_t version = corrected ? 4 : (flags & 2) ? 3 : 2;
    std::vector<std::uint8_t> frame = {'O', 'R', 'B', 'F', version, dtype, static_cast<std::uint8_t>(flags & 1), 1};
    put_varint(frame, count);
    if (flags & 1) frame.insert(frame.end(), {0x00, 0x00, 0xC0, 0x3F});  // 1.5f
    frame.push_back(corrected ? 5 : 4);
    frame.insert(frame.end(), in.data + in.at, in.data + in.size);
    const std::uint32_t crc = crc32(frame.data(), frame.size());
    for (int k = 0; k < 4; ++k) frame.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));

    const std::uint32_t width = orb_iot_fit_dtype_size(dtype);
    const std::uint64_t capacity = count * width;
    std::vector<std::uint8_t> out(capacity + 64, SENTINEL), again(capacity + 64, SENTINEL);
    orb_iot_fit_frame_info info{};
    const std::int32_t inspected = orb_iot_fit_frame_inspect(frame.data(), frame.size(), &info);
    const std::int64_t r = orb_iot_fit_frame_decompress(frame.data(), frame.size(), out.data(), capacity, count);
    for (std::size_t k = capacity; k < out.size(); ++k) check(out[k] == SENTINEL);
    if (r >= 0) {
        check(inspected == 0 && static_cast<std::uint64_t>(r) == count);
        check(orb_iot_fit_frame_decompress(frame.data(), frame.size(), again.data(), capacity, count) == r);
        check(std::memcmp(out.data(), again.data(), capacity) == 0);
        return;
    }
    check(r <= ORB_IOT_FIT_ERR_NOT_FRAME && r >= ORB_IOT_FIT_ERR_PACKET);
    if (r != ORB_IOT_FIT_ERR_PACKET)
        for (std::size_t k = 0; k < capacity; ++k) check(out[k] == SENTINEL);
    if (inspected != 0) check(r == inspected);
}


// The value v as an element of the dtype (integers truncated and wrapped).
void store(std::uint8_t* p, std::uint8_t dtype, double v) {
    switch (dtype) {
        case ORB_IOT_FIT_FLOAT64: std::memcpy(p, &v, 8); return;
        case ORB_IOT_FIT_FLOAT32: { const float f = static_cast<float>(v); std::memcpy(p, &f, 4); return; }
        default: break;
    }
    const auto i = static_cast<std::int64_t>(std::isfinite(v) ? std::fmod(v, 1e15) : 0.0);
    const std::uint32_t width = orb_iot_fit_dtype_size(dtype);
    for (std::uint32_t k = 0; k < width; ++k) p[k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(i) >> (8 * k));
}

void round_trip(Reader& in) {
    const auto dtype = static_cast<std::uint8_t>(in.byte() % 10 + 1);
    std::uint64_t count = std::uint64_t{in.byte() % 64u} * 16;
    const double grid = std::pow(10.0, -(in.byte() % 6));
    const double steps = in.byte() / 64.0;
    const std::uint8_t choice = in.byte();
    const std::uint8_t effort = choice & 1 ? ORB_IOT_FIT_THOROUGH : ORB_IOT_FIT_FAST;
    const bool calibrated = (choice & 2) != 0;
    // The thorough effort tries packets beside every lattice: under the
    // sanitizers a thousand values take seconds, which says nothing of the
    // lattice; a quarter of that covers its paths.
    if (effort == ORB_IOT_FIT_THOROUGH) count /= 4;
    const bool is_float = dtype == ORB_IOT_FIT_FLOAT64 || dtype == ORB_IOT_FIT_FLOAT32;
    const std::uint32_t width = orb_iot_fit_dtype_size(dtype);
    std::vector<std::uint8_t> data(count * width + 1);
    const std::size_t rest = in.size - in.at;
    long level = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t b = rest ? in.data[in.at + i % rest] : 0;
        level += static_cast<std::int8_t>(b);
        double v = static_cast<double>(level) * (is_float ? grid : 1.0);
        if (is_float && grid < 1.0) v = static_cast<double>(level) / std::round(1.0 / grid);  // a decimal
        if (is_float && calibrated) v = (static_cast<double>(level) * 1000.0) / 16400.0;
        if (b == 0x80 && is_float) v = NAN;
        store(data.data() + i * width, dtype, v);
    }
    const double bound = steps * (is_float ? grid : 1.0);
    orb_iot_fit_frame_options o = orb_iot_fit_frame_default_options();
    o.max_error = bound;
    o.effort = effort;
    std::vector<unsigned char> scratch(orb_iot_fit_frame_scratch_size(count, effort));
    o.scratch = scratch.data();
    o.scratch_size = scratch.size();
    const std::uint64_t shape[1] = {count};
    const std::uint64_t largest = orb_iot_fit_frame_bound(dtype, shape, 1);
    std::vector<std::uint8_t> frame(largest);
    const std::int64_t n = orb_iot_fit_frame_compress(data.data(), dtype, shape, 1, &o, frame.data(), largest);
    check(n > 0 && static_cast<std::uint64_t>(n) <= count * width + 72);
    std::vector<std::uint8_t> back(count * width + 1);
    check(orb_iot_fit_frame_decompress(frame.data(), static_cast<std::uint64_t>(n), back.data(), count * width,
                                       count) == static_cast<std::int64_t>(count));
    const bool wide_int = dtype == ORB_IOT_FIT_INT64 || dtype == ORB_IOT_FIT_UINT64;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* a = data.data() + i * width;
        const std::uint8_t* b = back.data() + i * width;
        const double x = element(a, dtype), y = element(b, dtype);
        if (bound == 0.0 || !std::isfinite(x)) check(std::memcmp(a, b, width) == 0);
        else if (is_float) check(std::fabs(y - x) <= bound);
        else if (wide_int) check(std::fabs(y - x) <= std::floor(bound) + std::fabs(x) * 0x1p-52);
        else check(std::fabs(y - x) <= std::floor(bound));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    if ((in.byte() & 1) == 0) read_lattice(in);
    else round_trip(in);
    return 0;
}
