// What a solve leaves behind when it meets a value that is not finite: the network and the solver
// as the solve found them.
//
// A solve changes the solver's variables (the node potentials and the elements' own variables,
// which the elements show through their bindings), the own values of the node potentials and of
// the regulator's tap (the sweeps write them through: Element::keep_step_values), and the ports'
// plain currents. A solve that ends, by a return at its iteration limit or by any exception (a
// coded failure, a refused answer, an interruption), with one of its variables, node potentials
// or port currents not finite that was finite when it started puts all of them back as they were
// then. So a failure leaves nothing behind that is not finite where the solve found it finite:
// the same solver, a new solver on the network and a new network over the same elements all
// start as if the failed solve had not run. A solve that leaves every such value finite leaves
// them where it ended; so does one that only keeps values the caller gave that were not finite
// already.
#pragma once

#include <vector>

#include "solvers/network.hpp"

namespace meshvolt {

class SolveRollback {
  public:
    // Keeps what the solve may change, at its start. The buffers are kept from one solve to the
    // next, so a solve of the same network allocates nothing here.
    void keep(const ElectricalNetwork& network, const Eigen::VectorXd& variables);

    // Whether a variable, the own value of a node potential or a port current that keep() found
    // finite is not finite now; `network` and `variables` are those keep() was given.
    bool lost_finiteness(const ElectricalNetwork& network, const Eigen::VectorXd& variables) const;

    // Puts back what keep() kept.
    void put_back(ElectricalNetwork& network, Eigen::VectorXd& variables) const;

  private:
    Eigen::VectorXd variables_;
    std::vector<Complex> node_values_;
    std::vector<Complex> port_currents_;
    std::vector<double> step_values_;
};

}  // namespace meshvolt
