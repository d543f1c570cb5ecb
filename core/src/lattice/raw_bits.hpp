// The plain bits of a lattice segment's residuals (those below the two
// leading ones), kept beside the range-coded stream rather than in it: each
// is as likely 0 as 1, so coding it costs exactly a bit either way, and a
// plain stream reads them many at a time instead of one range step each.
//
// Bits are packed from the least significant bit of each byte up, a value's
// bits lowest first.  The stream ends at the byte holding its last bit, the
// bits above it in that byte zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orb_iot::lattice {

class RawBitWriter {
public:
    RawBitWriter(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

    // Appends the `count` (at most 62) low bits of v.
    void put(std::uint64_t v, std::uint32_t count) {
        if (count == 0) return;
        buffer_ |= (v & ((std::uint64_t{1} << count) - 1)) << filled_;
        filled_ += count;
        if (filled_ >= 64) {
            flush_word();
            filled_ -= 64;
            buffer_ = filled_ == 0 ? 0 : (v & ((std::uint64_t{1} << count) - 1)) >> (count - filled_);
        }
    }
    // Ends the stream; its size, or SIZE_MAX when it did not fit.
    std::size_t finish() {
        while (filled_ > 0) {
            if (pos_ < capacity_) out_[pos_++] = static_cast<std::uint8_t>(buffer_);
            else ok_ = false;
            buffer_ >>= 8;
            filled_ = filled_ > 8 ? filled_ - 8 : 0;
        }
        return ok_ ? pos_ : SIZE_MAX;
    }
    bool ok() const { return ok_; }

private:
    void flush_word() {
        if (capacity_ - pos_ < 8 || pos_ > capacity_) {
            ok_ = false;
            return;
        }
        for (int k = 0; k < 8; ++k) out_[pos_++] = static_cast<std::uint8_t>(buffer_ >> (8 * k));
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
    std::uint64_t buffer_ = 0;
    std::uint32_t filled_ = 0;
    bool ok_ = true;
};

// Eight bytes as a little-endian word, in one load where the machine is
// little-endian.
inline std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Reads the bits back; reading past the end gives zeros and marks the
// stream overrun.
class RawBitReader {
public:
    RawBitReader(const std::uint8_t* bytes, std::size_t size) : p_(bytes), end_(bytes + size) {}

    // The next `count` (at most 56) bits.
    std::uint64_t get(std::uint32_t count) {
        if (count > held_) refill();
        if (count > held_) {
            overrun_ = true;
            held_ = count;  // zeros
        }
        const std::uint64_t v = buffer_ & ((std::uint64_t{1} << count) - 1);
        buffer_ >>= count;
        held_ -= count;
        return v;
    }
    // Whether every byte was read, no further, and the bits left over in the
    // last byte are zero.
    bool finished_cleanly() const {
        return !overrun_ && p_ == end_ && held_ < 8 && buffer_ == 0;
    }

private:
    void refill() {
        if (end_ - p_ >= 8) {
            const std::uint64_t w = load_word(p_);
            // Takes whole bytes up to 56 bits held.
            const std::uint32_t take = (63 - held_) >> 3;
            buffer_ |= (take == 8 ? w : w & ((std::uint64_t{1} << (8 * take)) - 1)) << held_;
            p_ += take;
            held_ += 8 * take;
            return;
        }
        while (held_ <= 56 && p_ < end_) {
            buffer_ |= std::uint64_t{*p_++} << held_;
            held_ += 8;
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t buffer_ = 0;
    std::uint32_t held_ = 0;
    bool overrun_ = false;
};

}  // namespace orb_iot::lattice
