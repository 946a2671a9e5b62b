// What Newton names after "1 Decomposition failed, singular matrix at iteration {}. ": what in the
// network makes its Jacobian singular, where the network shows it.
//
// Voltage sources and closed switches fix the voltage between pairs of nodes by equations of
// potentials alone (a star source: each phase against its neutral; a delta source: each phase
// against the next; a closed switch: each side-1 port against its side-2 port), and carry
// currents that only the node balances determine. Grounded nodes all read 0 V, so they count as
// one node. When such pairs close a loop (a pair on one node, a source's phase joined to its own
// neutral, two sources or a source and a switch in parallel), the loop's equations are linearly
// dependent and the current around it is not determined: the Jacobian is singular, whatever the
// values. A regulator's tap holds the voltage across its output; when voltage sources and closed
// switches fix that voltage themselves (a regulator fed from its output side), nothing is left
// for the tap to set, and its equation no longer determines it.
#pragma once

#include <Eigen/Sparse>
#include <string>

#include "solvers/network.hpp"

namespace meshvolt {

// In this order, the first of:
//   1. a pair of nodes whose voltage a source or closed switch fixes although they are one node,
//      or although other sources and closed switches fix it already, naming the element, its two
//      ports and those others;
//   2. a regulator whose output voltage sources and closed switches fix, naming them, or one
//      with 0 V across its input at the Jacobian's values (its nodes started at 0 V);
//   3. a variable on which no equation depends, or an equation that depends on no variable, at
//      the Jacobian's values (a column or a row whose stored values are all 0), naming its node
//      or element by the layout.
// Returns the sentence that names it, ending with ". ", or "" when the network shows none.
std::string singular_matrix_cause(const ElectricalNetwork& network, const ValueLayout& layout,
                                  const Eigen::SparseMatrix<double>& jacobian);

}  // namespace meshvolt
