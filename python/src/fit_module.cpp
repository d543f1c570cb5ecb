// The extension module orb_iot._orb_iot_fit: error-bounded encoding through
// the orb_iot_fit C functions, written against CPython's stable ABI from 3.10
// on, like orb_iot._orb_iot_native beside it.
//
// Python callers get encode_bounded (one packet for the longest prefix that
// one packet holds within the bound), encode_series_bounded (a whole series
// as consecutive packets), check_packet (a packet's sample count and the sum
// of its runs), the frame functions compress_frame, frame_info and
// decompress_frame (a whole array of any shape and numeric dtype in one
// frame), pack_container and unpack_container (the packet containers of
// earlier versions), decode_packets (many packets into one array) and
// __version__.  Refusals of the C functions become
// ValueError with the sample and the limit they name; arguments of the wrong
// type become TypeError.  The module's shared object exports nothing but its
// initialisation function; the C functions it wraps are reachable from a
// ctypes caller in the same process through the capsule _C_API (a table of
// orb_iot_fit_default_options, orb_iot_fit_scratch_size, orb_iot_fit_encode,
// orb_iot_fit_encode_series, orb_iot_fit_check_packet, orb_iot_fit_version
// and orb_iot_fit_version_string, in that order).
//
// Reference ownership is explicit: every function returns a new reference or
// null with an exception set.  The codec runs without the interpreter lock,
// so that other threads go on meanwhile: it reads its own copy of the
// samples (another thread could write to the caller's array) or bytes
// objects it holds a reference to (immutable), writes into buffers no Python
// object sees yet, and keeps no state.  The long calls take workers=, and
// share their work among that many threads for the call (workers.hpp): the
// input cut at boundaries that do not depend on their number, so that the
// result is the same for any number, and the refusal the one of the first
// block refused, as one thread going through the blocks in order meets it.
//
// This file makes the module from the functions of fit_*_bindings.cpp
// (declared in fit_bindings.hpp), split by what they bind.
#include "fit_bindings.hpp"

#include <atomic>
#include <cstdint>

#include "arg_binding.hpp"
#include "orb_iot_fit.h"
#include "stream_binding.hpp"

namespace orb_iot::python {

namespace {

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_orb_iot_fit",
    "Error-bounded encoding into orb_iot packets, and whole arrays as frames.",
    0,  // no per-module state; a re-import hands back the same module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The C functions, for callers in the same process (ctypes, other
// extensions), without exporting them from the shared object.
using DefaultOptionsFn = orb_iot_fit_options (*)(void);
using ScratchSizeFn = size_t (*)(uint64_t, uint8_t);
using EncodeFn = decltype(&orb_iot_fit_encode);
using EncodeSeriesFn = decltype(&orb_iot_fit_encode_series);
using CheckPacketFn = decltype(&orb_iot_fit_check_packet);
using VersionFn = decltype(&orb_iot_fit_version);
using VersionStringFn = decltype(&orb_iot_fit_version_string);
struct CFunctions {
    DefaultOptionsFn default_options;
    ScratchSizeFn scratch_size;
    EncodeFn encode;
    EncodeSeriesFn encode_series;
    CheckPacketFn check_packet;
    VersionFn version;
    VersionStringFn version_string;
};
const CFunctions C_FUNCTIONS = {orb_iot_fit_default_options, orb_iot_fit_scratch_size,
                                orb_iot_fit_encode,          orb_iot_fit_encode_series,
                                orb_iot_fit_check_packet,    orb_iot_fit_version,
                                orb_iot_fit_version_string};
constexpr const char* C_API_NAME = "orb_iot._orb_iot_fit._C_API";

// Process-wide, as in orb_iot._orb_iot_native: NumPy's API table serves one
// interpreter only, so the first to import the module keeps it.
std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* the_module = nullptr;

PyObject* create_module() {
    PyObject* module = create_module_with(
        MODULE_DEF, {&ENCODE_DEF, &SERIES_DEF, &CHECK_DEF, &COMPRESS_DEF, &INFO_DEF, &DECOMPRESS_DEF,
                    &PACK_DEF, &UNPACK_DEF, &DECODE_PACKETS_DEF});
    if (module == nullptr) return nullptr;
    // The version of the library compiled into the module.
    bool ok = PyModule_AddStringConstant(module, "__version__", orb_iot_fit_version_string()) == 0 &&
              add_stream_encoder(module);
    if (ok) {
        // The table is constant; the capsule only hands out its address.
        PyObject* capsule =
            PyCapsule_New(const_cast<CFunctions*>(&C_FUNCTIONS), C_API_NAME, nullptr);
        ok = capsule != nullptr && PyModule_AddObjectRef(module, "_C_API", capsule) == 0;
        Py_XDECREF(capsule);
    }
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

}  // namespace

}  // namespace orb_iot::python

PyMODINIT_FUNC PyInit__orb_iot_fit(void) {
    using namespace orb_iot::python;
    return single_module(owner_interpreter, the_module, "orb_iot._orb_iot_fit", create_module);
}
