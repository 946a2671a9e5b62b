/*
 * Builds the network's node list and flexible-parameter set, gathers every holder's values into
 * the solver layout, binds holders back at those positions, and maps vector or residual indices to
 * owning elements. gather_network_values fixes the layout that bind_network_values and
 * find_owning_elements later read, so both need a layout gathered from the same network.
 */
#include "solvers/network.hpp"

#include "solvers/abstract_solver.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "loads/flexible_load.hpp"
#include "checks/listed_once.hpp"
#include "checks/node_layout_check.hpp"

namespace meshvolt {

ElectricalNetwork::ElectricalNetwork(std::vector<Element*> elements_in)
    : elements(std::move(elements_in)) {
    // Duplicates are refused before any node or parameter is collected.
    check_listed_once(elements);
    std::unordered_set<const Connection*> met;
    for (Element* element : elements) {
        // `met` holds node addresses, so a node reached by several ports is listed once, at its
        // first port.
        for (Port& port : element->ports)
            if (met.insert(port.connection.get()).second) connections.push_back(port.connection);
        // Only the two flexible-load classes are asked for their parameter objects.
        if (auto* star = dynamic_cast<FlexibleLoad*>(element))
            flexible_parameters.insert(star->parameters.begin(), star->parameters.end());
        else if (auto* delta = dynamic_cast<DeltaFlexibleLoad*>(element))
            flexible_parameters.insert(delta->parameters.begin(), delta->parameters.end());
    }
    // Made last, so it sees the complete node list.
    nodes_built_on = std::make_shared<const NodeLayoutCheck>(*this);
}

ElectricalNetwork::~ElectricalNetwork() {
    // Each detach unregisters the solver, which shortens the list.
    while (!solvers.empty()) solvers.back()->detach();
}

NetworkValues collect_network_values(const ElectricalNetwork& network) {
    NetworkValues values;
    gather_network_values(network, values);
    return values;
}

ValueLayout gather_network_values(const ElectricalNetwork& network, NetworkValues& values) {
    ValueLayout layout;
    for (const auto& node : network.connections) {
        // Grounded nodes take no variable entries; each free node adds its potential's two entries
        // (real, imaginary).
        if (node->grounded) continue;
        node->potential.push_value(values.variables);
        layout.free_nodes.push_back(node.get());
    }
    const auto length = [](const std::vector<double>& part) {
        return static_cast<int>(part.size());
    };
    // The first entry is the end of the node block, so variable_starts[k] is where element k
    // begins. With 3 free nodes, element 0 holding 2 variables and element 1 none, the result is
    // {6, 8, 8}.
    layout.variable_starts.push_back(length(values.variables));
    layout.parameter_starts.push_back(length(values.parameters));
    for (Element* element : network.elements) {
        element->collect_variables(values.variables);
        element->collect_parameters(values.parameters);
        layout.variable_starts.push_back(length(values.variables));
        layout.parameter_starts.push_back(length(values.parameters));
    }
    for (const FlexibleParameter* parameter : network.flexible_parameters)
        parameter->push_values(values.parameters);
    // Counted after the flexible block, so it exceeds flexible_start() by that block's length.
    layout.parameter_count = length(values.parameters);
    return layout;
}

// Only the layout is kept; the gathered values are dropped.
ValueLayout lay_out_values(const ElectricalNetwork& network) {
    NetworkValues values;
    return gather_network_values(network, values);
}

void bind_network_values(const ElectricalNetwork& network, const ValueLayout& layout,
                         const ADVector& ad_variables, Eigen::VectorXd& variables,
                         const ADVector& ad_parameters, Eigen::VectorXd& parameters) {
    // A holder bound past the end of a vector would read and write outside it later on.
    const Eigen::Index n = layout.variable_count();
    const Eigen::Index m = layout.parameter_count;
    // All four lengths are checked before any holder is bound, so a refusal leaves the bindings as
    // they were.
    if (ad_variables.size() != n || variables.size() != n || ad_parameters.size() != m ||
        parameters.size() != m)
        throw std::length_error(
            "the network's layout has " + std::to_string(n) + " variables and " +
            std::to_string(m) + " parameters, the vectors to bind have " +
            std::to_string(ad_variables.size()) + "/" + std::to_string(variables.size()) + " and " +
            std::to_string(ad_parameters.size()) + "/" + std::to_string(parameters.size()));

    for (std::size_t k = 0; k < layout.free_nodes.size(); ++k) {
        Connection& node = *layout.free_nodes[k];
        // The index comes from the node's place in free_nodes, so a node grounded since gathering
        // leaves its two entries unbound and later nodes keep their positions.
        if (node.grounded) continue;
        int index = static_cast<int>(2 * k);
        node.potential.bind(ad_variables, variables, index);
    }
    for (std::size_t k = 0; k < network.elements.size(); ++k) {
        int index = layout.variable_starts[k];
        int parameter_index = layout.parameter_starts[k];
        network.elements[k]->bind_variables(ad_variables, variables, index);
        network.elements[k]->bind_parameters(ad_parameters, parameters, parameter_index);
    }
    // The set is iterated in the same order as during gathering, so each parameter object meets
    // the positions its values were pushed at.
    int flexible_index = layout.flexible_start();
    for (FlexibleParameter* parameter : network.flexible_parameters)
        parameter->bind(ad_parameters, parameters, flexible_index);
}

namespace {

// The value a recorded current had at the recording point.
Complex recorded_value(const ADComplex& z) {
    // Reads the stored values of both AD parts, as a plain complex number.
    return Complex(CppAD::Value(z.real()), CppAD::Value(z.imag()));
}

// Positions of the elements in the network's list, first match for an element listed twice.
class ElementPositions {
  public:
    // emplace leaves an existing key alone, so an element listed twice keeps its first position.
    explicit ElementPositions(const std::vector<Element*>& elements) {
        for (std::size_t k = 0; k < elements.size(); ++k)
            positions_.emplace(elements[k], static_cast<int>(k));
    }
    // Adds the position of `element` to `owners` when the element is in the list.
    void insert(const Element* element, std::set<int>& owners) const {
        const auto it = positions_.find(element);
        if (it != positions_.end()) owners.insert(it->second);
    }

  private:
    std::unordered_map<const Element*, int> positions_;
};

void insert_node_owners(const Connection& node, const ElementPositions& positions,
                        std::set<int>& owners) {
    // Every member port whose recorded current holds a NaN names its owner; without any, the
    // node's first port stands for it.
    bool any_nan = false;
    for (const Port* port : node.ports)
        if (has_nan(recorded_value(port->current_ad))) {
            positions.insert(port->element, owners);
            any_nan = true;
        }
    // A node that lists no port (all of them disconnected) names nobody.
    if (!any_nan && !node.ports.empty()) positions.insert(node.ports.front()->element, owners);
}

}  // namespace

std::vector<int> find_owning_elements(const ElectricalNetwork& network, const ValueLayout& layout,
                                      const std::vector<std::int64_t>& indices) {
    // Nothing to map; the position table is not built.
    if (indices.empty()) return {};
    // The node block's length: indices below it are node potentials or node balance rows.
    const std::int64_t node_block = layout.variable_starts.front();
    const ElementPositions positions(network.elements);
    std::set<int> owners;
    // Element k's variables end where variable_starts[k + 1] begins.
    const auto ends = layout.variable_starts.begin() + 1;
    for (const std::int64_t index : indices) {
        // Negative indices name nobody.
        if (index < 0) continue;
        if (index < node_block) {
            // Entries 2k and 2k + 1 both belong to free node k.
            insert_node_owners(*layout.free_nodes[static_cast<std::size_t>(index / 2)], positions,
                               owners);
            continue;
        }
        // Searches the element ends for the first one above the index; its offset is the owner.
        // With starts {6, 8, 8, 11} and index 8, the ends are {8, 8, 11} and 11 at offset 2 gives
        // element 2, skipping the empty element 1. An index of 11 or more finds no end.
        const auto owner = std::upper_bound(ends, layout.variable_starts.end(), index);
        if (owner != layout.variable_starts.end()) owners.insert(static_cast<int>(owner - ends));
    }
    // The set makes the positions ascending and distinct.
    return std::vector<int>(owners.begin(), owners.end());
}

}  // namespace meshvolt
