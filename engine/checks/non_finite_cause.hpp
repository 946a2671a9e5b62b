// What a solve that met a value that is not finite names after its coded "NaN value encountered"
// text: the first of the network's values that is not finite, where it lies and, where the
// network shows it, why.
//
// A set-point or a parameter that is not finite makes every current that reads it NaN; a
// potential that is not finite does the same to the laws at its node; and a law can give a current
// that is not finite at finite potentials: conj(S / U) of a constant-power or flexible load and
// the angle of U of a constant-current load at U = 0 (its ports joined to one node, or nodes that
// started at 0 V: a voltage source's nodes start there unless a bus with starting potentials is
// joined to them), the division by s_max of a flexible load's laws when s_max is 0, and the series
// admittance 1/z2 of a transformer or a regulator when z2 is 0. A line's admittance, and a load
// balancer's, are worked out from their impedances when they are made or updated, so a zero
// impedance shows there as a parameter that is not finite.
#pragma once

#include <Eigen/Sparse>
#include <string>

#include "solvers/network.hpp"

namespace meshvolt {

// The first value that is not finite, looked for in this order:
//   1. the solver's parameters: each element's set-points and parameters in element order, then
//      the limits of the flexible-load parameters;
//   2. the node potentials as the elements show them now, then the elements' own variables, in
//      the solver's `variables`;
//   3. the port currents that each element's plain-number law gives at those potentials, in
//      element order, with the cause the element shows (above).
// Returns the sentence that names it, ending with ". ", or "" when all of them are finite. The
// port currents that step 3 computes are put back as they were.
std::string non_finite_cause(ElectricalNetwork& network, const ValueLayout& layout,
                             const Eigen::VectorXd& variables, const Eigen::VectorXd& parameters);

// For a Newton Jacobian that holds a value that is not finite while non_finite_cause finds
// nothing: the equations of its first such row, "The derivatives of the current balance at node
// k (...) are not finite there. " or "... of the equations of element e (...) ...".
std::string non_finite_derivatives(const ElectricalNetwork& network, const ValueLayout& layout,
                                   const Eigen::SparseMatrix<double>& jacobian);

}  // namespace meshvolt
