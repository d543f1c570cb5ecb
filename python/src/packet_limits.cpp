/*
 * Turns two optional Python integers into 32-bit limit fields, with 0 for one left out, and words
 * the ValueError for a bad limit; conversion and later refusals share the same range messages.
 */
#include "packet_limits.hpp"

#include "arg_binding.hpp"

namespace orb_iot::python {

namespace {

constexpr const char* BUDGET_RANGE =
    "max_bytes must be at least 14 (a packet's header and checksum), or 0 for no budget";
constexpr const char* WINDOW_RANGE = "max_samples must be between 1 and 65535, or 0 for 65535";

// An integer option (Python's __index__) within [low, high] or 0; None is 0.
bool convert_limit(PyObject* obj, const char* argument, unsigned long low, unsigned long high,
                   const char* message, std::uint32_t& out) {
    out = 0;
    if (obj == nullptr || obj == Py_None) return true;
    const long long value = PyLong_AsLongLong(obj);
    // A real -1 leaves no exception pending, so it goes on to the range test and is refused there.
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            prefix_type_error(argument);
            return false;
        }
        // An integer such as 2**64 overflows long long; clearing that error lets it end in the
        // same ValueError as 13 for max_bytes.
        PyErr_Clear();
    } else if (value == 0 || (value >= static_cast<long long>(low) && value <= static_cast<long long>(high))) {
        out = static_cast<std::uint32_t>(value);
        return true;
    }
    PyErr_Format(PyExc_ValueError, "%s, got %R", message, obj);
    return false;
}

}  // namespace

bool convert_limits(PyObject* max_bytes, PyObject* max_samples, orb_iot_fit_limits& limits) {
    // The first failure stops the chain, so max_samples is never converted with an exception
    // pending.
    return convert_limit(max_bytes, "max_bytes", ORB_IOT_FIT_MIN_BUDGET, UINT32_MAX, BUDGET_RANGE,
                         limits.max_bytes) &&
           convert_limit(max_samples, "max_samples", 1, ORB_IOT_MAX_SAMPLES, WINDOW_RANGE, limits.max_samples);
}

PyObject* raise_limit_refusal(std::uint32_t limit, double value) {
    PyErr_Format(PyExc_ValueError, "%s, got %lld", limit == ORB_IOT_FIT_LIMIT_BUDGET ? BUDGET_RANGE : WINDOW_RANGE,
                 static_cast<long long>(value));
    return nullptr;
}

}  // namespace orb_iot::python
