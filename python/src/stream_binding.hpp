// The streaming encoder's binding: the type StreamEncoder of
// orb_iot._orb_iot_fit over the orb_iot_fit_stream_* functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orb_iot::python {

// Creates the type and adds it to the module; false with an exception set.
bool add_stream_encoder(PyObject* module);

}  // namespace orb_iot::python
