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

void release_capsule(PyObject* capsule) { PyMem_Free(PyCapsule_GetPointer(capsule, CAPSULE_NAME)); }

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

namespace {

// A new array over `buffer` that frees it when it goes; steals `descr`.
// Takes ownership of the buffer in every case.
PyObject* adopt(void* buffer, PyArray_Descr* descr, int ndim, npy_intp* dims) {
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, nullptr, buffer,
                                           NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) {
        PyMem_Free(buffer);
        return nullptr;
    }
    PyObject* owner = PyCapsule_New(buffer, CAPSULE_NAME, release_capsule);
    if (owner == nullptr) {
        Py_DECREF(array);  // does not own the data
        PyMem_Free(buffer);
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

// NumPy's type numbers by frame dtype code (index 0 unused).
constexpr int TYPE_OF_DTYPE[] = {-1,        NPY_FLOAT64, NPY_FLOAT32, NPY_INT8,   NPY_INT16, NPY_INT32,
                                 NPY_INT64, NPY_UINT8,   NPY_UINT16,  NPY_UINT32, NPY_UINT64};
constexpr const char* NAME_OF_DTYPE[] = {nullptr,  "float64", "float32", "int8",   "int16", "int32",
                                         "int64",  "uint8",   "uint16",  "uint32", "uint64"};

// The frame dtype code of an array's element type, 0 for one a frame does
// not hold (bool, float16, long double, complex, objects, strings, ...).
std::uint8_t dtype_of(int type, npy_intp size) {
    int rank = 0;  // 0, 1, 2, 3 for 1, 2, 4, 8 bytes
    switch (size) {
        case 1: rank = 0; break;
        case 2: rank = 1; break;
        case 4: rank = 2; break;
        case 8: rank = 3; break;
        default: return 0;
    }
    if (type == NPY_DOUBLE) return 1;
    if (type == NPY_FLOAT) return 2;
    if (PyTypeNum_ISSIGNED(type)) return static_cast<std::uint8_t>(3 + rank);
    if (PyTypeNum_ISUNSIGNED(type)) return static_cast<std::uint8_t>(7 + rank);
    return 0;
}

}  // namespace

PyObject* adopt_samples(double* buffer, Py_ssize_t length) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    Py_INCREF(float64_descr);  // NewFromDescr steals one reference
    return adopt(buffer, float64_descr, 1, dims);
}

ArrayCopy::~ArrayCopy() { free_buffer(data); }

bool copy_array(PyObject* obj, const char* argument, ArrayCopy& copy) {
    if (!PyArray_Check(obj)) {
        raise_type_mismatch(argument, obj, "ndarray");
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    const int type = PyArray_TYPE(array);
    copy.dtype = dtype_of(type, PyArray_ITEMSIZE(array));
    if (copy.dtype == 0) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': arrays of dtype %S cannot be compressed (float64, float32 and "
                     "the integer types of 8 to 64 bits can)",
                     argument, reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
        return false;
    }
    copy.ndim = PyArray_NDIM(array);
    copy.count = 1;
    for (int i = 0; i < copy.ndim; ++i) {
        copy.shape[i] = static_cast<std::uint64_t>(PyArray_DIMS(array)[i]);
        copy.count *= copy.shape[i];  // NumPy keeps the product within npy_intp
    }
    copy.bytes = static_cast<std::size_t>(copy.count) * static_cast<std::size_t>(PyArray_ITEMSIZE(array));
    copy.data = allocate_buffer(copy.bytes);
    if (copy.data == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    // NumPy copies into a C-ordered native-order array over the buffer,
    // whatever the source's strides and byte order.
    PyObject* target = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), copy.ndim,
                                            PyArray_DIMS(array), nullptr, copy.data,
                                            NPY_ARRAY_CARRAY, nullptr);
    if (target == nullptr) return false;
    const int copied = PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target), array);
    Py_DECREF(target);  // does not own the data
    return copied == 0;
}

const char* dtype_name(std::uint8_t dtype) { return dtype >= 1 && dtype <= 10 ? NAME_OF_DTYPE[dtype] : nullptr; }

void* allocate_buffer(std::size_t bytes) { return PyMem_Malloc(bytes > 0 ? bytes : 1); }

void free_buffer(void* buffer) { PyMem_Free(buffer); }

PyObject* adopt_array(void* buffer, std::uint8_t dtype, int ndim, const std::uint64_t* shape) {
    npy_intp dims[64];
    for (int i = 0; i < ndim; ++i) dims[i] = static_cast<npy_intp>(shape[i]);
    return adopt(buffer, PyArray_DescrFromType(TYPE_OF_DTYPE[dtype]), ndim, dims);
}

}  // namespace orb_iot::python
