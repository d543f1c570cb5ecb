// The module's use of NumPy's C array API: reading a one-dimensional float64
// sample array in place, copying an array of any shape and numeric dtype to
// C order, and handing a decoded buffer to a new array without a copy.  NumPy's API table is fetched the first time it is needed, never at
// import, so the module imports (and backend_info works) without NumPy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace orb_iot::python {

// Name by which type-mismatch messages call the expected sample array.
inline constexpr const char* SAMPLE_ARRAY_NAME = "ndarray[float64, ndim=1]";

// Fetches NumPy's C API on first use.  False with ImportError set when NumPy
// is missing or unusable; a later call tries again.
bool numpy_ready();

// True when obj is a NumPy array (or subclass) of one dimension whose element
// type is equivalent to float64 in native byte order.  Otherwise sets the
// type-mismatch TypeError for `argument` and returns false.  Needs
// numpy_ready().
bool check_sample_array(PyObject* obj, const char* argument);

// The array's memory as read in place.  `contiguous` tells whether its
// elements are adjacent; `data` is only meaningful when they are.
struct SampleView {
    const double* data;
    Py_ssize_t length;
    bool contiguous;
};

// check_sample_array again (argument conversions may have run Python code
// that changed the array's type or shape), then the view.
bool view_sample_array(PyObject* obj, const char* argument, SampleView& view);

// Storage for decoded samples; release it with free_samples unless it has
// been handed to adopt_samples.
double* allocate_samples(std::size_t count);
void free_samples(double* buffer);

// A new writeable, C-contiguous float64 array of `length` elements over
// `buffer`, whose base object frees the buffer when the array goes.  Takes
// ownership of the buffer in every case: on failure it is freed and null is
// returned with an exception set.  Needs numpy_ready().
PyObject* adopt_samples(double* buffer, Py_ssize_t length);

// ------------------------------------------------------------ whole arrays

// The element types a frame holds, by the frame's dtype codes (1 float64 ..
// 10 uint64, as in orb_iot_fit.h).
struct ArrayCopy {
    void* data = nullptr;     // C-order elements in native byte order; free_buffer
    std::uint8_t dtype = 0;   // the frame's dtype code
    int ndim = 0;
    std::uint64_t shape[64] = {};
    std::uint64_t count = 0;  // elements
    std::size_t bytes = 0;

    ArrayCopy() = default;
    ArrayCopy(const ArrayCopy&) = delete;
    ArrayCopy& operator=(const ArrayCopy&) = delete;
    ~ArrayCopy();
};

// A copy of a NumPy array of a float64, float32 or integer dtype (8 to 64
// bits, either byte order), of any shape and strides, in C order and native
// byte order.  Anything else raises TypeError naming `argument`.  Needs
// numpy_ready().
bool copy_array(PyObject* obj, const char* argument, ArrayCopy& copy);

// The dtype's NumPy name ("float64", "int16", ...), or null for an unknown
// code.
const char* dtype_name(std::uint8_t dtype);

// Storage for a decoded array; release it with free_buffer unless it has
// been handed to adopt_array.  Any size, 0 included.
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* buffer);

// A new writeable, C-contiguous array of the frame dtype and shape over
// `buffer`, as adopt_samples.  Takes ownership of the buffer in every case.
PyObject* adopt_array(void* buffer, std::uint8_t dtype, int ndim, const std::uint64_t* shape);

}  // namespace orb_iot::python
