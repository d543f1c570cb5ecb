// A lattice segment's integers, coded losslessly: each less its prediction
// (predictor.hpp), the residual coded through a context model by the range
// coder (range_coder.hpp).
//
// Two codings.  Frames of version 2 code every decision of the unary model
// (residual_model.hpp) in the range coder.  Frames of version 3 use the
// centred model (centred_model.hpp), which takes fewer decisions, and keep
// the residuals' plain low bits out of the range coder: their coded
// integers are a varint R, R bytes of range-coded stream, then the plain
// bit stream (raw_bits.hpp) up to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lattice/centred_model.hpp"
#include "lattice/predictor.hpp"
#include "lattice/range_coder.hpp"
#include "lattice/raw_bits.hpp"
#include "lattice/residual_model.hpp"

namespace orb_iot::lattice {

// Codes k[0 .. n-1] (each within +-MAX_INTEGER) with the predictor of this
// order into out; returns the bytes written, SIZE_MAX when they did not fit.
inline std::size_t encode_integers(const std::int64_t* k, std::uint64_t n, std::uint32_t order, std::uint8_t* out,
                                   std::size_t capacity) {
    RangeEncoder rc(out, capacity);
    ResidualModel model;
    Predictor predictor(order);
    for (std::uint64_t i = 0; i < n; ++i) {
        model.encode(rc, k[i] - predictor.predict());
        predictor.push(k[i]);
        if (!rc.ok()) return SIZE_MAX;
    }
    return rc.finish();
}

// Version 3: codes k[0 .. n-1] into out, with raw[0 .. raw_capacity) to
// hold the plain bits meanwhile; returns the bytes written, SIZE_MAX when
// they did not fit.
inline std::size_t encode_integers_split(const std::int64_t* k, std::uint64_t n, std::uint32_t order,
                                         std::uint8_t* out, std::size_t capacity, std::uint8_t* raw,
                                         std::size_t raw_capacity) {
    // The range-coded stream goes after room for its length (below 2^35, so
    // at most 5 bytes) and moves back once the length is known.
    if (capacity < 5) return SIZE_MAX;
    RangeEncoder rc(out + 5, capacity - 5);
    RawBitWriter bits(raw, raw_capacity);
    CentredModel model;
    NarrowPredictor predictor(order);
    for (std::uint64_t i = 0; i < n; ++i) {
        model.encode(rc, bits, k[i] - predictor.predict());
        predictor.push(k[i]);
        if (!rc.ok() || !bits.ok()) return SIZE_MAX;
    }
    const std::size_t ranged = rc.finish();
    const std::size_t plain = bits.finish();
    if (ranged == SIZE_MAX || plain == SIZE_MAX) return SIZE_MAX;
    std::size_t head = 0;
    std::uint8_t length[5];
    for (std::uint64_t v = ranged;; v >>= 7) {
        length[head++] = static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
        if (v < 0x80) break;
    }
    if (plain > capacity - head - ranged) return SIZE_MAX;
    std::memmove(out + head, out + 5, ranged);
    std::memcpy(out, length, head);
    std::memcpy(out + head + ranged, raw, plain);
    return head + ranged + plain;
}

// Reads the integers back one at a time.  A residual too large, an integer
// past +-MAX_INTEGER or a stream that ends early makes next() false; once
// all are read, finished() says whether the stream ended exactly there.
class IntegerReader {
public:
    IntegerReader(const std::uint8_t* bytes, std::size_t size, std::uint32_t order)
        : rc_(bytes, size), predictor_(order) {}

    bool next(std::int64_t& k) {
        std::int64_t r;
        if (!model_.decode(rc_, r) || rc_.overrun()) return false;
        const std::int64_t v = predictor_.predict() + r;
        if (v > MAX_INTEGER || v < -MAX_INTEGER) return false;
        predictor_.push(v);
        k = v;
        return true;
    }
    bool finished() const { return rc_.finished_cleanly(); }

private:
    RangeDecoder rc_;
    ResidualModel model_;
    Predictor predictor_;
};

}  // namespace orb_iot::lattice

namespace orb_iot::lattice {

// Version 3's integers, read back one at a time as IntegerReader does.  A
// length R that is malformed (not the shortest varint, or past the bytes)
// makes next() false.
class SplitIntegerReader {
public:
    SplitIntegerReader(const std::uint8_t* bytes, std::size_t size, std::uint32_t order)
        : rc_(nullptr, 0), raw_(nullptr, 0), predictor_(order) {
        std::uint64_t ranged = 0;
        std::size_t at = 0;
        for (std::uint32_t shift = 0;; shift += 7) {
            if (at == size || shift > 28) return;
            const std::uint8_t b = bytes[at++];
            ranged |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) {
                if (b == 0 && at > 1) return;  // not the shortest form
                break;
            }
        }
        if (ranged > size - at) return;
        rc_ = RangeDecoder(bytes + at, static_cast<std::size_t>(ranged));
        raw_ = RawBitReader(bytes + at + ranged, size - at - static_cast<std::size_t>(ranged));
        valid_ = true;
    }

    bool next(std::int64_t& k) {
        std::int64_t r;
        if (!valid_ || !model_.decode(rc_, raw_, r) || rc_.overrun()) return false;
        const std::int64_t v = predictor_.predict() + r;
        if (v > MAX_INTEGER || v < -MAX_INTEGER) return false;
        predictor_.push(v);
        k = v;
        return true;
    }
    bool finished() const { return valid_ && rc_.finished_cleanly() && raw_.finished_cleanly(); }

private:
    bool valid_ = false;
    RangeDecoder rc_;
    RawBitReader raw_;
    CentredModel model_;
    NarrowPredictor predictor_;
};

}  // namespace orb_iot::lattice
