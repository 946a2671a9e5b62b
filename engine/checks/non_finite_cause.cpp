/*
 * Finds the first value that is not finite among a solve's parameters, state and law results, and
 * words a sentence naming where it lies and, when the element shows it, why. non_finite_cause runs
 * three searches in turn and stops at the first that returns text. The first search reads
 * parameter entries through layout.parameter_starts and flexible_start, the second node potentials
 * and element variables through variable_starts. The third recomputes each element's port
 * currents, with KeptCurrents restoring them afterwards. non_finite_derivatives separately maps
 * the lowest non-finite Jacobian row to its node or element.
 */
#include "checks/non_finite_cause.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "loads/current_load.hpp"
#include "loads/flexible_load.hpp"
#include "loads/load_balancer.hpp"
#include "loads/power_load.hpp"
#include "model/line.hpp"
#include "model/shunt_line.hpp"
#include "checks/node_names.hpp"
#include "transformers/single_voltage_regulator.hpp"
#include "transformers/transformer_base.hpp"

namespace meshvolt {

namespace {

// Either part being infinite or NaN makes the whole value not finite.
bool finite(const Complex& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// "1.5-2j", with a NaN part written "nan" whatever its sign bit.
std::string complex_text(const Complex& z) {
    // "{:.6g}" keeps six significant digits and prints an infinity as "inf"; the imaginary part
    // always carries its sign, so (0, inf) gives "0+infj".
    const std::string real = std::isnan(z.real()) ? "nan" : fmt::format("{:.6g}", z.real());
    const std::string imag = std::isnan(z.imag()) ? "+nan" : fmt::format("{:+.6g}", z.imag());
    return real + imag + "j";
}

// "<what> of <element> is not finite: <value>[; <why>]. "
std::string not_finite(const std::string& what, const ElectricalNetwork& network,
                       const Element& element, const std::string& value,
                       const std::string& why = "") {
    // The trailing ". " lets a caller append this sentence to another message without a separator.
    return what + " of " + element_name(network, &element) + " is not finite: " + value +
           (why.empty() ? "" : "; " + why) + ". ";
}

// --- 1. parameters ------------------------------------------------------------------------------

// Entry `offset` of the element's parameters, `values` pointing at the first of them.
std::string parameter_cause(const ElectricalNetwork& network, const Element& element,
                            const double* values, int offset) {
    // Entries are read as (real, imaginary) pairs: offset 5 lies in pair 2, made of values[4] and
    // values[5], so the whole complex value is shown even when only one half is bad.
    const int pair = offset / 2;
    const std::string pair_value = complex_text(Complex(values[2 * pair], values[2 * pair + 1]));
    const char* const zero_impedance =
        "a zero impedance has no admittance, and a CySwitch is the exact form of a connection "
        "without impedance";
    // The casts go from specific types to the supply-based fallbacks, so a line, balancer,
    // transformer or regulator is worded by its own parameters before its supply kind is
    // consulted.
    if (dynamic_cast<const SimplifiedLine*>(&element))
        return not_finite("The admittance", network, element, pair_value,
                          std::string("it is worked out from the line's impedance, which is zero "
                                      "or singular or holds a value that is not finite: ") +
                              zero_impedance);
    if (dynamic_cast<const ShuntLine*>(&element))
        return not_finite("An admittance matrix", network, element, pair_value,
                          std::string("they are worked out from the line's impedance and shunt "
                                      "admittance: the impedance is zero or singular, or one of "
                                      "them holds a value that is not finite; ") +
                              zero_impedance);
    if (dynamic_cast<const LoadBalancer*>(&element))
        return not_finite("The admittance matrix", network, element, pair_value,
                          "it is the inverse of the impedance matrix made from its z2, ym and k: "
                          "ym or k is 0, that matrix is singular, or a value it was made from is "
                          "not finite");
    // Only the first three pairs are named; a later transformer entry falls through to the checks
    // below.
    if (dynamic_cast<const TransformerBase*>(&element) && pair < 3) {
        static const char* const names[] = {"z2", "ym", "k"};
        return not_finite(std::string("The parameter ") + names[pair], network, element,
                          pair_value);
    }
    // Offsets 0 to 3 are the pairs z2 and ym; any later entry is reported as u_ref, shown as one
    // real number.
    if (dynamic_cast<const SingleVoltageRegulator*>(&element)) {
        if (offset < 4)
            return not_finite(std::string("The parameter ") + (pair == 0 ? "z2" : "ym"), network,
                              element, pair_value);
        return not_finite("The parameter u_ref", network, element,
                          fmt::format("{:.6g}", values[offset]));
    }
    // Offset 3 reads as "Voltage 1" or "Set-point 1"; any other element gets the raw entry offset
    // and that single real value.
    if (element.supply() == Element::Supply::source)
        return not_finite(fmt::format("Voltage {}", pair), network, element, pair_value);
    if (element.supply() == Element::Supply::load)
        return not_finite(fmt::format("Set-point {}", pair), network, element, pair_value);
    return not_finite(fmt::format("Parameter entry {}", offset), network, element,
                      fmt::format("{:.6g}", values[offset]));
}

// The flexible loads' parameter objects by phase (star) or pair (delta), or null for another
// element.
const std::vector<FlexibleParameter*>* flexible_parameters_of(const Element& element,
                                                              const char** position) {
    // position is written only when a list is returned.
    if (const auto* star = dynamic_cast<const FlexibleLoad*>(&element)) {
        *position = "phase";
        return &star->parameters;
    }
    if (const auto* delta = dynamic_cast<const DeltaFlexibleLoad*>(&element)) {
        *position = "pair";
        return &delta->parameters;
    }
    return nullptr;
}

// Limit `offset` % 3 of the (offset / 3)-th parameter object of the network's set.
std::string flexible_limit_cause(const ElectricalNetwork& network, std::size_t offset,
                                 double value) {
    // Three limits per object: offset 7 is limit 1, q_min, of object 2 in the order
    // network.flexible_parameters iterates.
    static const char* const limits[] = {"s_max", "q_min", "q_max"};
    const FlexibleParameter* object =
        *std::next(network.flexible_parameters.begin(), static_cast<long>(offset / 3));
    // Kept when no flexible load lists the object; otherwise the first listing load in element
    // order is named, with its phase or pair.
    std::string holder = "a CyFlexibleParameter outside the network's loads";
    for (const Element* element : network.elements) {
        const char* position = "";
        const auto* objects = flexible_parameters_of(*element, &position);
        if (objects == nullptr) continue;
        const auto it = std::find(objects->begin(), objects->end(), object);
        if (it == objects->end()) continue;
        holder = fmt::format("the CyFlexibleParameter of {} {} of {}", position,
                             it - objects->begin(), element_name(network, element));
        break;
    }
    return fmt::format("The {} of {} is not finite: {:.6g}. ", limits[offset % 3], holder, value);
}

std::string parameters_cause(const ElectricalNetwork& network, const ValueLayout& layout,
                             const Eigen::VectorXd& parameters) {
    // Element e's entries run from parameter_starts[e] up to parameter_starts[e + 1], so the
    // starts need one more entry than there are elements; the offset passed on counts from the
    // element's first entry.
    for (std::size_t e = 0; e < network.elements.size(); ++e)
        for (int k = layout.parameter_starts[e]; k < layout.parameter_starts[e + 1]; ++k)
            if (!std::isfinite(parameters[k]))
                return parameter_cause(network, *network.elements[e],
                                       parameters.data() + layout.parameter_starts[e],
                                       k - layout.parameter_starts[e]);
    // The flexible limits follow the element blocks up to parameter_count and are searched only
    // when every element entry is finite.
    for (int k = layout.flexible_start(); k < layout.parameter_count; ++k)
        if (!std::isfinite(parameters[k]))
            return flexible_limit_cause(
                network, static_cast<std::size_t>(k - layout.flexible_start()), parameters[k]);
    return "";
}

// --- 2. potentials and variables -----------------------------------------------------------------

std::string values_cause(const ElectricalNetwork& network, const ValueLayout& layout,
                         const Eigen::VectorXd& variables) {
    // Potentials come from the nodes themselves, not from `variables`.
    for (std::size_t k = 0; k < network.connections.size(); ++k) {
        const Complex v = network.connections[k]->get_potential();
        if (!finite(v))
            return "The potential of " + node_name(network, k) +
                   " is not finite: " + complex_text(v) + ". ";
    }
    // The variable number in the message counts from variable_starts[e].
    for (std::size_t e = 0; e < network.elements.size(); ++e)
        for (int k = layout.variable_starts[e]; k < layout.variable_starts[e + 1]; ++k)
            if (!std::isfinite(variables[k]))
                return fmt::format("Solver variable {} of {} is not finite: {:.6g}. ",
                                   k - layout.variable_starts[e],
                                   element_name(network, network.elements[e]), variables[k]);
    return "";
}

// --- 3. laws ------------------------------------------------------------------------------------

// The loads whose law divides by their voltage U: what their current is at U, and whether they
// are wired in delta (pairs (i, i+1 mod n)) rather than in star (pairs (i, n-1)).
struct VoltageDivisor {
    // Null for an element whose law does not divide by U, and law_cause then skips the
    // zero-voltage search.
    const char* law = nullptr;
    bool delta = false;
};

VoltageDivisor voltage_divisor(const Element& element) {
    const char* const power = "the current conj(S / U) of a constant-power load";
    const char* const flexible = "the current conj(S / U) of a flexible load";
    const char* const current =
        "the current of a constant-current load, which takes the angle of U,";
    if (dynamic_cast<const PowerLoad*>(&element)) return {power, false};
    if (dynamic_cast<const DeltaPowerLoad*>(&element)) return {power, true};
    if (dynamic_cast<const FlexibleLoad*>(&element)) return {flexible, false};
    if (dynamic_cast<const DeltaFlexibleLoad*>(&element)) return {flexible, true};
    if (dynamic_cast<const CurrentLoad*>(&element)) return {current, false};
    if (dynamic_cast<const DeltaCurrentLoad*>(&element)) return {current, true};
    return {};
}

// Why a load that divides by its voltage has no finite current: 0 V across one of its pairs.
std::string zero_voltage_cause(const Element& element, const VoltageDivisor& divisor) {
    const auto& ports = element.ports;
    const std::size_t n = ports.size();
    // With 4 ports, star gives (0,3), (1,3), (2,3) and delta gives (0,1), (1,2), (2,3), (3,0);
    // with no ports there are no pairs, so the modulo never divides by zero.
    const std::size_t pairs = divisor.delta ? n : (n > 0 ? n - 1 : 0);
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::size_t j = divisor.delta ? (i + 1) % n : n - 1;
        const Connection& a = *ports[i].connection;
        const Connection& b = *ports[j].connection;
        // Exact equality: only identical potentials count as 0 V.
        if (a.get_potential() != b.get_potential()) continue;
        const std::string across = fmt::format("its ports {} and {}", i, j);
        // The cases run from wiring that always gives 0 V to a potential that is merely 0 V at the
        // start.
        if (&a == &b)
            return "; " + across + " are joined to one node, so there is always 0 V across them, " +
                   "where " + divisor.law + " has no finite value: join them to different nodes";
        if (a.grounded && b.grounded)
            return "; " + across + " lie on grounded nodes, so there is always 0 V across them, " +
                   "where " + divisor.law + " has no finite value: join them to different nodes";
        return "; there is 0 V across " + across + ", where " + divisor.law +
               " has no finite value: a node starts at 0 V unless a bus with starting potentials "
               "is joined to it (so do a voltage source's nodes), so join a CyBus with starting "
               "potentials to the load's nodes";
    }
    return "";
}

// Why an element's law gives a current that is not finite at finite potentials and parameters,
// where the element shows it; "" where it does not.
std::string law_cause(const Element& element) {
    // The flexible and z2 checks run only when the zero-voltage search names nothing.
    const VoltageDivisor divisor = voltage_divisor(element);
    if (divisor.law != nullptr) {
        const std::string zero_voltage = zero_voltage_cause(element, divisor);
        if (!zero_voltage.empty()) return zero_voltage;
    }
    const char* position = "";
    if (const auto* objects = flexible_parameters_of(element, &position)) {
        for (std::size_t i = 0; i < objects->size(); ++i) {
            const FlexibleParameter& object = *(*objects)[i];
            const bool projected = object.control_p.kind != ControlType::constant ||
                                   object.control_q.kind != ControlType::constant;
            // With both controls constant, a zero s_max is not reported.
            if (projected && object.s_max.get() == 0.0)
                return fmt::format(
                    "; the s_max of the CyFlexibleParameter of its {} {} is 0, and "
                    "its laws divide by s_max",
                    position, i);
        }
    }
    // 1 stands for an element without z2, so only a transformer or regulator whose z2 is exactly 0
    // is reported.
    Complex z2(1.0, 0.0);
    if (const auto* transformer = dynamic_cast<const TransformerBase*>(&element))
        z2 = transformer->z2.get();
    else if (const auto* regulator = dynamic_cast<const SingleVoltageRegulator*>(&element))
        z2 = regulator->z2.get();
    if (z2 == Complex(0.0, 0.0))
        return "; its z2 is 0, and a zero series impedance has no admittance";
    return "";
}

// The ports' plain currents of an element, put back when the holder goes.
class KeptCurrents {
  public:
    explicit KeptCurrents(Element& element) : element_(element) {
        // Ports are restored by index, so the port list must keep its size while the holder lives.
        for (const Port& port : element.ports) currents_.push_back(port.current);
    }
    ~KeptCurrents() {
        for (std::size_t p = 0; p < currents_.size(); ++p) element_.ports[p].current = currents_[p];
    }
    KeptCurrents(const KeptCurrents&) = delete;
    KeptCurrents& operator=(const KeptCurrents&) = delete;

  private:
    Element& element_;
    std::vector<Complex> currents_;
};

std::string laws_cause(ElectricalNetwork& network) {
    for (Element* element : network.elements) {
        // Built before the try, so the destructor restores the currents whether the loop continues
        // after an exception, moves on or returns.
        const KeptCurrents kept(*element);
        try {
            element->compute_currents(false);
        } catch (const std::exception&) {
            continue;  // an element that cannot compute its currents names no cause here
        }
        const auto& ports = element->ports;
        // The first bad port in element order wins; the message is formatted before `kept`
        // restores the ports, so it shows the computed value.
        for (std::size_t p = 0; p < ports.size(); ++p)
            if (!finite(ports[p].current))
                return fmt::format(
                    "The current that the law of {} gives at its port {} is not "
                    "finite: {}{}. ",
                    element_name(network, element), p, complex_text(ports[p].current),
                    law_cause(*element));
    }
    return "";
}

}  // namespace

std::string non_finite_cause(ElectricalNetwork& network, const ValueLayout& layout,
                             const Eigen::VectorXd& variables, const Eigen::VectorXd& parameters) {
    // Each search runs only when the previous one found nothing, so a bad parameter hides bad
    // potentials and laws.
    std::string cause = parameters_cause(network, layout, parameters);
    if (cause.empty()) cause = values_cause(network, layout, variables);
    if (cause.empty()) cause = laws_cause(network);
    return cause;
}

std::string non_finite_derivatives(const ElectricalNetwork& network, const ValueLayout& layout,
                                   const Eigen::SparseMatrix<double>& jacobian) {
    // rows() means none found. Entries come one outer vector at a time, so the first bad entry met
    // need not lie in the lowest row; the minimum over all of them is kept.
    Eigen::Index row = jacobian.rows();
    for (Eigen::Index j = 0; j < jacobian.outerSize(); ++j)
        for (Eigen::SparseMatrix<double>::InnerIterator it(jacobian, j); it; ++it)
            if (!std::isfinite(it.value())) row = std::min(row, it.row());
    if (row == jacobian.rows()) return "";
    // The row is read as a layout index: a row in the node block names a node's current balance,
    // any other row the element whose equations hold it.
    const LayoutOwner owner = layout_owner(network, layout, row);
    return std::string("The derivatives of ") +
           (owner.node ? "the current balance at " : "the equations of ") + owner.name +
           " are not finite there. ";
}

}  // namespace meshvolt
