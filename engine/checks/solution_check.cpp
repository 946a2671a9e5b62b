#include "checks/solution_check.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "checks/element_law_check.hpp"
#include "checks/held_ports.hpp"
#include "checks/node_names.hpp"
#include "checks/node_parts.hpp"

namespace meshvolt {

namespace {

bool finite(const Complex& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

[[noreturn]] void fail(const SolutionCheckTexts& texts, const std::string& what, const char* hint) {
    throw std::runtime_error(std::string(texts.prefix) + what + hint + ". ");
}

void check_finite(const ElectricalNetwork& network, const SolutionCheckTexts& texts) {
    for (std::size_t k = 0; k < network.connections.size(); ++k)
        if (!finite(network.connections[k]->get_potential()))
            fail(texts, "the potential of " + node_name(network, k) + " is not finite", "");
    for (std::size_t e = 0; e < network.elements.size(); ++e) {
        const auto& ports = network.elements[e]->ports;
        for (std::size_t p = 0; p < ports.size(); ++p)
            if (!finite(ports[p].current))
                fail(texts, "the current of " + port_name(network, ports[p]) + " is not finite",
                     "");
    }
}

// The balance of the node on the currents that its members' plain laws give at the potentials the
// nodes show (the shown currents of an element whose currents are solver variables), within the
// allowance and the rounding of those laws; the shown currents are put back.
bool laws_balance(const Connection& node, double allowance) {
    std::vector<Element*> members;
    for (const Port* port : node.ports)
        if (std::find(members.begin(), members.end(), port->element) == members.end())
            members.push_back(port->element);
    Complex sum(0.0, 0.0);
    double rounding = 0.0;
    std::vector<double> own;
    for (Element* element : members) {
        own.clear();
        element->collect_variables(own);
        const HeldPorts held(*element);
        if (own.empty()) {
            element->compute_currents(false);
            rounding += law_rounding(*element);
        }
        for (const Port& port : element->ports)
            if (port.listed && port.connection.get() == &node) sum += port.current;
    }
    const double mismatch = std::max(std::abs(sum.real()), std::abs(sum.imag()));
    return mismatch <= allowance + rounding;
}

void check_balances(const ElectricalNetwork& network, double absolute_allowance,
                    const SolutionLayout& layout, const SolutionCheckTexts& texts) {
    // The largest current of each part: the rounding of a node's sum is that of the laws that gave
    // its currents, not that of another part's currents.
    std::vector<double> largest(layout.part_count, 0.0);
    std::size_t flat = 0;
    for (const Element* element : network.elements)
        for (const Port& port : element->ports) {
            const int part = layout.port_part[flat++];
            if (part >= 0) {
                double& scale = largest[static_cast<std::size_t>(part)];
                scale = std::max(scale, std::abs(port.current));
            }
        }
    for (std::size_t k = 0; k < network.connections.size(); ++k) {
        const Connection& node = *network.connections[k];
        if (node.grounded) continue;
        Complex sum(0.0, 0.0);
        for (const Port* port : node.ports) sum += port->current;
        const int part = layout.node_part[k];
        const double allowance =
            absolute_allowance +
            relative_allowance * (part >= 0 ? largest[static_cast<std::size_t>(part)] : 0.0);
        const double mismatch = std::max(std::abs(sum.real()), std::abs(sum.imag()));
        // In a part that a source feeds, the backward sweep writes each node's balance into the
        // port that takes it, so the shown currents balance to rounding; in one that none feeds,
        // nothing drives a current and what the sweeps leave there may be stale.
        const bool unfed = part >= 0 && !layout.part_fed[static_cast<std::size_t>(part)];
        if (mismatch <= allowance ||
            (texts.shown_currents_may_be_stale && unfed && laws_balance(node, allowance)))
            continue;
        fail(texts,
             fmt::format("the currents at {} do not balance: they sum to {:.6g}{:+.6g}j A",
                         node_name(network, k), sum.real(), sum.imag()),
             texts.unbalanced_hint(network, k, allowance).c_str());
    }
}

}  // namespace

SolutionLayout lay_out_solution(const ElectricalNetwork& network) {
    NodeParts parts = conducting_parts(network);
    const std::vector<bool> fed = fed_parts(network, parts);
    SolutionLayout layout;
    for (std::size_t e = 0; e < network.elements.size(); ++e) {
        const Element* element = network.elements[e];
        int element_part = -1;
        for (const Port& port : element->ports) {
            const int part = parts.of(port.connection.get());
            if (element_part < 0 && port.listed) element_part = part;
            if (layout.unfed_load < 0 && element->supply() == Element::Supply::load && part >= 0 &&
                !fed[static_cast<std::size_t>(part)])
                layout.unfed_load = static_cast<int>(e);
        }
        for (const Port& port : element->ports)
            layout.port_part.push_back(
                element->joins_its_ports() ? element_part : parts.of(port.connection.get()));
        layout.element_part.push_back(element->joins_its_ports() ? element_part : -1);
    }
    for (const auto& node : network.connections) layout.node_part.push_back(parts.of(node.get()));
    layout.part_count = parts.size();
    for (std::size_t part = 0; part < parts.size(); ++part)
        layout.part_fed.push_back(
            fed[static_cast<std::size_t>(parts.root(static_cast<int>(part)))]);
    return layout;
}

void check_solution(const ElectricalNetwork& network, double absolute_allowance,
                    const SolutionLayout& layout, const SolutionCheckTexts& texts) {
    check_finite(network, texts);
    if (layout.unfed_load >= 0)
        fail(texts,
             element_name(network, network.elements[static_cast<std::size_t>(layout.unfed_load)]) +
                 " holds a load in a part of the network that no voltage source feeds",
             texts.unfed_hint);
    check_balances(network, absolute_allowance, layout, texts);
}

bool holds_nan(const ElectricalNetwork& network) {
    for (const auto& node : network.connections)
        if (has_nan(node->get_potential())) return true;
    for (const Element* element : network.elements)
        for (const Port& port : element->ports)
            if (has_nan(port.current)) return true;
    return false;
}

}  // namespace meshvolt
