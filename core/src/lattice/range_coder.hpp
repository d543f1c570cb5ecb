// The adaptive binary range coder of lattice segments.
//
// A 32-bit range coder with byte-wise output and carry propagation: each
// binary decision narrows the range in proportion to the probability of a
// zero, given in 12 bits (1 to 4095 out of 4096); whenever the range drops
// below 2^24 a byte moves out.  Everything is integer arithmetic, so every
// decoder follows the encoder to the bit.
//
// The encoder's first byte is always zero (the code value lies in [0, 1)),
// so it is left out of the stream and the decoder starts from the next four.
// To end, the encoder takes the value in its final range with the most
// trailing zero bits, writes its four bytes and leaves out those of them that
// are zero at the end: the decoder reads up to END_ZEROS zero bytes past the
// stream's end in their place.  The decoder then reads exactly the bytes the
// encoder wrote and at most END_ZEROS more: a stream with bytes left over, or
// one it would have to read further past, is malformed.  Since every
// decision narrows the range by at least a factor 4096/4095 and the range
// takes a byte for every factor 256, a stream of L bytes holds at most about
// 22,700 (L + 8) decisions: nothing a stream says makes the decoder run on
// without reading it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orb_iot::lattice {

inline constexpr std::uint32_t PROBABILITY_BITS = 12;
inline constexpr std::uint32_t TOP = std::uint32_t{1} << 24;
inline constexpr std::uint32_t END_ZEROS = 4;

class RangeEncoder {
public:
    RangeEncoder(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

    // Codes `bit` whose probability of being 0 is p0 / 4096.
    void encode(std::uint32_t bit, std::uint32_t p0) {
        const std::uint32_t bound = (range_ >> PROBABILITY_BITS) * p0;
        if (bit == 0) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        while (range_ < TOP) {
            range_ <<= 8;
            shift_low();
        }
    }
    // Codes the `count` low bits of `v`, the highest first, each as likely 0 as 1.
    void encode_direct(std::uint64_t v, std::uint32_t count) {
        while (count > 0) {
            --count;
            range_ >>= 1;
            if ((v >> count) & 1) low_ += range_;
            while (range_ < TOP) {
                range_ <<= 8;
                shift_low();
            }
        }
    }
    // Ends the stream.  Returns its size (possibly 0), or SIZE_MAX when it
    // did not fit.
    std::size_t finish() {
        for (std::uint32_t bits = 32; bits > 0; --bits) {
            const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
            const std::uint64_t v = (low_ + mask) & ~mask;
            if (v - low_ < range_) {
                low_ = v;
                break;
            }
        }
        for (int k = 0; k < 5; ++k) shift_low();
        if (!ok_) return SIZE_MAX;
        for (std::uint32_t k = 0; k < END_ZEROS && pos_ > 0 && out_[pos_ - 1] == 0; ++k) --pos_;
        return pos_;
    }
    std::size_t size() const { return pos_; }
    bool ok() const { return ok_; }

private:
    void emit(std::uint8_t b) {
        if (first_) {
            first_ = false;  // always 0, and not stored
            return;
        }
        if (pos_ < capacity_) out_[pos_++] = b;
        else ok_ = false;
    }
    void shift_low() {
        if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const auto carry = static_cast<std::uint8_t>(low_ >> 32);
            std::uint8_t b = cache_;
            do {
                emit(static_cast<std::uint8_t>(b + carry));
                b = 0xFF;
            } while (--pending_ != 0);
            cache_ = static_cast<std::uint8_t>(low_ >> 24);
        }
        ++pending_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::uint8_t* out_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint8_t cache_ = 0;
    std::uint64_t pending_ = 1;
    bool first_ = true;
    bool ok_ = true;
};

class RangeDecoder {
public:
    RangeDecoder(const std::uint8_t* bytes, std::size_t size) : p_(bytes), end_(bytes + size) {
        for (int k = 0; k < 4; ++k) code_ = (code_ << 8) | next_byte();
    }

    std::uint32_t decode(std::uint32_t p0) {
        const std::uint32_t bound = (range_ >> PROBABILITY_BITS) * p0;
        std::uint32_t bit;
        if (code_ < bound) {
            range_ = bound;
            bit = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 1;
        }
        normalize();
        return bit;
    }
    std::uint64_t decode_direct(std::uint32_t count) {
        std::uint64_t v = 0;
        while (count > 0) {
            --count;
            range_ >>= 1;
            std::uint32_t bit = 0;
            if (code_ >= range_) {
                code_ -= range_;
                bit = 1;
            }
            v = (v << 1) | bit;
            normalize();
        }
        return v;
    }
    // Whether the decoder stayed within its bytes and used every one.
    bool finished_cleanly() const { return !overrun_ && p_ == end_; }
    bool overrun() const { return overrun_; }

private:
    std::uint32_t next_byte() {
        if (p_ < end_) return *p_++;
        if (zeros_ < END_ZEROS) ++zeros_;
        else overrun_ = true;
        return 0;
    }
    void normalize() {
        while (range_ < TOP) {
            range_ <<= 8;
            code_ = (code_ << 8) | next_byte();
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint32_t code_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint32_t zeros_ = 0;  // read past the end
    bool overrun_ = false;
};

}  // namespace orb_iot::lattice
