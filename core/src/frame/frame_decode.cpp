// Reading frames: one pass that checks everything it can without writing
// (structure, counts, checksum), then one that writes the elements.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bitpack/payload_unpack.hpp"
#include "codec/alphabet.hpp"
#include "codec/packet_header.hpp"
#include "frame/frame.hpp"
#include "frame/frame_bytes.hpp"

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

    Reader(const std::uint8_t* b, std::size_t from, std::size_t to) : bytes(b), at(from), end(to) {}

    std::size_t left() const { return end - at; }
    Status byte(std::uint8_t& v) {
        if (at >= end) return Status::Truncated;
        v = bytes[at];
        crc.add(bytes + at, 1);
        ++at;
        return Status::Ok;
    }
    Status take(std::size_t n, const std::uint8_t*& p, bool checksummed = true) {
        if (n > left()) return Status::Truncated;
        p = bytes + at;
        if (checksummed) crc.add(p, n);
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
    if (version != VERSION) return Status::Version;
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
    std::uint64_t count = 1;
    for (std::uint32_t d = 0; d < ndim; ++d) {
        std::uint64_t dim;
        ORB_IOT_FRAME_TRY(r.varint(dim));
        if (dim > MAX_DIM) return Status::Corrupt;
        info.shape[d] = dim;
        if (dim != 0 && count > UINT64_MAX / dim) return Status::Corrupt;
        count *= dim;
    }
    info.element_count = count;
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
// with the map's runs of NaN and infinities in between.
struct ElementWriter {
    std::uint8_t* out;
    std::uint32_t width;
    DType dtype;
    const Layout& l;
    Reader map;
    std::uint64_t index = 0;
    std::uint64_t runs_left = 0, next_run = UINT64_MAX, run_length = 0, run_bits = 0;

    ElementWriter(std::span<const std::uint8_t> frame, std::uint8_t* o, const Layout& layout)
        : out(o), width(layout.width), dtype(layout.info.dtype), l(layout),
          map(frame.data(), layout.map_at, layout.segments_at), runs_left(layout.run_count) {
        load_run();
    }
    // The map was checked by the first pass, so reading it cannot fail here.
    void load_run() {
        if (runs_left == 0) {
            next_run = UINT64_MAX;
            return;
        }
        --runs_left;
        std::uint64_t gap = 0;
        (void)map.varint(gap);
        (void)map.varint(run_length);
        std::uint8_t pattern = 0;
        if (l.pattern_count > 1) (void)map.byte(pattern);
        run_bits = load_le(l.patterns + std::size_t{pattern} * width, width);
        next_run = index + gap;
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

Decoded decode_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                     std::uint64_t max_elements) {
    Layout l;
    if (const Status s = parse(frame, l); s != Status::Ok) return {s, 0};
    const std::uint64_t count = l.info.element_count;
    if (count > max_elements) return {Status::TooLarge, 0};
    if (count > out.size() / l.width) return {Status::Capacity, 0};

    ElementWriter w(frame, out.data(), l);
    Reader r(frame.data(), l.segments_at, l.segments_end);
    const std::uint8_t* p = nullptr;
    // The first pass checked every field read here.
    while (r.at < r.end) {
        std::uint8_t kind = 0;
        (void)r.byte(kind);
        if (kind == SEGMENT_RAW || kind == SEGMENT_CONSTANT) {
            std::uint64_t n = 0;
            (void)r.varint(n);
            if (kind == SEGMENT_RAW) {
                (void)r.take(static_cast<std::size_t>(n) * l.width, p);
                for (std::uint64_t k = 0; k < n; ++k) w.put(load_le(p + k * l.width, l.width));
            } else {
                (void)r.take(l.width, p);
                const std::uint64_t bits = load_le(p, l.width);
                for (std::uint64_t k = 0; k < n; ++k) w.put(bits);
            }
        } else {
            double scale = 1.0;
            std::uint64_t m = 0;
            (void)read_scale(r, kind, scale);
            (void)r.varint(m);
            const double offset = offset_of(unzigzag(m), scale);
            for (;;) {
                std::uint64_t length = 0;
                (void)r.varint(length);
                if (length == 0) break;
                (void)r.take(static_cast<std::size_t>(length), p, false);
                if (const Status s = write_packet({p, static_cast<std::size_t>(length)}, offset, scale, w);
                    s != Status::Ok)
                    return {s, w.index};
            }
        }
    }
    w.flush_runs();
    return {Status::Ok, w.index};
}

}  // namespace orb_iot::frame
