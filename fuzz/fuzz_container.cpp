// Fuzzes the packet container's reader: the input is the container.
//
// Checks, trapping on any violation: a refusal has one of the reader's
// statuses; an accepted container has at most (size - 8) / 4 packets, every
// slice lies inside the input, and packing the slices again gives back the
// input byte for byte.  The reader is given a copy of the input in a buffer
// of exactly its size, so that AddressSanitizer sees any read past the end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "container/container.hpp"
#include "fuzz_support.hpp"

using orb_iot_fuzz::check;
namespace container = orb_iot::container;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    const std::span<const std::uint8_t> bytes(input.data(), input.size());
    const container::Scan scan = container::scan_container(bytes, {});
    if (scan.status != container::Status::Ok) {
        check(scan.status == container::Status::NotContainer ||
              scan.status == container::Status::PacketMissing ||
              scan.status == container::Status::PacketShort ||
              scan.status == container::Status::StrayBytes);
        return 0;
    }
    check(scan.count <= (size - container::HEADER_BYTES) / container::LENGTH_BYTES);
    std::vector<container::Slice> slices(scan.count);
    check(container::scan_container(bytes, slices).status == container::Status::Ok);
    std::vector<std::span<const std::uint8_t>> packets;
    for (const container::Slice& s : slices) {
        check(s.offset <= size && s.length <= size - s.offset);
        packets.push_back(bytes.subspan(s.offset, s.length));
    }
    std::vector<std::uint8_t> again(container::container_size(packets));
    const container::Packed packed = container::pack_container(packets, again);
    check(packed.status == container::Status::Ok && packed.size == size && again == input);
    return 0;
}
