// The packet container's framing in the core: a round trip, and each kind of
// malformed container refused with the detail its message names.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "container/container.hpp"

namespace {

using orb_iot::container::Scan;
using orb_iot::container::Slice;
using orb_iot::container::Status;
using Bytes = std::vector<std::uint8_t>;

// Asks for the size first and allocates exactly that, so the packer must fill the buffer to its
// last byte. The spans only point into packets, which must outlive the call.
Bytes pack(const std::vector<Bytes>& packets) {
    std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    Bytes out(orb_iot::container::container_size(spans));
    const auto packed = orb_iot::container::pack_container(spans, out);
    EXPECT_EQ(packed.status, Status::Ok);
    EXPECT_EQ(packed.size, out.size());
    return out;
}

TEST(Container, PacksAndScansBack) {
    const std::vector<Bytes> packets = {{'R', 'O', 1, 2, 3}, {}, {'S', 'O'}};
    const Bytes data = pack(packets);
    // After the four letters come the packet count and then, for each packet, its length and its
    // bytes, with numbers in four bytes, low byte first. The total is 8 + 9 + 4 + 6 = 27 bytes; an
    // empty packet still takes its length field.
    EXPECT_EQ(data, (Bytes{'O', 'R', 'B', 'S', 3, 0, 0, 0, 5, 0, 0, 0, 'R', 'O', 1, 2, 3,
                           0, 0, 0, 0, 2, 0, 0, 0, 'S', 'O'}));
    // First the count, then the places; a short span of slices gets the first ones only.
    EXPECT_EQ(orb_iot::container::scan_container(data, {}).count, 3u);
    std::vector<Slice> slices(2);
    const Scan scan = orb_iot::container::scan_container(data, slices);
    ASSERT_EQ(scan.status, Status::Ok);
    // Offsets point at the packet's bytes, past its length field: 8 + 4 = 12, then 12 + 5 + 4 =
    // 21.
    EXPECT_EQ(slices[0].offset, 12u);
    EXPECT_EQ(slices[0].length, 5u);
    EXPECT_EQ(slices[1].offset, 21u);
    EXPECT_EQ(slices[1].length, 0u);

    EXPECT_EQ(pack({}), (Bytes{'O', 'R', 'B', 'S', 0, 0, 0, 0}));
    // Room for the count but not for the packets, so the packer must compare the whole size before
    // it writes.
    Bytes small(8);
    std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    EXPECT_EQ(orb_iot::container::pack_container(spans, small).status, Status::Capacity);
    EXPECT_EQ(small, Bytes(8));  // nothing written
}

TEST(Container, RefusesMalformedFraming) {
    // 23 bytes: 8 in front, then 4 + 3 and 4 + 4. So cut(10) ends inside the first length field,
    // the cut to 15 ends just before the second, and the cut to 22 leaves 3 of the 4 bytes the
    // last packet claims.
    const Bytes good = pack({{'R', 'O', 1}, {'R', 'O', 2, 3}});
    auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
    Bytes stray = good;
    stray.push_back(0);
    struct Case {
        Bytes data;
        Status status;
        std::uint32_t count, index;
        std::uint64_t claimed, remaining;
    };
    const Case cases[] = {
        {{}, Status::NotContainer, 0, 0, 0, 0},
        {{'O', 'R', 'B', 'S', 1}, Status::NotContainer, 0, 0, 0, 0},
        {{'O', 'R', 'B', 'F', 0, 0, 0, 0}, Status::NotContainer, 0, 0, 0, 0},
        {cut(10), Status::PacketMissing, 2, 0, 0, 0},
        {cut(good.size() - 8), Status::PacketMissing, 2, 1, 0, 0},
        {cut(good.size() - 1), Status::PacketShort, 2, 1, 4, 3},
        {stray, Status::StrayBytes, 2, 0, 0, 1},
        // A huge count ends at the bytes, a huge length is compared, not added.
        {{'O', 'R', 'B', 'S', 0xFF, 0xFF, 0xFF, 0xFF}, Status::PacketMissing, 0xFFFFFFFFu, 0, 0, 0},
        {{'O', 'R', 'B', 'S', 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Status::PacketShort, 1, 0,
         0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        std::vector<Slice> slices(4);
        const Scan scan = orb_iot::container::scan_container(c.data, slices);
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(scan.status, c.status);
        // Without a recognised container the other fields are not compared, so their zeros in the
        // table carry no meaning.
        if (c.status == Status::NotContainer) continue;
        EXPECT_EQ(scan.count, c.count);
        EXPECT_EQ(scan.index, c.index);
        EXPECT_EQ(scan.claimed, c.claimed);
        EXPECT_EQ(scan.remaining, c.remaining);
    }
}

}  // namespace
