/*
 * orb_iot_h5: the HDF5 filter that stores each chunk of a dataset as one
 * orb_iot frame (docs/frame-format.md).
 *
 * The filter is the shared object liborb_iot_h5.so, an HDF5 filter plugin:
 * put its directory in HDF5_PLUGIN_PATH and any program built on HDF5 1.10
 * or later (h5dump, h5repack, a C program, netCDF-C 4.8 or later) reads and
 * writes such datasets.  It needs no other library of this project.
 *
 * Filter id: ORB_IOT_H5_FILTER, 437, from the range 256-511 that HDF5 sets
 * aside for testing and for filters not registered with The HDF Group.
 * Another private filter may use the same number; a file written with this
 * one is read only where this plugin is the one loaded for 437.
 *
 * Client data (cd_values), 32-bit unsigned words:
 *
 *   index  set by    meaning
 *   0      caller    layout version: 1
 *   1      caller    bound kind: 0 absolute, 1 relative (a fraction of each
 *                    chunk's range: its largest minus its smallest finite
 *                    value)
 *   2      caller    the bound as an IEEE-754 binary64: bits 0-31
 *   3      caller    the bound: bits 32-63 (0 and 0: lossless)
 *   4      caller    effort: 0 fast, 1 thorough
 *   5      filter    element type, the frame's dtype code (1 float64,
 *                    2 float32, 3-6 int8-int64, 7-10 uint8-uint64)
 *   6      filter    n, the chunk's rank, 1 to 32
 *   7..    filter    the n chunk dimensions, slowest varying first
 *
 * A caller gives the first five (ORB_IOT_H5_USER_VALUES); when the dataset
 * is created the filter reads its type and chunk shape and appends the rest,
 * which is what the file records.  A full set copied from another dataset
 * (h5repack, h5py's copy) is accepted too, and its last words are replaced
 * by the new dataset's.  Anything else is refused with an HDF5 error: another
 * count, another version, a bound kind or effort out of range, a bound that
 * is negative, NaN or infinite.
 *
 * Element types: little-endian (the host's order) IEEE floats of 4 and 8
 * bytes and integers of 1, 2, 4 and 8 bytes, signed or not, using all of
 * their bits.  Every finite value reads back within the bound (float32 after
 * rounding to float32, integers rounded to the nearest integer), NaN and
 * infinities bit for bit.
 */
#ifndef ORB_IOT_H5_H
#define ORB_IOT_H5_H

#include <string.h>

#define ORB_IOT_H5_FILTER 437
#define ORB_IOT_H5_VERSION 1u

/* Positions in cd_values. */
#define ORB_IOT_H5_CD_VERSION 0
#define ORB_IOT_H5_CD_BOUND_KIND 1
#define ORB_IOT_H5_CD_BOUND_LOW 2
#define ORB_IOT_H5_CD_BOUND_HIGH 3
#define ORB_IOT_H5_CD_EFFORT 4
#define ORB_IOT_H5_CD_DTYPE 5
#define ORB_IOT_H5_CD_NDIM 6
#define ORB_IOT_H5_CD_DIMS 7

#define ORB_IOT_H5_USER_VALUES 5u
#define ORB_IOT_H5_MAX_RANK 32u
#define ORB_IOT_H5_MAX_VALUES (ORB_IOT_H5_CD_DIMS + ORB_IOT_H5_MAX_RANK)

/* Fills the caller's five words: bound_kind 0 (absolute) or 1 (relative),
 * effort 0 (fast) or 1 (thorough).  For H5Pset_filter(dcpl,
 * ORB_IOT_H5_FILTER, H5Z_FLAG_MANDATORY, ORB_IOT_H5_USER_VALUES, cd). */
static inline void orb_iot_h5_client_data(double max_error, unsigned bound_kind, unsigned effort,
                                          unsigned cd_values[ORB_IOT_H5_USER_VALUES]) {
    unsigned long long bits;
    memcpy(&bits, &max_error, sizeof bits);
    cd_values[ORB_IOT_H5_CD_VERSION] = ORB_IOT_H5_VERSION;
    cd_values[ORB_IOT_H5_CD_BOUND_KIND] = bound_kind;
    cd_values[ORB_IOT_H5_CD_BOUND_LOW] = (unsigned)(bits & 0xFFFFFFFFu);
    cd_values[ORB_IOT_H5_CD_BOUND_HIGH] = (unsigned)(bits >> 32);
    cd_values[ORB_IOT_H5_CD_EFFORT] = effort;
}

#endif /* ORB_IOT_H5_H */
