// Most-significant-bit-first writing of a payload into a caller's buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orb_iot {

// Fields are shifted into a 64-bit register below the pending bits; whole
// bytes leave from the top, four at a time when there is room.  A byte is
// never stored at or beyond the capacity: the first store that would be
// fails the writer, and every byte before it has been stored, exactly as a
// writer that stores each byte the moment it completes.
class BitWriter {
public:
    BitWriter(std::uint8_t* out, std::size_t capacity, std::size_t start)
        : out_(out), capacity_(capacity), index_(start) {}

    // Appends the n (0 to 32) low-order bits of value, first bit most
    // significant.  Returns false once the writer has failed; a failed
    // writer stores nothing more, so callers may also ask only at the end.
    bool write_bits(std::uint32_t value, unsigned n) {
        const std::uint64_t mask = n == 32 ? 0xFFFFFFFFull : ((std::uint64_t{1} << n) - 1);
        pending_ = (pending_ << n) | (value & mask);
        count_ += n;
        if (count_ >= 32) flush_word();
        return !failed_;
    }

    // Stores the complete bytes and then the last partial byte, its unused low
    // bits 0.  Returns false when a byte did not fit; index() is then where the
    // first byte that did not fit would have gone.
    bool finish() {
        while (count_ >= 8 && !failed_) {
            count_ -= 8;
            store(static_cast<std::uint8_t>(pending_ >> count_));
        }
        if (count_ > 0 && !failed_) {
            store(static_cast<std::uint8_t>(pending_ << (8 - count_)));
            count_ = 0;
        }
        return !failed_;
    }

    std::size_t index() const { return index_; }
    bool failed() const { return failed_; }

private:
    void flush_word() {
        count_ -= 32;
        const auto word = static_cast<std::uint32_t>(pending_ >> count_);
        if (index_ + 4 <= capacity_) {
            // The four bytes, most significant first, in one store.
            std::uint32_t big_endian = word;
            if constexpr (std::endian::native == std::endian::little) big_endian = __builtin_bswap32(word);
            std::memcpy(out_ + index_, &big_endian, sizeof big_endian);
            index_ += 4;
        } else {
            for (int shift = 24; shift >= 0 && !failed_; shift -= 8)
                store(static_cast<std::uint8_t>(word >> shift));
        }
    }
    void store(std::uint8_t byte) {
        if (index_ >= capacity_) {
            failed_ = true;
            return;
        }
        out_[index_++] = byte;
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t index_;
    std::uint64_t pending_ = 0;
    unsigned count_ = 0;
    bool failed_ = false;
};

}  // namespace orb_iot
