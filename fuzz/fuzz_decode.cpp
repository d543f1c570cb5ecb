// Fuzzes orb_iot_decode with arbitrary packets and output capacities, and
// orb_iot_fit_check_packet with the same packets.
//
// Input layout:
//   byte 0      control: bit 0 set = store the correct checksum in the packet
//               before decoding, so that mutated payloads get past the CRC and
//               reach the payload readers; bits 1-2 pick the capacity:
//                 0: bytes 1-2 (0 to 65535)
//                 1: the packet's own sample count (bytes 4-5 of the packet)
//                 2: 65536 + byte 1 (more than any packet can hold)
//                 3: 0
//   bytes 1-2   capacity, little-endian
//   bytes 3..   the packet
//
// Checks, trapping on any violation:
//   - the result is -2, -3 or 0 to min(capacity, 65535), never -1;
//   - too short, wrong magic or version, wrong checksum or mode 3: -2;
//     -3 only for a valid packet with capacity 0;
//   - nothing at or past the returned count is written, nothing at all on
//     a negative result (the output is followed by guard elements);
//   - a packet that decodes to samples starts with its stored first sample,
//     never yields more than its sample count, and in the bit layouts yields
//     exactly min(capacity, sample count);
//   - decoding the same packet with a smaller capacity gives a prefix of the
//     same samples;
//   - the two-pass decoder of the small-device builds gives the same result
//     and the same samples, and writes nothing more.
//   - orb_iot_fit_check_packet refuses exactly the packets the decoder
//     refuses, reports the header's sample count, and its run sum accounts
//     for the count decoded: min(capacity, sample count, 1 + run sum), and
//     it returns 0 exactly when the runs cover sample count - 1 samples.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "codec/packet_header.hpp"
#include "device/two_pass_decode.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "fuzz_support.hpp"

namespace {

using orb_iot_fuzz::bits_of;
using orb_iot_fuzz::check;

constexpr std::size_t GUARD = 16;
// A NaN with a payload that decoding can never produce: increments are sums
// of finite values, and NaNs they create carry the default payload.
constexpr std::uint64_t SENTINEL_BITS = 0x7FF4'A5A5'5A5A'0001ULL;


double sentinel() {
    double value;
    std::memcpy(&value, &SENTINEL_BITS, sizeof value);
    return value;
}

// Output arrays: two allocations kept for the whole run (a fresh 0.5 MiB
// array per input would cost more than the decoding), of which the first
// `size` elements are in use and filled with the sentinel; AddressSanitizer
// is told that the rest is out of bounds.
class OutputArray {
public:
    static constexpr std::size_t MAX = 65536 + 256 + GUARD;

    OutputArray(int slot, std::size_t size) : storage_(slots()[slot]), size_(size) {
        std::fill(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(size),
                  sentinel());
        ASAN_POISON_MEMORY_REGION(storage_.data() + size, (MAX - size) * sizeof(double));
    }
    ~OutputArray() { ASAN_UNPOISON_MEMORY_REGION(storage_.data(), MAX * sizeof(double)); }
    OutputArray(const OutputArray&) = delete;
    OutputArray& operator=(const OutputArray&) = delete;

    double* data() { return storage_.data(); }
    double operator[](std::size_t i) const { return storage_[i]; }
    std::size_t size() const { return size_; }

private:
    static std::vector<double>* slots() {
        static std::vector<double> storage[3] = {std::vector<double>(MAX), std::vector<double>(MAX),
                                                 std::vector<double>(MAX)};
        return storage;
    }

    std::vector<double>& storage_;
    std::size_t size_;
};

bool untouched(const OutputArray& out, std::size_t from) {
    for (std::size_t i = from; i < out.size(); ++i)
        if (bits_of(out[i]) != SENTINEL_BITS) return false;
    return true;
}

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t control = data[0];
    // An exactly sized copy, so that AddressSanitizer sees any read past the
    // packet's end.
    std::vector<std::uint8_t> packet(data + 3, data + size);
    const std::size_t len = packet.size();

    if ((control & 1) != 0 && len >= orb_iot::MIN_PACKET_SIZE) {
        const std::uint16_t crc = orb_iot::packet_crc16(packet.data(), len - 2);
        packet[len - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        packet[len - 1] = static_cast<std::uint8_t>(crc >> 8);
    }

    std::uint32_t capacity = 0;
    switch ((control >> 1) & 3) {
        case 0: capacity = le16(data + 1); break;
        case 1: capacity = len >= 6 ? le16(packet.data() + 4) : 0; break;
        case 2: capacity = 65536u + data[1]; break;
        default: capacity = 0; break;
    }

    OutputArray out(0, capacity + GUARD);
    const std::int32_t result =
        orb_iot_decode(packet.empty() ? data : packet.data(), static_cast<std::uint32_t>(len),
                       out.data(), capacity);

    {
        OutputArray twin(2, capacity + GUARD);
        const auto two_pass = orb_iot::device::decode_two_pass({packet.data(), len}, twin.data(), capacity);
        const std::int32_t twin_result = two_pass ? static_cast<std::int32_t>(two_pass.value())
            : two_pass.error() == orb_iot::CodecError::Pack ? ORB_IOT_ERR_CAPACITY : ORB_IOT_ERR_INVALID;
        check(twin_result == result);
        const std::uint32_t written = result > 0 ? static_cast<std::uint32_t>(result) : 0;
        for (std::uint32_t i = 0; i < written; ++i) check(bits_of(twin[i]) == bits_of(out[i]));
        check(untouched(twin, written));
    }
    orb_iot_fit_packet_summary summary;
    const std::int32_t checked = orb_iot_fit_check_packet(
        packet.empty() ? data : packet.data(), static_cast<std::uint32_t>(len), &summary);
    check(checked == 0 || checked == ORB_IOT_ERR_INVALID || checked == ORB_IOT_FIT_ERR_RUNS);
    check((checked == ORB_IOT_ERR_INVALID) == (result == ORB_IOT_ERR_INVALID));

    // Independent checks of the header, in the decoder's own order.
    bool header_ok = len >= orb_iot::MIN_PACKET_SIZE;
    if (header_ok) {
        const std::uint16_t magic = le16(packet.data());
        const std::uint16_t stored_crc = le16(packet.data() + len - 2);
        header_ok = (magic == 0x4F52 || magic == 0x4F53) && packet[2] == 1 &&
                    orb_iot::packet_crc16(packet.data(), len - 2) == stored_crc &&
                    packet[3] < 192;
    }

    if (result < 0) {
        check(result == ORB_IOT_ERR_INVALID || result == ORB_IOT_ERR_CAPACITY);
        check(result != ORB_IOT_ERR_CAPACITY || (capacity == 0 && header_ok));
        check(untouched(out, 0));
        return 0;
    }

    check(header_ok);
    check(capacity > 0);
    const std::uint32_t sample_count = le16(packet.data() + 4);
    const auto count = static_cast<std::uint32_t>(result);
    check(summary.sample_count == sample_count);
    check((checked == 0) == (summary.run_sum == (sample_count > 0 ? sample_count - 1 : 0)));
    check(count == (sample_count == 0 ? 0
                                      : std::min({capacity, sample_count, 1 + summary.run_sum})));
    check(count <= std::min<std::uint32_t>(capacity, 65535u));
    check(count <= sample_count);
    check(untouched(out, count));

    const std::uint8_t flags = packet[3];
    const bool bit_layout = (flags >> 6) != 0 && (flags & 1) != 0;
    if (bit_layout) check(count == std::min(capacity, sample_count));
    if (sample_count > 0) check(count >= 1);

    if (count >= 1) {
        // The first sample is the stored binary32, widened.
        float first;
        std::memcpy(&first, packet.data() + 6, sizeof first);
        check(bits_of(static_cast<double>(first)) == bits_of(out[0]));
    }

    if (count >= 2) {
        const std::uint32_t smaller = count / 2;
        OutputArray part(1, smaller + GUARD);
        const std::int32_t again =
            orb_iot_decode(packet.data(), static_cast<std::uint32_t>(len), part.data(), smaller);
        check(again == static_cast<std::int32_t>(smaller));
        for (std::uint32_t i = 0; i < smaller; ++i) check(bits_of(part[i]) == bits_of(out[i]));
        check(untouched(part, smaller));
    }
    return 0;
}
