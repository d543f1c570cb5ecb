// The packet container: the packets of one series, one after another, in
// one byte string.  The command line and the Zarr codec of earlier versions
// stored every series longer than one packet this way; frames (frame/) have
// taken over for new data, and containers are still read wherever data is.
//
//   offset  size   content
//   0       4      magic, the ASCII bytes "ORBS"
//   4       4      number of packets, unsigned, little-endian
//   8       4      length of packet 1 in bytes, unsigned, little-endian
//   12      len 1  packet 1
//   ...            the length and bytes of each further packet
//
// Nothing follows the last packet.  A packet starts with "RO" or "SO", so the
// magic tells a container from a bare packet.  Only the framing is read
// here: the packets themselves are checked when they are decoded.
//
// Neither direction allocates or reads or writes outside the caller's spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orb_iot::container {

inline constexpr std::array<std::uint8_t, 4> MAGIC = {'O', 'R', 'B', 'S'};
// The magic and the count; each packet then adds its 4-byte length.
inline constexpr std::size_t HEADER_BYTES = 8;
inline constexpr std::size_t LENGTH_BYTES = 4;

enum class Status : std::uint8_t {
    Ok = 0,
    NotContainer,   // fewer than 8 bytes, or no magic
    PacketMissing,  // the bytes end where a packet's length belongs
    PacketShort,    // a packet's length runs past the end of the bytes
    StrayBytes,     // bytes after the last packet
    TooLarge,       // writing: more than 2^32 - 1 packets, or a packet that long
    Capacity,       // writing: the output is too small
};

// Where a packet lies in the container's bytes.
struct Slice {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// What reading found.  The count is the header's (also on most refusals);
// `index` (from 0) names the packet at fault; for PacketShort `claimed` is
// its length and `remaining` the bytes after its length field, for
// StrayBytes `remaining` is the number of bytes after the last packet.
struct Scan {
    Status status = Status::Ok;
    std::uint32_t count = 0;
    std::uint32_t index = 0;
    std::uint64_t claimed = 0;
    std::uint64_t remaining = 0;
};

// Checks the whole container and writes the places of its first
// min(count, slices.size()) packets into `slices`: called once with no
// slices to learn the count, then with room for all of them.  A valid
// container never holds more than (data.size() - 8) / 4 packets, so the
// count it reports is bounded by the bytes the caller has.
Scan scan_container(std::span<const std::uint8_t> data, std::span<Slice> slices);

// The size of the container of these packets, or 0 when it cannot be
// written (TooLarge: its count or a length does not fit 32 bits, or the
// size does not fit 64).
std::uint64_t container_size(std::span<const std::span<const std::uint8_t>> packets);

struct Packed {
    Status status = Status::Ok;
    std::uint64_t size = 0;  // bytes written
};

// Writes the container of `packets` into `out`; nothing is written unless
// all of it fits.
Packed pack_container(std::span<const std::span<const std::uint8_t>> packets,
                      std::span<std::uint8_t> out);

}  // namespace orb_iot::container
