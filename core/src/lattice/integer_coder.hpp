// A lattice segment's integers, coded losslessly: each less its prediction
// (predictor.hpp), the residual coded through the context model
// (residual_model.hpp) by the range coder (range_coder.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/predictor.hpp"
#include "lattice/range_coder.hpp"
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
