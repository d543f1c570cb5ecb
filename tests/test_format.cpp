// The packet frame: checksum, header parsing, the bit streams and the
// alphabet's constant tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "bitpack/bit_reader.hpp"
#include "bitpack/bit_writer.hpp"
#include "codec/alphabet.hpp"
#include "codec/packet_header.hpp"
#include "test_support.hpp"

using namespace orb_iot;
using namespace orb_iot_test;

// The result depends on a start value of 0xFFFF and the polynomial 0x1021, shifted most
// significant bit first. The nine ASCII digits give the usual check value for those parameters, so
// a wrong start value, polynomial or bit order shows up here.
TEST(Checksum, CheckValueAndTableEntries) {
    const std::string text = "123456789";
    EXPECT_EQ(packet_crc16(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
              0x29B1);
    // With no bytes to fold in, the start value comes back unchanged; the null pointer goes with a
    // length of 0.
    EXPECT_EQ(packet_crc16(nullptr, 0), 0xFFFF);
    EXPECT_EQ(CRC_TABLE[0], 0x0000);
    EXPECT_EQ(CRC_TABLE[1], 0x1021);
    EXPECT_EQ(CRC_TABLE[2], 0x2042);
    EXPECT_EQ(CRC_TABLE[255], 0x1EF0);
    for (unsigned i = 0; i < 256; ++i) {
        // Entry i is the CRC of the single byte i with initial value 0.
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        // For entry 1, 0x0100 reaches 0x8000 after seven shifts and the eighth brings in the
        // polynomial, giving 0x1021. Entry 2 gets there one shift sooner, so its last step doubles
        // 0x1021 to 0x2042.
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        ASSERT_EQ(CRC_TABLE[i], crc) << "entry " << i;
    }
}

// The codec folds eight bytes at a time, or sixteen where the processor
// multiplies carry-less (from 64 bytes on); every length and alignment must
// still give the plain bitwise CRC.
TEST(Checksum, AgreesWithBitwiseCrcAtEveryLengthAndOffset) {
    std::mt19937 rng(12345);
    Bytes buffer(600);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
    // Eight offsets cover every start position within an eight-byte word, and the lengths run from
    // zero to the end of the buffer, well past the 64-byte switch. The fixed seed makes a failing
    // pair repeatable.
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t len = 0; len + offset <= buffer.size(); ++len)
            ASSERT_EQ(packet_crc16(buffer.data() + offset, len),
                      reference_crc16(buffer.data() + offset, len))
                << "offset " << offset << " length " << len;
}

TEST(Header, ReadsEveryField) {
    HeaderFields f;
    f.magic = 0x4F53;
    f.flags = 0xBF;  // mode 2, preset 15, adaptive, bit layout
    // The two bytes of this value differ, as do those of 0xCAFE below, so reading either field in
    // the wrong byte order changes the result. Both also have the top bit set, which a signed
    // 16-bit read would turn negative.
    f.sample_count = 0xBEEF;
    f.first = -2.5f;
    f.step_units = 0xCAFE;
    const Bytes p = make_packet(f, {});
    const auto h = parse_header(p);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h.value().zero_run);
    EXPECT_EQ(h.value().mode, 2);
    EXPECT_TRUE(h.value().bit_layout);
    EXPECT_TRUE(h.value().adaptive);
    EXPECT_EQ(h.value().preset_id, 15);
    EXPECT_EQ(h.value().sample_count, 0xBEEF);
    EXPECT_EQ(h.value().first_sample, -2.5f);
    EXPECT_EQ(h.value().step_units, 0xCAFE);
    EXPECT_EQ(h.value().layout(), PayloadLayout::BitZeroRun);
}

TEST(Header, LayoutFollowsModeBitLayoutAndMagic) {
    struct Case {
        std::uint16_t magic;
        std::uint8_t flags;
        PayloadLayout layout;
    };
    // The top two flag bits hold the mode and decide first: 0x3F has bit 0 set but mode 0, so it
    // is still Byte. In modes 1 and 2 bit 0 separates Word from the bit layouts, and only then
    // does the magic choose between BitPlain and BitZeroRun.
    const Case cases[] = {
        {0x4F52, 0x00, PayloadLayout::Byte},       {0x4F53, 0x00, PayloadLayout::Byte},
        {0x4F52, 0x01, PayloadLayout::Byte},       // bit 0 means nothing in mode 0
        {0x4F53, 0x3F, PayloadLayout::Byte},       {0x4F52, 0x40, PayloadLayout::Word},
        {0x4F53, 0x40, PayloadLayout::Word},       {0x4F52, 0x80, PayloadLayout::Word},
        {0x4F52, 0x41, PayloadLayout::BitPlain},   {0x4F52, 0xBF, PayloadLayout::BitPlain},
        {0x4F53, 0x41, PayloadLayout::BitZeroRun}, {0x4F53, 0x81, PayloadLayout::BitZeroRun},
    };
    for (const Case& c : cases) {
        HeaderFields f;
        f.magic = c.magic;
        f.flags = c.flags;
        const auto h = parse_header(make_packet(f, {}));
        ASSERT_TRUE(h) << std::hex << c.magic << " " << int{c.flags};
        EXPECT_EQ(h.value().layout(), c.layout) << std::hex << c.magic << " " << int{c.flags};
    }
}

TEST(Header, AnyFirstSampleBitPatternPasses) {
    for (const float first : {std::nanf(""), INFINITY, -INFINITY, -0.0f, 1e-45f}) {
        HeaderFields f;
        f.first = first;
        const auto h = parse_header(make_packet(f, {}));
        ASSERT_TRUE(h);
        const float stored = h.value().first_sample;
        // The bytes are compared because == would reject an equal NaN and accept +0.0 in place of
        // -0.0.
        EXPECT_EQ(std::memcmp(&stored, &first, 4), 0);
    }
}

TEST(BitReader, ReadsMostSignificantBitFirst) {
    // 0xA5 is 101 001 0 1 in the order read, hence 5, 1, 0 and 1; a ninth bit does not exist.
    const Bytes payload = {0xA5};
    BitReader r(payload);
    unsigned v = 99;
    ASSERT_TRUE(r.read_bits(3, v));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(r.read_bits(3, v));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(r.position(), 6u);
    ASSERT_TRUE(r.read_bit(v));
    EXPECT_EQ(v, 0u);
    ASSERT_TRUE(r.read_bit(v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(r.read_bit(v));
}

TEST(BitReader, FieldsAcrossByteBoundaries) {
    // 7-bit fields over 0b10110011 0b01011100 0b11110000: 1011001 1010111 0011110 000
    const Bytes payload = {0xB3, 0x5C, 0xF0};
    BitReader r(payload);
    unsigned v = 0;
    ASSERT_TRUE(r.read_bits(7, v));
    EXPECT_EQ(v, 0b1011001u);
    // This field joins the last bit of 0xB3 to the first six of 0x5C: 1 and 010111.
    ASSERT_TRUE(r.read_bits(7, v));
    EXPECT_EQ(v, 0b1010111u);
    ASSERT_TRUE(r.read_bits(7, v));
    EXPECT_EQ(v, 0b0011110u);
    // Three of the 24 bits are left, too few for seven, so the read fails and the position stays
    // at 21. The shorter read after it can still take them.
    EXPECT_FALSE(r.read_bits(7, v));
    EXPECT_EQ(r.position(), 21u);
    ASSERT_TRUE(r.read_bits(3, v));
    EXPECT_EQ(v, 0u);
}

TEST(BitReader, FailedReadConsumesNothing) {
    const Bytes payload = {0xFF};
    BitReader r(payload);
    unsigned v = 0;
    ASSERT_TRUE(r.read_bits(5, v));
    EXPECT_FALSE(r.read_bits(4, v));
    EXPECT_EQ(r.position(), 5u);
    ASSERT_TRUE(r.read_bits(3, v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(r.position(), 8u);
    // At the end of the payload no bits remain, so the answer is true even though the byte was
    // 0xFF.
    EXPECT_TRUE(r.rest_is_zero());
}

TEST(BitReader, EmptyPayload) {
    BitReader r(std::span<const std::uint8_t>{});
    unsigned v = 0;
    EXPECT_FALSE(r.read_bit(v));
    EXPECT_FALSE(r.read_bits(1, v));
    EXPECT_TRUE(r.rest_is_zero());
}

TEST(BitReader, RestIsZero) {
    struct Case {
        Bytes payload;
        unsigned skip;
        bool zero;
    };
    // Only bits from the skip position on count. Skipping 4 bits of 0xF8 leaves its fifth bit, a
    // one, while skipping 4 of 0xF0 leaves only zeros. The last case has its set bit two bytes
    // after the one where the search starts.
    const Case cases[] = {
        {{0x00, 0x01}, 0, false}, {{0x00, 0x00}, 0, true},  {{0x00, 0x01}, 15, false},
        {{0x00, 0x01}, 16, true}, {{0xF0, 0x00}, 4, true},  {{0xF8, 0x00}, 4, false},
        {{0xFF}, 8, true},        {{0x01}, 7, false},       {{0x00, 0x00, 0x80}, 3, false},
    };
    for (const Case& c : cases) {
        BitReader r(c.payload);
        r.skip(c.skip);
        EXPECT_EQ(r.rest_is_zero(), c.zero) << hex(c.payload) << " at " << c.skip;
        // Asking about the rest must not move the reader.
        EXPECT_EQ(r.position(), c.skip);
    }
}

TEST(BitWriter, PacksFieldsAndPadsWithZeros) {
    Bytes out(16, 0xEE);
    // Writing starts at index 12. The fields 1, 101 and 100001 join to 11011000 01, and finish()
    // fills the second byte with six zeros, giving 0xD8 0x40 and an index one past the last byte
    // stored.
    BitWriter w(out.data(), out.size(), 12);
    ASSERT_TRUE(w.write_bits(1, 1));
    ASSERT_TRUE(w.write_bits(5, 3));
    ASSERT_TRUE(w.write_bits(33, 6));
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(w.index(), 14u);
    EXPECT_EQ(out[12], 0xD8);
    EXPECT_EQ(out[13], 0x40);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0xEE);
    EXPECT_EQ(out[14], 0xEE);
}

TEST(BitWriter, WhatItWritesTheReaderReadsBack) {
    std::mt19937 rng(7);
    std::vector<std::pair<unsigned, unsigned>> fields;  // (value, width)
    for (int i = 0; i < 500; ++i) {
        // Widths run from 1 to 18, so 500 fields need at most 9000 bits, or 1125 bytes, and the
        // buffer always keeps a filler byte after the output.
        const unsigned n = 1 + rng() % 18;
        fields.push_back({static_cast<unsigned>(rng()) & ((1u << n) - 1), n});
    }
    Bytes out(2000, 0xEE);
    BitWriter w(out.data(), out.size(), 0);
    std::uint64_t total = 0;
    for (const auto& [value, n] : fields) {
        ASSERT_TRUE(w.write_bits(value | (~0u << n), n));  // bits above n are ignored
        total += n;
    }
    ASSERT_TRUE(w.finish());
    ASSERT_EQ(w.index(), (total + 7) / 8);
    BitReader r(std::span<const std::uint8_t>(out.data(), w.index()));
    for (const auto& [value, n] : fields) {
        unsigned got = 0, part = 0;
        // Fields are read back in pieces of at most 7 bits, high bits first, so each piece is
        // appended below the earlier ones; an 18-bit field arrives as 7, 7 and 4.
        for (unsigned left = n; left > 0;) {
            const unsigned take = left > 7 ? 7 : left;
            ASSERT_TRUE(r.read_bits(take, part));
            got = (got << take) | part;
            left -= take;
        }
        ASSERT_EQ(got, value);
    }
    // What remains is less than one byte of padding.
    EXPECT_TRUE(r.rest_is_zero());
    EXPECT_EQ(out[w.index()], 0xEE);
}

// A writer that runs out of room has stored every byte that fitted and none
// beyond the capacity, whichever way the bytes were going to be stored.
TEST(BitWriter, NeverStoresAtOrBeyondCapacity) {
    // Starting at index 12, these capacities leave room for 0 to 11 bytes, while 40 fields of 18
    // bits would need 90, so every round must fail.
    for (std::size_t capacity = 12; capacity < 24; ++capacity) {
        Bytes out(32, 0xEE);
        BitWriter w(out.data(), capacity, 12);
        bool ok = true;
        // The field is 10 repeated nine times, so every full byte of the stream is 0xAA. That can
        // never be mistaken for the 0xEE filler, which lets the loops below tell stored bytes from
        // untouched ones.
        for (int i = 0; i < 40 && ok; ++i) ok = w.write_bits(0x2AAAA, 18);
        ok = ok && w.finish();
        EXPECT_FALSE(ok) << capacity;
        for (std::size_t i = 12; i < capacity; ++i) EXPECT_NE(out[i], 0xEE) << capacity << " " << i;
        for (std::size_t i = capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "capacity " << capacity << " byte " << i;
    }
}

// The tables are compared entry by entry because the levels repeat and grow unevenly, and the
// multipliers have no -4 to match the 4.
TEST(Alphabet, TablesAreThoseOfTheFormat) {
    const std::array<std::uint16_t, 64> levels = {
        1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  3,   3,   3,   3,   4,   4,   4,   5,   5,   6,   6,
        7,  8,  8,  9,  10, 11, 12, 13, 14, 15, 17, 18,  20,  22,  24,  26,  28,  31,  34,  37,  40,  44,
        48, 52, 57, 62, 68, 74, 81, 89, 97, 106, 115, 126, 138, 150, 164, 179, 196, 214, 233, 255};
    EXPECT_EQ(LEVELS, levels);
    const std::array<double, 8> multipliers = {0.0, 1.0, 2.0, 4.0, 8.0, -8.0, -2.0, -1.0};
    EXPECT_EQ(MULTIPLIERS, multipliers);
}

TEST(Alphabet, Increment) {
    struct Case {
        std::uint8_t mode, symbol, magnitude;
        double unit, expected;
    };
    // 0.01 has no exact double value, so the expected results are products computed the same way
    // instead of decimals such as 2.55, which could differ in the last bit.
    const double unit = 0.01;
    // In mode 0 the symbol picks a multiplier: symbol 5 gives -8 * 0.5 = -4. In modes 1 and 2 the
    // size comes from LEVELS and the symbol sets only the sign or zero: symbol 6 with magnitude 4
    // gives -LEVELS[4] * 3 = -3.
    const Case cases[] = {
        {0, 5, 0, 0.5, -4.0},
        {0, 3, 0, 0.5, 2.0},
        {0, 3, 63, 0.5, 2.0},  // the magnitude is not looked at in mode 0
        {0, 0, 0, 0.5, 0.0},
        {1, 0, 63, 0.5, 0.0},
        {1, 1, 0, 0.5, 0.5},
        {1, 4, 63, unit, unit * 255.0},
        {2, 7, 63, unit, -(unit * 255.0)},
        {2, 5, 62, unit, unit * -233.0},
        {1, 6, 4, 3.0, -3.0},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_bits(increment(c.mode, c.symbol, c.magnitude, c.unit), c.expected))
            << int{c.mode} << " " << int{c.symbol} << " " << int{c.magnitude};
    // Modes 1 and 2 agree on every token.
    for (std::uint8_t s = 0; s < 8; ++s)
        for (std::uint8_t m = 0; m < 64; ++m)
            ASSERT_TRUE(same_bits(increment(1, s, m, 0.0123), increment(2, s, m, 0.0123)));
    // Mode 1, symbol 0 is exactly +0.0 even with a NaN step.
    EXPECT_TRUE(same_bits(increment(1, 0, 5, std::nan("")), 0.0));
}
