// The packet limits of the bounded encoder's bindings (max_bytes,
// max_samples), converted from Python values to the C record.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "orb_iot_fit.h"

namespace orb_iot::python {

// max_bytes (None or 0: no budget; otherwise at least 14) and max_samples
// (None or 0: 65535; otherwise 1 to 65535), either of which may be null (not
// passed).  ValueError for a value out of range, TypeError for a non-integer.
bool convert_limits(PyObject* max_bytes, PyObject* max_samples, orb_iot_fit_limits& limits);

// The ValueError for a refusal with ORB_IOT_FIT_LIMIT_BUDGET or
// ORB_IOT_FIT_LIMIT_WINDOW; returns null.
PyObject* raise_limit_refusal(std::uint32_t limit, double value);

}  // namespace orb_iot::python
