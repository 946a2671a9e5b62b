/*
 * Holds the single ordered table of extension types, giving each its dotted name, base and
 * definition. It also keeps a parallel array of PyTypeObject slots indexed the same way. Lookups
 * go both directions: from a TypeId to its row or type object, and from a type object pointer back
 * to its TypeId. Compile-time checks fix the table's length and ensure each base precedes its
 * subtypes, so readying types in table order always finds the base already readied.
 */
#include "type_table.hpp"

#include <cstring>
#include <functional>
#include <iterator>

#include "element_wrappers.hpp"
#include "flexible_load_wrappers.hpp"
#include "solver_wrappers.hpp"
#include "line_wrappers.hpp"
#include "load_wrappers.hpp"
#include "regulator_wrappers.hpp"
#include "transformer_wrappers.hpp"
#include "wrapper_type.hpp"

namespace meshvolt::ohmweave {

namespace {

// The types in start-up order, with their bases and definitions.
constexpr TypeRow rows[] = {
    {"meshvolt.ohmweave.CyElement", TypeId::object, &cy_element_type},
    {"meshvolt.ohmweave.CyBranch", TypeId::CyElement, &cy_branch_type},
    {"meshvolt.ohmweave.CySwitch", TypeId::CyBranch, &cy_switch_type},
    {"meshvolt.ohmweave.CyOpenSwitch", TypeId::CyBranch, &cy_open_switch_type},
    {"meshvolt.ohmweave.CySimplifiedLine", TypeId::CyBranch, &cy_simplified_line_type},
    {"meshvolt.ohmweave.CyShuntLine", TypeId::CyBranch, &cy_shunt_line_type},
    {"meshvolt.ohmweave.CyBus", TypeId::CyElement, &cy_bus_type},
    {"meshvolt.ohmweave.CyLoad", TypeId::CyElement, &cy_load_type},
    {"meshvolt.ohmweave.CyPowerLoad", TypeId::CyLoad, &cy_power_load_type},
    {"meshvolt.ohmweave.CyDeltaPowerLoad", TypeId::CyLoad, &cy_delta_power_load_type},
    {"meshvolt.ohmweave.CyAdmittanceLoad", TypeId::CyLoad, &cy_admittance_load_type},
    {"meshvolt.ohmweave.CyDeltaAdmittanceLoad", TypeId::CyLoad, &cy_delta_admittance_load_type},
    {"meshvolt.ohmweave.CyCurrentLoad", TypeId::CyLoad, &cy_current_load_type},
    {"meshvolt.ohmweave.CyDeltaCurrentLoad", TypeId::CyLoad, &cy_delta_current_load_type},
    {"meshvolt.ohmweave.CyLoadBalancer", TypeId::CyLoad, &cy_load_balancer_type},
    {"meshvolt.ohmweave.CyControl", TypeId::object, &cy_control_type},
    {"meshvolt.ohmweave.CyProjection", TypeId::object, &cy_projection_type},
    {"meshvolt.ohmweave.CyFlexibleParameter", TypeId::object, &cy_flexible_parameter_type},
    {"meshvolt.ohmweave.CyFlexibleLoad", TypeId::CyLoad, &cy_flexible_load_type},
    {"meshvolt.ohmweave.CyDeltaFlexibleLoad", TypeId::CyLoad, &cy_delta_flexible_load_type},
    {"meshvolt.ohmweave.CyGround", TypeId::CyElement, &cy_ground_type},
    {"meshvolt.ohmweave.CyPotentialRef", TypeId::CyElement, &cy_potential_ref_type},
    {"meshvolt.ohmweave.CyDeltaPotentialRef", TypeId::CyElement, &cy_delta_potential_ref_type},
    {"meshvolt.ohmweave.CyVoltageSource", TypeId::CyElement, &cy_voltage_source_type},
    {"meshvolt.ohmweave.CyDeltaVoltageSource", TypeId::CyElement, &cy_delta_voltage_source_type},
    {"meshvolt.ohmweave.CyTransformer", TypeId::CyBranch, &cy_transformer_type},
    {"meshvolt.ohmweave.CyThreePhaseTransformer", TypeId::CyTransformer,
     &cy_three_phase_transformer_type},
    {"meshvolt.ohmweave.CySingleTransformer", TypeId::CyTransformer, &cy_single_transformer_type},
    {"meshvolt.ohmweave.CyCenterTransformer", TypeId::CyTransformer, &cy_center_transformer_type},
    {"meshvolt.ohmweave.CySingleVoltageRegulator", TypeId::CyBranch,
     &cy_single_voltage_regulator_type},
    {"meshvolt.ohmweave.CyElectricalNetwork", TypeId::object, &cy_electrical_network_type},
    {"meshvolt.ohmweave.CyAbstractSolver", TypeId::object, &cy_abstract_solver_type},
    {"meshvolt.ohmweave.CyAbstractNewton", TypeId::CyAbstractSolver, &cy_abstract_newton_type},
    {"meshvolt.ohmweave.CyNewton", TypeId::CyAbstractNewton, &cy_newton_type},
    {"meshvolt.ohmweave.CyNewtonGoldstein", TypeId::CyAbstractNewton, &cy_newton_goldstein_type},
    {"meshvolt.ohmweave.CyBackwardForward", TypeId::CyAbstractSolver, &cy_backward_forward_type},
};

// This checks only the row count, not that each row sits at its own TypeId's index.
static_assert(std::size(rows) == type_count, "one row per TypeId, in TypeId order");

// A base is accepted only if its TypeId value is below the row's index. For example,
// CyThreePhaseTransformer's base, CyTransformer, is the row just before it. TypeId::object needs
// no row, since it names Python's built-in base.
constexpr bool bases_come_first() {
    for (int i = 0; i < type_count; ++i)
        if (rows[i].base != TypeId::object && static_cast<int>(rows[i].base) >= i) return false;
    return true;
}
static_assert(bases_come_first(), "a type's base is readied before it");

// Each slot is indexed by TypeId and starts zero-filled because of static storage.
PyTypeObject type_objects[type_count];

}  // namespace

// Returns the text after the last dot, so "meshvolt.ohmweave.CyBus" gives "CyBus". This relies on
// full_name containing a dot, as every row's name does.
const char* TypeRow::short_name() const { return std::strrchr(full_name, '.') + 1; }

const TypeRow& type_row(TypeId id) { return rows[static_cast<int>(id)]; }

PyTypeObject* type_object(TypeId id) { return &type_objects[static_cast<int>(id)]; }

TypeId row_of(const PyTypeObject* type) {
    // std::less gives a total order even for pointers outside type_objects, where a built-in <
    // comparison would be unspecified.
    const std::less<const PyTypeObject*> before;
    // Any pointer outside the array maps to TypeId::object, such as a Python subclass or a
    // built-in type.
    if (before(type, type_objects) || !before(type, type_objects + type_count))
        return TypeId::object;
    // Inside the array, the slot's offset is its TypeId.
    return static_cast<TypeId>(type - type_objects);
}

}  // namespace meshvolt::ohmweave
