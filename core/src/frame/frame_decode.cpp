// Reading frames: one pass that checks everything it can without writing
// (structure, counts, checksum), then one that writes the elements.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "bitpack/payload_unpack.hpp"
#include "codec/alphabet.hpp"
#include "codec/packet_header.hpp"
#include "frame/frame.hpp"
#include "frame/frame_bytes.hpp"
#include "lattice/integer_coder.hpp"

namespace orb_iot::frame {

using namespace detail;

std::uint32_t width_of(std::uint8_t dtype) {
    switch (static_cast<DType>(dtype)) {
        case DType::Float64:
        case DType::Int64:
        case DType::UInt64: return 8;
        case DType::Float32:
        case DType::Int32:
        case DType::UInt32: return 4;
        case DType::Int16:
        case DType::UInt16: return 2;
        case DType::Int8:
        case DType::UInt8: return 1;
    }
    return 0;
}

bool is_float(DType dtype) { return dtype == DType::Float64 || dtype == DType::Float32; }

namespace {

// Every read of the frame goes through here: nothing past `end` is read, and
// each byte read is added to the checksum unless it belongs to a packet.
struct Reader {
    const std::uint8_t* bytes;
    std::size_t at, end;
    Crc32 crc;
    bool summing = true;  // the passes after the first, which checked the sum, skip it

    Reader(const std::uint8_t* b, std::size_t from, std::size_t to, bool sum = true)
        : bytes(b), at(from), end(to), summing(sum) {}

    std::size_t left() const { return end - at; }
    Status byte(std::uint8_t& v) {
        if (at >= end) return Status::Truncated;
        v = bytes[at];
        if (summing) crc.add(bytes + at, 1);
        ++at;
        return Status::Ok;
    }
    Status take(std::size_t n, const std::uint8_t*& p, bool checksummed = true) {
        if (n > left()) return Status::Truncated;
        p = bytes + at;
        if (checksummed && summing) crc.add(p, n);
        at += n;
        return Status::Ok;
    }
    Status varint(std::uint64_t& v) {
        v = 0;
        for (std::size_t k = 0; k < MAX_VARINT_BYTES; ++k) {
            std::uint8_t b;
            if (const Status s = byte(b); s != Status::Ok) return s;
            const std::uint64_t group = b & 0x7F;
            // The tenth byte holds bit 63 only; a last byte of 0 is an
            // overlong form.
            if (k == MAX_VARINT_BYTES - 1 && group > 1) return Status::Corrupt;
            v |= group << (7 * k);
            if ((b & 0x80) == 0) return (b == 0 && k > 0) ? Status::Corrupt : Status::Ok;
        }
        return Status::Corrupt;
    }
};

#define ORB_IOT_FRAME_TRY(expr)                         \
    do {                                                \
        if (const Status s_ = (expr); s_ != Status::Ok) \
            return s_;                                  \
    } while (0)

// Where the parts of a checked frame begin, for the writing pass.
struct Layout {
    FrameInfo info;
    std::uint32_t width = 0;
    std::size_t map_at = 0, segments_at = 0, segments_end = 0;
    std::uint32_t pattern_count = 0;
    const std::uint8_t* patterns = nullptr;
    std::uint64_t run_count = 0;
    std::uint8_t version = VERSION_1;
};

Status read_header(Reader& r, Layout& l) {
    FrameInfo& info = l.info;
    const std::uint8_t* p;
    if (r.left() < MAGIC.size()) {
        // A prefix of the magic is a frame cut short; anything else is not one.
        return std::equal(r.bytes, r.bytes + r.left(), MAGIC.begin()) ? Status::Truncated : Status::NotFrame;
    }
    ORB_IOT_FRAME_TRY(r.take(MAGIC.size(), p));
    if (!std::equal(p, p + MAGIC.size(), MAGIC.begin())) return Status::NotFrame;
    std::uint8_t version, dtype, flags, ndim;
    ORB_IOT_FRAME_TRY(r.byte(version));
    if (version != VERSION_1 && version != VERSION_2 && version != VERSION_3 && version != VERSION_4)
        return Status::Version;
    l.version = version;
    ORB_IOT_FRAME_TRY(r.byte(dtype));
    l.width = width_of(dtype);
    if (l.width == 0) return Status::Corrupt;
    info.dtype = static_cast<DType>(dtype);
    ORB_IOT_FRAME_TRY(r.byte(flags));
    if ((flags & ~(FLAG_BOUND_MASK | FLAG_NONFINITE)) != 0) return Status::Corrupt;
    const std::uint8_t bound_kind = flags & FLAG_BOUND_MASK;
    if (bound_kind > BOUND_BINARY64) return Status::Corrupt;
    if ((flags & FLAG_NONFINITE) && !is_float(info.dtype)) return Status::Corrupt;
    ORB_IOT_FRAME_TRY(r.byte(ndim));
    if (ndim > MAX_DIMS) return Status::Corrupt;
    info.ndim = ndim;
    // The product of the nonzero dimensions must fit in 64 bits, whatever
    // their order; a zero dimension anywhere makes the count 0.
    std::uint64_t count = 1;
    bool empty = false;
    for (std::uint32_t d = 0; d < ndim; ++d) {
        std::uint64_t dim;
        ORB_IOT_FRAME_TRY(r.varint(dim));
        if (dim > MAX_DIM) return Status::Corrupt;
        info.shape[d] = dim;
        if (dim == 0) {
            empty = true;
            continue;
        }
        if (count > UINT64_MAX / dim) return Status::Corrupt;
        count *= dim;
    }
    info.element_count = empty ? 0 : count;
    if (bound_kind == BOUND_BINARY32) {
        ORB_IOT_FRAME_TRY(r.take(4, p));
        info.bound = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_le(p, 4))));
    } else if (bound_kind == BOUND_BINARY64) {
        ORB_IOT_FRAME_TRY(r.take(8, p));
        info.bound = std::bit_cast<double>(load_le(p, 8));
    }
    if (bound_kind != BOUND_NONE && !(info.bound > 0.0 && std::isfinite(info.bound))) return Status::Corrupt;

    if (flags & FLAG_NONFINITE) {
        std::uint8_t patterns;
        ORB_IOT_FRAME_TRY(r.byte(patterns));
        if (patterns == 0) return Status::Corrupt;
        l.pattern_count = patterns;
        ORB_IOT_FRAME_TRY(r.take(std::size_t{patterns} * l.width, l.patterns));
        for (std::uint32_t k = 0; k < patterns; ++k)
            if (!is_nonfinite(info.dtype, load_le(l.patterns + k * l.width, l.width))) return Status::Corrupt;
        ORB_IOT_FRAME_TRY(r.varint(l.run_count));
        if (l.run_count == 0) return Status::Corrupt;
        l.map_at = r.at;
        std::uint64_t position = 0;
        for (std::uint64_t k = 0; k < l.run_count; ++k) {
            std::uint64_t gap, length;
            ORB_IOT_FRAME_TRY(r.varint(gap));
            ORB_IOT_FRAME_TRY(r.varint(length));
            if (l.pattern_count > 1) {
                std::uint8_t index;
                ORB_IOT_FRAME_TRY(r.byte(index));
                if (index >= l.pattern_count) return Status::Corrupt;
            }
            if (length == 0 || gap > count - position || length > count - position - gap) return Status::Corrupt;
            position += gap + length;
            info.nonfinite_count += length;
        }
    }
    return Status::Ok;
}

// A packet segment's scale: positive and finite, as a binary32 or binary64.
Status read_scale(Reader& r, std::uint8_t kind, double& scale) {
    const std::uint8_t* p;
    if (kind == SEGMENT_PACKETS) {
        ORB_IOT_FRAME_TRY(r.take(4, p));
        scale = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_le(p, 4))));
    } else {
        ORB_IOT_FRAME_TRY(r.take(8, p));
        scale = std::bit_cast<double>(load_le(p, 8));
    }
    return scale > 0.0 && std::isfinite(scale) ? Status::Ok : Status::Corrupt;
}

// A lattice segment after its kind byte, up to its coded integers: the
// count, the form, the step, m and the exceptions.  Checks every field; the
// coded integers themselves are checked as they are decoded.
struct LatticeHead {
    std::uint64_t n = 0;
    std::uint32_t order = 0;
    LatticeMapping map;
    std::uint64_t exceptions = 0;
    std::size_t exceptions_at = 0;  // the first exception's gap
    const std::uint8_t* coded = nullptr;
    std::size_t coded_size = 0;
    bool corrected = false;  // a SEGMENT_LATTICE_ULPS: its corrections follow
    const std::uint8_t* corrections = nullptr;
    std::size_t corrections_size = 0;
};

Status read_lattice(Reader& r, std::uint8_t version, std::uint32_t width, double bound, std::uint64_t most,
                    LatticeHead& h, bool corrected = false) {
    std::uint8_t form;
    ORB_IOT_FRAME_TRY(r.byte(form));
    const std::uint8_t known = LATTICE_ORDER_MASK | LATTICE_DIVIDE | LATTICE_WIDE | LATTICE_STEP_OF_BOUND |
                               LATTICE_BINARY32 | LATTICE_LAST | (version >= VERSION_3 ? LATTICE_DECIMAL : 0);
    if ((form & ~known) != 0) return Status::Corrupt;
    const bool last = (form & LATTICE_LAST) != 0;
    if (last) {
        h.n = most;
    } else {
        ORB_IOT_FRAME_TRY(r.varint(h.n));
    }
    if (h.n == 0 || h.n > most) return Status::Corrupt;
    h.order = form & LATTICE_ORDER_MASK;
    if (h.order > lattice::MAX_ORDER) return Status::Corrupt;
    const std::uint8_t* p;
    double step;
    if (form & LATTICE_STEP_OF_BOUND) {
        if ((form & (LATTICE_WIDE | LATTICE_DECIMAL)) || bound == 0.0) return Status::Corrupt;
        step = lattice_step_of_bound(bound);
    } else if (form & LATTICE_DECIMAL) {
        std::uint8_t d;
        ORB_IOT_FRAME_TRY(r.byte(d));
        if ((form & LATTICE_WIDE) || d > MAX_DECIMAL_EXPONENT) return Status::Corrupt;
        step = power_of_ten(d);
    } else if (form & LATTICE_WIDE) {
        ORB_IOT_FRAME_TRY(r.take(8, p));
        step = std::bit_cast<double>(load_le(p, 8));
    } else {
        ORB_IOT_FRAME_TRY(r.take(4, p));
        step = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_le(p, 4))));
    }
    if (!(step > 0.0 && std::isfinite(step))) return Status::Corrupt;
    std::uint64_t m;
    ORB_IOT_FRAME_TRY(r.varint(m));
    if ((m >> 1) > MAX_OFFSET_MULTIPLIER) return Status::Corrupt;
    h.map = LatticeMapping((form & LATTICE_DIVIDE) != 0, step, unzigzag(m), (form & LATTICE_BINARY32) != 0);
    ORB_IOT_FRAME_TRY(r.varint(h.exceptions));
    if (h.exceptions > h.n) return Status::Corrupt;
    h.exceptions_at = r.at;
    std::uint64_t position = 0;
    for (std::uint64_t x = 0; x < h.exceptions; ++x) {
        std::uint64_t gap;
        ORB_IOT_FRAME_TRY(r.varint(gap));
        if (gap >= h.n - position) return Status::Corrupt;
        position += gap + 1;
        ORB_IOT_FRAME_TRY(r.take(width, p));
    }
    std::uint64_t length = r.left();
    if (!last || corrected) ORB_IOT_FRAME_TRY(r.varint(length));
    if (length > r.left()) return Status::Truncated;
    ORB_IOT_FRAME_TRY(r.take(static_cast<std::size_t>(length), h.coded));
    h.coded_size = static_cast<std::size_t>(length);
    h.corrected = corrected;
    if (corrected) {
        length = r.left();
        if (!last) ORB_IOT_FRAME_TRY(r.varint(length));
        if (length > r.left()) return Status::Truncated;
        ORB_IOT_FRAME_TRY(r.take(static_cast<std::size_t>(length), h.corrections));
        h.corrections_size = static_cast<std::size_t>(length);
    }
    return Status::Ok;
}

// The segments, from r.at to r.end; `finite` is the number of elements they
// must hold together.
Status read_segments(Reader& r, Layout& l) {
    FrameInfo& info = l.info;
    const std::uint64_t finite = info.element_count - info.nonfinite_count;
    std::uint64_t held = 0;
    const std::uint8_t* p;
    while (r.at < r.end) {
        std::uint8_t kind;
        ORB_IOT_FRAME_TRY(r.byte(kind));
        if (kind == SEGMENT_RAW || kind == SEGMENT_CONSTANT) {
            std::uint64_t n;
            ORB_IOT_FRAME_TRY(r.varint(n));
            if (n == 0 || n > finite - held) return Status::Corrupt;
            if (kind == SEGMENT_RAW) {
                if (n > r.left() / l.width) return Status::Truncated;
                ORB_IOT_FRAME_TRY(r.take(static_cast<std::size_t>(n) * l.width, p));
                ++info.raw_segments;
                info.raw_elements += n;
            } else {
                ORB_IOT_FRAME_TRY(r.take(l.width, p));
                if (is_nonfinite(info.dtype, load_le(p, l.width))) return Status::Corrupt;
                ++info.constant_segments;
                info.constant_elements += n;
            }
            held += n;
        } else if (kind == SEGMENT_PACKETS || kind == SEGMENT_PACKETS_WIDE) {
            double scale;
            ORB_IOT_FRAME_TRY(read_scale(r, kind, scale));
            std::uint64_t m;
            ORB_IOT_FRAME_TRY(r.varint(m));
            if ((m >> 1) > MAX_OFFSET_MULTIPLIER) return Status::Corrupt;
            std::uint64_t packets = 0;
            for (;;) {
                std::uint64_t length;
                ORB_IOT_FRAME_TRY(r.varint(length));
                if (length == 0) break;
                if (length < MIN_PACKET_SIZE) return Status::Packet;
                if (length > r.left()) return Status::Truncated;
                ORB_IOT_FRAME_TRY(r.take(static_cast<std::size_t>(length), p, false));
                const std::uint64_t samples = load_le(p + 4, 2);
                if (samples == 0) return Status::Packet;
                if (samples > finite - held) return Status::Corrupt;
                held += samples;
                info.packet_elements += samples;
                ++packets;
            }
            if (packets == 0) return Status::Corrupt;
            ++info.packet_segments;
            info.packet_count += packets;
        } else if ((kind == SEGMENT_LATTICE && l.version >= VERSION_2) ||
                   (kind == SEGMENT_LATTICE_ULPS && l.version >= VERSION_4 && is_float(info.dtype))) {
            LatticeHead h;
            ORB_IOT_FRAME_TRY(
                read_lattice(r, l.version, l.width, info.bound, finite - held, h, kind == SEGMENT_LATTICE_ULPS));
            held += h.n;
            ++info.lattice_segments;
            info.lattice_elements += h.n;
        } else {
            return Status::Corrupt;
        }
    }
    return held == finite ? Status::Ok : Status::Corrupt;
}

Status parse(std::span<const std::uint8_t> frame, Layout& l) {
    Reader r(frame.data(), 0, frame.size());
    // The header is read with the checksum's four bytes still in view, so
    // that a frame cut inside its header is reported as cut short.
    ORB_IOT_FRAME_TRY(read_header(r, l));
    if (r.left() < CHECKSUM_BYTES) return Status::Truncated;
    r.end = frame.size() - CHECKSUM_BYTES;
    l.segments_at = r.at;
    ORB_IOT_FRAME_TRY(read_segments(r, l));
    l.segments_end = r.end;
    const std::uint32_t stored = static_cast<std::uint32_t>(load_le(frame.data() + r.end, CHECKSUM_BYTES));
    return stored == r.crc.value() ? Status::Ok : Status::Checksum;
}

// Writes the elements in order: the finite ones as the segments give them,
// with the map's runs of NaN and infinities in between.  A part starts at
// its own element, with the map's runs before it already written by the
// parts before.
struct ElementWriter {
    std::uint8_t* out;
    std::uint32_t width;
    DType dtype;
    const std::uint8_t* patterns;
    std::uint32_t pattern_count;
    Reader map;
    std::uint64_t index;
    std::uint64_t runs_left, next_run = UINT64_MAX, run_length = 0, run_bits = 0;

    ElementWriter(std::span<const std::uint8_t> frame, std::uint8_t* o, const ReadPart& part)
        : out(o), width(part.width), dtype(part.dtype), patterns(part.patterns), pattern_count(part.pattern_count),
          map(frame.data(), part.map_at, frame.size()), index(part.element), runs_left(part.runs_left) {
        load_run(part.written_of_gap);
    }
    // The map was checked by the first pass, so reading it cannot fail here.
    // `before` of the run's gap were written before this writer started.
    void load_run(std::uint64_t before = 0) {
        if (runs_left == 0) {
            next_run = UINT64_MAX;
            return;
        }
        --runs_left;
        std::uint64_t gap = 0;
        (void)map.varint(gap);
        (void)map.varint(run_length);
        std::uint8_t pattern = 0;
        if (pattern_count > 1) (void)map.byte(pattern);
        run_bits = load_le(patterns + std::size_t{pattern} * width, width);
        next_run = index + (gap - before);
    }
    void flush_runs() {
        while (index == next_run) {
            for (std::uint64_t k = 0; k < run_length; ++k) put_element_bits(out, width, index++, run_bits);
            load_run();
        }
    }
    void put(std::uint64_t bits) {
        flush_runs();
        put_element_bits(out, width, index++, bits);
    }
    // How many elements can be put before the map's next run.
    std::uint64_t before_next_run() {
        flush_runs();
        return next_run - index;
    }
    // The next n float64 elements, none of them before a run.
    void put_doubles(const double* v, std::uint64_t n) {
        std::memcpy(out + index * 8, v, n * 8);
        index += n;
    }
};

// One packet's samples through the frame's mapping into the output.
Status write_packet(std::span<const std::uint8_t> packet, double offset, double scale, ElementWriter& w) {
    UnpackedPacket unpacked;
    if (unpack_packet(packet, unpacked)) return Status::Packet;
    const PacketHeader& h = unpacked.header;
    std::uint64_t runs = 0;
    for (const RunToken& t : unpacked.tokens.view()) runs += t.run;
    if (runs + 1 != h.sample_count) return Status::Packet;
    // The decoder's arithmetic: the binary32 first value, then one addition
    // of the token's increment per sample.
    const double unit = static_cast<double>(h.step_units) / 10000.0;
    double z = static_cast<double>(h.first_sample);
    w.put(from_double(w.dtype, offset + scale * z));
    for (const RunToken& t : unpacked.tokens.view()) {
        const double inc = increment(h.mode, static_cast<std::uint8_t>(t.symbol()),
                                     static_cast<std::uint8_t>(t.magnitude()), unit);
        for (std::uint32_t k = 0; k < t.run; ++k) {
            z = z + inc;
            w.put(from_double(w.dtype, offset + scale * z));
        }
    }
    return Status::Ok;
}

// A corrected segment's element: e moved by d along the dtype's bit order;
// false where that leaves the finite values.  (ordered_bits(e) lies within
// +-2^63 - 2^52 and d within +-2^60: their sum is checked before it is
// formed.)
bool corrected_element(std::uint64_t& bits, std::int64_t d, std::uint32_t width) {
    const std::int64_t t = ordered_bits(bits, width);
    if ((d > 0 && t > INT64_MAX - d) || (d < 0 && t < INT64_MIN - d)) return false;
    return from_ordered_bits(t + d, width, bits);
}

// A lattice segment's values into the output: each integer mapped, or the
// exception's own bits where one stands.  Status::Packet where the coded
// integers turn out malformed (a residual or an integer out of range, a
// value the dtype cannot hold, a stream that ends early or late).
template <class IntegerReader>
Status write_lattice(std::span<const std::uint8_t> frame, const LatticeHead& h, std::uint32_t width,
                     ElementWriter& w) {
    Reader exceptions(frame.data(), h.exceptions_at, frame.size(), false);
    std::uint64_t left = h.exceptions, next = UINT64_MAX;
    const std::uint8_t* p = nullptr;
    auto load = [&](std::uint64_t from) {
        if (left == 0) {
            next = UINT64_MAX;
            return;
        }
        --left;
        std::uint64_t gap = 0;
        (void)exceptions.varint(gap);
        (void)exceptions.take(width, p);
        next = from + gap;
    };
    load(0);
    IntegerReader reader(h.coded, h.coded_size, h.order);
    // A corrected segment's corrections, read beside its integers; they come
    // with version 3's coding only.
    if (h.corrected && !std::is_same_v<IntegerReader, lattice::SplitIntegerReader>) return Status::Packet;
    lattice::SplitIntegerReader corrections(h.corrections, h.corrections_size, 0);
    // The integers a batch at a time, so that the common case (float64 by
    // multiplication, no exception or non-finite run among them) maps them
    // in a loop of its own.
    constexpr std::uint64_t BATCH = 256;
    std::int64_t ks[BATCH], ds[BATCH];
    double ys[BATCH];
    const bool plain = w.dtype == DType::Float64 && !h.map.divide && !h.map.narrow && !h.corrected;
    for (std::uint64_t i = 0; i < h.n;) {
        const std::uint64_t count = std::min(BATCH, h.n - i);
        for (std::uint64_t j = 0; j < count; ++j)
            if (!reader.next(ks[j]) || (h.corrected && !corrections.next(ds[j]))) return Status::Packet;
        if (plain && next - i >= count && w.before_next_run() >= count) {
            bool finite = true;
            for (std::uint64_t j = 0; j < count; ++j) {
                ys[j] = h.map.offset + h.map.step * static_cast<double>(ks[j]);
                finite = finite && std::isfinite(ys[j]);
            }
            if (!finite) return Status::Packet;
            w.put_doubles(ys, count);
            i += count;
            continue;
        }
        for (std::uint64_t j = 0; j < count; ++j, ++i) {
            if (i == next) {
                w.put(load_le(p, width));
                load(i + 1);
                continue;
            }
            std::uint64_t bits;
            if (!lattice_element(w.dtype, h.map.value(ks[j]), bits)) return Status::Packet;
            if (h.corrected && !corrected_element(bits, ds[j], width)) return Status::Packet;
            w.put(bits);
        }
    }
    return reader.finished() && (!h.corrected || corrections.finished()) ? Status::Ok : Status::Packet;
}

}  // namespace

std::uint32_t detail::frame_checksum(std::span<const std::uint8_t> body) {
    Layout l;
    Reader r(body.data(), 0, body.size());
    if (read_header(r, l) == Status::Ok) (void)read_segments(r, l);
    return r.crc.value();
}

Status read_frame_info(std::span<const std::uint8_t> frame, FrameInfo& info) {
    Layout l;
    ORB_IOT_FRAME_TRY(parse(frame, l));
    info = l.info;
    return Status::Ok;
}

namespace {

// Where each part's map state stands: the runs whose gaps end before its
// first finite value were written by the parts before it.  `first[t]` is
// part t's first finite value, in increasing order.
void place_in_map(std::span<const std::uint8_t> frame, const Layout& l, std::span<ReadPart> parts,
                  const std::uint64_t* first) {
    Reader m(frame.data(), l.map_at, l.segments_at);
    std::uint64_t runs_left = l.run_count, finite_before = 0, nonfinite_before = 0;
    for (std::size_t t = 0; t < parts.size(); ++t) {
        while (runs_left > 0) {
            const std::size_t at = m.at;
            std::uint64_t gap = 0, length = 0;
            std::uint8_t pattern = 0;
            (void)m.varint(gap);
            (void)m.varint(length);
            if (l.pattern_count > 1) (void)m.byte(pattern);
            if (finite_before + gap >= first[t]) {
                m.at = at;
                break;
            }
            finite_before += gap;
            nonfinite_before += length;
            --runs_left;
        }
        parts[t].element = first[t] + nonfinite_before;
        parts[t].map_at = m.at;
        parts[t].runs_left = runs_left;
        parts[t].written_of_gap = first[t] - finite_before;
    }
}

}  // namespace

Parts read_parts(std::span<const std::uint8_t> frame, std::uint64_t max_elements, std::uint64_t min_values,
                 std::span<ReadPart> parts, FrameInfo& info) {
    Layout l;
    if (const Status s = parse(frame, l); s != Status::Ok) return {s, 0};
    info = l.info;
    if (l.info.element_count > max_elements) return {Status::TooLarge, 0};
    const std::uint64_t finite = l.info.element_count - l.info.nonfinite_count;
    const std::uint64_t most = min_values > 0 ? std::max<std::uint64_t>(finite / min_values, 1) : parts.size();
    const std::uint64_t wanted = std::min<std::uint64_t>({parts.size(), most, MAX_READ_PARTS});
    const std::uint64_t share = finite / wanted;

    ReadPart base;
    base.dtype = l.info.dtype;
    base.bound = l.info.bound;
    base.width = l.width;
    base.patterns = l.patterns;
    base.pattern_count = l.pattern_count;
    base.at = l.segments_at;
    parts[0] = base;
    // Each part's first finite value, kept in `values` until the counts are
    // known.  A part starts at the first segment or packet from its share on.
    std::uint64_t used = 1, held = 0;
    auto cut = [&](std::size_t at, bool in_packets, double scale, double offset) {
        if (used == wanted || held < share * used || held == finite || held == parts[used - 1].values) return;
        ReadPart& p = parts[used++];
        p = base;
        p.at = at;
        p.in_packets = in_packets;
        p.scale = scale;
        p.offset = offset;
        p.values = held;
    };
    Reader r(frame.data(), l.segments_at, l.segments_end, false);
    const std::uint8_t* p = nullptr;
    // The first pass checked every field read here.
    while (r.at < r.end) {
        cut(r.at, false, 1.0, 0.0);
        std::uint8_t kind = 0;
        (void)r.byte(kind);
        if (kind == SEGMENT_RAW || kind == SEGMENT_CONSTANT) {
            std::uint64_t n = 0;
            (void)r.varint(n);
            (void)r.take(kind == SEGMENT_RAW ? static_cast<std::size_t>(n) * l.width : l.width, p);
            held += n;
            continue;
        }
        if (kind == SEGMENT_LATTICE || kind == SEGMENT_LATTICE_ULPS) {
            LatticeHead h;
            (void)read_lattice(r, l.version, l.width, l.info.bound, finite - held, h, kind == SEGMENT_LATTICE_ULPS);
            held += h.n;
            continue;
        }
        double scale = 1.0;
        std::uint64_t m = 0;
        (void)read_scale(r, kind, scale);
        (void)r.varint(m);
        const double offset = offset_of(unzigzag(m), scale);
        for (;;) {
            const std::size_t at = r.at;
            std::uint64_t length = 0;
            (void)r.varint(length);
            if (length == 0) break;
            cut(at, true, scale, offset);
            (void)r.take(static_cast<std::size_t>(length), p, false);
            held += load_le(p + 4, 2);
        }
    }
    std::uint64_t first[MAX_READ_PARTS];
    for (std::uint64_t t = 0; t < used; ++t) first[t] = parts[t].values;
    for (std::uint64_t t = 0; t < used; ++t) parts[t].values = (t + 1 < used ? first[t + 1] : finite) - first[t];
    parts[used - 1].last = true;
    place_in_map(frame, l, parts.first(used), first);
    return {Status::Ok, used};
}

Status decode_part(std::span<const std::uint8_t> frame, const ReadPart& part, std::uint8_t* out) {
    ElementWriter w(frame, out, part);
    Reader r(frame.data(), part.at, frame.size() - CHECKSUM_BYTES, false);
    const std::uint8_t* p = nullptr;
    std::uint64_t left = part.values;
    bool in_packets = part.in_packets;
    double scale = part.scale, offset = part.offset;
    // The first pass checked every field read here, and the part ends where
    // a segment or a packet ends.
    while (left > 0) {
        if (!in_packets) {
            std::uint8_t kind = 0;
            (void)r.byte(kind);
            if (kind == SEGMENT_RAW || kind == SEGMENT_CONSTANT) {
                std::uint64_t n = 0;
                (void)r.varint(n);
                if (kind == SEGMENT_RAW) {
                    (void)r.take(static_cast<std::size_t>(n) * part.width, p);
                    for (std::uint64_t k = 0; k < n; ++k) w.put(load_le(p + k * part.width, part.width));
                } else {
                    (void)r.take(part.width, p);
                    const std::uint64_t bits = load_le(p, part.width);
                    for (std::uint64_t k = 0; k < n; ++k) w.put(bits);
                }
                left -= n;
            } else if (kind == SEGMENT_LATTICE || kind == SEGMENT_LATTICE_ULPS) {
                LatticeHead h;
                (void)read_lattice(r, frame[MAGIC.size()], part.width, part.bound, left, h,
                                   kind == SEGMENT_LATTICE_ULPS);
                // The frame was checked: its version is 2 to 4 here.
                const Status s = frame[MAGIC.size()] >= VERSION_3
                                     ? write_lattice<lattice::SplitIntegerReader>(frame, h, part.width, w)
                                     : write_lattice<lattice::IntegerReader>(frame, h, part.width, w);
                if (s != Status::Ok) return s;
                left -= h.n;
            } else {
                std::uint64_t m = 0;
                (void)read_scale(r, kind, scale);
                (void)r.varint(m);
                offset = offset_of(unzigzag(m), scale);
                in_packets = true;
            }
            continue;
        }
        std::uint64_t length = 0;
        (void)r.varint(length);
        if (length == 0) {
            in_packets = false;
            continue;
        }
        (void)r.take(static_cast<std::size_t>(length), p, false);
        if (const Status s = write_packet({p, static_cast<std::size_t>(length)}, offset, scale, w); s != Status::Ok)
            return s;
        left -= load_le(p + 4, 2);
    }
    if (part.last) w.flush_runs();
    return Status::Ok;
}

Decoded decode_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                     std::uint64_t max_elements) {
    ReadPart part;
    FrameInfo info;
    if (const Parts parts = read_parts(frame, max_elements, 0, {&part, 1}, info); parts.status != Status::Ok)
        return {parts.status, 0};
    if (info.element_count > out.size() / part.width) return {Status::Capacity, 0};
    if (const Status s = decode_part(frame, part, out.data()); s != Status::Ok) return {s, 0};
    return {Status::Ok, info.element_count};
}

}  // namespace orb_iot::frame
