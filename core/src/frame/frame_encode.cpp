// Writing frames.
//
// The values are coded in order, as a stream of the finite elements (NaN and
// infinities go to the map), block by block (BLOCK_ELEMENTS elements each,
// see frame.hpp).  A block whose values all lie within the bound of its
// first is one constant segment.  Otherwise it becomes one lattice segment
// (lattice_segment.cpp): integers on a lattice, coded by an adaptive range
// coder.  Where no lattice suits the block, and at the thorough effort in
// any case, the encoder also tries the segments of version 1, in turn at
// each point: a run of values that one constant holds within the bound; a
// packet made by the error-bounded encoder on the values mapped into the
// packet segment's own coordinates z = (x - offset) / scale, checked
// afterwards through the decoder's exact mapping back and the dtype's
// rounding; and, where the packet would be larger than the values' own
// bytes or cannot hold even the first value, the raw bytes; the smaller
// wins.  A block that would come out larger than its finite values raw is
// written as exactly that; and a frame that would still come out larger
// than the header plus the raw values is written as exactly that.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "bitpack/payload_unpack.hpp"
#include "codec/alphabet.hpp"
#include "codec/packet_header.hpp"
#include "frame/array_scan.hpp"
#include "frame/frame.hpp"
#include "frame/bound_check.hpp"
#include "frame/frame_bytes.hpp"
#include "frame/lattice_segment.hpp"

namespace orb_iot::frame {

using namespace detail;

namespace {

// Values handed to one call of the bounded encoder: one packet's worth.
constexpr std::uint32_t WINDOW = 65535;
// A run of this many values within the bound of its first is a constant
// segment even in the middle of packets: cheaper, and no packet can beat it.
constexpr std::uint64_t LOSSY_CONSTANT_RUN = 1024;
// After a packet that did not pay, or no packet at all, the next attempt
// hands the bounded encoder up to four times as many values as that packet
// covered (at least this many), so that where packets stay short (noise far
// above the bound, values no packet can hold) each attempt costs little
// time.  After a packet that paid, the next gets a whole window.
constexpr std::uint32_t MIN_SPAN = 64;
// A packet segment's header before its first packet, at most: kind, scale
// (8 bytes), offset multiplier (10); and a packet's length.
constexpr std::size_t SEGMENT_HEADER_MAX = 1 + 8 + MAX_VARINT_BYTES;
constexpr std::size_t PACKET_LENGTH_MAX = 3;

std::uint32_t window_for(std::uint64_t count) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, WINDOW));
}

std::uint64_t element_count_of(std::span<const std::uint64_t> shape, bool& ok) {
    ok = shape.size() <= MAX_DIMS;
    // As the reader counts: the nonzero dimensions' product must fit in 64
    // bits in any order, and a zero dimension makes the count 0.
    std::uint64_t count = 1;
    bool empty = false;
    for (const std::uint64_t dim : shape) {
        if (dim > MAX_DIM) ok = false;
        if (dim == 0) empty = true;
        else if (count > UINT64_MAX / dim) ok = false;
        else count *= dim;
    }
    return ok && !empty ? count : 0;
}

struct Input {
    const std::uint8_t* base;
    std::uint32_t width;
    DType dtype;
    std::uint64_t count;
    std::uint64_t bits(std::uint64_t i) const { return element_bits(base, width, i); }
    double value(std::uint64_t i) const { return to_double(dtype, bits(i)); }
    bool finite(std::uint64_t i) const { return !is_nonfinite(dtype, bits(i)); }
};

// The output buffer.  A write that does not fit is not made and leaves the
// writer failed, which the caller checks at its convenience.
struct Out {
    std::uint8_t* data;
    std::size_t limit;
    std::size_t pos = 0;
    bool ok = true;

    bool fits(std::size_t n) const { return ok && n <= limit - pos; }
    void byte(std::uint8_t b) {
        if (fits(1)) data[pos++] = b;
        else ok = false;
    }
    void varint(std::uint64_t v) {
        if (fits(varint_size(v))) pos += put_varint(data + pos, v);
        else ok = false;
    }
    void le(std::uint64_t v, std::size_t n) {
        if (fits(n)) {
            store_le(data + pos, v, n);
            pos += n;
        } else {
            ok = false;
        }
    }
};

struct Header {
    DType dtype;
    std::span<const std::uint64_t> shape;
    double bound;
    bool nonfinite_map;
};

void write_header(Out& out, const Header& h) {
    for (const std::uint8_t b : MAGIC) out.byte(b);
    out.byte(VERSION_1);  // 2 once a lattice segment is written (assemble_frame)
    out.byte(static_cast<std::uint8_t>(h.dtype));
    std::uint8_t storage = BOUND_BINARY64;
    if (h.bound == 0.0) storage = BOUND_NONE;
    else if (h.bound <= FLT_MAX && static_cast<double>(static_cast<float>(h.bound)) == h.bound) storage = BOUND_BINARY32;
    out.byte(static_cast<std::uint8_t>(storage | (h.nonfinite_map ? FLAG_NONFINITE : 0)));
    out.byte(static_cast<std::uint8_t>(h.shape.size()));
    for (const std::uint64_t dim : h.shape) out.varint(dim);
    if (storage == BOUND_BINARY32) out.le(std::bit_cast<std::uint32_t>(static_cast<float>(h.bound)), 4);
    if (storage == BOUND_BINARY64) out.le(std::bit_cast<std::uint64_t>(h.bound), 8);
}

// Header and every element raw, with no map: the frame's largest form.
void write_raw_frame(Out& out, const Header& h, const Input& in) {
    write_header(out, {h.dtype, h.shape, h.bound, false});
    if (in.count == 0) return;
    out.byte(SEGMENT_RAW);
    out.varint(in.count);
    if (!out.fits(in.count * in.width)) {
        out.ok = false;
        return;
    }
    for (std::uint64_t i = 0; i < in.count; ++i) out.le(in.bits(i), in.width);
}

enum class MapResult { Written, NoRoom, TooManyPatterns };

// The map of NaN and infinities: a table of their distinct bit patterns, then
// runs of equal patterns as (finite elements since the last run, length,
// pattern index when there is more than one pattern).
MapResult write_map(Out& out, const Input& in) {
    std::uint64_t patterns[MAX_PATTERNS];
    std::size_t pattern_count = 0;
    std::uint64_t runs = 0;
    auto index_of = [&](std::uint64_t bits) -> std::size_t {
        for (std::size_t k = 0; k < pattern_count; ++k)
            if (patterns[k] == bits) return k;
        return pattern_count;
    };
    bool in_run = false;
    std::uint64_t run_bits = 0;
    for (std::uint64_t i = 0; i < in.count; ++i) {
        const std::uint64_t bits = in.bits(i);
        if (!is_nonfinite(in.dtype, bits)) {
            in_run = false;
            continue;
        }
        if (index_of(bits) == pattern_count) {
            if (pattern_count == MAX_PATTERNS) return MapResult::TooManyPatterns;
            patterns[pattern_count++] = bits;
        }
        if (!in_run || bits != run_bits) ++runs;
        in_run = true;
        run_bits = bits;
    }
    out.byte(static_cast<std::uint8_t>(pattern_count));
    for (std::size_t k = 0; k < pattern_count; ++k) out.le(patterns[k], in.width);
    out.varint(runs);
    std::uint64_t gap = 0;
    for (std::uint64_t i = 0; i < in.count && out.ok;) {
        const std::uint64_t bits = in.bits(i);
        if (!is_nonfinite(in.dtype, bits)) {
            ++gap;
            ++i;
            continue;
        }
        std::uint64_t length = 1;
        while (i + length < in.count && in.bits(i + length) == bits) ++length;
        out.varint(gap);
        out.varint(length);
        if (pattern_count > 1) out.byte(static_cast<std::uint8_t>(index_of(bits)));
        gap = 0;
        i += length;
    }
    return out.ok ? MapResult::Written : MapResult::NoRoom;
}

// How the packets' coordinates are chosen: the scale is the bound (less a
// margin for the mapping's own rounding) rounded down to a binary32, so that
// inside the packets the bound is 1 (to within 2^-23) and the packet's step,
// some fraction of twice the bound, lies well inside 0.0001 to 6.5535
// whatever the data's magnitude.  The same series at another scale then
// gives the packets the same values, and frames of the same size.
struct Coordinates {
    bool usable = false;
    bool wide = false;   // the scale needs a binary64
    double scale = 1.0;
    double bound = 0.0;  // in z
};

Coordinates coordinates_for(DType dtype, double e, double max_abs) {
    Coordinates c;
    double real = e;  // the bound on offset + scale * z before the dtype's rounding
    if (dtype == DType::Float32) {
        const double top = max_abs + e;
        const double half_ulp = top >= static_cast<double>(FLT_MIN) ? std::ldexp(1.0, std::ilogb(top) - 24)
                                                                     : std::ldexp(1.0, -150);
        real = e - half_ulp;
    } else if (!is_float(dtype)) {
        // Rounding to an integer turns anything closer than floor(e) + 1/2
        // into an integer within floor(e): bound 0 is lossless.
        real = std::floor(e) + 0.5;
    }
    if (!(real > 0.0) || !std::isfinite(real)) return c;
    // x - offset, the division by the scale, scale * z and the addition each
    // round by at most half an ulp of values no larger than max_abs + 2 real.
    const double margin = std::max(real * 0x1p-20, (max_abs + 2.0 * real) * 0x1p-50);
    const double target = real - margin;
    if (!(target > 0.5 * real)) return c;
    if (in_binary32_range(target)) {
        c.scale = binary32_below(target);
    } else {
        // Beyond binary32's normal range: the power of two below the target.
        c.scale = std::ldexp(1.0, std::ilogb(target));
        c.wide = true;
    }
    c.bound = target / c.scale;
    c.usable = std::isfinite(c.bound) && c.bound > 0.0;
    return c;
}

// The segments of one frame, written after its header and map.
class SegmentWriter {
public:
    SegmentWriter(const Input& in, const Check& check, Out& out, bool has_nonfinite, std::uint64_t finite,
                  const Coordinates& coords, bounded::Options options, double* window)
        : in_(in), check_(check), out_(out), has_nonfinite_(has_nonfinite), finite_(finite), coords_(coords),
          options_(options), window_(window), window_size_(window_for(in.count)), span_cap_(window_size_) {}

    // False when the output ran out of room.
    bool run() {
        p_elem_ = next(0);
        if (finite_ > 0 && constant_run(finite_) == finite_) return write_constant(finite_) && out_.ok;
        const bool lossy = coords_.usable;
        const std::uint64_t threshold = lossy ? LOSSY_CONSTANT_RUN : constant_threshold();
        while (p_ < finite_) {
            std::uint64_t r = constant_run(std::min(finite_ - p_, threshold));
            if (r >= threshold) {
                if (!write_constant(constant_run(finite_ - p_))) return false;
                continue;
            }
            if (!lossy) {
                if (!add_raw(r)) return false;
                continue;
            }
            if (!try_packet()) return false;
        }
        return close_segment() && close_raw();
    }

private:
    // The next finite element at or after i.
    std::uint64_t next(std::uint64_t i) const {
        if (!has_nonfinite_) return i;
        while (i < in_.count && !in_.finite(i)) ++i;
        return i;
    }
    std::uint64_t advance(std::uint64_t elem, std::uint64_t c) const {
        if (!has_nonfinite_) return elem + c;
        for (std::uint64_t k = 0; k < c; ++k) elem = next(elem + 1);
        return elem;
    }

    // Lossless runs shorter than this are cheaper raw.
    std::uint64_t constant_threshold() const { return 4 + 16 / in_.width; }

    // Values from the current one that its own value holds within the
    // bound (at most `limit`).  Bound 0 asks for the same bits, so that
    // -0.0 and 0.0 stay apart.
    std::uint64_t constant_run(std::uint64_t limit) const {
        const std::uint64_t first = in_.bits(p_elem_);
        std::uint64_t r = 0;
        for (std::uint64_t e = p_elem_; r < limit; e = next(e + 1), ++r) {
            const std::uint64_t bits = in_.bits(e);
            if (check_.bound == 0.0 ? bits != first : !check_.holds(bits, first)) break;
        }
        return r;
    }

    std::uint64_t raw_bytes() const { return raw_count_ == 0 ? 0 : 1 + varint_size(raw_count_) + raw_count_ * in_.width; }

    bool close_raw() {
        if (raw_count_ == 0) return true;
        if (!out_.fits(raw_bytes())) return false;
        out_.byte(SEGMENT_RAW);
        out_.varint(raw_count_);
        for (std::uint64_t k = 0, e = raw_elem_; k < raw_count_; ++k, e = next(e + 1)) out_.le(in_.bits(e), in_.width);
        raw_count_ = 0;
        return out_.ok;
    }
    bool close_segment() {
        if (!segment_open_) return true;
        out_.byte(0);  // a packet length of 0 ends the segment
        segment_open_ = false;
        return out_.ok;
    }
    bool add_raw(std::uint64_t c) {
        if (!close_segment()) return false;
        if (raw_count_ == 0) raw_elem_ = p_elem_;
        raw_count_ += c;
        p_ += c;
        p_elem_ = advance(p_elem_, c);
        return true;
    }
    bool write_constant(std::uint64_t r) {
        if (!close_segment() || !close_raw()) return false;
        out_.byte(SEGMENT_CONSTANT);
        out_.varint(r);
        out_.le(in_.bits(p_elem_), in_.width);
        p_ += r;
        p_elem_ = advance(p_elem_, r);
        return out_.ok;
    }

    // Makes window_[p_ - base_ ..] hold z for at least `need` values.
    void fill_window(std::uint64_t need) {
        if (window_segment_ != segment_id_ || p_ < base_ || p_ > base_ + filled_) {
            base_ = p_;
            filled_ = 0;
            fill_elem_ = p_elem_;
            window_segment_ = segment_id_;
        } else if (p_ - base_ + need > 2 * std::uint64_t{window_size_}) {
            const std::uint64_t skip = p_ - base_;
            std::memmove(window_, window_ + skip, (filled_ - skip) * sizeof(double));
            filled_ -= skip;
            base_ = p_;
        }
        while (base_ + filled_ < p_ + need) {
            window_[filled_++] = (in_.value(fill_elem_) - offset_) / coords_.scale;
            fill_elem_ = next(fill_elem_ + 1);
        }
    }

    // How many of the packet's samples, from the first, come back within
    // the bound through the frame's mapping and the dtype's rounding.  Kept
    // out of line: its token list must not share a stack frame with the
    // bounded encoder's call.
    [[gnu::noinline]] std::uint32_t verified(std::span<const std::uint8_t> packet) const {
        UnpackedPacket u;
        if (unpack_packet(packet, u)) return 0;
        const PacketHeader& h = u.header;
        const double unit = static_cast<double>(h.step_units) / 10000.0;
        double z = static_cast<double>(h.first_sample);
        std::uint64_t e = p_elem_;
        auto holds = [&] { return check_.holds(in_.bits(e), from_double(in_.dtype, offset_ + coords_.scale * z)); };
        if (!holds()) return 0;
        std::uint32_t i = 1;
        for (const RunToken& t : u.tokens.view()) {
            const double inc = increment(h.mode, static_cast<std::uint8_t>(t.symbol()),
                                         static_cast<std::uint8_t>(t.magnitude()), unit);
            for (std::uint32_t k = 0; k < t.run; ++k, ++i) {
                z = z + inc;
                e = next(e + 1);
                if (!holds()) return i;
            }
        }
        return i;
    }

    void next_span(std::uint64_t covered) {
        span_cap_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(4 * covered, MIN_SPAN, window_size_));
    }

    // One packet from the current value on, or raw values where a packet
    // does not pay.  False when the output ran out of room.
    bool try_packet() {
        if (!segment_open_) {
            // A new segment: its offset is the multiple of the scale nearest
            // the first value, so that z starts within 1/2 of zero.
            const double q = in_.value(p_elem_) / coords_.scale;
            if (!(std::fabs(q) <= static_cast<double>(MAX_OFFSET_MULTIPLIER))) return add_raw(1);
            multiplier_ = static_cast<std::int64_t>(round_half_even(q));
            offset_ = offset_of(multiplier_, coords_.scale);
            ++segment_id_;
        }
        const std::uint64_t need = std::min<std::uint64_t>(finite_ - p_, span_cap_);
        fill_window(need);
        std::uint64_t n = need;
        for (;;) {
            const std::size_t reserve = raw_bytes() + (segment_open_ ? 0 : SEGMENT_HEADER_MAX) + PACKET_LENGTH_MAX;
            if (!out_.fits(reserve + MIN_PACKET_SIZE)) return false;
            std::uint8_t* const region = out_.data + out_.pos + reserve;
            const std::size_t room = out_.limit - out_.pos - reserve;
            const bounded::Outcome r = bounded::encode_bounded({window_ + (p_ - base_), static_cast<std::size_t>(n)},
                                                               coords_.bound, options_, {region, room});
            if (!r.ok) {
                const bounded::Refusal& why = r.refusal;
                if (why.limit == bounded::Limit::Capacity) return false;
                if (why.limit == bounded::Limit::Binary32 && segment_open_) return close_segment();
                if (why.limit == bounded::Limit::NonFinite && why.index > 0) {
                    n = why.index;
                    continue;
                }
                next_span(0);
                return add_raw(1);
            }
            const std::uint32_t c = r.packed.covered, length = r.packed.length;
            const std::uint32_t good = verified({region, length});
            if (good < c) {
                if (good == 0) {
                    next_span(0);
                    return add_raw(1);
                }
                n = good;
                continue;
            }
            const std::uint64_t packet_cost = varint_size(length) + length +
                (segment_open_ ? 0 : 2 + (coords_.wide ? 8 : 4) + varint_size(zigzag(multiplier_)));
            const std::uint64_t raw_cost = std::uint64_t{c} * in_.width + (raw_count_ == 0 ? 2 : 0);
            if (packet_cost >= raw_cost) {
                next_span(c);
                return add_raw(c);
            }
            span_cap_ = window_size_;
            if (!close_raw()) return false;
            if (!segment_open_) {
                if (coords_.wide) {
                    out_.byte(SEGMENT_PACKETS_WIDE);
                    out_.le(std::bit_cast<std::uint64_t>(coords_.scale), 8);
                } else {
                    out_.byte(SEGMENT_PACKETS);
                    out_.le(std::bit_cast<std::uint32_t>(static_cast<float>(coords_.scale)), 4);
                }
                out_.varint(zigzag(multiplier_));
                segment_open_ = true;
            }
            out_.varint(length);
            if (!out_.ok) return false;
            std::memmove(out_.data + out_.pos, region, length);
            out_.pos += length;
            p_ += c;
            p_elem_ = advance(p_elem_, c);
            return true;
        }
    }

    const Input& in_;
    const Check& check_;
    Out& out_;
    const bool has_nonfinite_;
    const std::uint64_t finite_;
    const Coordinates coords_;
    const bounded::Options options_;
    double* const window_;  // 2 * window_size_ values of z
    const std::uint32_t window_size_;
    std::uint32_t span_cap_;

    std::uint64_t p_ = 0, p_elem_ = 0;         // the stream position and its element
    std::uint64_t raw_count_ = 0, raw_elem_ = 0;  // raw values not yet written, from raw_elem_
    bool segment_open_ = false;
    std::int64_t multiplier_ = 0;
    double offset_ = 0.0;
    std::uint64_t segment_id_ = 0;
    std::uint64_t base_ = 0, filled_ = 0, fill_elem_ = 0, window_segment_ = UINT64_MAX;
};

// Bytes of one raw segment of n values (none for no values).
std::uint64_t raw_segment_size(std::uint64_t n, std::uint32_t width) {
    return n == 0 ? 0 : 1 + varint_size(n) + n * width;
}

// The largest block's output, at the widest dtype.
std::size_t block_output_size(std::uint64_t count) {
    return static_cast<std::size_t>(raw_segment_size(std::min(count, BLOCK_ELEMENTS), 8));
}

// The scratch, laid out by the whole array's count: the window of z values
// (aligned for doubles), the bounded encoder's scratch, the block's values,
// the lattice's work, and two outputs (lattice and packets) for one block.
struct BlockScratch {
    double* window;
    std::span<std::byte> bounded;
    std::uint64_t* values;
    LatticeWork lattice;
    std::uint8_t* output;
    std::uint8_t* packets;
};

std::size_t block_values(std::uint64_t count) { return static_cast<std::size_t>(std::min(count, BLOCK_ELEMENTS)); }

BlockScratch carve(std::span<std::byte> scratch, std::uint64_t count, bounded::Effort effort) {
    const std::uint32_t w = window_for(count);
    const std::size_t n = block_values(count);
    std::byte* base = scratch.data();
    base += (alignof(double) - reinterpret_cast<std::uintptr_t>(base) % alignof(double)) % alignof(double);
    BlockScratch b{};
    b.window = reinterpret_cast<double*>(base);
    base += 2 * std::size_t{w} * sizeof(double);
    b.values = reinterpret_cast<std::uint64_t*>(base);
    base += n * sizeof(std::uint64_t);
    b.lattice.k = reinterpret_cast<std::int64_t*>(base);
    base += n * sizeof(std::int64_t);
    b.lattice.d = reinterpret_cast<std::int64_t*>(base);
    base += n * sizeof(std::int64_t);
    b.lattice.exceptions = reinterpret_cast<std::uint32_t*>(base);
    base += n * sizeof(std::uint32_t) + 8;
    b.lattice.raw = reinterpret_cast<std::uint8_t*>(base);
    b.lattice.raw_capacity = lattice_raw_bytes(n);
    base += b.lattice.raw_capacity;
    const std::size_t bounded_bytes = bounded::scratch_size(w, effort);
    b.bounded = {base, bounded_bytes};
    base += bounded_bytes;
    b.output = reinterpret_cast<std::uint8_t*>(base);
    b.packets = b.output + block_output_size(count);
    return b;
}

}  // namespace

std::uint64_t max_frame_size(std::uint8_t dtype, std::span<const std::uint64_t> shape) {
    const std::uint32_t width = width_of(dtype);
    bool ok = false;
    const std::uint64_t count = element_count_of(shape, ok);
    if (width == 0 || !ok) return 0;
    std::uint64_t fixed = MAGIC.size() + 4 + 8 + CHECKSUM_BYTES;
    for (const std::uint64_t dim : shape) fixed += varint_size(dim);
    if (count > 0) fixed += 1 + varint_size(count);
    if (count > (UINT64_MAX - fixed) / width) return 0;
    return fixed + count * width;
}

std::size_t encode_scratch_size(std::uint64_t count, bounded::Effort effort) {
    const std::uint32_t w = window_for(count);
    if (w == 0) return 0;
    return alignof(double) + 2 * std::size_t{w} * sizeof(double) + bounded::scratch_size(w, effort) +
           block_values(count) * sizeof(std::uint64_t) + lattice_work_bytes(block_values(count)) +
           2 * block_output_size(count);
}

Status plan_frame(const void* data, std::uint8_t dtype_code, std::span<const std::uint64_t> shape,
                  const EncodeOptions& options, FramePlan& plan) {
    if (max_frame_size(dtype_code, shape) == 0) return Status::Invalid;
    if (options.kind != BoundKind::Absolute && options.kind != BoundKind::Relative) return Status::Option;
    if (options.effort != bounded::Effort::Fast &&
        (options.effort != bounded::Effort::Thorough || !ORB_IOT_BOUNDED_THOROUGH))
        return Status::Option;
    if (!(options.bound >= 0.0) || !std::isfinite(options.bound)) return Status::Bound;
    bool ok = false;
    plan = FramePlan{};
    plan.data = static_cast<const std::uint8_t*>(data);
    plan.dtype = static_cast<DType>(dtype_code);
    plan.width = width_of(dtype_code);
    plan.shape = shape;
    plan.count = element_count_of(shape, ok);
    const Scan s = scan_array(plan.data, plan.width, plan.dtype, plan.count);
    plan.finite = s.finite;
    plan.bound = resolve_bound(options, s);
    plan.max_abs = s.max_abs;
    plan.nonfinite_map = s.finite < plan.count;
    plan.effort = options.effort;
    plan.blocks = plan.count / BLOCK_ELEMENTS + (plan.count % BLOCK_ELEMENTS != 0 ? 1 : 0);
    return Status::Ok;
}

std::span<const std::uint8_t> encode_block(const FramePlan& plan, std::uint64_t k, std::span<std::byte> scratch) {
    const std::uint64_t first = k * BLOCK_ELEMENTS;
    const Input in{plan.data + first * plan.width, plan.width, plan.dtype,
                   std::min(BLOCK_ELEMENTS, plan.count - first)};
    const BlockScratch parts = carve(scratch, plan.count, plan.effort);
    // The block's values in stream order: its finite ones where NaN and
    // infinities go to the map, all of them otherwise.
    std::uint64_t finite = 0;
    for (std::uint64_t i = 0; i < in.count; ++i) {
        const std::uint64_t bits = in.bits(i);
        if (!plan.nonfinite_map || !is_nonfinite(plan.dtype, bits)) parts.values[finite++] = bits;
    }
    if (finite == 0) return {};
    const Check check(plan.dtype, plan.width, plan.bound);
    const bool thorough = plan.effort != bounded::Effort::Fast;
    // No larger than the block's finite values raw, which it falls back to.
    const std::uint64_t raw_size = raw_segment_size(finite, plan.width);
    std::span<const std::uint8_t> best;

    // All within the bound of the first: one constant segment, which
    // nothing beats.
    bool constant = !is_nonfinite(plan.dtype, parts.values[0]);
    for (std::uint64_t i = 1; constant && i < finite; ++i) constant = check.holds(parts.values[i], parts.values[0]);
    if (!constant) {
        const LatticeRequest request{parts.values, finite, plan.dtype, plan.width, &check, plan.max_abs, thorough,
                                     k + 1 == plan.blocks};
        const std::size_t size = write_lattice_segment(request, parts.lattice, parts.output,
                                                       static_cast<std::size_t>(raw_size - 1));
        if (size > 0) best = {parts.output, size};
    }
    if (constant || best.empty() || thorough) {
        // The packets are kept only where they come out smaller than the
        // lattice, but the writer reserves room for a segment's head and a
        // packet before it tries one: it gets that much more, and stops as
        // soon as it runs out, which keeps long blocks fast.
        constexpr std::uint64_t TRY_ROOM = 64;
        const std::uint64_t room = best.empty() ? raw_size : std::min<std::uint64_t>(raw_size, best.size() + TRY_ROOM);
        Out out{parts.packets, static_cast<std::size_t>(room)};
        bounded::Options bo;
#if ORB_IOT_BOUNDED_THOROUGH
        bo.effort = plan.effort;
#endif
        bo.preset_id = 8;
        bo.scratch = parts.bounded;
        SegmentWriter segments(in, check, out, plan.nonfinite_map, finite,
                               coordinates_for(plan.dtype, plan.bound, plan.max_abs), bo, parts.window);
        if (segments.run() && out.ok && (best.empty() || out.pos < best.size())) best = {parts.packets, out.pos};
    }
    if (!best.empty()) return best;
    Out out{parts.output, static_cast<std::size_t>(raw_size)};
    out.byte(SEGMENT_RAW);
    out.varint(finite);
    for (std::uint64_t i = 0; i < finite; ++i) out.le(parts.values[i], in.width);
    return {parts.output, out.pos};
}

Encoded assemble_frame(const FramePlan& plan, BlockSource source, void* context, std::span<std::uint8_t> out) {
    const std::uint64_t largest = max_frame_size(static_cast<std::uint8_t>(plan.dtype), plan.shape);
    const Input in{plan.data, plan.width, plan.dtype, plan.count};
    const Header header{plan.dtype, plan.shape, plan.bound, plan.nonfinite_map};
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), largest - CHECKSUM_BYTES));

    Out attempt{out.data(), limit};
    write_header(attempt, header);
    bool written = attempt.ok;
    if (written && header.nonfinite_map) written = write_map(attempt, in) == MapResult::Written;
    bool lattice = false, corrected = false;
    for (std::uint64_t k = 0; written && k < plan.blocks; ++k) {
        const std::span<const std::uint8_t> block = source(context, k);
        // A block holds one lattice segment and nothing else, or none.
        if (!block.empty() && block[0] == SEGMENT_LATTICE) lattice = true;
        if (!block.empty() && block[0] == SEGMENT_LATTICE_ULPS) corrected = true;
        written = attempt.fits(block.size());
        if (written && !block.empty()) {
            std::memcpy(out.data() + attempt.pos, block.data(), block.size());
            attempt.pos += block.size();
        }
    }
    if (!written) {
        if (out.size() < largest) return {Status::Capacity, 0};
        attempt = Out{out.data(), static_cast<std::size_t>(largest - CHECKSUM_BYTES)};
        write_raw_frame(attempt, header, in);
        if (!attempt.ok) return {Status::Capacity, 0};
        lattice = corrected = false;
    }
    if (lattice) out[MAGIC.size()] = VERSION_3;
    if (corrected) out[MAGIC.size()] = VERSION_4;
    if (out.size() - attempt.pos < CHECKSUM_BYTES) return {Status::Capacity, 0};
    store_le(out.data() + attempt.pos, frame_checksum({out.data(), attempt.pos}), CHECKSUM_BYTES);
    return {Status::Ok, attempt.pos + CHECKSUM_BYTES};
}

Encoded encode_frame(const void* data, std::uint8_t dtype_code, std::span<const std::uint64_t> shape,
                     const EncodeOptions& options, std::span<std::uint8_t> out) {
    FramePlan plan;
    if (const Status s = plan_frame(data, dtype_code, shape, options, plan); s != Status::Ok) return {s, 0};
    if (options.scratch.size() < encode_scratch_size(plan.count, plan.effort)) return {Status::Capacity, 0};
    // The blocks one after another, each in the scratch.
    struct Sequential {
        const FramePlan& plan;
        std::span<std::byte> scratch;
    } sequential{plan, options.scratch};
    const BlockSource next = [](void* context, std::uint64_t k) {
        const auto& s = *static_cast<const Sequential*>(context);
        return encode_block(s.plan, k, s.scratch);
    };
    return assemble_frame(plan, next, &sequential, out);
}

}  // namespace orb_iot::frame
