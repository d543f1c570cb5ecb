// Frames: any array of numbers (floating-point or integer, any shape, any
// length, with NaN and infinities) in one self-describing byte string built
// around standard packets.
//
// A packet codes at most 65535 doubles whose first value is a binary32, whose
// step lies between 0.0001 and 6.5535 and which move by at most 255 steps per
// sample.  A frame lifts every one of these limits: it keeps the array's
// dtype and shape, splits the values into segments, and gives each packet
// segment an offset and a power-of-two scale so that, inside the packets,
// the bound is always between 1 and 2 and the values start near zero.  What
// a packet cannot code well is stored raw, and NaN and infinities sit in a
// map of positions with their exact bit patterns.  Version 2 adds the
// lattice segment, the smallest store for most arrays on disk: the values as
// integers on a lattice within the bound (or on the data's own grid),
// predicted and coded by an adaptive range coder (core/src/lattice/).  The
// byte layout is in docs/frame-format.md.
//
// Neither direction allocates: the encoder works in the caller's output and
// scratch, the decoder writes only into the caller's array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bounded/bounded_encoder.hpp"

namespace orb_iot::frame {

// Element types, by their code in the frame header.
enum class DType : std::uint8_t {
    Float64 = 1,
    Float32 = 2,
    Int8 = 3,
    Int16 = 4,
    Int32 = 5,
    Int64 = 6,
    UInt8 = 7,
    UInt16 = 8,
    UInt32 = 9,
    UInt64 = 10,
};

// Bytes per element; 0 for a code that is no dtype.
std::uint32_t width_of(std::uint8_t dtype);
bool is_float(DType dtype);

inline constexpr std::uint32_t MAX_DIMS = 64;

// Why a frame was not written or not read.  The values are those of the C
// interface's codes, negated (see orb_iot_fit.h).
enum class Status : std::uint8_t {
    Ok = 0,
    Invalid = 2,    // unknown dtype, too many dimensions, element count past 2^64
    Capacity = 3,   // output (or scratch) too small
    Bound = 4,      // bound negative, NaN or infinite
    Option = 7,     // effort or bound kind out of range
    NotFrame = 9,   // no frame magic
    Version = 10,   // a version this reader does not know
    Truncated = 11, // the bytes end inside the frame
    Corrupt = 12,   // a field out of range, counts that do not add up, bytes after the end
    Checksum = 13,  // the checksum does not match
    Packet = 14,    // a packet inside is malformed or does not cover its samples, or a lattice
                    // segment's coded integers are (both found while writing the values)
    TooLarge = 15,  // more elements than the caller accepts
};

enum class BoundKind : std::uint8_t { Absolute = 0, Relative = 1 };

struct EncodeOptions {
    double bound = 0.0;                        // 0: lossless
    BoundKind kind = BoundKind::Absolute;      // Relative: a fraction of max - min
    bounded::Effort effort = bounded::Effort::Fast;
    std::span<std::byte> scratch;              // at least encode_scratch_size(count, effort)
};

struct Encoded {
    Status status = Status::Ok;
    std::uint64_t size = 0;  // frame bytes written
};

// The largest frame encode_frame writes for this array: its header and the
// raw values (0 for an invalid dtype, shape or count).  Never more than
// 64 + 10 * ndim bytes over the values' own bytes.
std::uint64_t max_frame_size(std::uint8_t dtype, std::span<const std::uint64_t> shape);

// Scratch bytes the encoder needs for `count` elements at this effort: the
// packets' window, the bounded encoder's scratch and one block's output.
std::size_t encode_scratch_size(std::uint64_t count, bounded::Effort effort);

// Writes the frame of `data` (count elements of `dtype` in C order of
// `shape`, native byte order) into `out`.  Every finite value decodes within
// the bound of its input (integers exactly within it; float32 after rounding
// to float32), NaN and infinities to their own bits; bound 0 is lossless.
Encoded encode_frame(const void* data, std::uint8_t dtype, std::span<const std::uint64_t> shape,
                     const EncodeOptions& options, std::span<std::uint8_t> out);

// ------------------------------------------------------------ blocks
//
// The elements are coded in blocks of BLOCK_ELEMENTS (the last one shorter),
// each on its own: a block's segments start afresh (a new packet segment, a
// new raw run) and never reach into the next block, and a block whose
// segments would come out larger than its finite values' raw bytes is
// written as one raw segment of them.  Blocks can therefore be coded on
// several threads at once, and the frame is the same bytes however many
// coded them: encode_frame is plan_frame, encode_block for each block in
// turn, and assemble_frame.  A block is twice the longest packet, so that
// where packets are long a block holds whole packets; cutting there costs
// at most a few bytes a block.

inline constexpr std::uint64_t BLOCK_ELEMENTS = 131070;

// What every block shares: the array, the bound (a relative one resolved),
// how packets map to the data, and whether NaN and infinities go to a map.
struct FramePlan {
    const std::uint8_t* data = nullptr;
    DType dtype = DType::Float64;
    std::uint32_t width = 0;
    std::span<const std::uint64_t> shape;
    std::uint64_t count = 0;
    std::uint64_t finite = 0;
    double bound = 0.0;     // absolute, as the header stores it
    double max_abs = 0.0;   // of the finite values
    bool nonfinite_map = false;
    bounded::Effort effort = bounded::Effort::Fast;
    std::uint64_t blocks = 0;
};

// Checks the arguments as encode_frame does (all but the scratch and the
// output) and reads the array once.  Status::Ok or the refusal.
Status plan_frame(const void* data, std::uint8_t dtype, std::span<const std::uint64_t> shape,
                  const EncodeOptions& options, FramePlan& plan);

// Codes block k (below plan.blocks) in `scratch`, at least
// encode_scratch_size(plan.count, plan.effort) bytes, and returns its
// segments: bytes inside the scratch, valid until it is used again.
std::span<const std::uint8_t> encode_block(const FramePlan& plan, std::uint64_t k, std::span<std::byte> scratch);

// Block k's segments, from whoever coded them; null data for none.
using BlockSource = std::span<const std::uint8_t> (*)(void* context, std::uint64_t k);

// The frame from its header, its map and the blocks' segments in order
// (source(context, k) is asked for each block once, in order, and not at
// all once the frame is known not to fit); written as the header and the
// raw values when it would come out larger than that.
Encoded assemble_frame(const FramePlan& plan, BlockSource source, void* context, std::span<std::uint8_t> out);

// What a frame's header and segments say.
struct FrameInfo {
    DType dtype = DType::Float64;
    std::uint32_t ndim = 0;
    std::uint64_t shape[MAX_DIMS] = {};
    std::uint64_t element_count = 0;
    double bound = 0.0;               // the absolute bound the encoder used
    std::uint64_t nonfinite_count = 0;
    std::uint64_t raw_segments = 0, constant_segments = 0, packet_segments = 0;
    std::uint64_t raw_elements = 0, constant_elements = 0, packet_elements = 0;
    std::uint64_t packet_count = 0;
    std::uint64_t lattice_segments = 0, lattice_elements = 0;
};

// Checks the whole frame (structure, counts, checksum; packets by their
// headers only) and describes it.  Reads only frame[0 .. size-1].
Status read_frame_info(std::span<const std::uint8_t> frame, FrameInfo& info);

struct Decoded {
    Status status = Status::Ok;
    std::uint64_t count = 0;  // elements written
};

// Decodes a frame into `out` (element_count values of its dtype, native byte
// order).  Refuses, before writing anything, a frame of more than
// max_elements elements or more than out.size() bytes of values; a packet
// found malformed while decoding ends it with Status::Packet, with part of
// the output written.
Decoded decode_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                     std::uint64_t max_elements);

// ------------------------------------------------------------ parts
//
// A checked frame's elements can be written in parts, each on its own
// thread: the finite values cut at segment and packet boundaries into parts
// of about equal counts, each part knowing where its bytes start, which
// element it writes first and where it stands in the map of NaN and
// infinities.  decode_frame is read_parts with one part and decode_part.

struct ReadPart {
    std::size_t at = 0;          // its first segment, or its first packet's length varint
    bool in_packets = false;     // `at` lies inside a packet segment, whose mapping follows
    double scale = 1.0, offset = 0.0;
    std::uint64_t values = 0;    // finite values it writes
    std::uint64_t element = 0;   // the first element it writes
    std::size_t map_at = 0;      // the next map run not written before it
    std::uint64_t runs_left = 0; // map runs from map_at on
    std::uint64_t written_of_gap = 0;  // finite values of that run's gap that come before the part
    bool last = false;           // writes the map's runs after the last finite value
    // The frame's, copied into every part.
    DType dtype = DType::Float64;
    double bound = 0.0;
    std::uint32_t width = 0;
    const std::uint8_t* patterns = nullptr;
    std::uint32_t pattern_count = 0;
};

inline constexpr std::uint64_t MAX_READ_PARTS = 256;

struct Parts {
    Status status = Status::Ok;
    std::uint64_t count = 0;  // parts filled in, at least 1 when status is Ok
};

// Checks the whole frame (as read_frame_info, and refusing more than
// max_elements elements; `info` is filled in for that refusal too),
// describes it in `info` and cuts it into at most
// parts.size() parts (1 to MAX_READ_PARTS of them), each of at least
// min_values finite values where there are that many (0: no minimum).
Parts read_parts(std::span<const std::uint8_t> frame, std::uint64_t max_elements, std::uint64_t min_values,
                 std::span<ReadPart> parts, FrameInfo& info);

// Writes one part's elements into `out` (the whole array's storage, at
// least element_count values of the dtype).  Status::Packet for a packet
// found malformed, with part of its elements written.
Status decode_part(std::span<const std::uint8_t> frame, const ReadPart& part, std::uint8_t* out);

}  // namespace orb_iot::frame
