/*
 * Keeps a snapshot of what a solve can change and puts it back when needed: the solver's
 * variables, the node potentials, the port currents and the values elements choose to keep. keep()
 * must run first. lost_finiteness() and put_back() then walk the same network in the same order
 * keep() did, reading the kept buffers by position. So the connections, the elements and their
 * ports must be the same between the calls.
 */
#include "solvers/solve_rollback.hpp"

#include <algorithm>
#include <cmath>

namespace meshvolt {

namespace {

bool finite(const Complex& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Whether a value that was finite is not any more.
bool lost(double kept, double now) { return std::isfinite(kept) && !std::isfinite(now); }
// A complex value counts as finite only when both its real and imaginary parts are.
bool lost(const Complex& kept, const Complex& now) { return finite(kept) && !finite(now); }

}  // namespace

void SolveRollback::keep(const ElectricalNetwork& network, const Eigen::VectorXd& variables) {
    variables_ = variables;
    node_values_.clear();
    for (const auto& node : network.connections) node_values_.push_back(node->potential.value);
    port_currents_.clear();
    step_values_.clear();
    for (const Element* element : network.elements) {
        for (const Port& port : element->ports) port_currents_.push_back(port.current);
        element->keep_step_values(step_values_);
    }
}

bool SolveRollback::lost_finiteness(const ElectricalNetwork& network,
                                    const Eigen::VectorXd& variables) const {
    // The kept vector is indexed by the new vector's positions, so both must have the same size.
    for (Eigen::Index k = 0; k < variables.size(); ++k)
        if (lost(variables_[k], variables[k])) return true;
    for (std::size_t k = 0; k < network.connections.size(); ++k)
        if (lost(node_values_[k], network.connections[k]->potential.value)) return true;
    std::size_t port = 0;
    for (const Element* element : network.elements)
        for (const Port& each : element->ports)
            if (lost(port_currents_[port++], each.current)) return true;
    return false;
}

void SolveRollback::put_back(ElectricalNetwork& network, Eigen::VectorXd& variables) const {
    // In place: the holders point into the storage of `variables`.
    std::copy(variables_.data(), variables_.data() + variables_.size(), variables.data());
    for (std::size_t k = 0; k < network.connections.size(); ++k)
        network.connections[k]->potential.value = node_values_[k];
    std::size_t port = 0;
    const double* step_value = step_values_.data();
    for (Element* element : network.elements) {
        for (Port& each : element->ports) each.current = port_currents_[port++];
        // The pointer moves past the values this element read back, in the order keep_step_values
        // pushed them. The next element then starts where this one stopped.
        element->put_back_step_values(step_value);
    }
}

}  // namespace meshvolt
