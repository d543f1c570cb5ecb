// StreamEncoder(max_error, *, max_bytes=0, max_samples=0, mode=255,
// preset_id=8): push(samples) -> list of packets settled, flush() -> the
// rest.  A heap type over CPython's limited API; the stream's state lives
// in memory the object owns, and the calls run with the interpreter lock
// held (they are short: one push codes at most the packets its samples
// settle), so that one object is never used by two threads at once.
//
// The packets are those of encode_series_bounded for the samples pushed
// between flushes, with the same options: like it, the stream ends a packet
// at the multiples of SERIES_BLOCK samples from the series' start (where a
// packet can start), and otherwise writes what orb_iot_fit_stream_* write,
// which are the packets of orb_iot_fit_encode_series_limited.
#include "stream_binding.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "arg_binding.hpp"
#include "bounded/bounded_encoder.hpp"
#include "numpy_interop.hpp"
#include "orb_iot.h"
#include "orb_iot_fit.h"
#include "packet_limits.hpp"

namespace orb_iot::python {

namespace {

// encode_series_bounded's block: its cuts, for the same packets.
constexpr std::uint64_t SERIES_BLOCK = 2 * std::uint64_t{ORB_IOT_MAX_SAMPLES};

struct StreamObject {
    PyObject_HEAD
    void* state;             // ORB_IOT_FIT_STREAM_BYTES(window), from PyMem_Malloc
    double max_error;
    std::uint64_t in_series;  // samples pushed since the start or the last flush
};

// Collects the packets of one call.
struct Sink {
    PyObject* list;
    bool failed;
};

void collect(void* context, const std::uint8_t* packet, std::uint32_t length) {
    auto* sink = static_cast<Sink*>(context);
    if (sink->failed) return;
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet), length);
    if (bytes == nullptr || PyList_Append(sink->list, bytes) < 0) sink->failed = true;
    Py_XDECREF(bytes);
}

PyObject* raise_stream_refusal(std::int64_t code, const orb_iot_fit_detail& detail, double max_error) {
    const auto index = static_cast<unsigned long long>(detail.index);
    PyObject* value = PyFloat_FromDouble(detail.value);
    if (value == nullptr) return nullptr;
    switch (detail.limit) {
        case ORB_IOT_FIT_LIMIT_BOUND:
            PyErr_Format(PyExc_ValueError, "max_error must be a positive finite number, got %R", value);
            break;
        case ORB_IOT_FIT_LIMIT_NONFINITE:
            PyErr_Format(PyExc_ValueError,
                         "samples must be finite: sample %llu of the stream is %R (drop or fill missing "
                         "readings before encoding); the samples of this push were not taken",
                         index, value);
            break;
        case ORB_IOT_FIT_LIMIT_BINARY32: {
            PyObject* bound = PyFloat_FromDouble(max_error);
            if (bound == nullptr) break;
            PyErr_Format(PyExc_ValueError,
                         "max_error=%R is below the error of storing sample %llu of the stream as a 32-bit "
                         "float (%R); a packet must start at that sample, and packets store their first "
                         "sample as a 32-bit float",
                         bound, index, value);
            Py_DECREF(bound);
            break;
        }
        case ORB_IOT_FIT_LIMIT_MODE:
            PyErr_Format(PyExc_ValueError, "mode must be 0, 1, 2 or 255 (any layout), got %R", value);
            break;
        case ORB_IOT_FIT_LIMIT_BUDGET:
        case ORB_IOT_FIT_LIMIT_WINDOW:
            raise_limit_refusal(detail.limit, detail.value);
            break;
        default:
            PyErr_Format(PyExc_RuntimeError, "native stream failed (code %lld, limit %u)",
                         static_cast<long long>(code), static_cast<unsigned>(detail.limit));
            break;
    }
    Py_DECREF(value);
    return nullptr;
}

// ------------------------------------------------------------ construction

constexpr const char* INIT_NAMES[] = {"max_error", "max_bytes", "max_samples", "mode", "preset_id"};
Parameters INIT_PARAMETERS{"StreamEncoder", INIT_NAMES, 1, 1};

bool convert_byte_option(PyObject* obj, const char* argument, unsigned high, const char* message,
                         std::uint8_t& out) {
    if (obj == nullptr) return true;
    std::uint8_t value = 0;
    if (!convert_u8(obj, argument, value)) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    } else if (value <= high || (high == 2 && value == ORB_IOT_FIT_ANY_MODE)) {
        out = value;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s, got %R", message, obj);
    return false;
}

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The keywords as a fast call's: the positional values, then those of
    // the keywords, with their names in a tuple.
    const Py_ssize_t nargs = PyTuple_Size(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
    if (nargs < 0 || nkw < 0 || nargs + nkw > 8) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "StreamEncoder() takes at most 5 arguments");
        return nullptr;
    }
    PyObject* values[8];
    for (Py_ssize_t k = 0; k < nargs; ++k) values[k] = PyTuple_GetItem(args, k);
    PyObject* kwnames = nullptr;
    if (nkw > 0) {
        kwnames = PyTuple_New(nkw);
        if (kwnames == nullptr) return nullptr;
        PyObject *key, *value;
        Py_ssize_t pos = 0, at = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SetItem(kwnames, at, key);
            values[nargs + at++] = value;
        }
    }
    decltype(INIT_PARAMETERS)::Bound bound;
    const bool bound_ok = bind_arguments(INIT_PARAMETERS, values, nargs, kwnames, bound);
    Py_XDECREF(kwnames);
    if (!bound_ok) return nullptr;

    double max_error = 0.0;
    orb_iot_fit_limits limits{};
    orb_iot_fit_options options = orb_iot_fit_default_options();
    if (!convert_double(bound[0], "max_error", max_error) ||
        !convert_limits(bound[1], bound[2], limits) ||
        !convert_byte_option(bound[3], "mode", 2, "mode must be 0, 1, 2 or 255 (any layout)", options.mode) ||
        !convert_byte_option(bound[4], "preset_id", 15, "preset_id must be between 0 and 15", options.preset_id))
        return nullptr;

    const std::uint32_t window = limits.max_samples != 0 ? limits.max_samples : ORB_IOT_MAX_SAMPLES;
    const std::size_t size = ORB_IOT_FIT_STREAM_BYTES(window);
    void* state = PyMem_Malloc(size);  // aligned for any type
    if (state == nullptr) return PyErr_NoMemory();
    orb_iot_fit_detail detail{};
    const std::int32_t code = orb_iot_fit_stream_init(state, size, max_error, &options, &limits, &detail);
    if (code < 0) {
        PyMem_Free(state);
        return raise_stream_refusal(code, detail, max_error);
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    auto* self = reinterpret_cast<StreamObject*>(alloc(type, 0));
    if (self == nullptr) {
        PyMem_Free(state);
        return nullptr;
    }
    self->state = state;
    self->max_error = max_error;
    self->in_series = 0;
    return reinterpret_cast<PyObject*>(self);
}

void stream_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<StreamObject*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    PyMem_Free(self->state);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(obj);
    Py_DECREF(type);
}

// ------------------------------------------------------------ push, flush

constexpr const char* PUSH_NAMES[] = {"samples"};
Parameters PUSH_PARAMETERS{"push", PUSH_NAMES, 1};

// The list of packets, or the exception for a refusal or a failed sink.
PyObject* finish(Sink& sink, std::int64_t code, const orb_iot_fit_detail& detail, double max_error) {
    if (code < 0 || sink.failed) {
        Py_DECREF(sink.list);
        if (code < 0 && !PyErr_Occurred()) return raise_stream_refusal(code, detail, max_error);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return nullptr;
    }
    return sink.list;
}

PyObject* stream_push(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* self = reinterpret_cast<StreamObject*>(obj);
    decltype(PUSH_PARAMETERS)::Bound bound;
    if (!bind_arguments(PUSH_PARAMETERS, args, nargs, kwnames, bound)) return nullptr;
    if (!numpy_ready()) return nullptr;
    SampleView view{};
    if (!view_sample_array(bound[0], "samples", view)) return nullptr;
    if (!view.contiguous) {
        PyErr_SetString(PyExc_ValueError, "samples must be a contiguous float64 array");
        return nullptr;
    }
    Sink sink{PyList_New(0), false};
    if (sink.list == nullptr) return nullptr;
    const double* x = view.data;
    const auto n = static_cast<std::uint64_t>(view.length);
    orb_iot_fit_detail detail{};
    // A NaN or infinity anywhere refuses the whole push: the C function
    // sees it in one piece but for the block cuts.
    for (std::uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) {
            // The stream's own refusal, with its index and detail.
            const std::int64_t code = orb_iot_fit_stream_push(self->state, x, n, collect, &sink, &detail);
            return finish(sink, code, detail, self->max_error);
        }
    std::uint64_t from = 0;
    std::int64_t code = 0;
    while (from < n && code >= 0) {
        // The next multiple of SERIES_BLOCK within this push, if any.
        const std::uint64_t next_cut = (self->in_series / SERIES_BLOCK + 1) * SERIES_BLOCK;
        std::uint64_t to = n;
        if (next_cut - self->in_series < n - from) to = from + (next_cut - self->in_series);
        code = orb_iot_fit_stream_push(self->state, x + from, to - from, collect, &sink, &detail);
        if (code < 0) break;
        self->in_series += to - from;
        from = to;
        if (self->in_series % SERIES_BLOCK == 0 && from < n &&
            bounded::binary32_error(x[from]) <= self->max_error)
            code = orb_iot_fit_stream_flush(self->state, collect, &sink, &detail);
    }
    return finish(sink, code, detail, self->max_error);
}

PyObject* stream_flush(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<StreamObject*>(obj);
    Sink sink{PyList_New(0), false};
    if (sink.list == nullptr) return nullptr;
    orb_iot_fit_detail detail{};
    const std::int64_t code = orb_iot_fit_stream_flush(self->state, collect, &sink, &detail);
    if (code >= 0) self->in_series = 0;
    return finish(sink, code, detail, self->max_error);
}

PyMethodDef STREAM_METHODS[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(stream_push)),
     METH_FASTCALL | METH_KEYWORDS,
     "push(samples)\n--\n\n"
     "Takes the samples (a contiguous float64 array) and returns the packets they\n"
     "settle, as a list of bytes (often empty).  A NaN or infinite sample refuses\n"
     "the whole push (ValueError), and the stream keeps what it held."},
    {"flush", stream_flush, METH_NOARGS,
     "flush()\n--\n\n"
     "Returns the packets of the samples held; the next push starts a new series."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot STREAM_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, STREAM_METHODS},
    {Py_tp_doc, const_cast<char*>(
                    "StreamEncoder(max_error, *, max_bytes=0, max_samples=0, mode=255, preset_id=8)\n--\n\n"
                    "An error-bounded encoder for samples that arrive over time (fast level).\n"
                    "push() returns each packet as soon as it is settled, flush() the rest; the\n"
                    "packets are those encode_series_bounded writes for all the samples pushed\n"
                    "with the same options.  max_bytes: the most bytes a packet takes (0: no\n"
                    "budget, else at least 14); max_samples: the most samples a packet covers\n"
                    "(0: 65535), which bounds the wait for a packet and the memory held.")},
    {0, nullptr},
};

PyType_Spec STREAM_SPEC = {
    "orb_iot._orb_iot_fit.StreamEncoder",
    static_cast<int>(sizeof(StreamObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    STREAM_SLOTS,
};

}  // namespace

bool add_stream_encoder(PyObject* module) {
    PyObject* type = PyType_FromSpec(&STREAM_SPEC);
    if (type == nullptr) return false;
    bool ok = PyModule_AddObjectRef(module, "StreamEncoder", type) == 0;
    Py_DECREF(type);
    // Listed among the module's public names, after its functions.
    PyObject* all = ok ? PyObject_GetAttrString(module, "__all__") : nullptr;
    PyObject* name = all != nullptr ? PyUnicode_FromString("StreamEncoder") : nullptr;
    ok = name != nullptr && PyList_Append(all, name) == 0;
    Py_XDECREF(name);
    Py_XDECREF(all);
    return ok;
}

}  // namespace orb_iot::python
