#include "checks/element_law_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "checks/held_ports.hpp"
#include "checks/node_names.hpp"
#include "checks/solution_check.hpp"
#include "checks/sweep_diagnosis.hpp"

namespace meshvolt {

namespace {

constexpr double epsilon = std::numeric_limits<double>::epsilon();

// The largest |V| of the element's nodes.
double largest_potential(const Element& element) {
    double largest = 0.0;
    for (const Port& port : element.ports)
        largest = std::max(largest, std::abs(port.connection->get_potential()));
    return largest;
}

// max_p |I_law,p - I_shown,p| with the law at the potentials the nodes read now; the shown
// currents are put back. `law_scale`, when given, receives max_p |I_law,p|.
double law_distance(Element& element, const std::vector<Complex>& shown,
                    double* law_scale = nullptr) {
    element.compute_currents(false);
    double off = 0.0;
    double largest = 0.0;
    for (std::size_t p = 0; p < shown.size(); ++p) {
        off = max_measure(off, modulus_measure(element.ports[p].current - shown[p]));
        largest = std::max(largest, std::abs(element.ports[p].current));
        element.ports[p].current = shown[p];
    }
    if (law_scale) *law_scale = largest;
    return off;
}

// The same with the law at the given potentials of the element's ports; the nodes are put back.
double law_distance_at(Element& element, const std::vector<Complex>& shown,
                       const Complex* potentials) {
    const HeldPorts held(element);
    for (std::size_t p = 0; p < element.ports.size(); ++p)
        element.ports[p].connection->set_potential(potentials[p]);
    return law_distance(element, shown);
}

// What the element's shunt paths may carry off its law at the final potentials when its nodes
// moved by `moved` (the larger of |ΔRe V| and |ΔIm V|, so |ΔV| ≤ √2 · moved) in the last sweep.
// The largest |I| of any port of the elements that share a node with the element where its
// backward step takes that node's balance (Element::takes_balance_current): such a port's current
// is minus the sum of the other members' currents, and carries the rounding of the laws that gave
// them, which is that of their elements' larger currents (a source's neutral current, the sum of
// its phase currents, on an earth node).
double balance_scale(const Element& element) {
    double largest = 0.0;
    for (int p = 0; p < element.port_count(); ++p) {
        if (!element.takes_balance_current(p)) continue;
        const Port& port = element.ports[static_cast<std::size_t>(p)];
        for (const Port* other : port.connection->ports) {
            if (other == &port) continue;
            for (const Port& neighbour : other->element->ports)
                largest = std::max(largest, std::abs(neighbour.current));
        }
    }
    return largest;
}

double shunt_share(const Element& element, double moved) {
    return element.backward_shunt_admittance() * std::sqrt(2.0) * moved;
}

}  // namespace

// The rounding that an element's plain law carries at the potentials it shows, in amperes:
//
//     ρ = 2 · m · ε · V_e · S_e         m    the element's port count
//                                       V_e  the largest |V| of its nodes
//     S_e = max_p Σ_q (|∂I_p/∂Re V_q| + |∂I_p/∂Im V_q|)     q over its free nodes
//
// The potentials the sweeps leave are rounded doubles: each part of each V_q may be off the exact
// value by ε/2 · V_e, which the law turns into up to ε/2 · V_e · S_e at a port. The law sums up
// to m terms a_pq·V_q, each rounded to about ε of its size, so the sum may be off by
// m · ε · V_e · Σ_q |a_pq| = m · ε · V_e · S_e / 2 (for a law linear in V, |∂I/∂Re V| =
// |∂I/∂Im V| = |a|); and the admittances a_pq are themselves rounded results of inversions, which
// m · ε · V_e · S_e / 2 more covers for matrices whose condition stays below m. Where the terms
// cancel (a switch of 1e-6 Ω between nodes at 2.4 kV carries its 0.3 A as the difference of two
// terms of 2.4e9 A), this is the size of the error whatever the current: 1e-9 of the largest
// port current cannot cover it. S_e is measured: each free node is moved by h = 2^-20 · V_e in
// its real and in its imaginary part, and the changes of the law's currents divided by h give its
// derivatives to a few digits, enough for a bound.
double law_rounding(Element& element) {
    double largest = 0.0;
    for (const Port& port : element.ports)
        largest = std::max(largest, std::abs(port.connection->get_potential()));
    if (!(largest > 0.0)) return largest == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    const double s = law_sensitivity(element, std::ldexp(largest, -20));
    return 2.0 * static_cast<double>(element.ports.size()) * epsilon * largest * s;
}

double law_sensitivity(Element& element, double h) {
    const HeldPorts held(element);
    element.compute_currents(false);
    std::vector<double> scale(element.ports.size(), 0.0);
    std::vector<const Connection*> moved;
    for (Port& port : element.ports) {
        Connection& node = *port.connection;
        if (node.grounded || std::find(moved.begin(), moved.end(), &node) != moved.end()) continue;
        moved.push_back(&node);
        for (const std::vector<double>& change : law_changes(element, node, h))
            for (std::size_t p = 0; p < scale.size(); ++p) scale[p] += change[p];
    }
    double s = 0.0;
    for (double value : scale) s = max_measure(s, value);
    return s;
}

ElementLawCheck::ElementLawCheck(const ElectricalNetwork& network, const ValueLayout& layout) {
    std::size_t ports = 0;
    for (std::size_t k = 0; k < network.elements.size(); ++k) {
        const Element& element = *network.elements[k];
        if (element.ports.empty() || layout.has_own_variables(k)) continue;
        checked_.push_back(k);
        ports += element.ports.size();
    }
    recorded_.reserve(ports);
}

void ElementLawCheck::record_potentials(const ElectricalNetwork& network) {
    recorded_.clear();
    for (std::size_t k : checked_)
        for (const Port& port : network.elements[k]->ports)
            recorded_.push_back(port.connection->get_potential());
}

void ElementLawCheck::check(const ElectricalNetwork& network, double tolerance,
                            const SolutionLayout& layout, const char* prefix) const {
    // The equations that tie potentials alone (sources, closed switches, the delta reference):
    // their forward steps write them exactly, and the nodes may have moved since by at most the
    // tolerance each.
    for (std::size_t k = 0; k < network.elements.size(); ++k) {
        const Element& element = *network.elements[k];
        const double mismatch = element.equation_mismatch();
        if (mismatch == 0.0) continue;
        const double potential_allowance =
            3.0 * std::max(tolerance, 0.0) + relative_allowance * largest_potential(element);
        if (!(mismatch <= potential_allowance))
            throw std::runtime_error(fmt::format(
                "{}the equations of {} do not hold at the final potentials: they are {:.6g} V "
                "off, as when its ports lie on grounded nodes that its forward step cannot "
                "move. ",
                prefix, element_name(network, network.elements[k]), mismatch));
    }
    std::vector<Complex> shown;
    std::size_t first = 0;
    for (std::size_t k : checked_) {
        Element& element = *network.elements[k];
        const Complex* recorded = recorded_.data() + first;
        first += element.ports.size();
        double moved = 0.0;
        shown.clear();
        for (std::size_t p = 0; p < element.ports.size(); ++p) {
            moved = max_measure(
                moved, part_measure(element.ports[p].connection->get_potential() - recorded[p]));
            shown.push_back(element.ports[p].current);
        }
        // The rounding scale is that of the law's own currents (shown currents far off it must
        // not widen the allowance they are judged by), and that of the sums its backward step
        // took by the node-balance rule (balance_scale).
        double law_scale = 0.0;
        const double off = law_distance(element, shown, &law_scale);
        if (off <= relative_allowance * law_scale) continue;
        const double current_allowance =
            relative_allowance * std::max(law_scale, balance_scale(element));
        if (off <= current_allowance) continue;
        // Only an element whose currents look off pays for measuring the rounding of its law.
        const double allowance = current_allowance + law_rounding(element);
        if (off <= allowance) continue;
        // In a part that no source feeds nothing drives a current: what the sweeps leave there are
        // the currents of potentials within the tolerance of the answer, and the rounding of the
        // larger ones of earlier sweeps, which nothing in the part scales any more.
        const int part = layout.element_part[k];
        const bool driven = part >= 0 && layout.part_fed[static_cast<std::size_t>(part)];
        if (!driven && moved <= tolerance &&
            off <= tolerance * law_sensitivity(element, std::max(tolerance, 0.0)))
            continue;
        // Currents computed before the last forward sweep, at potentials within the tolerance of
        // the final ones, are what the caller allows: those of the law there, or those that the
        // element's shunt paths took before the sweep moved their nodes.
        if (moved <= tolerance && (off <= allowance + shunt_share(element, moved) ||
                                   law_distance_at(element, shown, recorded) <= allowance))
            continue;
        if (moved <= tolerance)
            throw std::runtime_error(fmt::format(
                "{}the port currents of {} do not follow its law: they are {:.6g} A off its law "
                "at the final potentials, and off it at the potentials of the last backward "
                "sweep too{}. ",
                prefix, element_name(network, &element), off, law_failure_cause(network, k)));
        throw std::runtime_error(fmt::format(
            "{}the port currents of {} do not follow its law at the final potentials: they are "
            "{:.6g} A off, as its nodes moved by {:.6g} V in the last sweep without the sweeps "
            "counting it. ",
            prefix, element_name(network, &element), off, moved));
    }
}

}  // namespace meshvolt
