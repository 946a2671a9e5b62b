// The NumPy headers define the array-interface table and its import function once, here.
#define PY_ARRAY_UNIQUE_SYMBOL meshvolt_ohmweave_ARRAY_API
#define NO_IMPORT_UFUNC
#include "numpy_interface.hpp"

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <cstddef>
#include <cstring>

#include "py_ref.hpp"

namespace meshvolt::ohmweave {

namespace {

// Holds a strong reference to numpy.ndarray once that type has passed its size check; nullptr
// before.
PyTypeObject* numpy_ndarray = nullptr;

// at_least refuses a type smaller than the header's struct; warn_if_larger also warns when it is
// bigger.
enum class SizeCheck { at_least, warn_if_larger };

// `module`.`name` must be a type whose instances are at least `size` bytes.
PyTypeObject* checked_type(PyObject* module, const char* module_name, const char* name,
                           std::size_t size, SizeCheck check) {
    // PyRef owns the attribute's new reference, so each early return below drops it.
    PyRef object(PyObject_GetAttrString(module, name));
    if (!object) return nullptr;
    if (!PyType_Check(object.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(object.get());
    // Example: a basicsize of 80 against a declared 88 is a ValueError; 96 against 88 passes, with
    // a RuntimeWarning only under warn_if_larger.
    const Py_ssize_t basic = type->tp_basicsize;
    const Py_ssize_t declared = static_cast<Py_ssize_t>(size);
    const char* format =
        "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
        "header, got %zd from PyObject";
    if (basic < declared) {
        PyErr_Format(PyExc_ValueError, format, module_name, name, declared, basic);
        return nullptr;
    }
    // PyErr_WarnFormat returns negative when warnings are turned into errors; then the check fails
    // with that error set.
    if (check == SizeCheck::warn_if_larger && basic > declared &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0, format, module_name, name, declared, basic) < 0)
        return nullptr;
    // The caller receives the reference and must drop it.
    return reinterpret_cast<PyTypeObject*>(object.release());
}

}  // namespace

bool check_numpy_types() {
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    // builtins.type is compared with PyHeapTypeObject and may be larger with just a warning; the
    // NumPy types below must be at least their declared size.
    PyRef type(reinterpret_cast<PyObject*>(checked_type(
        builtins.get(), "builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::warn_if_larger)));
    if (!type) return false;
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    struct Declared {
        const char* name;
        std::size_t size;
    };
    // Each size is that of the struct the NumPy headers declare; the abstract scalar types are
    // only required to hold a PyObject header.
    static const Declared declared[] = {
        {"dtype", sizeof(PyArray_Descr)},
        {"flatiter", sizeof(PyArrayIterObject)},
        {"broadcast", sizeof(PyArrayMultiIterObject)},
        {"ndarray", sizeof(PyArrayObject_fields)},
        {"generic", sizeof(PyObject)},
        {"number", sizeof(PyObject)},
        {"integer", sizeof(PyObject)},
        {"signedinteger", sizeof(PyObject)},
        {"unsignedinteger", sizeof(PyObject)},
        {"inexact", sizeof(PyObject)},
        {"floating", sizeof(PyObject)},
        {"complexfloating", sizeof(PyObject)},
        {"flexible", sizeof(PyObject)},
        {"character", sizeof(PyObject)},
        {"ufunc", sizeof(PyUFuncObject)},
    };
    for (const Declared& d : declared) {
        PyTypeObject* checked =
            checked_type(numpy.get(), "numpy", d.name, d.size, SizeCheck::at_least);
        if (!checked) return false;
        // Only ndarray's reference is kept; Py_XDECREF drops one kept by an earlier run, so a
        // repeated check does not leak it.
        if (std::strcmp(d.name, "ndarray") == 0) {
            Py_XDECREF(numpy_ndarray);
            numpy_ndarray = checked;
        } else {
            Py_DECREF(checked);
        }
    }
    return true;
}

bool import_numpy_array_interface() {
    // _import_array returns a negative value with an exception set when it fails.
    if (_import_array() >= 0) return true;
    // Only Exception subclasses are replaced; others, such as KeyboardInterrupt, propagate
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    // The replacement keeps the first exception as its context.
    PyObject* first = take_exception();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject* replacement = take_exception();
    // PyException_SetContext takes over the reference to `first`.
    PyException_SetContext(replacement, first);
    raise_exception(replacement);
    return false;
}

// Still set after a failure of a later entry in check_numpy_types, since ndarray is stored as soon
// as its own check passes.
PyTypeObject* ndarray_type() { return numpy_ndarray; }

}  // namespace meshvolt::ohmweave
