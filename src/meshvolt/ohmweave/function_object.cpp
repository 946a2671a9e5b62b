/*
 * Defines the callable type that exposes each MethodSpec to Python, either as a method placed in a
 * type's dictionary or as a module function (owner TypeId::object). ready_function_type must run
 * before new_function, which allocates from the static type object it fills in. new_function
 * builds the names, docstring and text signature once and keeps a pointer to the spec. A call
 * enters function_vectorcall, which checks and strips self for methods. invoke then binds,
 * converts and type-tests the arguments and runs the spec's body inside the lambda given to
 * call_with_catch, throwing PythonError on any failure.
 */
#include "function_object.hpp"

#include <cstddef>
#include <string>

#include "errors.hpp"
#include "py_ref.hpp"
#include "type_table.hpp"
#include "wrapper_object.hpp"

namespace meshvolt::ohmweave {

namespace {

// vectorcall sits right after the header, where tp_vectorcall_offset points the interpreter. spec
// is borrowed, so the MethodSpec must outlive the function. The five strings are owned references,
// released in function_dealloc.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const MethodSpec* spec;
    TypeId owner;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* text_signature;
    PyObject* traceback_name;
};

// Zero-initialized static storage, filled in by ready_function_type.
PyTypeObject function_type;

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* f = as_function(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* self = nullptr;
    // Module functions skip this step because they take no self.
    if (f->owner != TypeId::object) {
        if (nargs < 1) {
            // With no positional argument, self is missing, giving for example "connect() needs an
            // argument".
            PyErr_Format(PyExc_TypeError, "%.200s() %s", f->spec->name, "needs an argument");
            return nullptr;
        }
        self = args[0];
        PyTypeObject* owner = type_object(f->owner);
        // PyObject_TypeCheck also accepts subtypes of the owner.
        if (!PyObject_TypeCheck(self, owner)) {
            PyErr_Format(PyExc_TypeError,
                         "%.200s() needs a '%.200s' instance as its first argument, not '%.200s'",
                         f->spec->name, owner->tp_name, Py_TYPE(self)->tp_name);
            return nullptr;
        }
        // Self is dropped from the array, so the spec's parameters bind from index 0.
        ++args;
        --nargs;
    }
    // traceback_name is converted on each call; PyUnicode_AsUTF8 caches the UTF-8 form in the
    // string object.
    return invoke(*f->spec, self, f->owner, f->spec->name, PyUnicode_AsUTF8(f->traceback_name),
                  args, nargs, kwnames);
}

// A function stored in a type's dictionary binds to the instance it is read from.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    // Read from the class (instance null or None), the function is returned unbound. Module
    // functions never bind.
    if (!instance || instance == Py_None || as_function(self)->owner == TypeId::object)
        return Py_NewRef(self);
    // With Py_TPFLAGS_METHOD_DESCRIPTOR set, a call written obj.m(...) may skip this and pass self
    // as the first argument directly.
    return PyMethod_New(self, instance);
}

void function_dealloc(PyObject* self) {
    // Untracked before the members are released, so the collector never visits a half-freed
    // object.
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->text_signature);
    Py_XDECREF(f->traceback_name);
    Py_TYPE(self)->tp_free(self);
}

// A function object holds strings only, which take part in no cycle. It is a collected type all the
// same: the free-threaded interpreter defers reference counting only for such objects.
int function_traverse(PyObject*, visitproc, void*) { return 0; }

// Gives, for example, <ohmweave_function CyElement.connect>.
PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<ohmweave_function %U>", as_function(self)->qualname);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
PyObject* get_text_signature(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->text_signature);
}
// Fixed text; no per-object field stores the module name.
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString("meshvolt.ohmweave"); }
PyObject* get_objclass(PyObject* self, void*) {
    const TypeId owner = as_function(self)->owner;
    // A module function has no owning class, and raising AttributeError makes hasattr report
    // False.
    if (owner == TypeId::object) {
        PyErr_SetString(PyExc_AttributeError, "__objclass__");
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(type_object(owner)));
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// "CyElement.connect(self, CyElement cy_element, connections)" and "($self, cy_element,
// connections)"; a module function has no `self`.
void describe(const MethodSpec& spec, const std::string& qualname, bool method, std::string& doc,
              std::string& signature) {
    doc = qualname + "(";
    signature = "(";
    bool first = true;
    if (method) {
        doc += "self";
        signature += "$self";
        first = false;
    }
    for (const Parameter& p : spec.parameters) {
        const std::string declared = p.declaration();
        // The separator goes before every item but the first; for methods, self counts as the
        // first.
        if (!first) {
            doc += ", ";
            signature += ", ";
        }
        first = false;
        // A parameter with an empty declaration appears by name alone in the docstring, while the
        // signature always lists names only.
        doc += declared.empty() ? std::string(p.name) : declared + " " + p.name;
        signature += p.name;
    }
    doc += ")";
    signature += ")";
}

}  // namespace

bool ready_function_type() {
    PyTypeObject* t = &function_type;
    // Calling this again returns at once, because the READY flag is already set.
    if (t->tp_flags & Py_TPFLAGS_READY) return true;
    // The static type object starts with a reference count of zero; setting it to 1 keeps the
    // count from ever reaching zero and freeing it.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(t), 1);
    t->tp_name = "ohmweave_function";
    t->tp_basicsize = sizeof(FunctionObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                  Py_TPFLAGS_HAVE_GC;
    t->tp_traverse = function_traverse;
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Calls that do not use vectorcall go through PyVectorcall_Call, which reaches the same
    // function_vectorcall.
    t->tp_call = PyVectorcall_Call;
    t->tp_descr_get = function_descr_get;
    t->tp_dealloc = function_dealloc;
    t->tp_repr = function_repr;
    t->tp_getset = function_getset;
    return PyType_Ready(t) == 0;
}

PyObject* new_function(const MethodSpec& spec, TypeId owner) {
    // Parameter names are interned first, before anything is allocated.
    if (!intern_parameter_names(spec.parameters)) return nullptr;
    const bool method = owner != TypeId::object;
    const std::string qualname =
        method ? std::string(type_row(owner).short_name()) + "." + spec.name : spec.name;
    std::string doc;
    std::string signature;
    describe(spec, qualname, method, doc, signature);
    const std::string traceback_name = "meshvolt.ohmweave." + qualname;

    // tp_alloc zero-fills the object, so every string field stays null until it is set below.
    PyRef object(function_type.tp_alloc(&function_type, 0));
    if (!object) return nullptr;
    FunctionObject* f = as_function(object.get());
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->owner = owner;
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->doc = PyUnicode_FromString(doc.c_str());
    f->text_signature = PyUnicode_FromString(signature.c_str());
    f->traceback_name = PyUnicode_FromString(traceback_name.c_str());
    // On failure, the PyRef drops the object, and function_dealloc's Py_XDECREF calls cope with
    // the fields that are still null.
    if (!f->name || !f->qualname || !f->doc || !f->text_signature || !f->traceback_name)
        return nullptr;
    // Reached only on success; from 3.14 on this is a real call, earlier a no-op.
    enable_deferred_refcount(object.get());
    return object.release();
}

PyObject* invoke(const MethodSpec& spec, PyObject* self, TypeId owner, const char* function,
                 const char* traceback_name, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    Arguments arguments(spec.parameters);
    return call_with_catch(traceback_name, spec.where, [&]() -> PyObject* {
        // Binding, conversion and type tests run in that order and stop at the first failure,
        // which has already set the exception.
        if (!arguments.bind(function, args, nargs, kwnames) || !arguments.convert() ||
            !arguments.test_types())
            throw_python_error(spec.where);
        // A method that needs an engine refuses an instance whose engine pointer is null rather
        // than handing null to the body; module functions have a null self and skip this.
        if (spec.needs_engine && self && !engine_pointer(self)) {
            PyErr_Format(PyExc_TypeError,
                         "%.200s() called on an instance of the abstract type %.200s, which holds "
                         "no engine object",
                         function, Py_TYPE(self)->tp_name);
            throw_python_error(spec.where);
        }
        PyObject* result = spec.body(Call{self, arguments, owner});
        if (result) return result;
        // Makes sure an exception is pending before throwing, so a body that returns null without
        // setting one still yields a SystemError.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%.200s() failed without setting an error", function);
        throw_python_error(spec.where);
    });
}

void refuse_engine_kind(const Call& call) {
    // Always throws a TypeError naming the owner's short name and the instance's actual type.
    raise_error(PyExc_TypeError, std::string("the methods of ") +
                                     type_row(call.owner).short_name() +
                                     " do not apply to the engine object of this " +
                                     Py_TYPE(call.self)->tp_name + " instance");
}

}  // namespace meshvolt::ohmweave
