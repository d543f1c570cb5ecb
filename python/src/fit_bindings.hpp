// What the bindings of orb_iot._orb_iot_fit share: argument conversions
// that several of its functions use, the scratch memory of the encoders,
// and the method definitions that fit_module.cpp gathers into the module.
// The bindings are split by what they bind: bounded encoding
// (fit_bounded_bindings.cpp), packets (fit_packet_bindings.cpp), frames
// (fit_frame_bindings.cpp) and packet containers
// (fit_container_bindings.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace orb_iot::python {

inline constexpr const char* EFFORT_RANGE = "effort must be 0 (fast) or 1 (thorough)";
inline constexpr const char* MODE_RANGE = "mode must be 0, 1, 2 or 255 (any layout)";
inline constexpr const char* PRESET_RANGE = "preset_id must be between 0 and 15";

// In place of a C function's result code: memory for the call ran out.
inline constexpr std::int64_t OUT_OF_MEMORY = INT64_MIN;

// An option's integer value (Python's __index__), or ValueError with
// `message` when it lies outside [low, high] or beyond any C integer.
bool convert_option(PyObject* obj, const char* argument, long low, long high, const char* message,
                    std::uint8_t& out);

// A bound as a double; ValueError for an integer beyond the double range,
// TypeError for what is not a number.  Its range is checked by the caller.
bool convert_bound(PyObject* obj, double& out);

// A count argument of 0 to 2**64 - 1: ValueError beyond, TypeError for a
// non-integer.
bool convert_count(PyObject* obj, const char* argument, std::uint64_t& out);

// Scratch memory of at least `size` bytes for the calling thread, kept
// from one call to the next; null when out of memory.
void* scratch_of(std::size_t size);

// The module's functions, by what they bind.
extern PyMethodDef ENCODE_DEF;          // encode_bounded
extern PyMethodDef SERIES_DEF;          // encode_series_bounded
extern PyMethodDef CHECK_DEF;           // check_packet
extern PyMethodDef DECODE_PACKETS_DEF;  // decode_packets
extern PyMethodDef COMPRESS_DEF;        // compress_frame
extern PyMethodDef INFO_DEF;            // frame_info
extern PyMethodDef DECOMPRESS_DEF;      // decompress_frame
extern PyMethodDef PACK_DEF;            // pack_container
extern PyMethodDef UNPACK_DEF;          // unpack_container

}  // namespace orb_iot::python
