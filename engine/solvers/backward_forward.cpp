#include "solvers/backward_forward.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "solvers/kept_current_sums.hpp"
#include "checks/non_finite_cause.hpp"
#include "checks/solution_check.hpp"
#include "checks/sweep_diagnosis.hpp"

namespace meshvolt {

namespace {

// The family's code and what the sweeps' solver did with the nodes it was made on, for
// check_nodes.
const char* const nodes_code = "2 ";
const char* const nodes_made = "was created";

const SolutionCheckTexts sweeps_check_texts = {
    "2 The sweeps settled, but the answer is not a solution: ",
    "; each part of the network that holds a load needs a voltage source",
    unbalanced_node_cause,
    true,
};

}  // namespace

BackwardForward::BackwardForward(ElectricalNetwork* network_in) : AbstractSolver(network_in) {
    check_network_unchanged(nodes_code);
    gather_values();
    bind_values_without_tape();
    initial_variables = variables;
    law_check_ = ElementLawCheck(*network, layout());
}

void BackwardForward::backward_sweep() {
    // Worked out again after any change of the layout: on_iteration may join nodes between sweeps.
    const ElectricalNetwork& net = *network;
    KeptCurrentSums sums(nodes_read_by_several_.get([&net] { return nodes_read_by_several(net); }));
    const auto& elements = net.elements;
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) sums.backward_step(**it);
}

std::pair<int, double> BackwardForward::solve_load_flow(int max_iterations, double tolerance) {
    check_nodes(nodes_code, nodes_made);
    const int lone_load = lone_load_.get([this] { return first_lone_load(*network); });
    if (lone_load >= 0)
        throw std::runtime_error(lone_load_refusal(*network, static_cast<std::size_t>(lone_load)));
    take_values_over();
    return solve_or_put_back([&] { return sweep(max_iterations, tolerance); });
}

std::pair<int, double> BackwardForward::sweep(int max_iterations, double tolerance) {
    const auto& elements = network->elements;
    for (int i = 1;; ++i) {
        start_iteration();
        sweep_start_ = variables;
        law_check_.record_potentials(*network);
        backward_sweep();
        double err = 0.0;
        // Once NaN, the measure stays NaN; the remaining steps still run.
        for (Element* element : elements) err = max_measure(err, element->forward_step());
        // A NaN written anywhere counts, also where no forward step measures it (a load's current).
        if (std::isnan(err) || holds_nan(*network))
            throw std::runtime_error(fmt::format("2 NaN value encountered at iteration {}. ", i) +
                                     non_finite_cause_at_sweep_start());
        if (err <= tolerance) {
            // Python code may have joined or grounded nodes between the sweeps (on_iteration).
            check_nodes(nodes_code, nodes_made);
            check_solution(*network, 0.0, solution_layout(), sweeps_check_texts);
            law_check_.check(*network, tolerance, solution_layout(), sweeps_check_texts.prefix);
            return {i, err};
        }
        if (i >= max_iterations) return {i, err};
    }
}

std::string BackwardForward::non_finite_cause_at_sweep_start() {
    // The copies are in place, as the holders point into `variables`.
    const Eigen::VectorXd reached = variables;
    std::copy(sweep_start_.data(), sweep_start_.data() + sweep_start_.size(), variables.data());
    std::string cause = non_finite_cause(*network, layout(), variables, parameters);
    std::copy(reached.data(), reached.data() + reached.size(), variables.data());
    if (cause.empty())
        cause =
            "Every set-point, parameter, potential and current is finite where that sweep "
            "started: its steps led to values that are not finite, as when the sweeps "
            "diverge. ";
    return cause;
}

}  // namespace meshvolt
