// The argument conversions and the scratch memory that the bindings of
// orb_iot._orb_iot_fit share (fit_bindings.hpp).
#include "fit_bindings.hpp"

#include <cstdlib>

#include "arg_binding.hpp"

namespace orb_iot::python {

// An option's integer value (Python's __index__), or ValueError with
// `message` when it lies outside [low, high] or beyond any C integer.
bool convert_option(PyObject* obj, const char* argument, long low, long high, const char* message,
                    std::uint8_t& out) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            prefix_type_error(argument);
            return false;
        }
        PyErr_Clear();
    } else if (value >= low && value <= high) {
        out = static_cast<std::uint8_t>(value);
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s, got %R", message, obj);
    return false;
}

bool convert_bound(PyObject* obj, double& out) {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            // An integer beyond the double range: no bound a double can hold.
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError,
                            "max_error must be a positive finite number, got an integer too "
                            "large for a double");
            return false;
        }
        prefix_type_error("max_error");
        return false;
    }
    out = value;
    return true;
}

// Scratch memory for the thorough effort, kept from one call to the next:
// it runs to megabytes, and fresh pages from the system on every call cost
// more than the encoding of a short series.  One per thread (the encoder
// runs without the interpreter lock, so calls of several threads overlap);
// it grows to the largest size its thread asked for and goes with the
// thread.  malloc needs no interpreter lock (PyMem_Malloc does).
namespace {
struct ThreadScratch {
    void* memory = nullptr;
    std::size_t capacity = 0;
    ThreadScratch() = default;
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    ~ThreadScratch() { std::free(memory); }
};
thread_local ThreadScratch thread_scratch;
}  // namespace

void* scratch_of(std::size_t size) {
    ThreadScratch& scratch = thread_scratch;
    if (size > scratch.capacity) {
        void* grown = std::malloc(size);
        if (grown == nullptr) return nullptr;
        std::free(scratch.memory);
        scratch.memory = grown;
        scratch.capacity = size;
    }
    return scratch.memory;
}

bool convert_count(PyObject* obj, const char* argument, std::uint64_t& out) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s must be between 0 and 2**64 - 1, got %R", argument, obj);
        } else {
            prefix_type_error(argument);
        }
        return false;
    }
    out = value;
    return true;
}

}  // namespace orb_iot::python
