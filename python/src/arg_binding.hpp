// A small binding layer over CPython's limited API (3.10): binding fast-call
// arguments to named parameters with the interpreter's own TypeError wording,
// converting Python values to the settings record's C types, the modules'
// uniform error messages, and creating a module once per process.
//
// Every function here returns false (or null) with a Python exception set on
// failure, and never keeps a reference beyond the call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace orb_iot::python {

inline constexpr Py_ssize_t MAX_PARAMETERS = 16;

// A function's parameters: the first `positional` may be passed by position
// or by keyword, the rest by keyword only.  Those before `optional_from` are
// required; an optional one that is not passed is bound to null, and the
// function supplies its default.
struct Signature {
    const char* function;      // "encode_packet"
    const char* const* names;  // parameter names in signature order
    Py_ssize_t count;          // number of parameters, at most MAX_PARAMETERS
    Py_ssize_t positional;
    // The names as interned str objects, made on first use and kept for the
    // life of the process: keywords written in a call are interned too, so
    // matching them is usually a pointer comparison.
    PyObject** interned;
    Py_ssize_t optional_from = MAX_PARAMETERS;
};

// A function's parameters with their count in the type.  The interned names
// live beside them, and the values a call binds go into a std::array of
// exactly that count (`Bound`), so no call site sizes an array by hand: an
// array of the wrong size does not compile.  A list of names may be shared by
// two functions, the shorter taking its first N.
template <Py_ssize_t N>
class Parameters {
    static_assert(N > 0 && N <= MAX_PARAMETERS);

public:
    using Bound = std::array<PyObject*, N>;

    template <std::size_t M>
    constexpr Parameters(const char* function, const char* const (&names)[M], Py_ssize_t positional,
                         Py_ssize_t optional_from = MAX_PARAMETERS)
        : function_(function), names_(names), positional_(positional), optional_from_(optional_from) {
        static_assert(static_cast<std::size_t>(N) <= M, "more parameters than names");
    }

    Signature signature() {
        return Signature{function_, names_, N, positional_, interned_.data(), optional_from_};
    }

private:
    const char* function_;
    const char* const* names_;
    Py_ssize_t positional_;
    Py_ssize_t optional_from_;
    std::array<PyObject*, N> interned_{};
};

template <std::size_t M>
Parameters(const char*, const char* const (&)[M], Py_ssize_t, Py_ssize_t = MAX_PARAMETERS)
    -> Parameters<static_cast<Py_ssize_t>(M)>;

// Binds a METH_FASTCALL | METH_KEYWORDS call to `signature`.  On success
// bound[i] holds a borrowed reference to the value of parameter i, or null
// for an optional parameter that was not passed.  The
// checks run in the interpreter's order: surplus positional arguments, then
// each keyword in turn (unknown, or already given), then missing positional
// parameters, then missing keyword-only parameters, all named in one message.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound);

// The same, for parameters that carry their count: `bound` has exactly one
// slot per parameter.
template <Py_ssize_t N>
bool bind_arguments(Parameters<N>& parameters, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, typename Parameters<N>::Bound& bound) {
    return bind_arguments(parameters.signature(), args, nargs, kwnames, bound.data());
}

// TypeError "argument '{argument}': '{type}' object cannot be converted to
// '{target}'", with the qualified name of obj's type.
void raise_type_mismatch(const char* argument, PyObject* obj, const char* target);

// If the pending exception is exactly TypeError (not a subclass), replaces it
// with a TypeError whose message is "argument '{argument}': " followed by the
// original message.  Any other pending exception is left as it is, so that
// for instance an OverflowError reaches the caller unchanged.
void prefix_type_error(const char* argument);

// The storage of a bytes object (not a subclass of anything else), read in
// place: bytes are immutable, so it stays valid while the caller holds the
// argument and runs no Python code.  Anything else raises the TypeError of
// raise_type_mismatch with target 'bytes'.
bool convert_bytes(PyObject* obj, const char* argument, const std::uint8_t*& data,
                   std::size_t& length);

// Python's integer conversion (__index__), then the range 0-255.  A value
// outside it raises OverflowError "out of range integral type conversion
// attempted".
bool convert_u8(PyObject* obj, const char* argument, std::uint8_t& out);

// Python's float conversion (__float__, then __index__).
bool convert_double(PyObject* obj, const char* argument, double& out);

// A tuple (or subclass) of exactly `count` items, each converted as by
// convert_double.  A wrong length raises ValueError "expected tuple of length
// {count}, but got tuple of length {n}".
bool convert_double_tuple(PyObject* obj, const char* argument, double* out, Py_ssize_t count);

// A Python bool, or a NumPy boolean scalar (type with __module__ "numpy" and
// __name__ "bool_" or "bool") whose type's __bool__ returns a Python bool.
// Integers are refused.  NumPy itself is not needed: the scalar is recognised
// by its type's names.
bool convert_bool(PyObject* obj, const char* argument, bool& out);

// A module made from `def`, with each of `functions` added to it and listed,
// in this order, in its __all__.  Null on failure.
PyObject* create_module_with(PyModuleDef& def, std::initializer_list<PyMethodDef*> functions);

// One module object for the process, kept until it ends.  `owner` holds the
// interpreter that first imported the module (-1: none yet); any other
// interpreter gets ImportError naming `qualified_name`, since the modules
// hold no per-interpreter state and NumPy's API table serves one interpreter
// only.  `module` is made by `create` on the first import and handed back,
// with a new reference, on every import after.
PyObject* single_module(std::atomic<std::int64_t>& owner, PyObject*& module, const char* qualified_name,
                        PyObject* (*create)());

}  // namespace orb_iot::python
