// The module's use of NumPy's C array API: reading a one-dimensional float64
// sample array in place, and handing a decoded buffer to a new array without
// a copy.  NumPy's API table is fetched the first time it is needed, never at
// import, so the module imports (and backend_info works) without NumPy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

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

}  // namespace orb_iot::python
