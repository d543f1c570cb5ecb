// The extension module orb_iot._orb_iot_native: encode_packet, decode_packet
// and backend_info over the codec, written against CPython's stable ABI from
// 3.10 on so that one build serves every later interpreter.
//
// Reference ownership is explicit throughout: every function either returns
// a new reference or null with an exception set, and releases what it made on
// every path.  The codec runs with the interpreter lock held; it calls no
// Python code, so nothing can change the caller's objects while it runs.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "arg_binding.hpp"
#include "bitpack/payload_unpack.hpp"
#include "codec/encode.hpp"
#include "codec/reconstruct.hpp"
#include "numpy_interop.hpp"
#include "orb_iot.h"

namespace orb_iot::python {

namespace {

// ------------------------------------------------------------ codec errors

void raise_codec_error(CodecError error) {
    const char* message = "native encode failed";
    switch (error) {
        case CodecError::Unpack: message = "native unpack failed"; break;
        case CodecError::Decode: message = "native decode failed"; break;
        case CodecError::Encode: message = "native encode failed"; break;
        case CodecError::Pack: message = "native pack failed"; break;
    }
    PyErr_SetString(PyExc_RuntimeError, message);
}

// ------------------------------------------------------------ backend_info

PyObject* backend_info(PyObject*, PyObject*) {
    PyObject* info = PyDict_New();
    if (info == nullptr) return nullptr;
    PyObject* backend = PyUnicode_FromString("cpp");
    PyObject* origin = PyUnicode_FromString("cpython_limited_api");
    PyObject* module_name = PyUnicode_FromString("orb_iot._orb_iot_native");
    const bool ok = backend != nullptr && origin != nullptr && module_name != nullptr &&
                    PyDict_SetItemString(info, "backend", backend) == 0 &&
                    PyDict_SetItemString(info, "origin", origin) == 0 &&
                    PyDict_SetItemString(info, "native", Py_True) == 0 &&
                    PyDict_SetItemString(info, "fallback_used", Py_False) == 0 &&
                    PyDict_SetItemString(info, "module_name", module_name) == 0 &&
                    PyDict_SetItemString(info, "compiled_extension", Py_True) == 0;
    Py_XDECREF(backend);
    Py_XDECREF(origin);
    Py_XDECREF(module_name);
    if (!ok) {
        Py_DECREF(info);
        return nullptr;
    }
    return info;
}

// ------------------------------------------------------------ decode_packet

constexpr const char* DECODE_NAMES[] = {"packet"};
Parameters DECODE_PARAMETERS{"decode_packet", DECODE_NAMES, 1};

PyObject* decode_packet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(DECODE_PARAMETERS)::Bound bound;
    if (!bind_arguments(DECODE_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    // The bytes object's own storage, read in place; no Python code runs
    // until decoding is over.
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (!convert_bytes(bound[0], "packet", data, length)) return nullptr;

    UnpackedPacket unpacked;  // ~32 KiB, in automatic storage by design
    const Failure failure = unpack_packet({data, length}, unpacked);
    if (failure) {
        raise_codec_error(*failure);
        return nullptr;
    }

    double* buffer = nullptr;
    const auto decoded = decode_samples(unpacked, [&buffer](std::size_t count) {
        buffer = allocate_samples(count);
        return buffer;
    });
    if (!decoded) {
        free_samples(buffer);  // reserved before a failure in reconstruction
        raise_codec_error(decoded.error());
        return nullptr;
    }
    if (decoded.value().data() == nullptr) return PyErr_NoMemory();

    // The array is only built now, so that a packet that fails costs no
    // NumPy import.
    if (!numpy_ready()) {
        free_samples(buffer);
        return nullptr;
    }
    return adopt_samples(buffer, static_cast<Py_ssize_t>(decoded.value().size()));
}

// ------------------------------------------------------------ encode_packet

constexpr const char* ENCODE_NAMES[] = {"samples", "mode",    "threshold", "step",
                                        "bands",   "adaptive", "thr_min",  "thr_max",
                                        "alpha",   "k",       "preset_id"};
Parameters ENCODE_PARAMETERS{"encode_packet", ENCODE_NAMES, 1};

enum EncodeArg : int {
    SAMPLES, MODE, THRESHOLD, STEP, BANDS, ADAPTIVE, THR_MIN, THR_MAX, ALPHA, K, PRESET_ID
};

// The ten settings, converted in signature order; the first failure wins.
bool convert_settings(PyObject* const* bound, orb_iot_config& config) {
    bool adaptive = false;
    if (!convert_u8(bound[MODE], "mode", config.mode) ||
        !convert_double(bound[THRESHOLD], "threshold", config.threshold) ||
        !convert_double(bound[STEP], "step", config.step) ||
        !convert_double_tuple(bound[BANDS], "bands", config.bands, 3) ||
        !convert_bool(bound[ADAPTIVE], "adaptive", adaptive) ||
        !convert_double(bound[THR_MIN], "thr_min", config.thr_min) ||
        !convert_double(bound[THR_MAX], "thr_max", config.thr_max) ||
        !convert_double(bound[ALPHA], "alpha", config.alpha) ||
        !convert_double(bound[K], "k", config.k) ||
        !convert_u8(bound[PRESET_ID], "preset_id", config.preset_id)) {
        return false;
    }
    config.adaptive = adaptive ? 1 : 0;
    return true;
}

PyObject* encode_packet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    decltype(ENCODE_PARAMETERS)::Bound bound;
    if (!bind_arguments(ENCODE_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    if (!numpy_ready() || !check_sample_array(bound[SAMPLES], "samples")) return nullptr;

    orb_iot_config config{};
    if (!convert_settings(bound.data(), config)) return nullptr;

    // The conversions above may have run arbitrary Python code (__index__,
    // __float__, __bool__), so the array is looked at again only now.
    SampleView view{};
    if (!view_sample_array(bound[SAMPLES], "samples", view)) return nullptr;
    if (!view.contiguous) {
        PyErr_SetString(PyExc_ValueError, "samples must be a contiguous float64 array");
        return nullptr;
    }
    if (view.length == 0 || view.length > static_cast<Py_ssize_t>(ORB_IOT_MAX_SAMPLES)) {
        PyErr_SetString(PyExc_RuntimeError, "native encode failed");
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(view.length);

    // The C bound (14 bytes plus at most 10 bits a sample) always suffices,
    // so packing never runs short.  Only the packet's own bytes are copied
    // out, so the buffer needs no clearing.
    const std::size_t capacity = ORB_IOT_ENCODE_BOUND(n);
    auto* out = static_cast<std::uint8_t*>(PyMem_Malloc(capacity));
    if (out == nullptr) return PyErr_NoMemory();

    // A NumPy array's data need not be aligned for doubles (a view into a
    // byte buffer at an odd offset, say); such samples are copied once into
    // aligned storage rather than read through a misaligned pointer.
    const double* samples = view.data;
    double* aligned = nullptr;
    if (reinterpret_cast<std::uintptr_t>(samples) % alignof(double) != 0) {
        aligned = static_cast<double*>(PyMem_Malloc(n * sizeof(double)));
        if (aligned == nullptr) {
            PyMem_Free(out);
            return PyErr_NoMemory();
        }
        std::memcpy(aligned, samples, n * sizeof(double));
        samples = aligned;
    }

    const auto encoded = encode_into({samples, n}, config, {out, capacity});
    PyMem_Free(aligned);
    PyObject* result = nullptr;
    if (encoded) {
        result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out),
                                           static_cast<Py_ssize_t>(encoded.value()));
    } else {
        raise_codec_error(encoded.error());
    }
    PyMem_Free(out);
    return result;
}

// ------------------------------------------------------------ the module

// Docstrings hold only the text signature: Python shows the parameter list
// as __text_signature__ and None as __doc__.
PyMethodDef ENCODE_DEF = {
    "encode_packet",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_packet)),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_packet(samples, *, mode, threshold, step, bands, adaptive, thr_min, thr_max, "
    "alpha, k, preset_id)\n--\n\n"};
PyMethodDef DECODE_DEF = {
    "decode_packet",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode_packet)),
    METH_FASTCALL | METH_KEYWORDS, "decode_packet(packet)\n--\n\n"};
PyMethodDef BACKEND_INFO_DEF = {"backend_info", backend_info, METH_NOARGS,
                                "backend_info()\n--\n\n"};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_orb_iot_native",
    "",
    // No per-module state.  0 rather than -1: a re-import then calls the
    // initialisation function again, which hands back the same module object
    // instead of the interpreter building a copy of its dictionary.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Process-wide: the interpreter that first imported the module (-1: none
// yet) and the module object, created once and kept until the process ends.
// The module holds no per-interpreter state, and NumPy's API table is valid
// for one interpreter only, so any other interpreter is refused.
std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* the_module = nullptr;

PyObject* create_module() {
    return create_module_with(MODULE_DEF, {&ENCODE_DEF, &DECODE_DEF, &BACKEND_INFO_DEF});
}

}  // namespace

}  // namespace orb_iot::python

PyMODINIT_FUNC PyInit__orb_iot_native(void) {
    using namespace orb_iot::python;
    return single_module(owner_interpreter, the_module, "orb_iot._orb_iot_native", create_module);
}
