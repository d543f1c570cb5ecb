// A table of packets a decoder must refuse or read with care, made from the
// format's worked packets by cutting, extending and changing single bits, and
// a few large ones at the token limit.  The check image decodes every one on
// the device and on the host; the host's tests compare the two-pass decoder
// with the token-list decoder on the same table.
//
// Header-only and allocation-free, so that the image can build each packet in
// a static buffer when it needs it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orb_iot_malformed {

// CRC-16/CCITT-FALSE, bit by bit: an implementation of its own, so that the
// table does not lean on the codec it checks.
inline std::uint16_t crc16(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline void store_crc(std::uint8_t* packet, std::size_t length) {
    const std::uint16_t crc = crc16(packet, length - 2);
    packet[length - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    packet[length - 1] = static_cast<std::uint8_t>(crc >> 8);
}

struct Base {
    const char* name;
    std::uint8_t length;
    std::uint8_t bytes[20];
};

// Valid packets of every layout, checksums included.
inline constexpr Base BASES[] = {
    {"bit-plain", 18, {0x52, 0x4F, 0x01, 0x41, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x64, 0x00, 0x92, 0x81, 0x00, 0x00, 0x8D, 0x3F}},
    {"bit-zero-run", 17, {0x53, 0x4F, 0x01, 0x81, 0x08, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xC4, 0x09, 0x41, 0xD5, 0x40, 0xFC, 0x48}},
    {"byte", 16, {0x52, 0x4F, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x20, 0x41, 0x88, 0x13, 0x22, 0xA2, 0xB2, 0xD1}},
    {"word", 16, {0x52, 0x4F, 0x01, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x74, 0x03, 0xF8, 0x2F}},
    {"zero-run-long", 19, {0x53, 0x4F, 0x01, 0x4D, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x02, 0xC8, 0x00, 0xA4, 0x7A, 0x00, 0x61, 0x02}},
    {"byte-runs", 17, {0x52, 0x4F, 0x01, 0x0C, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x02, 0x22, 0x41, 0x22, 0x64, 0xFD}},
    {"mode2", 18, {0x53, 0x4F, 0x01, 0x85, 0x06, 0x00, 0x00, 0x00, 0x00, 0x40, 0x71, 0x02, 0x40, 0xD9, 0xFB, 0x80, 0xF6, 0x8F}},
    {"single", 14, {0x52, 0x4F, 0x01, 0x41, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x0A, 0x00, 0x72, 0x8E}},
};
inline constexpr std::size_t BASE_COUNT = sizeof BASES / sizeof BASES[0];

// Per base packet: as it is, cut to 13 bytes, one byte short, followed by
// two zero bytes or by 0x80 (checksum renewed), a wrong checksum, and every
// byte before the checksum with bit 0, bit 4 or bit 7 flipped (checksum
// renewed, so that the change reaches the header and payload checks).
inline constexpr std::size_t FLIP_MASKS[] = {0x01, 0x10, 0x80};
inline constexpr std::size_t FIXED_PER_BASE = 6;
inline constexpr std::size_t FLIPS_PER_BASE = 3 * 18;  // masks x the longest body
// Large packets at the limit of 8192 tokens.
enum Large : std::size_t { Byte8192, Byte8193, Word8193, ZeroRun8192, ZeroRun8193, LargeCount };
inline constexpr std::size_t CASE_COUNT = BASE_COUNT * (FIXED_PER_BASE + FLIPS_PER_BASE) + LargeCount;
// Bytes the largest case needs.
inline constexpr std::size_t MAX_LENGTH = 14 + 2 * 8193;

struct Case {
    char name[48];
    std::size_t length;  // 0: no such case (a flip past a short base)
};

namespace detail {
inline void set_name(Case& c, const char* a, const char* b = "", unsigned number = ~0u, unsigned mask = 0) {
    std::size_t n = 0;
    auto put = [&](const char* s) {
        while (*s != '\0' && n + 1 < sizeof c.name) c.name[n++] = *s++;
    };
    put(a);
    put(b);
    if (number != ~0u) {
        char digits[24];
        int k = 0;
        do digits[k++] = static_cast<char>('0' + number % 10); while ((number /= 10) != 0 && k < 10);
        put("@");
        while (k > 0 && n + 1 < sizeof c.name) c.name[n++] = digits[--k];
        const char hex[] = "0123456789ABCDEF";
        put("^");
        if (n + 2 < sizeof c.name) {
            c.name[n++] = hex[(mask >> 4) & 15];
            c.name[n++] = hex[mask & 15];
        }
    }
    c.name[n] = '\0';
}

inline void header(std::uint8_t* p, std::uint16_t magic, std::uint8_t flags, std::uint16_t samples) {
    const std::uint8_t h[12] = {static_cast<std::uint8_t>(magic & 0xFF), static_cast<std::uint8_t>(magic >> 8), 1, flags,
                                static_cast<std::uint8_t>(samples & 0xFF), static_cast<std::uint8_t>(samples >> 8),
                                0, 0, 0x80, 0x3F, 0x64, 0x00};  // first 1.0, step 0.01
    for (int i = 0; i < 12; ++i) p[i] = h[i];
}

// The large packets: n byte-layout tokens of run 1, symbol 1; n word-layout
// tokens (mode 1, magnitude 3, run 1); n zero tokens of run 1 in the zero-run
// bit layout (2 bits each) for n + 1 samples.
inline std::size_t large(std::size_t which, std::uint8_t* p, Case& c) {
    std::size_t length = 0;
    switch (which) {
        case Byte8192:
        case Byte8193: {
            const std::size_t n = which == Byte8192 ? 8192 : 8193;
            header(p, 0x4F52, 0x00, static_cast<std::uint16_t>(n + 1));
            for (std::size_t i = 0; i < n; ++i) p[12 + i] = 0x21;
            length = 14 + n;
            set_name(c, which == Byte8192 ? "byte-8192-tokens" : "byte-8193-tokens");
            break;
        }
        case Word8193: {
            header(p, 0x4F52, 0x40, 8194);
            for (std::size_t i = 0; i < 8193; ++i) {
                p[12 + 2 * i] = 0x21;  // symbol 1, magnitude 3 (bits 12-7), run 1
                p[13 + 2 * i] = 0x81;
            }
            length = 14 + 2 * 8193;
            set_name(c, "word-8193-tokens");
            break;
        }
        default: {
            const std::size_t n = which == ZeroRun8192 ? 8192 : 8193;
            header(p, 0x4F53, 0x41, static_cast<std::uint16_t>(n + 1));
            const std::size_t bytes = (2 * n + 7) / 8;
            for (std::size_t i = 0; i < bytes; ++i) p[12 + i] = 0;
            length = 14 + bytes;
            set_name(c, which == ZeroRun8192 ? "zero-run-8192-tokens" : "zero-run-8193-tokens");
            break;
        }
    }
    store_crc(p, length);
    return length;
}
}  // namespace detail

// Builds case `index` (below CASE_COUNT) into p, which holds MAX_LENGTH
// bytes; returns its name and length (length 0 for an index that names no
// packet).
inline Case make_case(std::size_t index, std::uint8_t* p) {
    Case c{};
    const std::size_t per_base = FIXED_PER_BASE + FLIPS_PER_BASE;
    if (index >= BASE_COUNT * per_base) {
        c.length = detail::large(index - BASE_COUNT * per_base, p, c);
        return c;
    }
    const Base& base = BASES[index / per_base];
    const std::size_t k = index % per_base;
    const std::size_t n = base.length;
    for (std::size_t i = 0; i < n; ++i) p[i] = base.bytes[i];
    switch (k) {
        case 0: c.length = n; detail::set_name(c, base.name, " valid"); return c;
        case 1: c.length = 13; detail::set_name(c, base.name, " cut-to-13"); return c;
        case 2: c.length = n - 1; detail::set_name(c, base.name, " one-short"); return c;
        case 3:
        case 4:
            // Extra payload bytes just before the checksum.
            p[n - 2] = k == 3 ? 0x00 : 0x80;
            p[n - 1] = 0x00;
            c.length = n + (k == 3 ? 2 : 1);
            store_crc(p, c.length);
            detail::set_name(c, base.name, k == 3 ? " plus-00-00" : " plus-80");
            return c;
        case 5:
            p[n - 1] ^= 0x01;
            c.length = n;
            detail::set_name(c, base.name, " bad-checksum");
            return c;
        default: {
            const std::size_t flip = k - FIXED_PER_BASE;
            const std::size_t at = flip / 3;
            if (at >= n - 2) return c;  // past this base's body
            const auto mask = static_cast<std::uint8_t>(FLIP_MASKS[flip % 3]);
            p[at] ^= mask;
            c.length = n;
            store_crc(p, n);
            detail::set_name(c, base.name, " flip", static_cast<unsigned>(at), mask);
            return c;
        }
    }
}

}  // namespace orb_iot_malformed
