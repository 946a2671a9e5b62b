/*
 * Wraps the engine's SingleVoltageRegulator as a Python type. The constructor passes z2, ym and
 * four reals (u_ref, u_range, alpha, phi) in that order. Each method fetches the engine object
 * with engine_as and either updates z2, ym and u_ref, reads the tap, or computes a tap from an
 * input voltage.
 */
#include "regulator_wrappers.hpp"

#include "element_wrappers.hpp"
#include "results.hpp"
#include "transformers/single_voltage_regulator.hpp"

namespace meshvolt::ohmweave {

namespace {

void* build_regulator(const Arguments& args) {
    return owned_element(new SingleVoltageRegulator(args.complex(0), args.complex(1), args.real(2),
                                                    args.real(3), args.real(4), args.real(5)));
}

// New z2, ym and u_ref; with an input voltage, the tap and the output-a potential too.
PyObject* regulator_update_parameters(const Call& call) {
    // Argument indices follow the MethodSpec below: 0 is z2, 1 is ym, 2 is u_ref.
    engine_as<SingleVoltageRegulator>(call).update_parameters(
        call.args.complex(0), call.args.complex(1), call.args.real(2));
    Py_RETURN_NONE;
}

PyObject* regulator_get_tap(const Call& call) {
    // Takes no arguments; the engine's tap comes back as a new Python float.
    return float_result(engine_as<SingleVoltageRegulator>(call).get_tap());
}

PyObject* regulator_compute_tap(const Call& call) {
    // u_in is argument 0; the computed tap is returned as a float.
    return float_result(engine_as<SingleVoltageRegulator>(call).compute_tap(call.args.real(0)));
}

const Constructor regulator_constructor({param::complex("z2"), param::complex("ym"),
                                         param::real("u_ref"), param::real("u_range"),
                                         param::real("alpha"), param::real("phi")},
                                        build_regulator);

}  // namespace

const TypeDefinition cy_single_voltage_regulator_type{
    "element",
    destroy_element,
    &regulator_constructor,
    {
        MethodSpec("update_parameters",
                   {param::complex("z2"), param::complex("ym"), param::real("u_ref")},
                   regulator_update_parameters),
        MethodSpec("get_tap", {}, regulator_get_tap),
        MethodSpec("compute_tap", {param::real("u_in")}, regulator_compute_tap),
    },
};

}  // namespace meshvolt::ohmweave
