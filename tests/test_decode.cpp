// Decoding: the worked packets of each layout, every kind of malformed
// packet, and what the C entry point writes (and leaves alone) in `out`.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "bitpack/payload_unpack.hpp"
#include "codec/reconstruct.hpp"
#include "test_support.hpp"

using namespace orb_iot;
using namespace orb_iot_test;

namespace {

// One valid packet at both stages of decoding. `packet` is hex: twelve header bytes, the payload,
// two checksum bytes. `tokens` is what unpacking must yield, each as {symbol, magnitude index,
// run}, and `samples` is what reconstruction makes of them. There is one sample more than the runs
// add up to, because the first comes from the header.
struct WorkedPacket {
    const char* layout;
    const char* packet;
    std::vector<RunToken> tokens;
    std::vector<double> samples;
};

// Built on the first call and kept for the whole run, so references into it stay valid. The order
// matters: other tests pick entry 0 as a plain bit packet of four samples and entry 2 as a byte
// packet of five.
const std::vector<WorkedPacket>& worked_packets() {
    // In the first packet, 64 00 is 100 units of 1/10000, a step of 0.01. Its payload 92 81 00 00
    // reads 1 001 001010 0000010, a run of 2 of code (1, 10), then 0 000 000000, a single zero
    // code, and five padding bits. In the second, 41 D5 40 reads 01 0000011 (zero run 3 + 2 = 5),
    // 10 101 010100 (a single code) and 00 (a single zero). Samples are spelled as repeated
    // additions because they are compared bit for bit, so the roundings must match too.
    static const std::vector<WorkedPacket> packets = {
        {"plain bit", "52 4F 01 41 04 00 00 00 C0 3F 64 00 92 81 00 00 8D 3F",
         {{1, 10, 2}, {0, 0, 1}},
         {1.5, 1.5 + 0.02, (1.5 + 0.02) + 0.02, (1.5 + 0.02) + 0.02}},
        {"zero-run bit", "53 4F 01 81 08 00 00 00 00 C0 C4 09 41 D5 40 FC 48",
         {{0, 0, 5}, {5, 20, 1}, {0, 0, 1}},
         {-2.0, -2.0, -2.0, -2.0, -2.0, -2.0, -3.5, -3.5}},
        {"byte", "52 4F 01 00 05 00 00 00 20 41 88 13 22 A2 B2 D1",
         {{1, 0, 2}, {5, 0, 2}},
         {10.0, 10.5, 11.0, 7.0, 3.0}},
        {"word", "52 4F 01 40 04 00 00 00 00 00 10 27 74 03 F8 2F",
         {{3, 40, 3}},
         {0.0, 34.0, 68.0, 102.0}},
    };
    return packets;
}

// Packets that the encoder's tests also pin byte for byte.
const std::vector<const char*> encoder_packets = {
    "53 4F 01 4D 06 00 00 00 00 00 71 02 C8 00 A4 7A 00 61 02",
    "52 4F 01 0C 06 00 00 00 00 00 71 02 22 41 22 64 FD",
    "53 4F 01 85 06 00 00 00 00 40 71 02 40 D9 FB 80 F6 8F",
    "52 4F 01 41 03 00 00 00 00 3F 71 02 23 D9 70 69 8A",
    "52 4F 01 41 01 00 00 00 C0 3F 0A 00 72 8E",
};

// Default capacity. It exceeds the sample count of every packet these tests decode successfully,
// so a result is cut short only where a test passes a smaller capacity.
constexpr std::uint32_t OUT = 64;

// `result` is the C return value: the number of samples written, or one of the error codes.
struct Decoded {
    std::int32_t result;
    std::vector<double> out;  // OUT elements, sentinel where not written
};

// Calls the C entry point on a buffer filled with the sentinel. The buffer has eight elements more
// than OUT, so a write just past the full capacity still lands in memory the test owns and shows
// up in `untouched_from`. The pointer is never null, even for capacity 0, so that case reaches the
// capacity check and not the null check.
Decoded decode(const Bytes& packet, std::uint32_t capacity = OUT, std::size_t len = SIZE_MAX) {
    Decoded d{0, std::vector<double>(OUT + 8, sentinel())};
    if (len == SIZE_MAX) len = packet.size();
    d.result = orb_iot_decode(packet.data(), static_cast<std::uint32_t>(len), d.out.data(), capacity);
    return d;
}

// Elements from `from` on still hold the sentinel.
::testing::AssertionResult untouched_from(const std::vector<double>& out, std::size_t from) {
    // Runs to the end of the vector and not just to the capacity, which takes in the eight spare
    // elements.
    for (std::size_t i = from; i < out.size(); ++i)
        if (!is_sentinel(out[i])) return ::testing::AssertionFailure() << "element " << i << " written";
    return ::testing::AssertionSuccess();
}

// Joins n copies of `unit`. It builds word payloads, where one token takes two bytes: 8193 copies
// of {0x00, 0x01} are 16386 bytes.
Bytes repeat(std::size_t n, std::initializer_list<std::uint8_t> unit) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), unit);
    return b;
}

}  // namespace

// Checks the two stages apart, so a failure tells whether unpacking or reconstruction went wrong.
TEST(WorkedPackets, UnpackToTheirTokensAndDecodeBitExactly) {
    for (const WorkedPacket& w : worked_packets()) {
        SCOPED_TRACE(w.layout);
        const Bytes packet = unhex(w.packet);
        UnpackedPacket unpacked;
        // The returned failure tests true on an error, hence ASSERT_FALSE for success. It must
        // stop the test here, because the token list is read next.
        ASSERT_FALSE(unpack_packet(packet, unpacked));
        EXPECT_EQ(tokens_of(unpacked.tokens), w.tokens);

        const Decoded d = decode(packet);
        ASSERT_EQ(d.result, static_cast<std::int32_t>(w.samples.size()));
        for (std::size_t i = 0; i < w.samples.size(); ++i)
            EXPECT_TRUE(same_bits(d.out[i], w.samples[i]))
                << "sample " << i << ": " << d.out[i] << " vs " << w.samples[i];
        EXPECT_TRUE(untouched_from(d.out, w.samples.size()));
    }
}

// A short buffer is no error: the result is the number of samples that fit, and these equal the
// start of the full decode. A packet of 4 samples is tried with capacities 1 to 6, so exact and
// oversized buffers are covered too.
TEST(WorkedPackets, EveryCapacityWritesExactlyThatPrefix) {
    for (const WorkedPacket& w : worked_packets()) {
        const auto n = static_cast<std::uint32_t>(w.samples.size());
        // Starts at 1 because capacity 0 gives an error code and not an empty prefix.
        for (std::uint32_t capacity = 1; capacity <= n + 2; ++capacity) {
            const Decoded d = decode(unhex(w.packet), capacity);
            const std::uint32_t expect = std::min(capacity, n);
            ASSERT_EQ(d.result, static_cast<std::int32_t>(expect)) << w.layout << " " << capacity;
            for (std::uint32_t i = 0; i < expect; ++i)
                EXPECT_TRUE(same_bits(d.out[i], w.samples[i]));
            EXPECT_TRUE(untouched_from(d.out, expect)) << w.layout << " capacity " << capacity;
        }
    }
}

// CRC-16 catches every error confined to 16 bits, so any single changed byte
// (checksum bytes included) must be refused, and nothing written.
TEST(WorkedPackets, EverySingleByteChangeIsRejected) {
    std::vector<Bytes> packets;
    for (const WorkedPacket& w : worked_packets()) packets.push_back(unhex(w.packet));
    for (const char* p : encoder_packets) packets.push_back(unhex(p));
    for (const Bytes& original : packets) {
        // Shared by every changed and shortened form of this packet and checked once at the end,
        // so a single stray write by any refused call is still seen.
        std::vector<double> out(OUT, sentinel());
        for (std::size_t at = 0; at < original.size(); ++at) {
            // Copied anew for each position, so a trial differs from the valid packet in byte `at`
            // and nowhere else.
            Bytes changed = original;
            for (unsigned v = 0; v < 256; ++v) {
                // This value would restore the valid packet, which decodes.
                if (v == original[at]) continue;
                changed[at] = static_cast<std::uint8_t>(v);
                ASSERT_EQ(orb_iot_decode(changed.data(), static_cast<std::uint32_t>(changed.size()),
                                         out.data(), OUT),
                          ORB_IOT_ERR_INVALID)
                    << hex(original) << ": byte " << at << " set to " << v;
            }
        }
        // Every shorter prefix is refused too.
        for (std::size_t len = 0; len < original.size(); ++len)
            ASSERT_EQ(orb_iot_decode(original.data(), static_cast<std::uint32_t>(len), out.data(), OUT),
                      ORB_IOT_ERR_INVALID)
                << hex(original) << " cut to " << len;
        EXPECT_TRUE(untouched_from(out, 0));
    }
}

// Each packet goes through both `unpack_packet` and the C entry point, which must agree that it is
// bad. Apart from the cases about the checksum itself and the 13 zero bytes, the packets carry a
// matching checksum, so the refusal has to come from the rule named in `what`.
TEST(Malformed, EachClassIsRejectedWithoutWriting) {
    const Bytes plain = unhex(worked_packets()[0].packet);
    // The magic picks the coding of the bit layout: 0x4F52 for plain bits, 0x4F53 for zero-run
    // bits. The top two flag bits hold the mode, and in modes 1 and 2 bit 0 separates the bit
    // layout (0x41, 0x81) from the word layout (0x40, 0x80).
    const auto header = [](std::uint16_t magic, std::uint8_t flags, std::uint16_t count) {
        HeaderFields f;
        f.magic = magic;
        f.flags = flags;
        f.sample_count = count;
        f.first = 1.0f;
        f.step_units = 100;
        return f;
    };
    // Changes one byte and then recomputes the checksum; without that, a wrong magic or version
    // would be refused for its checksum and the field check would go untested.
    const auto patched = [&](std::size_t at, std::uint8_t value) {
        Bytes p = plain;
        p[at] = value;
        return with_crc(p);
    };
    // The last two bytes of this packet differ (8D 3F), so swapping them really gives another
    // checksum.
    Bytes swapped = plain;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    // One byte below the minimum of 14, which is twelve header bytes and two checksum bytes.
    Bytes thirteen(plain.begin(), plain.begin() + 13);

    struct Case {
        const char* what;
        Bytes packet;
    };
    // In bit layouts the tokens must cover exactly count - 1 increments, and whatever follows must
    // be zero. With count 3 there is room for two increments, so a run of 3 fails, and so does a
    // run of 2 followed by a single. A run field of 0 is refused. The limit cases need one token
    // above 8192: 8193 zero tokens of 2 bits are 16386 bits, hence 2049 bytes, and 8193 plain
    // singles of 10 bits are 81930 bits, hence 10242 bytes. Their count of 8194 makes the token
    // limit the only rule broken.
    const Case cases[] = {
        {"13 bytes with a valid checksum", with_crc(thirteen)},
        {"13 zero bytes", Bytes(13, 0)},
        {"magic 0x4F4F", patched(0, 0x4F)},
        {"magic 4F 52 big-endian", [&] { Bytes p = plain; p[0] = 0x4F; p[1] = 0x52; return with_crc(p); }()},
        {"magic 0x4F54", patched(0, 0x54)},
        {"magic 0x4F51", patched(0, 0x51)},
        {"version 0", patched(2, 0)},
        {"version 2", patched(2, 2)},
        {"checksum bytes swapped", swapped},
        {"checksum off by one", [&] { Bytes p = plain; p.back() ^= 1; return p; }()},
        {"mode 3 (flags 0xC0)", make_packet(header(0x4F52, 0xC0, 1), {})},
        {"mode 3 (flags 0xC1)", patched(3, 0xC1)},
        {"mode 3 (flags 0xFF)", make_packet(header(0x4F53, 0xFF, 0), {})},
        {"word layout, odd length (15 bytes)", make_packet(header(0x4F52, 0x40, 4), {0x74})},
        {"word layout, valid word plus a byte", make_packet(header(0x4F52, 0x40, 4), {0x74, 0x03, 0x00})},
        {"plain bits, explicit run 0", make_packet(header(0x4F52, 0x41, 2), bits("1 001 000001 0000000 0 001 000001"))},
        {"zero-run bits, explicit run 0", make_packet(header(0x4F53, 0x41, 2), bits("11 001 000001 0000000 00"))},
        // The same with 100 bits after the bad token, so that it is read in
        // bulk rather than near the end.
        {"plain bits, explicit run 0 early in a long payload",
         make_packet(header(0x4F52, 0x41, 12), bits("1 001 000001 0000000" + std::string(10, '0') + " 0 001 000001" + std::string(90, '0')))},
        {"zero-run bits, explicit run 0 early in a long payload",
         make_packet(header(0x4F53, 0x41, 12), bits("11 001 000001 0000000" + std::string(20, '0') + " 10 001 000001" + std::string(90, '0')))},
        {"plain bits, run past the samples", make_packet(header(0x4F52, 0x41, 3), bits("1 001 000001 0000011"))},
        {"plain bits, second token past the samples",
         make_packet(header(0x4F52, 0x41, 3), bits("1 001 000001 0000010 0 001 000001"))},
        {"zero-run bits, zero run past the samples", make_packet(header(0x4F53, 0x81, 2), bits("01 0000000"))},
        {"plain bits, non-zero padding", make_packet(header(0x4F52, 0x41, 2), bits("0 001 000001 000001"))},
        {"zero-run bits, non-zero byte after the tokens",
         make_packet(header(0x4F53, 0x41, 6), [] { Bytes b = bits("11 001 000001 0000010 00 00 00"); b.push_back(0x80); return b; }())},
        {"bit layout, one sample, stray bit", make_packet(header(0x4F52, 0x41, 1), {0x01})},
        {"bit layout, no samples, stray bit", make_packet(header(0x4F53, 0x81, 0), {0x80})},
        {"plain bits, empty payload for 2 samples", make_packet(header(0x4F52, 0x41, 2), {})},
        {"zero-run bits, empty payload for 2 samples", make_packet(header(0x4F53, 0x41, 2), {})},
        {"plain bits, token cut short", make_packet(header(0x4F52, 0x41, 3), bits("1 001 00000"))},
        {"zero-run bits, run field cut short", make_packet(header(0x4F53, 0x41, 3), bits("11 001 000001 00"))},
        {"zero-run bits, prefix cut short", make_packet(header(0x4F53, 0x41, 9), bits("00 00 00 00"))},
        {"byte layout, 8193 tokens", make_packet(header(0x4F52, 0x00, 9000), Bytes(8193, 0x01))},
        {"word layout, 8193 tokens", make_packet(header(0x4F52, 0x40, 9000), repeat(8193, {0x00, 0x01}))},
        // 8193 zero tokens of run 1 are 16386 zero bits.
        {"zero-run bits, 8193 tokens", make_packet(header(0x4F53, 0x41, 8194), Bytes(2049, 0x00))},
        {"plain bits, 8193 tokens", make_packet(header(0x4F52, 0x41, 8194), Bytes(10242, 0x00))},
        // ... also with plenty of (zero) bits left after the 8193rd token.
        {"zero-run bits, 8193 tokens, then zero bytes", make_packet(header(0x4F53, 0x41, 8194), Bytes(2049 + 16, 0x00))},
        {"plain bits, 8193 tokens, then zero bytes", make_packet(header(0x4F52, 0x41, 8194), Bytes(10242 + 16, 0x00))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnpackedPacket unpacked;
        EXPECT_EQ(unpack_packet(c.packet, unpacked), CodecError::Unpack);
        // With capacity 0 the answer must still be INVALID: a bad packet is reported ahead of a
        // useless buffer.
        for (const std::uint32_t capacity : {OUT, 0u}) {
            const Decoded d = decode(c.packet, capacity);
            EXPECT_EQ(d.result, ORB_IOT_ERR_INVALID) << "capacity " << capacity;
            EXPECT_TRUE(untouched_from(d.out, 0));
        }
    }
}

// Packets at the edge of what is allowed. None of them may be refused, and the tokens must come
// out exactly as listed.
TEST(Unpack, AcceptedCodings) {
    const auto header = [](std::uint16_t magic, std::uint8_t flags, std::uint16_t count) {
        HeaderFields f;
        f.magic = magic;
        f.flags = flags;
        f.sample_count = count;
        return f;
    };
    struct Case {
        const char* what;
        Bytes packet;
        std::vector<RunToken> tokens;
    };
    // A byte token is 3 bits of symbol and 5 of run: 0x21 is 001 00001, a run of 1, and 0xE0 has
    // run 0 and yields nothing. A word token is 3 bits of symbol, 6 of magnitude and 7 of run,
    // high byte first: 74 03 is 011 101000 0000011, or {3, 40, 3}. Both layouts take either magic.
    // The zero-run field stores the run less 2, so k = 127 means 129. With at most one sample a
    // bit payload holds no tokens and may only be zero bytes.
    const Case cases[] = {
        {"byte layout skips run-0 bytes", make_packet(header(0x4F52, 0x00, 9), {0x00, 0xE0, 0x21, 0xE0}), {{1, 0, 1}}},
        {"byte layout with flags bit 0", make_packet(header(0x4F52, 0x01, 3), {0x22}), {{1, 0, 2}}},
        {"byte layout with magic 0x4F53", make_packet(header(0x4F53, 0x00, 3), {0xBF}), {{5, 0, 31}}},
        {"byte layout, empty payload", make_packet(header(0x4F52, 0x00, 100), {}), {}},
        {"word layout skips run-0 words", make_packet(header(0x4F52, 0x40, 4), {0x00, 0x80, 0x74, 0x03}), {{3, 40, 3}}},
        {"word layout with magic 0x4F53", make_packet(header(0x4F53, 0x80, 4), {0xFF, 0xFF}), {{7, 63, 127}}},
        {"bit layout, one sample, empty", make_packet(header(0x4F52, 0x41, 1), {}), {}},
        {"bit layout, one sample, zero bytes", make_packet(header(0x4F53, 0x41, 1), {0x00, 0x00}), {}},
        {"bit layout, no samples", make_packet(header(0x4F52, 0xBF, 0), {}), {}},
        {"plain bits, run 127", make_packet(header(0x4F52, 0x41, 128), bits("1 001 000001 1111111")), {{1, 1, 127}}},
        {"plain bits, singles", make_packet(header(0x4F52, 0x41, 3), bits("0 111 111111 0 000 000000")), {{7, 63, 1}, {0, 0, 1}}},
        {"zero-run bits, k = 127 is a run of 129", make_packet(header(0x4F53, 0x41, 130), bits("01 1111111")), {{0, 0, 129}}},
        {"zero-run bits, k = 0 is a run of 2", make_packet(header(0x4F53, 0x41, 3), bits("01 0000000")), {{0, 0, 2}}},
        {"zero-run bits, symbol 0 with a magnitude", make_packet(header(0x4F53, 0x41, 2), bits("10 000 000101")), {{0, 5, 1}}},
        {"zero-run bits, ends on a byte, then zero bytes",
         make_packet(header(0x4F53, 0x41, 6), [] { Bytes b = bits("11 001 000001 0000010 00 00 00"); b.push_back(0); b.push_back(0); return b; }()),
         {{1, 1, 2}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnpackedPacket unpacked;
        ASSERT_FALSE(unpack_packet(c.packet, unpacked));
        EXPECT_EQ(tokens_of(unpacked.tokens), c.tokens);
    }
}

// The accepting side of the limit that the malformed cases overstep by one token.
TEST(Unpack, TokenLimitIs8192InEveryLayout) {
    const auto packet = [](std::uint16_t magic, std::uint8_t flags, std::uint16_t count, Bytes payload) {
        HeaderFields f;
        f.magic = magic;
        f.flags = flags;
        f.sample_count = count;
        return make_packet(f, payload);
    };
    // 8192 zero tokens of 2 bits fill 2048 bytes and 8192 plain singles of 10 bits fill 10240,
    // both without padding. The count 8193 is the first sample plus one per token. The last two
    // add 16 zero bytes, which must be taken as padding and not as a 8193rd token. Byte and word
    // runs need not match the count, so 9000 does there.
    const Bytes full[] = {
        packet(0x4F52, 0x00, 9000, Bytes(8192, 0x01)),
        packet(0x4F52, 0x40, 9000, repeat(8192, {0x00, 0x01})),
        packet(0x4F53, 0x41, 8193, Bytes(2048, 0x00)),
        packet(0x4F52, 0x41, 8193, Bytes(10240, 0x00)),
        packet(0x4F53, 0x41, 8193, Bytes(2048 + 16, 0x00)),
        packet(0x4F52, 0x41, 8193, Bytes(10240 + 16, 0x00)),
    };
    for (const Bytes& p : full) {
        UnpackedPacket unpacked;
        // The message shows the twelve header bytes only; the payloads run to thousands of bytes.
        ASSERT_FALSE(unpack_packet(p, unpacked)) << hex(Bytes(p.begin(), p.begin() + 12));
        EXPECT_EQ(unpacked.tokens.count, 8192u);
    }
}

// A null pointer is reported before the length and the capacity are looked at: a 3-byte packet and
// a capacity of 0, both errors in themselves, still give NULL.
TEST(DecodeEntry, NullPointersComeFirst) {
    const Bytes p = unhex(worked_packets()[2].packet);
    double out[8];
    EXPECT_EQ(orb_iot_decode(nullptr, static_cast<std::uint32_t>(p.size()), out, 8), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_decode(p.data(), static_cast<std::uint32_t>(p.size()), nullptr, 8), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_decode(nullptr, 0, nullptr, 0), ORB_IOT_ERR_NULL);
    EXPECT_EQ(orb_iot_decode(p.data(), 3, nullptr, 0), ORB_IOT_ERR_NULL);
}

// CAPACITY is the answer only for a packet that is otherwise valid. Once its last checksum byte is
// flipped, the same call gives INVALID.
TEST(DecodeEntry, CapacityZero) {
    const Bytes valid = unhex(worked_packets()[2].packet);
    EXPECT_EQ(decode(valid, 0).result, ORB_IOT_ERR_CAPACITY);
    EXPECT_TRUE(untouched_from(decode(valid, 0).out, 0));
    Bytes broken = valid;
    broken.back() ^= 0xFF;
    EXPECT_EQ(decode(broken, 0).result, ORB_IOT_ERR_INVALID);
}

// A count of 0 decodes to 0 samples, and even the first sample in the header is not written.
// Capacity 0 remains an error although nothing would need the room.
TEST(DecodeEntry, PacketOfNoSamples) {
    for (const std::uint8_t flags : {0x00, 0x41, 0x40}) {
        HeaderFields f;
        f.flags = flags;
        f.sample_count = 0;
        f.first = 5.0f;
        // The word packet carries a real token, 001 000000 0000001, a run of 1. It must be
        // accepted and still produce nothing.
        const Bytes p = make_packet(f, flags == 0x40 ? Bytes{0x20, 0x01} : Bytes{});
        const Decoded one = decode(p, 1);
        EXPECT_EQ(one.result, 0) << int{flags};
        EXPECT_TRUE(untouched_from(one.out, 0));
        EXPECT_EQ(decode(p, 0).result, ORB_IOT_ERR_CAPACITY);
    }
}

// For these layouts the result is the smaller of the count and one more than the sum of the runs.
// Too few or too many increments is no error, unlike in the bit layouts.
TEST(DecodeEntry, ByteAndWordRunsNeedNotMatchTheSampleCount) {
    struct Case {
        std::uint8_t flags;
        std::uint16_t count;
        Bytes payload;
        std::int32_t result;
    };
    // 0x22 is 001 00010, a run of 2, and 0x2A is 001 01010, a run of 10. The word 20 FF is 001
    // 000001 1111111, a run of 127, so two of them ask for 254 increments.
    const Case cases[] = {
        {0x00, 5, {0x22}, 3},                    // runs sum to 2: three samples
        {0x00, 5, {0x2A}, 5},                    // runs sum to 10: cut at 5
        {0x00, 5, {}, 1},                        // no tokens: the first sample alone
        {0x40, 5, {0x20, 0x81}, 2},              // word: one sample after the first
        {0x40, 3, {0x20, 0xFF, 0x20, 0xFF}, 3},  // word: 254 steps cut at 3
    };
    for (const Case& c : cases) {
        HeaderFields f;
        f.flags = c.flags;
        f.sample_count = c.count;
        f.first = 1.0f;
        f.step_units = 10000;
        const Decoded d = decode(make_packet(f, c.payload), OUT);
        EXPECT_EQ(d.result, c.result) << hex(c.payload);
        EXPECT_TRUE(untouched_from(d.out, static_cast<std::size_t>(c.result)));
    }
}

// Pins the floating-point steps themselves: how the first sample widens, how the step is formed
// and in which order increments are added. Each expected value is written as the same operations,
// since an algebraically equal form may differ in the last bit.
TEST(DecodeEntry, ReconstructionArithmetic) {
    struct Case {
        const char* what;
        std::uint8_t flags;
        float first;
        std::uint16_t step_units;
        Bytes payload;
        std::vector<double> samples;
    };
    const double nan = std::nan("");
    // Adding a zero increment to -0.0 gives +0.0, so only the first sample keeps its sign;
    // skipping zero increments would leave -0.0 throughout. Three additions of 0.0001 are not
    // replaced by one multiplication, and the step is units / 10000.0, not units * 0.0001. In the
    // last case index 63 of symbol 6 moves 255 steps down, from 100 to -155 to -410.
    const Case cases[] = {
        {"binary32 first sample widens exactly", 0x00, 0.1f, 1, {}, {0.10000000149011612}},
        {"step units 0 repeats the start", 0x00, 2.5f, 0, {0x25, 0xE1}, {2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5}},
        {"minus zero start then zero increments", 0x00, -0.0f, 100, {0x02}, {-0.0, 0.0, 0.0}},
        {"minus zero start, magnitude mode", 0x41, -0.0f, 100, bits("1 000 000000 0000010"), {-0.0, 0.0, 0.0}},
        {"NaN start stays NaN", 0x00, std::nanf(""), 100, {0x22}, {nan, nan, nan}},
        {"infinite start stays infinite", 0x41, -INFINITY, 100, bits("0 001 111111"), {-INFINITY, -INFINITY}},
        {"increments add one at a time", 0x00, 0.0f, 1, {0x23}, {0.0, 0.0001, 0.0001 + 0.0001, 0.0001 + 0.0001 + 0.0001}},
        {"one division for the step", 0x41, 0.0f, 3, bits("0 001 000000"), {0.0, 3.0 / 10000.0}},
        {"falling levels", 0x81, 100.0f, 10000, bits("1 110 111111 0000010"), {100.0, -155.0, -410.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderFields f;
        f.flags = c.flags;
        f.sample_count = static_cast<std::uint16_t>(c.samples.size());
        f.first = c.first;
        f.step_units = c.step_units;
        const Decoded d = decode(make_packet(f, c.payload));
        ASSERT_EQ(d.result, static_cast<std::int32_t>(c.samples.size()));
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            // A NaN is only required to be some NaN; its bits are not compared. All other values
            // are compared by bits, which tells -0.0 from 0.0.
            if (std::isnan(c.samples[i]))
                EXPECT_TRUE(std::isnan(d.out[i])) << i;
            else
                EXPECT_TRUE(same_bits(d.out[i], c.samples[i])) << i << ": " << d.out[i];
        }
    }
}

TEST(DecodeEntry, PresetAndAdaptiveBitsDoNotChangeSamples) {
    const WorkedPacket& w = worked_packets()[0];
    const Bytes base = unhex(w.packet);
    // The even values 0 to 62 run through all settings of flag bits 1 to 5.
    for (std::uint8_t low = 0; low < 64; low += 2) {  // preset and adaptive; bit 0 stays set
        Bytes p = base;
        p[3] = static_cast<std::uint8_t>(0x41 | low);
        // The flags byte is covered by the checksum, so it has to be recomputed after the change.
        const Decoded d = decode(with_crc(p));
        ASSERT_EQ(d.result, 4);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(d.out[i], w.samples[i]));
    }
}

// Header and checksum alone, 14 bytes: the single sample comes from the header field.
TEST(DecodeEntry, ShortestPacket) {
    HeaderFields f;
    f.sample_count = 1;
    f.first = 42.0f;
    const Decoded d = decode(make_packet(f, {}));
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.out[0], 42.0);
    EXPECT_TRUE(untouched_from(d.out, 1));
}

// Unpacking only yields codes below 512, but reconstruction checks the whole
// list before writing, wherever the bad code sits (the list is read several
// tokens at a time, with a tail).
TEST(Reconstruct, CodeOutsideTheAlphabetWritesNothing) {
    // Nine tokens are pushed, so the positions are the first, two in the middle and the last.
    for (std::uint32_t at : {0u, 3u, 5u, 8u}) {
        auto packet = std::make_unique<UnpackedPacket>();
        packet->header.mode = 1;
        packet->header.sample_count = 10;
        packet->header.step_units = 100;
        for (std::uint32_t i = 0; i < 9; ++i) ASSERT_TRUE(packet->tokens.push({1, 2, 1}));
        // The code sits in the low bits and the run from bit 16 up. Symbol and magnitude fill nine
        // bits, so 511 is the largest valid code and 512 the first bad one; the run of 1 keeps the
        // rest of the token in order.
        packet->tokens.items[at] = RunToken::of_word(512u | 1u << 16);
        std::vector<double> out(12, 7.0);
        const Expected<std::uint32_t> written = reconstruct_into(*packet, out.data(), 10);
        ASSERT_FALSE(written) << "bad code at " << at;
        EXPECT_EQ(written.error(), CodecError::Decode);
        // With the bad code at position 8, eight good tokens come before it. Samples written while
        // checking would show up here.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 7.0; }));
    }
}
