// The two-pass decoder of the microcontroller build against the host's
// token-list decoder (orb_iot_decode): the same result and the same samples,
// and nothing else written, for the check image's table of malformed packets,
// for every real series under every preset, and for random payloads of every
// layout behind a valid header and checksum.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "device/two_pass_decode.hpp"
#include "malformed_packets.hpp"
#include "test_support.hpp"

namespace {

using orb_iot_test::Bytes;
using orb_iot_test::same_bits;
using orb_iot_test::sentinel;

// Decodes `p` both ways into sentinel-filled arrays with some room past the
// capacity; every element must agree, written or not.
void expect_same(const std::uint8_t* p, std::size_t length, std::uint32_t capacity, const std::string& what) {
    std::vector<double> host(capacity + 8, sentinel()), twin(capacity + 8, sentinel());
    const std::int32_t expected = orb_iot_decode(p, static_cast<std::uint32_t>(length), host.data(), capacity);
    const auto got = orb_iot::device::decode_two_pass({p, length}, twin.data(), capacity);
    const std::int32_t code = got ? static_cast<std::int32_t>(got.value())
        : got.error() == orb_iot::CodecError::Pack ? ORB_IOT_ERR_CAPACITY : ORB_IOT_ERR_INVALID;
    ASSERT_EQ(code, expected) << what << ", capacity " << capacity;
    for (std::size_t i = 0; i < twin.size(); ++i)
        ASSERT_TRUE(same_bits(twin[i], host[i])) << what << ", capacity " << capacity << ", element " << i;
}

std::uint32_t own_count(const std::uint8_t* p, std::size_t length) {
    return length >= 6 ? static_cast<std::uint32_t>(p[4] | p[5] << 8) : 0;
}

TEST(TwoPassDecoder, MalformedTable) {
    std::vector<std::uint8_t> buffer(orb_iot_malformed::MAX_LENGTH);
    for (std::size_t i = 0; i < orb_iot_malformed::CASE_COUNT; ++i) {
        const orb_iot_malformed::Case c = orb_iot_malformed::make_case(i, buffer.data());
        if (c.length == 0) continue;
        // An exactly sized copy, so that AddressSanitizer sees a read past it.
        const Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.length));
        const std::uint32_t own = own_count(packet.data(), packet.size());
        for (const std::uint32_t capacity : {0u, 1u, 3u, own, own + 5})
            expect_same(packet.data(), packet.size(), capacity, c.name);
    }
}

TEST(TwoPassDecoder, RealSeriesUnderEveryPreset) {
    for (const auto& series : orb_iot_test::repository_series()) {
        const std::uint32_t n = static_cast<std::uint32_t>(series.values.size());
        Bytes packet(ORB_IOT_ENCODE_BOUND(n));
        for (orb_iot_config config : orb_iot_test::all_presets())
            for (const std::uint8_t mode : {0, 1}) {
                config.mode = mode;
                const std::int32_t length = orb_iot_encode(series.values.data(), n, &config, packet.data(),
                                                           static_cast<std::uint32_t>(packet.size()));
                if (length < 0) continue;  // too many tokens for one packet
                for (const std::uint32_t capacity : {n, n / 2, 1u})
                    expect_same(packet.data(), static_cast<std::size_t>(length), capacity,
                                series.name + " mode " + std::to_string(mode));
            }
    }
}

TEST(TwoPassDecoder, RandomPayloadsOfEveryLayout) {
    struct Layout {
        std::uint16_t magic;
        std::uint8_t flags;
    };
    // Byte, word, plain bit and zero-run bit layouts; mode 3 too, refused.
    const Layout layouts[] = {{0x4F52, 0x00}, {0x4F52, 0x40}, {0x4F52, 0x41}, {0x4F53, 0x81}, {0x4F52, 0xC1}};
    std::mt19937 random(15);
    for (const Layout& layout : layouts)
        for (int round = 0; round < 4000; ++round) {
            const auto sample_count = static_cast<std::uint16_t>(random() % 40);
            orb_iot_test::HeaderFields h;
            h.magic = layout.magic;
            h.flags = layout.flags;
            h.sample_count = sample_count;
            h.first = 1.5f;
            h.step_units = static_cast<std::uint16_t>(1 + random() % 3000);
            // Payloads with many zero bytes, so that valid streams are common.
            Bytes payload(random() % 24);
            for (auto& byte : payload) byte = random() % 2 == 0 ? 0 : static_cast<std::uint8_t>(random());
            const Bytes packet = orb_iot_test::make_packet(h, payload);
            for (const std::uint32_t capacity : {0u, 5u, std::uint32_t{sample_count}})
                expect_same(packet.data(), packet.size(), capacity, "random " + std::to_string(round));
        }
}

}  // namespace
