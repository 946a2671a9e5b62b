/*
 * Wraps the engine's two line kinds, SimplifiedLine and ShuntLine, as Python types. Each
 * constructor reads a phase count n and complex matrix buffers of n x n entries, and each type
 * offers a full-matrix update and a single-value update. Construction runs through a Constructor
 * spec that binds the arguments and calls the build function, which hands the new engine object to
 * owned_element. Method bodies fetch the engine object with engine_as and size their buffer reads
 * from the line's own phase count, not from the buffer.
 */
#include "line_wrappers.hpp"

#include <stdexcept>
#include <string>

#include "element_wrappers.hpp"
#include "model/line.hpp"
#include "model/shunt_line.hpp"

namespace meshvolt::ohmweave {

namespace {

// The entries of an n x n matrix: what the engine reads from each matrix buffer. A line without
// a phase reads nothing (the engine refuses it first).
long long matrix_entries(int n) { return n > 0 ? static_cast<long long>(n) * n : 0; }

// A negative phase count is refused as the port array refuses a negative size; checked here for
// every negative n, also where the port count 2n (+1) would not fit an int.
void refuse_negative_phase_count(int n) {
    // Thrown before any buffer is read, so a negative n never reaches the matrix reads or the
    // engine constructor; matrix_entries alone would only have turned it into a count of 0.
    if (n < 0) throw std::length_error("vector::reserve");
}

// The single-value updates hold the whole 1 x 1 matrix of a single-phase line.
void require_single_phase(int phases, SourceLine where = SourceLine::here()) {
    // Example: a three-phase line gets ValueError "... this line has 3 phases, use
    // update_line_parameters()"; the default `where` is evaluated where require_single_phase is
    // called.
    if (phases != 1)
        raise_error(PyExc_ValueError,
                    "update_single_line_parameters() sets the parameters of a single-phase line; "
                    "this line has " +
                        std::to_string(phases) + " phases, use update_line_parameters()",
                    where);
}

// --- CySimplifiedLine ----------------------------------------------------------------------

void* build_simplified_line(const Arguments& args) {
    // Argument 0 is n; with n = 3 the z_line buffer is asked for 9 complex values, with n = 0 for
    // none.
    const int n = args.integer(0);
    refuse_negative_phase_count(n);
    // The engine reads exactly n*n entries through the pointer, the count complex_values is asked
    // for here.
    return owned_element(new SimplifiedLine(n, args.complex_values(1, matrix_entries(n))));
}

PyObject* simplified_line_update(const Call& call) {
    SimplifiedLine& line = engine_as<SimplifiedLine>(call);
    // The count comes from the existing line: a two-phase line asks for 4 values whatever n was
    // passed before. SimplifiedLine exposes the count as a method, ShuntLine as a field.
    line.update_line_parameters(call.args.complex_values(0, matrix_entries(line.phase_count())));
    Py_RETURN_NONE;
}

PyObject* simplified_line_update_single(const Call& call) {
    SimplifiedLine& line = engine_as<SimplifiedLine>(call);
    // The phase check runs before the value is read, so a multi-phase line reaches the engine with
    // no single value.
    require_single_phase(line.phase_count());
    const Complex z_line = call.args.complex(0);
    // One Complex is the whole 1 x 1 matrix, so its address goes through the same update the
    // buffer version uses.
    line.update_line_parameters(&z_line);
    Py_RETURN_NONE;
}

// --- CyShuntLine ---------------------------------------------------------------------------

void* build_shunt_line(const Arguments& args) {
    const int n = args.integer(0);
    refuse_negative_phase_count(n);
    // Both matrices have n*n entries and are read in the order y_shunt, then z_line, matching
    // argument positions 1 and 2.
    const Complex* y_shunt = args.complex_values(1, matrix_entries(n));
    const Complex* z_line = args.complex_values(2, matrix_entries(n));
    return owned_element(new ShuntLine(n, y_shunt, z_line));
}

PyObject* shunt_line_update(const Call& call) {
    ShuntLine& line = engine_as<ShuntLine>(call);
    const Complex* y_shunt = call.args.complex_values(0, matrix_entries(line.phase_count));
    const Complex* z_line = call.args.complex_values(1, matrix_entries(line.phase_count));
    line.update_line_parameters(y_shunt, z_line);
    Py_RETURN_NONE;
}

PyObject* shunt_line_update_single(const Call& call) {
    ShuntLine& line = engine_as<ShuntLine>(call);
    require_single_phase(line.phase_count);
    const Complex y_shunt = call.args.complex(0);
    const Complex z_line = call.args.complex(1);
    // Two single values stand for the two 1 x 1 matrices, passed by address in the same order as
    // the buffers.
    line.update_line_parameters(&y_shunt, &z_line);
    Py_RETURN_NONE;
}

// The parameter list fixes the names and positions the build function reads by index: n at 0,
// z_line at 1.
const Constructor simplified_line_constructor({param::integer("n"),
                                               param::complex_buffer("z_line")},
                                              build_simplified_line);
const Constructor shunt_line_constructor({param::integer("n"), param::complex_buffer("y_shunt"),
                                          param::complex_buffer("z_line")},
                                         build_shunt_line);

}  // namespace

// Instances belong to the "element" family and free their engine object with destroy_element.
const TypeDefinition cy_simplified_line_type{
    "element",
    destroy_element,
    &simplified_line_constructor,
    {
        MethodSpec("update_line_parameters", {param::complex_buffer("z_line")},
                   simplified_line_update),
        MethodSpec("update_single_line_parameters", {param::complex("z_line")},
                   simplified_line_update_single),
    },
};

const TypeDefinition cy_shunt_line_type{
    "element",
    destroy_element,
    &shunt_line_constructor,
    {
        MethodSpec("update_line_parameters",
                   {param::complex_buffer("y_shunt"), param::complex_buffer("z_line")},
                   shunt_line_update),
        MethodSpec("update_single_line_parameters",
                   {param::complex("y_shunt"), param::complex("z_line")}, shunt_line_update_single),
    },
};

}  // namespace meshvolt::ohmweave
