#include "numpy_interop.hpp"

// Built against NumPy 2 headers, run on NumPy 1.21 and later: the target
// version keeps every call below to the part of the table that NumPy 1.x
// already has, and the array fields used here sit at the same place in the
// NumPy 1 and NumPy 2 object layouts.
#define NPY_NO_DEPRECATED_API NPY_1_21_API_VERSION
#define NPY_TARGET_VERSION NPY_1_21_API_VERSION
#include <numpy/arrayobject.h>

#include "arg_binding.hpp"

namespace orb_iot::python {

namespace {

// Process-wide and written only under the interpreter lock: whether the API
// table (PyArray_API, filled by _import_array) is usable, and the float64
// descriptor that sample arrays are compared against.
bool numpy_loaded = false;
PyArray_Descr* float64_descr = nullptr;

constexpr const char* CAPSULE_NAME = "orb_iot.decoded_samples";

// Each extension module compiles this file on its own and names itself and
// the functions that need NumPy when it cannot be loaded.
#ifndef ORB_IOT_NUMPY_USER
#define ORB_IOT_NUMPY_USER "orb_iot._orb_iot_native needs NumPy (1.21 or later) for encode_packet and decode_packet"
#endif

void release_capsule(PyObject* capsule) {
    free_samples(static_cast<double*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME)));
}

// Replaces the pending exception with ImportError `message`, keeping the
// original as its cause.
void raise_import_error_from_pending(const char* message) {
    PyObject* type = nullptr;
    PyObject* cause = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (cause != nullptr && traceback != nullptr) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);

    PyErr_SetString(PyExc_ImportError, message);
    if (cause == nullptr) return;
    PyObject* new_type = nullptr;
    PyObject* error = nullptr;
    PyObject* new_traceback = nullptr;
    PyErr_Fetch(&new_type, &error, &new_traceback);
    PyErr_NormalizeException(&new_type, &error, &new_traceback);
    if (error != nullptr) {
        Py_INCREF(cause);
        PyException_SetContext(error, cause);  // steals the new reference
        PyException_SetCause(error, cause);    // steals the original one
    } else {
        Py_DECREF(cause);
    }
    PyErr_Restore(new_type, error, new_traceback);
}

}  // namespace

bool numpy_ready() {
    if (numpy_loaded) return true;
    if (_import_array() < 0) {
        raise_import_error_from_pending(ORB_IOT_NUMPY_USER ", and it could not be loaded");
        return false;
    }
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    if (descr == nullptr) return false;
    float64_descr = descr;  // kept for the life of the process
    numpy_loaded = true;
    return true;
}

bool check_sample_array(PyObject* obj, const char* argument) {
    // In this order: an ndarray at all, then one dimension, then the element
    // type.  EquivTypes refuses float64 in the other byte order.
    if (!PyArray_Check(obj)) {
        raise_type_mismatch(argument, obj, SAMPLE_ARRAY_NAME);
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) != 1 || !PyArray_EquivTypes(PyArray_DESCR(array), float64_descr)) {
        raise_type_mismatch(argument, obj, SAMPLE_ARRAY_NAME);
        return false;
    }
    return true;
}

bool view_sample_array(PyObject* obj, const char* argument, SampleView& view) {
    if (!check_sample_array(obj, argument)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    view.data = static_cast<const double*>(PyArray_DATA(array));
    view.length = static_cast<Py_ssize_t>(PyArray_DIMS(array)[0]);
    view.contiguous =
        (PyArray_FLAGS(array) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    return true;
}

double* allocate_samples(std::size_t count) {
    return static_cast<double*>(PyMem_Malloc(count * sizeof(double)));
}

void free_samples(double* buffer) { PyMem_Free(buffer); }

PyObject* adopt_samples(double* buffer, Py_ssize_t length) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    Py_INCREF(float64_descr);  // NewFromDescr steals one reference
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, float64_descr, 1, dims, nullptr, buffer,
                                           NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) {
        free_samples(buffer);
        return nullptr;
    }
    PyObject* owner = PyCapsule_New(buffer, CAPSULE_NAME, release_capsule);
    if (owner == nullptr) {
        Py_DECREF(array);  // does not own the data
        free_samples(buffer);
        return nullptr;
    }
    // SetBaseObject takes the owner's reference even when it fails, and then
    // the owner's release frees the buffer.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace orb_iot::python
