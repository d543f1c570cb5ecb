/*
 * orb_iot_fit: error-bounded encoding into standard orb_iot packets.
 *
 * Given samples and a bound e, these functions write packets whose decoded
 * samples all lie within e of the input, as small as the encoder can make
 * them.  The encoder replays the decoder's own arithmetic while it chooses
 * each token, so the bound holds for every conformant decoder, to the bit;
 * the packets are ordinary orb_iot packets that orb_iot_decode reads.
 *
 * Link with -lorb_iot_fit (pkg-config orb_iot_fit; CMake orb_iot::orb_iot_fit).
 * Every function is stateless and reentrant; nothing keeps a pointer beyond
 * the call, and no output is written outside the capacity passed.
 *
 * Return codes: a non-negative value is the result; a negative one is
 *   -1  ORB_IOT_ERR_NULL       a required pointer is null; nothing is read or written
 *   -2  ORB_IOT_ERR_INVALID    a sample count outside the accepted range
 *   -3  ORB_IOT_ERR_CAPACITY   the output buffer (or the scratch) is too small
 *   -4  ORB_IOT_FIT_ERR_BOUND  the bound is not a positive finite number
 *   -5  ORB_IOT_FIT_ERR_SAMPLE a sample is NaN or infinite
 *   -6  ORB_IOT_FIT_ERR_FIRST  a sample that must start a packet lies farther
 *                              than the bound from its binary32 value (packets
 *                              store their first sample as a binary32)
 *   -7  ORB_IOT_FIT_ERR_OPTION an option out of range (effort, mode, a budget
 *                              below 14 bytes, a window above 65535)
 *   -8  ORB_IOT_FIT_ERR_RUNS   (orb_iot_fit_check_packet only) a well-formed
 *                              packet whose runs do not cover its samples
 * and, from the frame functions (see "Frames" below):
 *   -9  ORB_IOT_FIT_ERR_NOT_FRAME  the bytes do not start with a frame's magic
 *  -10  ORB_IOT_FIT_ERR_VERSION    a frame version this library does not read
 *  -11  ORB_IOT_FIT_ERR_TRUNCATED  the bytes end inside the frame
 *  -12  ORB_IOT_FIT_ERR_CORRUPT    a field out of range, counts that do not add
 *                                  up, or bytes after the frame's end
 *  -13  ORB_IOT_FIT_ERR_CHECKSUM   the frame's checksum does not match
 *  -14  ORB_IOT_FIT_ERR_PACKET     a packet inside the frame is malformed, or a
 *                                  lattice segment's coded integers are
 *  -15  ORB_IOT_FIT_ERR_TOO_LARGE  the frame holds more elements than the
 *                                  caller accepts
 * On any failure nothing is written to the output (but for the summary that
 * orb_iot_fit_check_packet fills in for -8), and the optional detail record
 * of the encoders says which limit was met and where.
 *
 * Stack: all working storage (token lists, the encoder's search state) lives
 * in the call's own frame, so a thread that calls these functions needs a
 * stack of at least
 *   ORB_IOT_FIT_MIN_STACK        (128 KiB) for orb_iot_fit_encode and
 *                                orb_iot_fit_encode_series;
 *   ORB_IOT_FIT_MIN_STACK_CODEC  (64 KiB) for orb_iot_fit_check_packet, and
 *                                for orb_iot_encode and orb_iot_decode.
 * (Measured as the smallest thread stack that works, GCC 12 -O3, x86-64:
 * 112 KiB for the fast bounded encoder, 41 KiB for orb_iot_encode, 37 KiB
 * for orb_iot_decode and orb_iot_fit_check_packet; a 32 KiB thread crashes.)
 *
 * The microcontroller build (liborb_iot_mcu.a) has the fast level only
 * (ORB_IOT_FIT_THOROUGH returns -7) and codes at most as many tokens per
 * packet as it was built for: a shorter prefix, never a different kind of
 * packet.  Its header orb_iot_mcu.h states that capacity and the stack each
 * entry point needs (orb_iot_fit_encode: about 780 + 8 bytes per token).
 * It has no orb_iot_fit_check_packet (which reads a packet into a token
 * list) and no frames; its orb_iot_decode checks a whole packet before it
 * writes.  docs/microcontroller.md has the figures.
 */
#ifndef ORB_IOT_FIT_H
#define ORB_IOT_FIT_H

#include <stddef.h>
#include <stdint.h>

#include "orb_iot.h"

#ifndef ORB_IOT_FIT_API
#  if defined(ORB_IOT_FIT_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#    define ORB_IOT_FIT_API __attribute__((visibility("default")))
#  else
#    define ORB_IOT_FIT_API
#  endif
#endif

#define ORB_IOT_FIT_ERR_BOUND (-4)
#define ORB_IOT_FIT_ERR_SAMPLE (-5)
#define ORB_IOT_FIT_ERR_FIRST (-6)
#define ORB_IOT_FIT_ERR_OPTION (-7)
#define ORB_IOT_FIT_ERR_RUNS (-8)
#define ORB_IOT_FIT_ERR_NOT_FRAME (-9)
#define ORB_IOT_FIT_ERR_VERSION (-10)
#define ORB_IOT_FIT_ERR_TRUNCATED (-11)
#define ORB_IOT_FIT_ERR_CORRUPT (-12)
#define ORB_IOT_FIT_ERR_CHECKSUM (-13)
#define ORB_IOT_FIT_ERR_PACKET (-14)
#define ORB_IOT_FIT_ERR_TOO_LARGE (-15)

/* Stack a thread needs for these functions (see above), with room to spare. */
#define ORB_IOT_FIT_MIN_STACK (128u * 1024u)
#define ORB_IOT_FIT_MIN_STACK_CODEC (64u * 1024u)

/* The version of the headers, "major.minor.patch"; the same as a number is
 * ORB_IOT_VERSION_NUMBER (orb_iot.h).  orb_iot_fit_version() and
 * orb_iot_fit_version_string() give the version of the library loaded at
 * run time. */
#define ORB_IOT_FIT_STRINGIFY_(x) #x
#define ORB_IOT_FIT_STRINGIFY(x) ORB_IOT_FIT_STRINGIFY_(x)
#define ORB_IOT_FIT_VERSION_STRING                                          \
    ORB_IOT_FIT_STRINGIFY(ORB_IOT_VERSION_MAJOR) "." ORB_IOT_FIT_STRINGIFY( \
        ORB_IOT_VERSION_MINOR) "." ORB_IOT_FIT_STRINGIFY(ORB_IOT_VERSION_PATCH)

/* Effort levels.  Both are deterministic: the same input gives the same
 * packet on every machine and build. */
#define ORB_IOT_FIT_FAST 0u     /* default: no heap, no scratch, fixed stack */
#define ORB_IOT_FIT_THOROUGH 1u /* a wider search in caller-provided scratch */

/* The mode option: any layout the format has, or only the layouts of one
 * mode (0: the byte layout; 1 or 2: the two bit layouts, with that mode in
 * the header), for decoders that have only ever seen such packets. */
#define ORB_IOT_FIT_ANY_MODE 255u

/* Output capacity that always suffices for orb_iot_fit_encode_series with
 * n samples: the worst case is one 14-byte packet per sample. */
#define ORB_IOT_FIT_SERIES_BOUND(n) ((uint64_t)(n) * 14u)

typedef struct orb_iot_fit_options {
    uint8_t effort;    /* ORB_IOT_FIT_FAST or ORB_IOT_FIT_THOROUGH */
    uint8_t mode;      /* ORB_IOT_FIT_ANY_MODE, or 0, 1, 2 */
    uint8_t preset_id; /* recorded in the header (low four bits); no effect on coding */
    /* Working memory for ORB_IOT_FIT_THOROUGH, at least
     * orb_iot_fit_scratch_size(n, ORB_IOT_FIT_THOROUGH) bytes, any alignment.
     * Ignored by ORB_IOT_FIT_FAST. */
    void* scratch;
    size_t scratch_size;
} orb_iot_fit_options;

/* Limits on each packet, for the *_limited functions and the stream (a
 * record of its own, so that orb_iot_fit_options keeps its layout).  All
 * zero means no limits: the packets of orb_iot_fit_encode and
 * orb_iot_fit_encode_series.
 *
 * max_bytes: a byte budget (a radio frame, a notification): every packet
 *   takes at most this many bytes, header and checksum included.  Each
 *   packet is then the longest prefix the encoder finds within the bound
 *   whose packet fits, ending, as always, before a sample that the next
 *   packet can start from.  0: no budget; otherwise at least 14 (a packet
 *   of one sample).
 * max_samples: the most samples a packet covers, its window (1 to 65535;
 *   0: 65535).  The encoder looks at no sample beyond the window, so the
 *   window bounds how long a packet waits for its samples, and what a
 *   stream holds. */
#define ORB_IOT_FIT_MIN_BUDGET 14u
typedef struct orb_iot_fit_limits {
    uint32_t max_bytes;
    uint32_t max_samples;
} orb_iot_fit_limits;

/* What a refused call ran into. */
#define ORB_IOT_FIT_LIMIT_NONE 0u
#define ORB_IOT_FIT_LIMIT_POINTER 1u      /* a required pointer is null */
#define ORB_IOT_FIT_LIMIT_COUNT 2u        /* sample count (value: the count) */
#define ORB_IOT_FIT_LIMIT_CAPACITY 3u     /* output too small (value: bytes needed, when known) */
#define ORB_IOT_FIT_LIMIT_SCRATCH 4u      /* scratch too small (value: bytes needed) */
#define ORB_IOT_FIT_LIMIT_BOUND 5u        /* value: the bound */
#define ORB_IOT_FIT_LIMIT_NONFINITE 6u    /* index: the sample; value: the sample */
#define ORB_IOT_FIT_LIMIT_BINARY32 7u     /* index: the sample; value: its binary32 error */
#define ORB_IOT_FIT_LIMIT_EFFORT 8u       /* value: the effort given */
#define ORB_IOT_FIT_LIMIT_MODE 9u         /* value: the mode given */
#define ORB_IOT_FIT_LIMIT_BUDGET 10u      /* value: the max_bytes given */
#define ORB_IOT_FIT_LIMIT_WINDOW 11u      /* value: the max_samples given */

typedef struct orb_iot_fit_detail {
    uint32_t limit; /* ORB_IOT_FIT_LIMIT_* */
    uint64_t index; /* the sample concerned, where there is one */
    double value;   /* see the limits above */
} orb_iot_fit_detail;

/* A packet's payload layout, as orb_iot_fit_check_packet reports it. */
#define ORB_IOT_FIT_LAYOUT_BYTE 0u         /* mode 0: one byte per run */
#define ORB_IOT_FIT_LAYOUT_WORD 1u         /* 16-bit words (other writers) */
#define ORB_IOT_FIT_LAYOUT_BIT_PLAIN 2u    /* bit-packed tokens */
#define ORB_IOT_FIT_LAYOUT_BIT_ZERO_RUN 3u /* bit-packed, zero runs shortened */

/* A packet's header, and what its payload's runs add up to. */
typedef struct orb_iot_fit_packet_summary {
    uint32_t sample_count; /* bytes 4-5 of the packet: the samples it says it holds */
    uint32_t run_sum;      /* samples after the first that the payload's runs cover */
    uint32_t token_count;  /* run tokens in the payload */
    float first_sample;    /* as stored */
    uint16_t step_units;   /* the step in units of 1/10000 */
    uint8_t layout;        /* ORB_IOT_FIT_LAYOUT_* */
    uint8_t mode;          /* 0, 1 or 2 */
    uint8_t preset_id;     /* 0-15 */
    uint8_t adaptive;      /* 0 or 1 */
} orb_iot_fit_packet_summary;

/* ------------------------------------------------------------ frames
 *
 * A frame holds a whole array: any element type below, any shape, any
 * number of elements, NaN and infinities included.  Inside, its finite
 * values are standard packets (each segment of packets with an offset and a
 * scale that map the packets' values to the data's), constants and, where
 * packets would be larger, the values' raw bytes; NaN and infinities are kept
 * bit for bit.  A frame is never more than 64 + 8 * ndim bytes larger than
 * the array's own bytes.  The byte layout is documented in
 * docs/frame-format.md.
 *
 * Arrays are passed as one contiguous buffer of elements in native byte
 * order, in the C order of the shape (the last index varies fastest); a
 * strided or Fortran-ordered array is copied to that order first.  Buffers
 * need no particular alignment.
 *
 * Frames are for hosts: the microcontroller build (liborb_iot_mcu.a) has no
 * frame functions. */

/* Element types. */
#define ORB_IOT_FIT_FLOAT64 1u
#define ORB_IOT_FIT_FLOAT32 2u
#define ORB_IOT_FIT_INT8 3u
#define ORB_IOT_FIT_INT16 4u
#define ORB_IOT_FIT_INT32 5u
#define ORB_IOT_FIT_INT64 6u
#define ORB_IOT_FIT_UINT8 7u
#define ORB_IOT_FIT_UINT16 8u
#define ORB_IOT_FIT_UINT32 9u
#define ORB_IOT_FIT_UINT64 10u

/* At most this many dimensions, each below 2^56. */
#define ORB_IOT_FIT_FRAME_MAX_DIMS 64u

/* How max_error is meant: an absolute bound, or a fraction of the range
 * (largest minus smallest finite value) of the whole array. */
#define ORB_IOT_FIT_BOUND_ABSOLUTE 0u
#define ORB_IOT_FIT_BOUND_RELATIVE 1u

typedef struct orb_iot_fit_frame_options {
    /* The bound: every finite value decodes within it (float32 after
     * rounding to float32; integers to the nearest integer, so that a bound
     * below 1 keeps them exactly).  0 stores the array losslessly.  A
     * relative bound is resolved to an absolute one; the bound is then
     * rounded down to a binary32 (by at most 2^-24 of it), which the frame
     * records. */
    double max_error;
    uint8_t bound_kind; /* ORB_IOT_FIT_BOUND_ABSOLUTE or ORB_IOT_FIT_BOUND_RELATIVE */
    uint8_t effort;     /* ORB_IOT_FIT_FAST or ORB_IOT_FIT_THOROUGH */
    /* Working memory, at least orb_iot_fit_frame_scratch_size(count, effort)
     * bytes, any alignment. */
    void* scratch;
    size_t scratch_size;
} orb_iot_fit_frame_options;

/* What a frame says about itself. */
typedef struct orb_iot_fit_frame_info {
    uint8_t dtype;                                /* ORB_IOT_FIT_FLOAT64 ... */
    uint32_t ndim;                                /* 0 (one element) to 64 */
    uint64_t shape[ORB_IOT_FIT_FRAME_MAX_DIMS];   /* the first ndim entries */
    uint64_t element_count;                       /* the product of the shape */
    double max_error;                             /* the absolute bound used; 0: lossless */
    uint64_t nonfinite_count;                     /* NaN and infinities */
    uint64_t raw_segments, constant_segments, packet_segments;
    uint64_t raw_elements, constant_elements, packet_elements;
    uint64_t packet_count;
} orb_iot_fit_frame_info;

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version at run time: major * 10000 + minor * 100 + patch,
 * and as "major.minor.patch" (a static string).  Compare them with
 * ORB_IOT_VERSION_NUMBER and ORB_IOT_FIT_VERSION_STRING to see whether the
 * library loaded is the one the program was built against. */
ORB_IOT_FIT_API uint32_t orb_iot_fit_version(void);
ORB_IOT_FIT_API const char* orb_iot_fit_version_string(void);

/*
 * Checks a packet as orb_iot_decode does, without decoding its samples, and
 * reports its header and the sum of its runs.  A packet's runs must cover
 * every sample after the first: sample_count - 1 (0 for a packet of 0 or 1
 * samples).  The bit layouts are refused otherwise, but in the byte and word
 * layouts orb_iot_decode accepts other sums and returns fewer samples (a
 * shorter sum) or cuts the series at sample_count (a longer one), with no
 * error.  A receiver that must not take such a series for the whole one
 * checks here first.
 *
 * Returns
 *    0  the packet is well-formed and its runs cover its samples exactly:
 *       orb_iot_decode with a capacity of sample_count returns sample_count;
 *   -1  ORB_IOT_ERR_NULL     packet or summary is null;
 *   -2  ORB_IOT_ERR_INVALID  the packet is malformed (orb_iot_decode returns
 *                            -2 for it); *summary is untouched;
 *   -8  ORB_IOT_FIT_ERR_RUNS the packet is well-formed but its runs sum to
 *                            something else; *summary holds both numbers.
 * Reads only packet[0 .. packet_len-1].
 */
ORB_IOT_FIT_API int32_t orb_iot_fit_check_packet(const uint8_t* packet, uint32_t packet_len,
                                                 orb_iot_fit_packet_summary* summary);

/* The defaults: fast, any mode, preset 8 (generic), no scratch. */
ORB_IOT_FIT_API orb_iot_fit_options orb_iot_fit_default_options(void);

/* Bytes of scratch the effort needs for a packet of up to min(n, 65535)
 * samples (0 for ORB_IOT_FIT_FAST and for an unknown effort). */
ORB_IOT_FIT_API size_t orb_iot_fit_scratch_size(uint64_t sample_count, uint8_t effort);

/*
 * One packet for the longest prefix of the samples that one packet can hold
 * within max_error (at most 65535 samples).  The packet ends at the end of
 * the series or before a sample whose binary32 value lies within max_error,
 * so that the next packet can start there.  *covered receives the number of
 * samples coded (1 or more); call again from samples + *covered for the rest.
 *
 * Returns the packet length, or a negative code.  A capacity of at least
 * ORB_IOT_ENCODE_BOUND(min(n, 65535)) never fails for lack of room.
 * options and detail may be null (defaults; no detail).
 */
ORB_IOT_FIT_API int32_t orb_iot_fit_encode(const double* samples, uint64_t sample_count,
                                           double max_error, const orb_iot_fit_options* options,
                                           uint8_t* out, uint32_t out_capacity,
                                           uint32_t* covered, orb_iot_fit_detail* detail);

/*
 * A whole series of any length (1 or more samples) as consecutive packets,
 * written one after the other into out.  packet_lengths (capacity
 * max_packets entries; sample_count entries always suffice) receives each
 * packet's length in order, *packet_count their number.  Returns the total
 * number of bytes written, or a negative code; ORB_IOT_FIT_SERIES_BOUND(n)
 * bytes of out always suffice.  On failure the output is to be ignored.
 */
ORB_IOT_FIT_API int64_t orb_iot_fit_encode_series(const double* samples, uint64_t sample_count,
                                                  double max_error,
                                                  const orb_iot_fit_options* options, uint8_t* out,
                                                  uint64_t out_capacity, uint32_t* packet_lengths,
                                                  uint64_t max_packets, uint64_t* packet_count,
                                                  orb_iot_fit_detail* detail);

/* orb_iot_fit_encode and orb_iot_fit_encode_series with limits on each
 * packet (limits may be null: none).  With a budget, a capacity of
 * max_bytes always suffices for one packet, and max_bytes per sample for a
 * series. */
ORB_IOT_FIT_API int32_t orb_iot_fit_encode_limited(const double* samples, uint64_t sample_count,
                                                   double max_error, const orb_iot_fit_options* options,
                                                   const orb_iot_fit_limits* limits, uint8_t* out,
                                                   uint32_t out_capacity, uint32_t* covered,
                                                   orb_iot_fit_detail* detail);
ORB_IOT_FIT_API int64_t orb_iot_fit_encode_series_limited(const double* samples, uint64_t sample_count,
                                                          double max_error, const orb_iot_fit_options* options,
                                                          const orb_iot_fit_limits* limits, uint8_t* out,
                                                          uint64_t out_capacity, uint32_t* packet_lengths,
                                                          uint64_t max_packets, uint64_t* packet_count,
                                                          orb_iot_fit_detail* detail);

/* ------------------------------------------------------------ streams
 *
 * A stream codes samples as they arrive: push one or more at a time, and
 * each packet is handed to a sink function as soon as it is settled; flush
 * at the end writes the rest.
 *
 * The rule: a stream writes exactly the packets that
 * orb_iot_fit_encode_series_limited writes for all the samples pushed
 * (between two flushes) with the same bound, options and limits, byte for
 * byte.  A packet is written by the push that brings the first sample it
 * cannot take (no unit the encoder tries follows the series to it, or the
 * budget is spent), or the sample after that one (in a packet of up to 256
 * samples the encoder also weighs units for the change after a stall), or,
 * while the packet is long, at most 1/32 of its length later; a packet of
 * max_samples samples is written when the sample after it arrives, since a
 * packet ends before a sample the next one can start from.  max_samples (the window) thus bounds the latency, in
 * samples, and the memory.
 *
 * The state lives in the caller's memory: ORB_IOT_FIT_STREAM_BYTES(window)
 * bytes, 8-byte aligned (a uint64_t array of ORB_IOT_FIT_STREAM_WORDS(window)
 * entries), for window = max_samples (65535 when 0).  It holds the samples
 * not yet coded, room for one packet and 128 bytes of its own; nothing is
 * allocated, and each call needs the stack of one orb_iot_fit_encode call
 * (a little more).  The fast level only (ORB_IOT_FIT_THOROUGH is refused
 * with -7).  A stream is used by one thread at a time.
 *
 * Return codes: the number of packets the call wrote (0 or more), or
 *   -1  a null stream, sink or samples (with count > 0), or memory that is
 *       not 8-byte aligned (init);
 *   -2  memory that init did not set up;
 *   -3  memory smaller than ORB_IOT_FIT_STREAM_BYTES(window) (init);
 *   -4  a bound that is not a positive finite number (init);
 *   -5  a NaN or infinite sample: the whole push is refused, and the stream
 *       keeps what it held (a later push or flush goes on from there);
 *   -6  a sample that must start a packet lies farther than the bound from
 *       its binary32 value: refused before anything is taken when it is the
 *       first sample after init or a flush; otherwise the packets before it
 *       have been written and the stream refuses every later call (init it
 *       again), as encode_series refuses such a series;
 *   -7  effort, mode, a budget below 14 or a window above 65535 (init).
 * The detail record's index counts samples from init. */
#define ORB_IOT_FIT_STREAM_FIXED_BYTES 128u
#define ORB_IOT_FIT_STREAM_BYTES(window)                                           \
    (ORB_IOT_FIT_STREAM_FIXED_BYTES + 8u * ((uint32_t)(window) + 1u) +              \
     ((ORB_IOT_ENCODE_BOUND(window) + 7u) & ~7u))
#define ORB_IOT_FIT_STREAM_WORDS(window) (ORB_IOT_FIT_STREAM_BYTES(window) / 8u)

/* Receives each packet; the bytes are valid until the function returns. */
typedef void (*orb_iot_fit_packet_sink)(void* context, const uint8_t* packet, uint32_t length);

ORB_IOT_FIT_API int32_t orb_iot_fit_stream_init(void* stream, size_t stream_bytes, double max_error,
                                                const orb_iot_fit_options* options,
                                                const orb_iot_fit_limits* limits,
                                                orb_iot_fit_detail* detail);
ORB_IOT_FIT_API int64_t orb_iot_fit_stream_push(void* stream, const double* samples, uint64_t count,
                                                orb_iot_fit_packet_sink sink, void* context,
                                                orb_iot_fit_detail* detail);
/* Writes the packets of the samples held; the next sample pushed starts a
 * new series. */
ORB_IOT_FIT_API int64_t orb_iot_fit_stream_flush(void* stream, orb_iot_fit_packet_sink sink, void* context,
                                                 orb_iot_fit_detail* detail);

/* The defaults: an absolute bound of 0 (lossless), fast, no scratch. */
ORB_IOT_FIT_API orb_iot_fit_frame_options orb_iot_fit_frame_default_options(void);

/* Bytes per element of a dtype (0 for an unknown one). */
ORB_IOT_FIT_API uint32_t orb_iot_fit_dtype_size(uint8_t dtype);

/* Output capacity that always suffices for orb_iot_fit_frame_compress of an
 * array of this dtype and shape; 0 for an unknown dtype, more than 64
 * dimensions, a dimension of 2^56 or more, or an array too large to count
 * in 64 bits. */
ORB_IOT_FIT_API uint64_t orb_iot_fit_frame_bound(uint8_t dtype, const uint64_t* shape, uint32_t ndim);

/* Scratch bytes orb_iot_fit_frame_compress needs for element_count elements
 * at this effort (0 for none at all; about 5.5 MiB from 131070 elements on
 * at the fast level). */
ORB_IOT_FIT_API size_t orb_iot_fit_frame_scratch_size(uint64_t element_count, uint8_t effort);

/*
 * Compresses an array into one frame in out.  data holds the product of the
 * shape elements of dtype (it may be null when that is 0); shape may be
 * null when ndim is 0.  options may be null for the defaults (lossless).
 * The elements are coded in blocks of 131070, each on its own (the Python
 * module codes them on several threads and writes the same frame).
 *
 * Returns the frame's length, or
 *   -1  a null data (with elements), shape (with ndim > 0) or out;
 *   -2  an unknown dtype, more than 64 dimensions, a dimension of 2^56 or
 *       more, or more elements than 64 bits count;
 *   -3  out_capacity too small (orb_iot_fit_frame_bound never is), or the
 *       scratch smaller than orb_iot_fit_frame_scratch_size;
 *   -4  max_error negative, NaN or infinite;
 *   -7  bound_kind or effort out of range (ORB_IOT_FIT_THOROUGH where the
 *       build has only the fast level).
 * Writes nothing past out_capacity; on failure out holds nothing usable.
 * Needs ORB_IOT_FIT_MIN_STACK of stack.
 */
ORB_IOT_FIT_API int64_t orb_iot_fit_frame_compress(const void* data, uint8_t dtype, const uint64_t* shape,
                                                   uint32_t ndim, const orb_iot_fit_frame_options* options,
                                                   uint8_t* out, uint64_t out_capacity);

/*
 * Checks a whole frame (structure, counts and checksum; packets by their
 * headers) and fills *info.  Returns 0, -1 for a null frame or info, or one
 * of -9 to -14 (then *info is untouched).  Reads only frame[0 .. len-1].
 */
ORB_IOT_FIT_API int32_t orb_iot_fit_frame_inspect(const uint8_t* frame, uint64_t frame_len,
                                               orb_iot_fit_frame_info* info);

/*
 * Decompresses a frame into out: element_count elements of the frame's dtype
 * (see orb_iot_fit_frame_inspect) in native byte order, C order.  Returns the
 * number of elements written, or
 *   -1  a null frame, or a null out with elements to write;
 *   -3  out_capacity (bytes) below element_count * dtype size;
 *   -9 .. -13  the frame is refused as orb_iot_fit_frame_inspect refuses it;
 *   -15 the frame holds more than max_elements elements;
 *   -14 a packet inside is malformed: found while writing, so part of out
 *       has been written.
 * Every refusal but -14 comes before anything is written.  Nothing is read
 * outside frame[0 .. frame_len-1] or written outside out[0 .. out_capacity-1],
 * and nothing is allocated.  Needs ORB_IOT_FIT_MIN_STACK_CODEC of stack.
 */
ORB_IOT_FIT_API int64_t orb_iot_fit_frame_decompress(const uint8_t* frame, uint64_t frame_len, void* out,
                                                     uint64_t out_capacity, uint64_t max_elements);

#ifdef __cplusplus
}
#endif

#endif /* ORB_IOT_FIT_H */
