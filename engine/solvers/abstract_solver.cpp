/*
 * Keeps a solver's value vectors and the network's holders pointing into them in step. The
 * constructor registers the solver with its network and snapshots the node layout; gather_values
 * then fills `variables` and `parameters`, and bind_values points every free node, element and
 * flexible parameter at them and marks it as owned. At each solve take_values_over rebinds to this
 * solver whenever any holder is owned elsewhere, first refreshing the parameters from the holders'
 * own values. detach, run by the destructor, hands the values back to the holders and unregisters.
 */
#include "solvers/abstract_solver.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "loads/flexible_parameter.hpp"
#include "checks/node_names.hpp"
#include "checks/solution_check.hpp"

namespace meshvolt {

namespace {

// Copies the gathered values into a new vector; it is only used before any holder is bound, so
// replacing the solver's vectors with it leaves nothing pointing into freed storage.
Eigen::VectorXd to_vector(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(),
                                             static_cast<Eigen::Index>(values.size()));
}

}  // namespace

// The node snapshot is taken before any gathering, so check_nodes later compares against the nodes
// exactly as they were when the solver was made.
AbstractSolver::AbstractSolver(ElectricalNetwork* network_in) : network(network_in) {
    if (network == nullptr) throw std::invalid_argument("a solver needs a network");
    nodes_made_on_ = NodeLayoutCheck(*network);
    network->solvers.push_back(this);
}

AbstractSolver::~AbstractSolver() { detach(); }

// The early return on a null network makes a second call, or a call after the network detached
// this solver, a no-op; clearing `network` at the end is what arms it.
void AbstractSolver::detach() {
    if (network == nullptr) return;
    // Every holder is tested, not only those marked as this solver's: a binding that failed
    // halfway may have left a holder in these vectors under another mark.
    for (const auto& node : network->connections) {
        node->potential.keep_from(variables);
        if (node->values_owner == this) node->values_owner = nullptr;
    }
    for (Element* element : network->elements) {
        element->release_values(variables, parameters);
        if (element->values_owner == this) element->values_owner = nullptr;
    }
    for (FlexibleParameter* parameter : network->flexible_parameters) {
        parameter->release_from(parameters);
        if (parameter->values_owner == this) parameter->values_owner = nullptr;
    }
    auto& solvers = network->solvers;
    solvers.erase(std::find(solvers.begin(), solvers.end(), this));
    network = nullptr;
}

ElectricalNetwork& AbstractSolver::attached_network() const {
    if (network == nullptr) throw std::runtime_error("the solver's network has been destroyed");
    return *network;
}

// Grounded free nodes are skipped because bind_values never marks them, so requiring them would
// make every network with a grounded free node look foreign.
bool AbstractSolver::owns_values() const {
    const ElectricalNetwork& net = attached_network();
    for (const Connection* node : layout_.free_nodes)
        if (!node->grounded && node->values_owner != this) return false;
    for (const Element* element : net.elements)
        if (element->values_owner != this) return false;
    for (const FlexibleParameter* parameter : net.flexible_parameters)
        if (parameter->values_owner != this) return false;
    return true;
}

void AbstractSolver::take_values_over() {
    const ElectricalNetwork& net = attached_network();
    // When this solver already owns every holder, updates made through the elements were written
    // into its own vectors, so there is nothing to copy or rebind.
    if (owns_values()) return;

    // The parameters, at their places in this solver's layout, take the holders' own values: every
    // update writes the own value as well, so they are the current set-points, wherever the
    // holders were bound meanwhile.
    const std::vector<int>& starts = layout_.parameter_starts;
    // Reused scratch buffer: cleared before each element so each element's parameters are compared
    // and copied on their own.
    std::vector<double> own;
    for (std::size_t k = 0; k < net.elements.size(); ++k) {
        own.clear();
        net.elements[k]->collect_parameters(own);
        const int begin = starts[k];
        // `starts` holds one more entry than there are elements, and element k owns [starts[k],
        // starts[k+1]); with starts = {0, 3, 5}, element 1 must report exactly 2 values. Elements
        // before k are already copied when this throws.
        if (static_cast<int>(own.size()) != starts[k + 1] - begin)
            throw std::length_error(
                "element " + std::to_string(k) + " has " + std::to_string(own.size()) +
                " parameters, the solver was made for " + std::to_string(starts[k + 1] - begin));
        std::copy(own.begin(), own.end(), parameters.data() + begin);
    }
    // The flexible-parameter block follows the elements' parameters, one triple per object in the
    // network's set order, which cannot change.
    own.clear();
    // Each flexible parameter appends its values in set order, and the whole block lands from
    // flexible_start() on in one copy.
    for (const FlexibleParameter* parameter : net.flexible_parameters) parameter->push_values(own);
    std::copy(own.begin(), own.end(), parameters.data() + layout_.flexible_start());

    // Every holder reads and writes this solver's vectors from now on; the variables keep this
    // solver's own values.
    bind_values_without_tape();
}

// Copies in place rather than assigning, so bound holders keep pointing into the same storage.
void AbstractSolver::reset_inputs() {
    std::copy(initial_variables.data(), initial_variables.data() + initial_variables.size(),
              variables.data());
}

void AbstractSolver::set_variables(const double* values, std::size_t count) {
    const auto n = static_cast<std::size_t>(variables.size());
    // More than n values are accepted; only the first n are used, the rest are ignored.
    if (count < n)
        throw std::length_error("the solver has " + std::to_string(n) + " variables, " +
                                std::to_string(count) + " values were given");
    std::copy(values, values + n, variables.data());
}

// Replaces the vectors outright, which is only sound because nothing is bound yet; the layout
// returned here is the one every later rebinding reuses.
void AbstractSolver::gather_values() {
    NetworkValues values;
    layout_ = gather_network_values(*network, values);
    variables = to_vector(values.variables);
    parameters = to_vector(values.parameters);
}

// Marking follows the binding, so ownership only changes once bind_network_values has returned.
void AbstractSolver::bind_values(const ADVector& ad_variables, const ADVector& ad_parameters) {
    ElectricalNetwork& net = attached_network();
    bind_network_values(net, layout_, ad_variables, variables, ad_parameters, parameters);
    for (Connection* node : layout_.free_nodes)
        if (!node->grounded) node->values_owner = this;
    for (Element* element : net.elements) element->values_owner = this;
    for (FlexibleParameter* parameter : net.flexible_parameters) parameter->values_owner = this;
}

void AbstractSolver::check_network_unchanged(const char* code) const {
    const ElectricalNetwork& net = attached_network();
    const std::string change =
        net.nodes_built_on->change(net, NodeLayoutCheck::UnlistedLeaving::ignored);
    if (!change.empty())
        throw std::runtime_error(
            std::string(code) +
            "The nodes of the network changed after the network was built: " + change +
            "; a network keeps the nodes it was built on, so build a new network and a new solver "
            "on it. ");
}

void AbstractSolver::check_nodes(const char* code, const char* made) {
    const ElectricalNetwork& net = attached_network();
    // The lambda runs only when the layout changed since the last call; an empty string is the
    // memoised answer for no refusal, so repeated solves pay nothing.
    const std::string& refusal = node_refusal_.get([&]() -> std::string {
        const std::string change = nodes_made_on_.change(net);
        if (!change.empty())
            return std::string(code) + "The nodes of the network changed after the solver " + made +
                   ": " + change +
                   "; a solver keeps the nodes it was made on, so build a new network and a new "
                   "solver on it. ";
        const std::string disconnected = nodes_made_on_.disconnected_port(net);
        if (!disconnected.empty())
            return std::string(code) + capitalized(disconnected) +
                   ", so its currents would enter no balance: build the network without it, or "
                   "join it again and build a new network. ";
        const std::string unlisted = nodes_made_on_.unlisted_member(net);
        if (unlisted.empty()) return "";
        return std::string(code) + capitalized(unlisted) +
               ", but it is not among the network's elements: list it among them, or disconnect "
               "it. ";
    });
    if (!refusal.empty()) throw std::runtime_error(refusal);
}

void AbstractSolver::put_back_if_not_finite() {
    // A network destroyed during the solve (from C++ code run between its iterations) has detached
    // the solver: nothing is left to put back.
    if (network != nullptr && rollback_.lost_finiteness(*network, variables))
        rollback_.put_back(*network, variables);
}

const SolutionLayout& AbstractSolver::solution_layout() {
    return solution_layout_.get([this] { return lay_out_solution(attached_network()); });
}

// Constant AD values stand in for tape entries, so a solver that never recorded can bind through
// the same path; the plain values stay in this solver's existing vectors.
void AbstractSolver::bind_values_without_tape() {
    bind_values(ad_constants(variables), ad_constants(parameters));
}

}  // namespace meshvolt
