/*
 * Binds the positional and keyword arguments of a wrapped call to a fixed parameter list, then
 * converts each one by its declared kind into slots that the wrapper body reads. A caller runs
 * Arguments::bind, then convert, then test_types; the body then calls the accessors, pairs, utf8
 * and the buffer readers that check lengths. Buffers are held by BufferView, which checks
 * dimensions, format, item size, direct access, stride and alignment, and copies a misaligned
 * buffer that is only read. The file-local helpers raise messages in the wording of the
 * interpreter's own argument errors.
 */
#include "arguments.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "py_ref.hpp"
#include "wrapper_object.hpp"

namespace meshvolt::ohmweave {

namespace {

// Names given to add_traceback when a string, a single pair or a pair sequence fails to convert.
constexpr const char string_conversion[] = "meshvolt.ohmweave.string_from_python";
constexpr const char pair_conversion[] = "meshvolt.ohmweave.index_pair_from_python";
constexpr const char pairs_conversion[] = "meshvolt.ohmweave.index_pairs_from_python";

// The native byte order, from the predefined macros of GCC and Clang; check_format compares a
// buffer's declared order against it.
constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Every arity message says "exactly", because no parameter has a default. For example, expected 3
// and given 2 gives "f() takes exactly 3 positional arguments (2 given)".
void arity_error(const char* function, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "exactly", expected, expected == 1 ? "" : "s", given);
}

// Uses the type name of the object that was passed, so a subclass appears under its own name.
void incorrect_type(const char* name, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value)->tp_name);
}

// Description of a buffer item code in dtype-mismatch messages.
const char* describe_code(char code, bool complex) {
    // Only 'f', 'd' and 'g' name a complex type, and every other code after 'Z' still gets a
    // description rather than null. So "Zi" is reported as a dtype mismatch, not as a format that
    // is not understood.
    if (complex) {
        switch (code) {
            case 'f': return "'complex float'";
            case 'd': return "'complex double'";
            case 'g': return "'complex long double'";
            default: return "an unsupported complex item";
        }
    }
    switch (code) {
        case 'c': return "'char'";
        case 'b': return "'signed char'";
        case 'B': return "'unsigned char'";
        case '?': return "'bool'";
        case 'h': return "'short'";
        case 'H': return "'unsigned short'";
        case 'i': return "'int'";
        case 'I': return "'unsigned int'";
        case 'l': return "'long'";
        case 'L': return "'unsigned long'";
        case 'q': return "'long long'";
        case 'Q': return "'unsigned long long'";
        case 'n': return "'Py_ssize_t'";
        case 'N': return "'size_t'";
        case 'e': return "'half float'";
        case 'f': return "'float'";
        case 'd': return "'double'";
        case 'g': return "'long double'";
        case 'O': return "Python object";
        case 'T': return "a struct";
        case 'P': return "a pointer";
        case 's':
        case 'p': return "a string";
        // Null marks a code that is not understood; check_format turns it into "Buffer format
        // string not understood".
        default: return nullptr;
    }
}

// Size of a signed integer code: native sizes, or the standard sizes of the struct module when
// the format gave a byte order.
Py_ssize_t signed_integer_size(char code, bool standard) {
    // Gives 0 for codes that are not signed integers, and 0 never equals an item size, so unsigned
    // codes such as 'I' do not match int_items. 'b' and 'q' have the same size in both modes.
    switch (code) {
        case 'b': return 1;
        case 'h': return standard ? 2 : static_cast<Py_ssize_t>(sizeof(short));
        case 'i': return standard ? 4 : static_cast<Py_ssize_t>(sizeof(int));
        case 'l': return standard ? 4 : static_cast<Py_ssize_t>(sizeof(long));
        case 'q': return 8;
        default: return 0;
    }
}

// Checks the format of a buffer against the item kind; false with ValueError set.
bool check_format(const char* format, const ItemKind& kind) {
    // A null format means unsigned bytes under the buffer protocol, so it is read as "B".
    const char* f = format ? format : "B";
    bool standard = false;
    // Starts at the native order; '@' and '=' keep it, while '<', '>' and '!' set it explicitly.
    bool big_endian = !little_endian;
    switch (*f) {
        case '@': ++f; break;
        case '=':
            standard = true;
            ++f;
            break;
        case '<':
            standard = true;
            big_endian = false;
            ++f;
            break;
        case '>':
        case '!':
            standard = true;
            big_endian = true;
            ++f;
            break;
        default: break;
    }
    // Only the native order is accepted. On a little-endian machine, ">d" and "!d" are refused
    // here before the code is even looked at.
    if (big_endian != !little_endian) {
        PyErr_SetString(PyExc_ValueError,
                        little_endian
                            ? "Big-endian buffer not supported on little-endian compiler"
                            : "Little-endian buffer not supported on big-endian compiler");
        return false;
    }
    const bool complex = *f == 'Z';
    if (complex) ++f;
    const char code = *f;
    const char* found = describe_code(code, complex);
    // Only 'T' may be followed by more characters, since its struct body follows. Such a format
    // then fails `matches` below and is reported as a dtype mismatch naming "a struct".
    if (!found || (code != 'T' && f[1] != '\0')) {
        PyErr_Format(PyExc_ValueError, "Buffer format string not understood: '%.200s'", format);
        return false;
    }
    // For int_items, any signed code of size 4 matches. "<l" gives the standard size 4 and
    // matches; plain "l" on a platform with an 8-byte long gives 8 and is a mismatch. For other
    // kinds, the code must equal kind.code exactly, for example "Zd" against complex_items.
    bool matches = f[1] == '\0' && complex == kind.complex;
    if (matches) {
        if (kind.code == 'i')
            matches = signed_integer_size(code, standard) == kind.size;
        else
            matches = code == kind.code;
    }
    if (!matches) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                     kind.name, "'", found);
        return false;
    }
    return true;
}

// Converts to the full long long range first and then narrows, so a value in range never depends
// on the size of long.
bool int_from_long(PyObject* value, int& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a valid result, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0) {
        // Beyond 64 bits: the interpreter's own conversion reports it.
        (void)PyLong_AsLong(value);
        // A fallback message, used only if PyLong_AsLong set no error of its own.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    if (v >= INT_MIN && v <= INT_MAX) {
        out = static_cast<int>(v);
        return true;
    }
    // The magnitude is computed in unsigned arithmetic, so LLONG_MIN negates without overflow. For
    // example, 2^31 has a magnitude below 2^60 and gets "value too large to convert to int".
    const unsigned long long magnitude =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    if (magnitude < (1ULL << 60))
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    else
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    return false;
}

// One pair of integers: a tuple or list of two items, or any iterable that yields two.
bool pair_from_python(PyObject* item, std::pair<int, int>& pair) {
    PyRef first;
    PyRef second;
    // Tuples and lists are checked by their exact length, with no iteration, so a list of three
    // items fails before any item is converted.
    if (PyTuple_Check(item) || PyList_Check(item)) {
        const Py_ssize_t size =
            PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : PyList_GET_SIZE(item);
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                         Py_ssize_t{2});
            return false;
        }
        if (size < 2) {
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                         size == 1 ? "" : "s");
            return false;
        }
        // PySequence_Fast_ITEMS reads the item array of both tuples and lists; the size check
        // above guarantees that indexes 0 and 1 exist.
        first = PyRef::borrow(PySequence_Fast_ITEMS(item)[0]);
        second = PyRef::borrow(PySequence_Fast_ITEMS(item)[1]);
    } else {
        PyRef iterator(PyObject_GetIter(item));
        if (!iterator) return false;
        // Lets the loop fill `first` and then `second`. `k` is the count received so far, so an
        // iterable that yields one item reports "need more than 1 value to unpack".
        PyRef* targets[] = {&first, &second};
        for (Py_ssize_t k = 0; k < 2; ++k) {
            targets[k]->reset(PyIter_Next(iterator.get()));
            if (!*targets[k]) {
                if (PyErr_Occurred()) return false;
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", k,
                             k == 1 ? "" : "s");
                return false;
            }
        }
        // A third item is an error, so the iterator is read exactly one step past the pair.
        PyRef extra(PyIter_Next(iterator.get()));
        if (extra) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                         Py_ssize_t{2});
            return false;
        }
        // A null from PyIter_Next with an error set is a failure of the iterator itself, not the
        // end of the items.
        if (PyErr_Occurred()) return false;
    }
    // The second item is converted only if the first one succeeds; on failure, `pair` may be
    // partly written.
    return int_from_python(first.get(), pair.first) && int_from_python(second.get(), pair.second);
}

// Appends one converted pair. On failure, it adds the single-pair traceback entry and leaves
// `pairs` as it was.
bool add_pair(PyObject* item, IndexPairs& pairs) {
    std::pair<int, int> pair;
    if (!pair_from_python(item, pair)) {
        add_traceback(pair_conversion, SourceLine::here());
        return false;
    }
    pairs.push_back(pair);
    return true;
}

// The sequence of pairs, in iteration order.
bool pairs_from_python(PyObject* sequence, IndexPairs& pairs) {
    if (PyList_Check(sequence) || PyTuple_Check(sequence)) {
        const bool list = PyList_Check(sequence);
        // The reserve uses the length at entry. For a list, the length is re-read at every step,
        // and PyList_GET_ITEM is never indexed past the current end.
        pairs.reserve(static_cast<std::size_t>(list ? PyList_GET_SIZE(sequence)
                                                    : PyTuple_GET_SIZE(sequence)));
        // A list may change while its items are converted: its length is read at every step.
        for (Py_ssize_t k = 0; k < (list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence));
             ++k) {
            PyRef item =
                PyRef::borrow(list ? PyList_GET_ITEM(sequence, k) : PyTuple_GET_ITEM(sequence, k));
            if (!add_pair(item.get(), pairs)) return false;
        }
        return true;
    }
    PyRef iterator(PyObject_GetIter(sequence));
    if (!iterator) return false;
    // A length hint is used only to reserve space; a result below zero means the hint itself
    // raised.
    const Py_ssize_t hint = PyObject_LengthHint(sequence, 0);
    if (hint < 0) return false;
    pairs.reserve(static_cast<std::size_t>(hint));
    // Stops at the first null from PyIter_Next. The check after the loop tells an exhausted
    // iterator apart from one that raised.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!add_pair(item.get(), pairs)) return false;
    }
    return !PyErr_Occurred();
}

// The `string` kind: str as UTF-8, bytes or bytearray (or subclasses) with their exact length.
bool string_from_python(PyObject* object, std::string& text) {
    const char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyUnicode_Check(object)) {
        // The UTF-8 buffer belongs to the str object, so its bytes are copied into `text` before
        // returning.
        data = PyUnicode_AsUTF8AndSize(object, &length);
        if (!data) return false;
    } else if (PyByteArray_Check(object)) {
        data = PyByteArray_AS_STRING(object);
        length = PyByteArray_GET_SIZE(object);
    } else if (PyBytes_AsStringAndSize(object, const_cast<char**>(&data), &length) < 0) {
        return false;
    }
    // Uses the explicit length, so embedded NUL bytes are kept.
    text.assign(data, static_cast<std::size_t>(length));
    return true;
}

}  // namespace

// The kinds without a declaration return an empty string. The final return is reached only for a
// value outside the enumerators.
std::string Parameter::declaration() const {
    switch (kind) {
        case Kind::integer: return "int";
        case Kind::real: return "double";
        case Kind::truth: return "bool";
        case Kind::complex: return "double complex";
        case Kind::string: return "string";
        case Kind::exact_str: return "str";
        // An extension-type parameter shows the short name held in its row of the type table.
        case Kind::wrapper: return type_row(type).short_name();
        case Kind::complex_buffer: return "double complex[::1]";
        case Kind::int_buffer: return "int[::1]";
        case Kind::double_buffer: return "double[::1]";
        case Kind::object_buffer: return "object[::1]";
        case Kind::pairs:
        case Kind::any: return "";
    }
    return "";
}

bool intern_parameter_names(const std::vector<Parameter>& parameters) {
    // Arguments holds exactly max_parameters slots, so a longer list is refused before any name is
    // interned.
    if (parameters.size() > max_parameters) {
        PyErr_Format(PyExc_SystemError,
                     "a function of %zu parameters exceeds the %zu an argument "
                     "list holds",
                     parameters.size(), max_parameters);
        return false;
    }
    for (const Parameter& p : parameters) {
        // Already interned names are skipped. After a failure partway through, a later call
        // resumes with the remaining names.
        if (p.interned) continue;
        p.interned = PyUnicode_InternFromString(p.name);
        if (!p.interned) return false;
    }
    return true;
}

// A complex item is read as two doubles, so its code is 'd' with the complex flag, matching the
// format "Zd".
const ItemKind complex_items{"double complex", 16, 'd', true, alignof(Complex)};
const ItemKind int_items{"int", 4, 'i', false, alignof(int)};
const ItemKind double_items{"double", 8, 'd', false, alignof(double)};
const ItemKind object_items{"CyFlexibleParameter", static_cast<Py_ssize_t>(sizeof(PyObject*)), 'O',
                            false, alignof(PyObject*)};

bool BufferView::acquire(PyObject* object, const ItemKind& kind, bool written_in_place) {
    // Drops any earlier view first, so one BufferView can be acquired again.
    release();
    // None takes no buffer: size() is 0 and data() is null until the next acquire.
    if (object == Py_None) {
        none_ = true;
        return true;
    }
    // A writable view is always requested, so a read-only exporter is refused here even when its
    // items would only be read.
    if (PyObject_GetBuffer(object, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0)
        return false;
    // Set before the checks, so every refusal below can release the view before returning false.
    held_ = true;
    if (view_.ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", 1, view_.ndim);
    } else if (check_format(view_.format, kind)) {
        if (view_.itemsize != kind.size) {
            PyErr_Format(
                PyExc_ValueError,
                "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                static_cast<size_t>(view_.itemsize), view_.itemsize > 1 ? "s" : "", kind.name,
                static_cast<size_t>(kind.size), kind.size > 1 ? "s" : "");
        } else if (view_.suboffsets && view_.suboffsets[0] >= 0) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer not compatible with direct access in dimension %d.", 0);
        } else if (view_.shape[0] > 1 && view_.strides && view_.strides[0] != view_.itemsize) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
        } else if (reinterpret_cast<std::uintptr_t>(view_.buf) % kind.alignment == 0) {
            return true;
        } else if (written_in_place) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer of '%s' items is not aligned to %zu bytes and cannot be written",
                         kind.name, kind.alignment);
        } else {
            // Rounds up to whole max_align_t elements. For example, 3 double items are 24 bytes;
            // if max_align_t is 16 bytes, that gives 2 elements, or 32 bytes.
            const auto bytes = static_cast<std::size_t>(view_.shape[0] * view_.itemsize);
            aligned_copy_.resize((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
            std::memcpy(aligned_copy_.data(), view_.buf, bytes);
            return true;
        }
    }
    release();
    return false;
}

void BufferView::release() {
    // PyBuffer_Release runs only for a view that was actually obtained, so releasing a None or
    // empty view does nothing.
    if (held_) PyBuffer_Release(&view_);
    aligned_copy_.clear();
    held_ = false;
    none_ = false;
}

// Keeps a reference to `parameters`, which must outlive this object. Each slot starts empty, and
// bind relies on that to detect duplicate values.
Arguments::Arguments(const std::vector<Parameter>& parameters) : parameters_(parameters) {}

bool Arguments::bind(const char* function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(parameters_.size());
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Without keywords, the count must be exact. With keywords, only too many positionals is
    // refused here; missing ones are found after the keywords are placed.
    if (nargs > n || (keywords == 0 && nargs != n)) {
        arity_error(function, n, nargs);
        return false;
    }
    for (Py_ssize_t k = 0; k < nargs; ++k) slots_[k].object = args[k];
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            return false;
        }
        Py_ssize_t index = -1;
        // The first pass compares pointers against the interned names. The second pass compares
        // contents, for keywords that are equal strings but not the same object.
        for (Py_ssize_t p = 0; p < n && index < 0; ++p)
            if (parameters_[p].interned == key) index = p;
        for (Py_ssize_t p = 0; p < n && index < 0; ++p) {
            const int equal = parameters_[p].interned
                                  ? PyUnicode_Compare(parameters_[p].interned, key)
                                  : PyUnicode_CompareWithASCIIString(key, parameters_[p].name);
            if (equal == -1 && PyErr_Occurred()) return false;
            if (equal == 0) index = p;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
            return false;
        }
        // A filled slot means the positional arguments or an earlier keyword already gave this
        // parameter.
        if (slots_[index].object) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function, key);
            return false;
        }
        // Keyword values follow the positional values in `args`, in the order of `kwnames`.
        slots_[index].object = args[nargs + k];
    }
    for (Py_ssize_t p = 0; p < n; ++p) {
        if (!slots_[p].object) {
            // Reports the index of the first missing parameter as the count given. For example,
            // with 3 parameters and only the first bound, the message says 1 was given.
            arity_error(function, n, p);
            return false;
        }
    }
    return true;
}

bool Arguments::convert() {
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        Slot& slot = slots_[i];
        PyObject* o = slot.object;
        switch (parameters_[i].kind) {
            case Kind::integer:
                if (!int_from_python(o, slot.integer)) return false;
                break;
            case Kind::real:
                // PyFloat_AsDouble also accepts objects with float conversion; it returns -1.0 on
                // failure, so only a pending error marks one.
                slot.real = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
                if (slot.real == -1.0 && PyErr_Occurred()) return false;
                break;
            case Kind::truth: {
                // True, False and None are decided without calling into the object; every other
                // value uses its own truth test, which may raise.
                const int truth = o == Py_True                      ? 1
                                  : (o == Py_False || o == Py_None) ? 0
                                                                    : PyObject_IsTrue(o);
                if (truth < 0) return false;
                slot.truth = truth != 0;
                break;
            }
            case Kind::complex: {
                const Py_complex c = PyComplex_AsCComplex(o);
                // As with floats, -1.0 for the real part is a failure only when an error is
                // pending.
                if (c.real == -1.0 && PyErr_Occurred()) return false;
                slot.complex = Complex(c.real, c.imag);
                break;
            }
            case Kind::string:
                if (!string_from_python(o, slot.text)) {
                    add_traceback(string_conversion, SourceLine::here());
                    return false;
                }
                break;
            case Kind::complex_buffer:
                // Buffers acquired here are only read, so a misaligned one is copied rather than
                // refused.
                if (!slot.buffer.acquire(o, complex_items)) return false;
                break;
            case Kind::int_buffer:
                if (!slot.buffer.acquire(o, int_items)) return false;
                break;
            case Kind::double_buffer:
                if (!slot.buffer.acquire(o, double_items)) return false;
                break;
            case Kind::object_buffer:
                if (!slot.buffer.acquire(o, object_items)) return false;
                break;
            // These kinds are checked by test_types or converted later by the body through pairs,
            // utf8 or object.
            case Kind::exact_str:
            case Kind::wrapper:
            case Kind::pairs:
            case Kind::any: break;
        }
    }
    return true;
}

bool Arguments::test_types() {
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        const Parameter& p = parameters_[i];
        PyObject* o = slots_[i].object;
        // The exact check refuses str subclasses.
        if (p.kind == Kind::exact_str && !PyUnicode_CheckExact(o)) {
            incorrect_type(p.name, "str", o);
            return false;
        }
        if (p.kind == Kind::wrapper) {
            PyTypeObject* expected = type_object(p.type);
            // PyObject_TypeCheck also accepts subtypes, but None is refused because it is not an
            // instance of the expected type.
            if (!PyObject_TypeCheck(o, expected)) {
                incorrect_type(p.name, expected->tp_name, o);
                return false;
            }
            // An instance of the right type that holds no engine object belongs to an abstract
            // type and is refused here, so engine(i) is meaningful after this step.
            if (!engine_pointer(o)) {
                PyErr_Format(PyExc_TypeError,
                             "Argument '%.200s' is an instance of the abstract type %.200s, which "
                             "holds no engine object",
                             p.name, Py_TYPE(o)->tp_name);
                return false;
            }
        }
    }
    return true;
}

void* Arguments::engine(std::size_t i) const { return engine_pointer(slots_[i].object); }

void Arguments::check_needed(std::size_t i, long long needed, SourceLine where) const {
    const BufferView& b = slots_[i].buffer;
    const char* name = parameters_[i].name;
    // When nothing is needed, neither None nor a short buffer is checked, and the pointers
    // returned by the callers may be null.
    if (needed <= 0) return;
    if (b.is_none())
        raise_error(PyExc_TypeError,
                    "Argument '" + std::string(name) + "' is None where " + std::to_string(needed) +
                        " values are needed",
                    where);
    // size() is 0 for a view that holds nothing, so any positive requirement fails here too.
    if (b.size() < needed)
        raise_error(PyExc_ValueError,
                    "Argument '" + std::string(name) + "' holds " + std::to_string(b.size()) +
                        " values where " + std::to_string(needed) + " are needed",
                    where);
}

const Complex* Arguments::complex_values(std::size_t i, long long needed) const {
    check_needed(i, needed, SourceLine::here());
    return static_cast<const Complex*>(slots_[i].buffer.data());
}

const double* Arguments::double_values(std::size_t i, long long needed) const {
    check_needed(i, needed, SourceLine::here());
    return static_cast<const double*>(slots_[i].buffer.data());
}

const int* Arguments::int_values(std::size_t i, Py_ssize_t& count) const {
    const BufferView& b = slots_[i].buffer;
    if (b.is_none())
        raise_error(PyExc_TypeError, "Argument '" + std::string(parameters_[i].name) +
                                         "' is None where a buffer is needed");
    // The count is the full first dimension, not a required minimum; a None buffer has no count to
    // give.
    count = b.size();
    return static_cast<const int*>(b.data());
}

std::vector<void*> Arguments::wrapper_items(std::size_t i, long long count, TypeId type) const {
    std::vector<void*> engines;
    // With nothing to read, the buffer is not examined at all, so None is accepted.
    if (count <= 0) return engines;
    check_needed(i, count, SourceLine::here());
    PyObject* const* items = static_cast<PyObject* const*>(slots_[i].buffer.data());
    PyTypeObject* expected = type_object(type);
    const std::string name = parameters_[i].name;
    engines.reserve(static_cast<std::size_t>(count));
    for (long long k = 0; k < count; ++k) {
        PyObject* item = items[k];
        const std::string position = "Item " + std::to_string(k) + " of '" + name + "'";
        // An object buffer may hold null entries; they are reported as "NULL" rather than
        // dereferenced.
        if (!item || !PyObject_TypeCheck(item, expected))
            raise_error(PyExc_TypeError, position + " has incorrect type (expected " +
                                             expected->tp_name + ", got " +
                                             (item ? Py_TYPE(item)->tp_name : "NULL") + ")");
        if (!engine_pointer(item))
            raise_error(PyExc_TypeError, position + " is an instance of the abstract type " +
                                             Py_TYPE(item)->tp_name +
                                             ", which holds no engine object");
        // Engine pointers come back in buffer order, one for each of the first `count` items.
        engines.push_back(engine_pointer(item));
    }
    return engines;
}

IndexPairs Arguments::pairs(std::size_t i, SourceLine where) const {
    IndexPairs result;
    // Converts from the bound object at each call, with no caching, so calling twice iterates the
    // argument twice.
    if (!pairs_from_python(slots_[i].object, result)) {
        // Adds the pair-sequence entry on top of any single-pair entry already added by add_pair,
        // then passes the caller's location to throw_python_error.
        add_traceback(pairs_conversion, SourceLine::here());
        throw_python_error(where);
    }
    return result;
}

std::string Arguments::utf8(std::size_t i, SourceLine where) const {
    std::string text;
    // Takes the same str, bytes or bytearray rule as the string kind, applied at the time of the
    // call.
    if (!string_from_python(slots_[i].object, text)) {
        add_traceback(string_conversion, SourceLine::here());
        throw_python_error(where);
    }
    return text;
}

bool int_from_python(PyObject* object, int& value) {
    // PyLong_Check also accepts int subclasses, including bool.
    if (PyLong_Check(object)) return int_from_long(object, value);
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    // Any other object must supply integer conversion through its type's nb_int slot.
    if (number && number->nb_int) {
        PyRef result(number->nb_int(object));
        if (!result) return false;
        // An exact int passes directly. A strict int subclass is accepted only after a
        // DeprecationWarning, which fails the conversion when warnings are turned into errors.
        if (!PyLong_CheckExact(result.get())) {
            const char* type_name = Py_TYPE(result.get())->tp_name;
            if (!PyLong_Check(result.get())) {
                PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", type_name);
                return false;
            }
            if (PyErr_WarnFormat(
                    PyExc_DeprecationWarning, 1,
                    "__int__ returned non-int (type %.200s).  The ability to return an "
                    "instance of a strict subclass of int is deprecated, and may be "
                    "removed in a future version of Python.",
                    type_name) < 0)
                return false;
        }
        return int_from_long(result.get(), value);
    }
    // Objects with neither an int type nor integer conversion get a TypeError.
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return false;
}

}  // namespace meshvolt::ohmweave
