/*
 * orb_iot: a small lossy codec for series of sensor readings.
 *
 * A series of 1 to 65535 doubles becomes one self-contained packet: a 12-byte
 * header, a run-length coded token stream and a CRC-16 trailer.  Decoding the
 * packet on any machine gives the same samples bit for bit.
 *
 * Every function here is stateless, reentrant and lock-free: call it from any
 * number of threads at once.  Nothing allocates heap memory: the encoder and
 * the decoder keep their token list (32 KiB) on the stack, and a thread that
 * calls them needs a stack of at least 64 KiB (ORB_IOT_FIT_MIN_STACK_CODEC in
 * orb_iot_fit.h; measured: 41 KiB for encoding, 37 KiB for decoding, GCC 12
 * -O3 on x86-64, so a 32 KiB thread stack is too small).
 *
 * The microcontroller build (liborb_iot_mcu.a, Cortex-M4F; see
 * docs/microcontroller.md) offers these same functions, as reentrant and
 * heap-free, with a bounded stack measured at 256 tokens:
 *   orb_iot_decode  308 bytes of stack, 2.5 KiB of flash; no token list,
 *                   the same results and return codes as the host library
 *   orb_iot_encode  1524 + 4 bytes per token of stack (2548 at 256), 7.5 KiB
 *                   of flash; returns -2 where the series' tokens exceed the
 *                   capacity the library was built with
 * plus 2.4 KiB of software double arithmetic (libgcc) and 1.1 KiB of newlib.
 * Decoder and encoder at 256 tokens suit a sensor node with 8 KiB of RAM or
 * more; a node that only receives needs the decoder alone.
 *
 * Return codes of the two codec entry points (pinned; they never change):
 *   >= 0  the result (samples written, or packet length in bytes)
 *   -1    ORB_IOT_ERR_NULL      a required pointer is null; nothing is read or written
 *   -2    ORB_IOT_ERR_INVALID   invalid input (malformed packet, bad sample count,
 *                               a series the quantiser cannot code)
 *   -3    ORB_IOT_ERR_CAPACITY  the caller's output buffer is too small
 * No other negative value is ever returned.
 */
#ifndef ORB_IOT_H
#define ORB_IOT_H

#include <stdint.h>

#define ORB_IOT_VERSION_MAJOR 0
#define ORB_IOT_VERSION_MINOR 1
#define ORB_IOT_VERSION_PATCH 0
#define ORB_IOT_VERSION_NUMBER \
    (ORB_IOT_VERSION_MAJOR * 10000 + ORB_IOT_VERSION_MINOR * 100 + ORB_IOT_VERSION_PATCH)

/* Empty for users of the library; default visibility while the library itself
 * is built (everything else in the library is hidden). */
#ifndef ORB_IOT_API
#  if defined(ORB_IOT_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#    define ORB_IOT_API __attribute__((visibility("default")))
#  else
#    define ORB_IOT_API
#  endif
#endif

#define ORB_IOT_ERR_NULL (-1)
#define ORB_IOT_ERR_INVALID (-2)
#define ORB_IOT_ERR_CAPACITY (-3)

/* Largest number of samples in one packet. */
#define ORB_IOT_MAX_SAMPLES 65535u
/* Size of a packet with an empty payload: 12-byte header + 2-byte checksum. */
#define ORB_IOT_MIN_PACKET 14u
/* Output capacity that always suffices for n samples (n >= 1). */
#define ORB_IOT_ENCODE_BOUND(n) (14u + (10u * ((uint32_t)(n) - 1u) + 7u) / 8u)

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Settings and presets
 * ====================================================================== */

/*
 * Encoder settings.  Plain C layout, natural alignment, members in this
 * order; it is part of the binary interface.  No value is ever rejected on
 * its own: each has a defined effect, and the only refused combination is
 * adaptive on with thr_min > thr_max or a NaN bound (for 2+ samples).
 */
typedef struct orb_iot_config {
    /* 0: step mode (byte layout).  1 or 2: magnitude modes (bit layouts);
     * they code identically and differ only in the mode recorded in the
     * header.  Any other value acts as 1. */
    uint8_t mode;
    /* Dead-zone threshold: differences smaller than it code as "no change".
     * <= 0 means use thr_min.  With adaptation it seeds the envelope. */
    double threshold;
    /* Quantisation step, the unit of every coded increment.  <= 0 means
     * estimate it: population standard deviation / 64 (0.001 if the series
     * is constant or has one sample).
     *
     * Caution: the packet stores the step in units of 1/10000 (rounded,
     * at least 1 unit, at most 65535), but the encoder tracks its own
     * reconstruction with the unrounded step.  When the step is not a
     * multiple of 0.0001 -- in particular an estimated step below 0.00005,
     * which is stored as 0.0001 -- the decoded series drifts away from the
     * input.  Likewise the first sample is stored as a 32-bit float.  To
     * avoid both, pass an explicit step that is a multiple of 0.0001.
     * With an estimated step, a single NaN or infinite sample makes the
     * step NaN (stored as 0): the whole series then decodes as a constant,
     * so hand the encoder finite samples only. */
    double step;
    /* Band factors: multiples of the threshold that separate the larger
     * step symbols. */
    double bands[3];
    /* 0: fixed threshold.  Non-zero: adaptive threshold. */
    uint8_t adaptive;
    /* Lower bound of the adaptive threshold; the threshold when
     * `threshold` <= 0. */
    double thr_min;
    /* Upper bound of the adaptive threshold (thr_min <= thr_max). */
    double thr_max;
    /* Per-sample decay of the adaptive envelope. */
    double alpha;
    /* Factor from the envelope to the adaptive threshold. */
    double k;
    /* Preset number (0-8 for the presets below); only its low four bits
     * are recorded in the packet, and it does not change the coding. */
    uint8_t preset_id;
} orb_iot_config;

/* Ready-made settings.  Each returns the same record on every call.
 * temperature, gps_track, flow and generic estimate the step per series. */
ORB_IOT_API orb_iot_config orb_iot_preset_temperature(void);   /* id 0 */
ORB_IOT_API orb_iot_config orb_iot_preset_vibration(void);     /* id 1 */
ORB_IOT_API orb_iot_config orb_iot_preset_accelerometer(void); /* id 2 */
ORB_IOT_API orb_iot_config orb_iot_preset_pressure(void);      /* id 3 */
ORB_IOT_API orb_iot_config orb_iot_preset_gps_track(void);     /* id 4 */
ORB_IOT_API orb_iot_config orb_iot_preset_voltage(void);       /* id 5 */
ORB_IOT_API orb_iot_config orb_iot_preset_current(void);       /* id 6 */
ORB_IOT_API orb_iot_config orb_iot_preset_flow(void);          /* id 7 */
ORB_IOT_API orb_iot_config orb_iot_preset_generic(void);       /* id 8 */

/* ======================================================================
 * Encoding
 * ====================================================================== */

/*
 * Encodes samples[0 .. sample_count-1] with the settings *config into out.
 *
 * Reads sample_count doubles and the settings record; writes only
 * out[0 .. out_capacity-1].  Returns the packet length (14 or more), or
 *   -1 if samples, config or out is null (checked first),
 *   -2 if sample_count is 0 or above 65535, if the series needs more than
 *      8192 run tokens (long series with fast-changing values; a run is
 *      stored as one code per 31 samples in step mode and per 127 in the
 *      magnitude modes, and a packet holds at most 8192 codes, so that every
 *      packet returned decodes), or if adaptive settings have
 *      thr_min > thr_max or a NaN bound,
 *   -3 if out_capacity is below 14 (out untouched) or the packet does not
 *      fit (out then holds a partial packet to be ignored).
 * ORB_IOT_ENCODE_BOUND(sample_count) bytes always suffice.
 * A series that needs more than 8192 tokens must be split into shorter
 * series, one packet each.
 */
ORB_IOT_API int32_t orb_iot_encode(const double *samples, uint32_t sample_count,
                                   const orb_iot_config *config, uint8_t *out,
                                   uint32_t out_capacity);

/* ======================================================================
 * Decoding
 * ====================================================================== */

/*
 * Decodes the packet packet[0 .. packet_len-1] into out.
 *
 * Never reads at or beyond packet[packet_len] and never writes at or beyond
 * out[out_capacity].  The packet is validated in full before out is
 * touched.  Returns the number of samples written from out[0] on, which is
 * min(out_capacity, sample_count) for every packet this library writes; or
 *   -1 if packet or out is null (checked first),
 *   -2 if the packet is malformed (too short, bad magic, version, checksum,
 *      flags or payload), whatever out_capacity is,
 *   -3 if the packet is valid but out_capacity is 0.
 * A valid packet of 0 samples returns 0.  The sample count of a packet is
 * the little-endian 16-bit value at bytes 4-5.  A byte- or word-layout
 * packet whose runs do not add up to sample_count - 1 is not refused: it
 * decodes to fewer samples, or is cut at sample_count.  Compare the result
 * with the sample count, or check the packet first with
 * orb_iot_fit_check_packet (orb_iot_fit.h).
 */
ORB_IOT_API int32_t orb_iot_decode(const uint8_t *packet, uint32_t packet_len, double *out,
                                   uint32_t out_capacity);

/* ======================================================================
 * Helpers
 * ====================================================================== */

/*
 * (sample_count * 8) / packet_len in single precision: how many times
 * smaller the packet is than the samples held as doubles.  Returns 0.0 when
 * packet_len is 0.  Note the argument order: the packet length first.
 */
ORB_IOT_API float orb_iot_compression_ratio(uint32_t packet_len, uint32_t sample_count);

#ifdef __cplusplus
}
#endif

#endif /* ORB_IOT_H */
