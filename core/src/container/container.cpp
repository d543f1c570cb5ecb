// Reading and writing packet containers (layout in container.hpp).
#include "container/container.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orb_iot::container {

namespace {

// Assembling the value byte by byte gives the same result on any host byte order and needs no
// alignment: 2C 01 00 00 reads as 300. Each byte is widened before its shift, as a promoted int
// could overflow at << 24. The caller ensures four bytes are there.
std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

}  // namespace

// Slices are filled as the walk goes, so a refusal further on leaves earlier entries written; use
// them only when the status is Ok.
Scan scan_container(std::span<const std::uint8_t> data, std::span<Slice> slices) {
    Scan scan;
    const std::size_t size = data.size();
    // The size test must come first: it keeps std::equal from reading past the end of short data.
    if (size < HEADER_BYTES || !std::equal(MAGIC.begin(), MAGIC.end(), data.begin())) {
        scan.status = Status::NotContainer;
        return scan;
    }
    scan.count = load_u32(data.data() + MAGIC.size());
    // Every comparison is against the bytes left, so no offset can run past
    // the end; each packet takes at least its length field, so a hostile
    // count ends the loop after size / 4 rounds at the most.
    std::size_t at = HEADER_BYTES;
    for (std::uint32_t i = 0; i < scan.count; ++i) {
        scan.index = i;
        // `at` never exceeds size, so this unsigned subtraction cannot wrap.
        if (size - at < LENGTH_BYTES) {
            scan.status = Status::PacketMissing;
            return scan;
        }
        const std::uint32_t length = load_u32(data.data() + at);
        at += LENGTH_BYTES;
        if (length > size - at) {
            scan.status = Status::PacketShort;
            scan.claimed = length;
            scan.remaining = size - at;
            return scan;
        }
        // Packets beyond the caller's slots are still checked, just not recorded.
        if (i < slices.size()) slices[i] = Slice{at, length};
        at += length;
    }
    // No single packet is at fault from here on, so the loop's last index is cleared.
    scan.index = 0;
    if (at != size) {
        scan.status = Status::StrayBytes;
        scan.remaining = size - at;
    }
    return scan;
}

// Zero is free to mean failure because even an empty list takes the 8 header bytes. Packets of 5
// and 0 bytes give 8 + (4 + 5) + (4 + 0) = 21.
std::uint64_t container_size(std::span<const std::span<const std::uint8_t>> packets) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    if (packets.size() > most) return 0;
    std::uint64_t total = HEADER_BYTES;
    for (const auto& packet : packets) {
        if (packet.size() > most) return 0;
        const std::uint64_t add = LENGTH_BYTES + packet.size();
        // Compared by subtraction, since total + add could itself wrap.
        if (add > std::numeric_limits<std::uint64_t>::max() - total) return 0;
        total += add;
    }
    return total;
}

Packed pack_container(std::span<const std::span<const std::uint8_t>> packets,
                      std::span<std::uint8_t> out) {
    // This call also proves that the count and each length fit the 32-bit casts below.
    const std::uint64_t size = container_size(packets);
    if (size == 0) return {Status::TooLarge, 0};
    if (size > out.size()) return {Status::Capacity, 0};
    std::uint8_t* p = out.data();
    std::memcpy(p, MAGIC.data(), MAGIC.size());
    store_u32(p + MAGIC.size(), static_cast<std::uint32_t>(packets.size()));
    p += HEADER_BYTES;
    for (const auto& packet : packets) {
        store_u32(p, static_cast<std::uint32_t>(packet.size()));
        p += LENGTH_BYTES;
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!packet.empty()) std::memcpy(p, packet.data(), packet.size());
        p += packet.size();
    }
    return {Status::Ok, size};
}

}  // namespace orb_iot::container
