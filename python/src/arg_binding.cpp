/*
 * Turns the raw arguments of a CPython fast call into C++ values, and builds the module objects
 * whose functions receive them. A call is meant to go through bind_arguments first, which sorts
 * borrowed object pointers into one slot per parameter; the convert functions then take one slot
 * each, together with the parameter's name for the error text. A false or null result from the
 * binding, conversion and module functions means a Python exception is already set, so the caller
 * only has to return. Module creation is separate: create_module_with fills a new module, and
 * single_module keeps one such module per process, tied to the interpreter that first asked for
 * it.
 */
#include "arg_binding.hpp"

#include <algorithm>
#include <cstring>

namespace orb_iot::python {

namespace {

// A bounded text buffer for messages built from our own parameter names: no
// heap, and a message that would overflow is cut rather than overrun.
class Text {
public:
    void append(const char* text) {
        // One byte stays reserved for the terminator, so length_ never exceeds 511 and the
        // subtraction cannot wrap. With 508 bytes held, appending "bounds" finds room for 3 and
        // stores "bou"; later calls then copy nothing.
        const std::size_t room = sizeof(buffer_) - 1 - length_;
        const std::size_t n = std::min(std::strlen(text), room);
        std::memcpy(buffer_ + length_, text, n);
        length_ += n;
        buffer_[length_] = '\0';
    }
    const char* c_str() const { return buffer_; }

private:
    char buffer_[512] = {};
    std::size_t length_ = 0;
};

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's way of listing
// missing parameters.
void append_name_list(Text& text, const char* const* names, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i > 0) text.append(count == 2 ? " and " : (i + 1 == count ? ", and " : ", "));
        text.append("'");
        text.append(names[i]);
        text.append("'");
    }
}

void raise_missing(const Signature& signature, const char* kind, const char* const* names,
                   Py_ssize_t count) {
    Text list;
    append_name_list(list, names, count);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required %s %s: %s", signature.function,
                 count, kind, count == 1 ? "argument" : "arguments", list.c_str());
}

// Returns the parameter's index, or -1 without setting an exception, which leaves the wording of
// the error to the caller.
Py_ssize_t find_parameter(const Signature& signature, PyObject* keyword) {
    PyObject** const interned = signature.interned;
    // The first slot doubles as the "table is filled" flag. The references stored here are kept
    // for later calls, so the pointer comparison stays valid.
    if (interned[0] == nullptr) {
        for (Py_ssize_t i = 0; i < signature.count; ++i) {
            // A failure here only costs the fast path; the comparison below
            // still finds every name.
            interned[i] = PyUnicode_InternFromString(signature.names[i]);
            if (interned[i] == nullptr) PyErr_Clear();
        }
    }
    // Keyword names written in Python source are normally interned, so identity usually settles
    // the match without comparing text. A slot left null cannot match, because the keyword is
    // never null.
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (keyword == interned[i]) return i;
    }
    // Reached by unknown names and by equal strings that are separate objects, such as keys built
    // at run time and passed through **kwargs.
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, signature.names[i]) == 0) return i;
    }
    return -1;
}

}  // namespace

// Fills bound, which needs room for signature.count entries, with borrowed references: no count is
// raised, so the entries last only as long as the caller's args. An optional parameter that was
// not given stays null on success, and the caller supplies its default.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound) {
    // Null marks "not given"; both the duplicate check and the search for missing parameters
    // depend on it, so this has to come before any slot is filled.
    for (Py_ssize_t i = 0; i < signature.count; ++i) bound[i] = nullptr;

    if (nargs > signature.positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given",
                     signature.function, signature.positional, nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];

    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (nkw < 0) return false;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* keyword = PyTuple_GetItem(kwnames, i);
        if (keyword == nullptr) return false;
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.function);
            return false;
        }
        const Py_ssize_t index = find_parameter(signature, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         signature.function, keyword);
            return false;
        }
        // The slot may have been filled by position or by an earlier keyword: for a first
        // parameter a, the call f(1, a=2) stops here.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         signature.function, signature.names[index]);
            return false;
        }
        // Keyword values follow the positional ones in args, in the order of kwnames: with nargs
        // 2, the value of the first keyword is args[2].
        bound[index] = args[nargs + i];
    }

    // Missing parameters: the positional ones are reported on their own
    // first; all missing keyword-only ones are then named together.
    const Py_ssize_t required = std::min(signature.count, signature.optional_from);
    // Holds at most one entry per required parameter, so a signature must not require more than
    // MAX_PARAMETERS.
    const char* missing[MAX_PARAMETERS];
    Py_ssize_t count = 0;
    // With count 4, positional 2 and optional_from 3, required is 3: this loop checks parameters 0
    // and 1, the keyword loop checks 2, and parameter 3 may be absent.
    for (Py_ssize_t i = 0; i < std::min(signature.positional, required); ++i) {
        if (bound[i] == nullptr) missing[count++] = signature.names[i];
    }
    if (count > 0) {
        raise_missing(signature, "positional", missing, count);
        return false;
    }
    for (Py_ssize_t i = signature.positional; i < required; ++i) {
        if (bound[i] == nullptr) missing[count++] = signature.names[i];
    }
    if (count > 0) {
        raise_missing(signature, "keyword", missing, count);
        return false;
    }
    return true;
}

void raise_type_mismatch(const char* argument, PyObject* obj, const char* target) {
    // PyType_GetQualName is 3.11+; the attribute serves every version.
    PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)),
                                                "__qualname__");
    // The failed attribute lookup has set its own exception, so the caller still returns with an
    // error pending.
    if (qualname == nullptr) return;
    if (PyUnicode_Check(qualname)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'",
                     argument, qualname, target);
    } else {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%S' object cannot be converted to '%s'",
                     argument, qualname, target);
    }
    Py_DECREF(qualname);
}

// Copies nothing: data points into the bytes object, so obj must stay alive for as long as data is
// used.
bool convert_bytes(PyObject* obj, const char* argument, const std::uint8_t*& data,
                   std::size_t& length) {
    if (!PyBytes_Check(obj)) {
        raise_type_mismatch(argument, obj, "bytes");
        return false;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &bytes, &size) < 0) return false;
    data = reinterpret_cast<const std::uint8_t*>(bytes);
    length = static_cast<std::size_t>(size);
    return true;
}

// Rewrites a pending TypeError so that it names the argument. Other exceptions, subclasses of
// TypeError included, are put back unchanged because the type is compared by identity.
void prefix_type_error(const char* argument) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // Before normalization the value may be a bare message or null rather than an exception
    // instance; str() needs the instance to give the final text.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* message = value == nullptr ? PyUnicode_FromString("") : PyObject_Str(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (message == nullptr) return;  // the error from str() is pending instead
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", argument, message);
    Py_DECREF(message);
}

bool convert_u8(PyObject* obj, const char* argument, std::uint8_t& out) {
    const long value = PyLong_AsLong(obj);
    // -1 is both a legal result and the error signal, so only a pending exception tells them
    // apart. A real -1 goes on to the range check and raises OverflowError, as 256 does.
    if (value == -1 && PyErr_Occurred()) {
        prefix_type_error(argument);
        return false;
    }
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint8_t>(value);
    return true;
}

bool convert_double(PyObject* obj, const char* argument, double& out) {
    const double value = PyFloat_AsDouble(obj);
    // As with integers, -1.0 counts as a failure only when an exception is pending. NaN and
    // infinities pass through; any limit on them is up to the caller.
    if (value == -1.0 && PyErr_Occurred()) {
        prefix_type_error(argument);
        return false;
    }
    out = value;
    return true;
}

bool convert_double_tuple(PyObject* obj, const char* argument, double* out, Py_ssize_t count) {
    if (!PyTuple_Check(obj)) {
        raise_type_mismatch(argument, obj, "tuple");
        return false;
    }
    const Py_ssize_t length = PyTuple_Size(obj);
    if (length < 0) return false;
    if (length != count) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                     count, length);
        return false;
    }
    // Elements are written as they are converted, so when a later one fails, out already holds the
    // earlier ones and should not be used.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GetItem(obj, i);  // borrowed; the tuple holds it
        if (item == nullptr || !convert_double(item, argument, out[i])) return false;
    }
    return true;
}

namespace {

// 1 if attr_name of `type` is a str equal to one of the candidates, 0 if not,
// -1 with an exception set if the attribute cannot be read.
int type_attribute_is(PyObject* type, const char* attr_name, const char* first,
                      const char* second) {
    PyObject* value = PyObject_GetAttrString(type, attr_name);
    if (value == nullptr) {
        // Only an absent attribute means "no"; any other error raised by the lookup is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int result = 0;
    if (PyUnicode_Check(value)) {
        result = PyUnicode_CompareWithASCIIString(value, first) == 0 ||
                 (second != nullptr && PyUnicode_CompareWithASCIIString(value, second) == 0);
    }
    Py_DECREF(value);
    return result;
}

}  // namespace

bool convert_bool(PyObject* obj, const char* argument, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    // NumPy 1 names its boolean scalar type bool_, NumPy 2 names it bool;
    // both live in the module "numpy".
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    // Recognizing the type by its names avoids importing NumPy. Other objects, the integer 1 among
    // them, are refused instead of being tested for truth.
    int is_numpy_bool = type_attribute_is(type, "__module__", "numpy", nullptr);
    if (is_numpy_bool > 0) is_numpy_bool = type_attribute_is(type, "__name__", "bool_", "bool");
    if (is_numpy_bool < 0) return false;
    if (is_numpy_bool > 0) {
        // Looked up on the type, the method is unbound, so obj is passed explicitly as its
        // argument.
        PyObject* method = PyObject_GetAttrString(type, "__bool__");
        if (method == nullptr) {
            prefix_type_error(argument);
            return false;
        }
        PyObject* result = PyObject_CallFunctionObjArgs(method, obj, nullptr);
        Py_DECREF(method);
        if (result == nullptr) {
            prefix_type_error(argument);
            return false;
        }
        const bool is_bool = PyBool_Check(result);
        out = result == Py_True;
        Py_DECREF(result);
        if (is_bool) return true;
    }
    raise_type_mismatch(argument, obj, "bool");
    return false;
}

namespace {

bool add_function(PyObject* module, PyObject* module_name, PyObject* all, PyMethodDef* def) {
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    if (function == nullptr) return false;
    const int added = PyModule_AddObjectRef(module, def->ml_name, function);
    // PyModule_AddObjectRef takes its own reference, unlike PyModule_AddObject, so ours is dropped
    // whether or not it succeeded.
    Py_DECREF(function);
    if (added < 0) return false;
    PyObject* name = PyUnicode_FromString(def->ml_name);
    if (name == nullptr) return false;
    const int appended = PyList_Append(all, name);
    Py_DECREF(name);
    return appended == 0;
}

}  // namespace

PyObject* create_module_with(PyModuleDef& def, std::initializer_list<PyMethodDef*> functions) {
    PyObject* module = PyModule_Create(&def);
    if (module == nullptr) return nullptr;
    PyObject* module_name = PyModule_GetNameObject(module);
    PyObject* all = module_name == nullptr ? nullptr : PyList_New(0);
    bool ok = all != nullptr && PyModule_AddObjectRef(module, "__all__", all) == 0;
    // Once ok is false the && skips the remaining calls, so none runs with an exception pending or
    // with a null all or module_name.
    for (PyMethodDef* function : functions) ok = ok && add_function(module, module_name, all, function);
    Py_XDECREF(all);
    Py_XDECREF(module_name);
    if (!ok) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

PyObject* single_module(std::atomic<std::int64_t>& owner, PyObject*& module, const char* qualified_name,
                        PyObject* (*create)()) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return nullptr;
    }
    // An owner of -1 means unclaimed. If interpreter 0 claims it, a second import there fails the
    // exchange but loads 0 into expected, which equals id and passes; interpreter 1 also reads 0
    // and gets the ImportError.
    std::int64_t expected = -1;
    if (!owner.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not support sub-interpreters: it can be imported by one "
                     "interpreter per process only",
                     qualified_name);
        return nullptr;
    }
    // If create fails, module stays null and the same interpreter can try again on its next
    // import.
    if (module == nullptr) {
        module = create();
        if (module == nullptr) return nullptr;
    }
    // The cached pointer keeps the original reference and the caller receives a new one, so
    // releasing the result does not destroy the cached module.
    Py_INCREF(module);
    return module;
}

}  // namespace orb_iot::python
