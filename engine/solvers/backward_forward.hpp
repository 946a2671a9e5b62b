// Backward-forward sweeps: no tape, no Jacobian.
//
// Each iteration runs a backward sweep (every element, last to first, derives its port currents
// from the currents already known at its nodes) and a forward sweep (every element, first to
// last, propagates node potentials and reports the change it made). The solve stops when the
// largest change of a forward sweep is within the tolerance or the iteration limit is reached;
// iterations count from 1 and at least one pair of sweeps always runs. A backward sweep keeps the
// current sum of each node that several ports read by the balance rule (kept_current_sums.hpp), so
// a sweep costs time linear in the network whatever its groundings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "solvers/abstract_solver.hpp"
#include "checks/element_law_check.hpp"
#include "solvers/layout_memo.hpp"

namespace meshvolt {

class BackwardForward : public AbstractSolver {
  public:
    // Gathers the network's values and binds them to this solver's vectors without recording.
    explicit BackwardForward(ElectricalNetwork* network);

    // Refuses first, with "2 Element e (CyPowerLoad) is joined to nothing: ...", a listed load
    // whose ports share their nodes with no other element (checks/sweep_diagnosis.hpp).
    // Returns (iterations, largest change of the last forward sweep). A NaN change, or a NaN
    // potential or port current anywhere after the sweeps, throws "2 NaN value encountered at
    // iteration {}. " after the whole forward sweep, followed by what is not finite where that
    // sweep started (checks/non_finite_cause.hpp). A change within the tolerance returns only after
    // the answer passes the checks of checks/solution_check.hpp (Kirchhoff's current law to
    // rounding: within 1e-9 of the node's largest port current) and those of
    // checks/element_law_check.hpp (every element without variables shows its own law's currents at
    // the final potentials); a failed check throws a coded "2 " error that names the node or
    // element and the likely cause.
    std::pair<int, double> solve_load_flow(int max_iterations, double tolerance) override;

  private:
    // The sweeps of solve_load_flow, once the values are taken over.
    std::pair<int, double> sweep(int max_iterations, double tolerance);
    // The backward sweep: the elements from the last to the first.
    void backward_sweep();
    // What the NaN message names after its coded text (checks/non_finite_cause.hpp), looked for at
    // the variables the failed sweep started from.
    std::string non_finite_cause_at_sweep_start();

    ElementLawCheck law_check_;
    // nodes_read_by_several of the network.
    LayoutMemo<std::vector<Connection*>> nodes_read_by_several_;
    // The variables as the current sweep found them.
    Eigen::VectorXd sweep_start_;
    // first_lone_load of the network (checks/sweep_diagnosis.hpp), while the layout holds.
    LayoutMemo<int> lone_load_;
};

}  // namespace meshvolt
