// Most-significant-bit-first reading of a payload.  Bit p of the stream is
// bit 7 - p % 8 of byte p / 8; a field's first bit is its most significant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <bit>

namespace orb_iot {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes)
        : data_(bytes.data()), size_(bytes.size()), bit_len_(std::uint64_t{bytes.size()} * 8) {}

    std::uint64_t position() const { return pos_; }
    std::uint64_t remaining() const { return bit_len_ - pos_; }

    // Reads n bits (1 to 7); fails, consuming nothing, when fewer remain.
    [[nodiscard]] bool read_bits(unsigned n, unsigned& value) {
        if (n > remaining()) return false;
        value = static_cast<unsigned>(peek32() >> (32 - n));
        pos_ += n;
        return true;
    }
    [[nodiscard]] bool read_bit(unsigned& value) { return read_bits(1, value); }

    // The next 32 bits of the stream, first bit at the top; bits past the end
    // read as 0.  Callers check remaining() before trusting them.
    std::uint32_t peek32() const { return static_cast<std::uint32_t>(peek64() >> 32); }

    // The next 57 or more bits, first bit at the top (the lowest pos % 8 bits
    // are always 0); bits past the end read as 0.
    std::uint64_t peek64() const {
        const std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
        std::uint64_t window = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&window, data_ + byte, 8);
            if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
        } else {
            for (std::size_t i = 0; i < 8; ++i)
                window = (window << 8) | (byte + i < size_ ? data_[byte + i] : 0u);
        }
        return window << (pos_ & 7);
    }

    // peek64 for a payload inside its packet, whose 8 bytes before the
    // payload's end can always be read (the header stands before it): near
    // the end the window is those 8 bytes moved up, the bytes past the end
    // shifted out as zeros, instead of a byte-by-byte loop.
    std::uint64_t peek64_in_packet() const {
        const std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
        std::uint64_t window;
        if (byte + 8 <= size_) {
            std::memcpy(&window, data_ + byte, 8);
        } else {
            if (byte >= size_) return 0;
            std::memcpy(&window, data_ + size_ - 8, 8);
        }
        if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
        if (byte + 8 > size_) window <<= 8 * (byte + 8 - size_);
        return window << (pos_ & 7);
    }

    // Advances by n bits; n must not exceed remaining().
    void skip(unsigned n) { pos_ += n; }

    // True when every bit from the position to the end is 0 (also at the end).
    bool rest_is_zero() const {
        if (pos_ >= bit_len_) return true;
        std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
        const unsigned used = static_cast<unsigned>(pos_ & 7);
        if (used != 0) {
            if ((data_[byte] & (0xFFu >> used)) != 0) return false;
            ++byte;
        }
        for (; byte < size_; ++byte)
            if (data_[byte] != 0) return false;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t bit_len_;
    std::uint64_t pos_ = 0;
};

}  // namespace orb_iot
