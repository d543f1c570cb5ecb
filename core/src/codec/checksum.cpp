// The packet checksum, CRC-16/CCITT-FALSE over everything before it.  Three
// ways to the same value: eight table lookups per eight bytes everywhere,
// on x86 processors with carry-less multiplication a folding loop that takes
// sixteen bytes per step, and in builds for small devices
// (ORB_IOT_COMPACT_TABLES) one lookup per byte in a 512-byte table, the
// state kept in the top half of a word.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "codec/packet_header.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ORB_IOT_CLMUL_CRC 1
#include <immintrin.h>
#else
#define ORB_IOT_CLMUL_CRC 0
#endif

namespace orb_iot {

namespace {

#if !ORB_IOT_COMPACT_TABLES
// Slicing-by-8 tables: SLICE[k][b] is the CRC contribution of byte b followed
// by k zero bytes.  Eight bytes then cost eight independent lookups instead of
// a chain of eight dependent ones; the result is the same CRC.
constexpr std::array<std::array<std::uint16_t, 256>, 8> make_slice_tables() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    t[0] = CRC_TABLE;
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint16_t prev = t[k - 1][b];
            t[k][b] = static_cast<std::uint16_t>(CRC_TABLE[prev >> 8] ^ (prev << 8));
        }
    return t;
}
constexpr auto SLICE = make_slice_tables();
#endif

// Continues a CRC from state `crc` over `count` bytes.
std::uint16_t crc_update(std::uint16_t crc, const std::uint8_t* bytes, std::size_t count) {
#if !ORB_IOT_COMPACT_TABLES
    // Eight bytes at a time: the 16-bit state only touches the first two, so
    // fold it into them and look every byte up at its distance from the end.
    while (count >= 8) {
        const unsigned b0 = bytes[0] ^ (crc >> 8);
        const unsigned b1 = bytes[1] ^ (crc & 0xFF);
        crc = static_cast<std::uint16_t>(SLICE[7][b0] ^ SLICE[6][b1] ^ SLICE[5][bytes[2]] ^
                                         SLICE[4][bytes[3]] ^ SLICE[3][bytes[4]] ^
                                         SLICE[2][bytes[5]] ^ SLICE[1][bytes[6]] ^
                                         SLICE[0][bytes[7]]);
        bytes += 8;
        count -= 8;
    }
    while (count-- > 0)
        crc = static_cast<std::uint16_t>(CRC_TABLE[(crc >> 8) ^ *bytes++] ^ (crc << 8));
    return crc;
#else
    // The state in the top 16 bits of a word: the next index is its top
    // byte, no mask needed, and the shift by a byte drops what falls off.
    // A packet of a few samples is mostly header, so its checksum is a good
    // part of decoding it; two bytes a round halve the loop's own cost.
    std::uint32_t state = std::uint32_t{crc} << 16;
    for (; count >= 2; count -= 2, bytes += 2) {
        state = (state << 8) ^ std::uint32_t{CRC_TABLE[(state >> 24) ^ bytes[0]]} << 16;
        state = (state << 8) ^ std::uint32_t{CRC_TABLE[(state >> 24) ^ bytes[1]]} << 16;
    }
    if (count != 0) state = (state << 8) ^ std::uint32_t{CRC_TABLE[(state >> 24) ^ bytes[0]]} << 16;
    return static_cast<std::uint16_t>(state >> 16);
#endif
}

#if ORB_IOT_CLMUL_CRC

// x^n modulo the generator x^16 + x^12 + x^5 + 1.
constexpr std::uint64_t x_power_mod(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x11021;
    }
    return r;
}

// Why folding gives the same CRC.  Read MSB first, the message is a
// polynomial M over GF(2), and with initial value 0 the CRC is M * x^16 mod
// G; an initial value of 0xFFFF is the same as XORing it into the first two
// bytes.  Any R with R = M (mod G) therefore has the message's CRC, and the
// table CRC of R written out as 16 bytes yields it.  Sixteen bytes loaded
// big-endian are a polynomial of degree < 128 with bit i the coefficient of
// x^i.  Appending a block B to a prefix congruent to R = H x^64 + L gives
// R x^128 + B = H (x^192 mod G) + L (x^128 mod G) + B  (mod G), two 64 x 16
// bit carry-less products of degree < 80, so the state stays within 128 bits.
__attribute__((target("pclmul,ssse3"))) std::uint16_t crc_clmul(const std::uint8_t* bytes,
                                                                 std::size_t count) {
    const __m128i big_endian = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i fold = _mm_set_epi64x(static_cast<long long>(x_power_mod(192)),
                                        static_cast<long long>(x_power_mod(128)));
    __m128i r = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), big_endian);
    r = _mm_xor_si128(r, _mm_set_epi64x(static_cast<long long>(0xFFFF000000000000ULL), 0));
    bytes += 16;
    count -= 16;
    while (count >= 16) {
        const __m128i block =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), big_endian);
        r = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(r, fold, 0x00),
                                        _mm_clmulepi64_si128(r, fold, 0x11)),
                          block);
        bytes += 16;
        count -= 16;
    }
    std::uint8_t state[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi8(r, big_endian));
    return crc_update(crc_update(0, state, sizeof state), bytes, count);
}

// Whether this processor multiplies carry-less: 0 not yet asked, 1 no, 2
// yes.  Threads that ask at once all store the same answer.
std::atomic<int> clmul_support{0};

bool have_clmul() {
    int known = clmul_support.load(std::memory_order_relaxed);
    if (known == 0) {
        known = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") ? 2 : 1;
        clmul_support.store(known, std::memory_order_relaxed);
    }
    return known == 2;
}

#endif

}  // namespace

std::uint16_t packet_crc16(const std::uint8_t* bytes, std::size_t count) {
#if ORB_IOT_CLMUL_CRC
    // Below a few blocks the table is as quick.
    if (count >= 64 && have_clmul()) return crc_clmul(bytes, count);
#endif
    return crc_update(0xFFFF, bytes, count);
}

}  // namespace orb_iot
