/*
 * Provides two Newton updates of the variables. Newton::update_step takes the full step x − dx.
 * NewtonGoldstein::update_step searches the step length t along −dx with a Goldstein test on the
 * merit 0.5·‖W·r‖². W weights each residual row by its Jacobian row, or is the identity. Both
 * leave the residuals computed at the variables they leave behind.
 */
#include "solvers/newton.hpp"

#include <algorithm>
#include <cmath>

namespace meshvolt {

namespace {

// w_i = 1 / max(1, max_j |J_ij|) over the stored entries of row i, written into `weights`.
void merit_weights(const Eigen::SparseMatrix<double>& jacobian, Eigen::VectorXd& weights) {
    // Starting from ones, a row whose entries stay below 1 in magnitude keeps weight 1. A row
    // whose largest entry is 4 gets 0.25.
    weights.setOnes(jacobian.rows());
    for (Eigen::Index j = 0; j < jacobian.outerSize(); ++j)
        for (Eigen::SparseMatrix<double>::InnerIterator it(jacobian, j); it; ++it)
            weights[it.row()] = std::max(weights[it.row()], std::abs(it.value()));
    weights = weights.cwiseInverse();
}

double merit(const Eigen::VectorXd& weights, const Eigen::VectorXd& residuals) {
    return 0.5 * weights.cwiseProduct(residuals).squaredNorm();
}

}  // namespace

Newton::Newton(ElectricalNetwork* network_in, bool optimize_tape)
    : AbstractNewton(network_in, optimize_tape) {}

void Newton::update_step(const Eigen::SparseMatrix<double>&, const Eigen::VectorXd& dx,
                         Eigen::VectorXd& residuals) {
    // dx is subtracted, and the residuals are taken at the new point.
    variables -= dx;
    residuals = compute_residuals();
}

NewtonGoldstein::NewtonGoldstein(ElectricalNetwork* network_in, bool optimize_tape, double m1_in,
                                 double m2_in, bool weighted_merit_in)
    : AbstractNewton(network_in, optimize_tape),
      m1(m1_in),
      m2(m2_in),
      weighted_merit(weighted_merit_in) {}

void NewtonGoldstein::update_params(double m1_in, double m2_in, bool weighted_merit_in) {
    m1 = m1_in;
    m2 = m2_in;
    weighted_merit = weighted_merit_in;
}

void NewtonGoldstein::update_step(const Eigen::SparseMatrix<double>& jacobian,
                                  const Eigen::VectorXd& dx, Eigen::VectorXd& residuals) {
    // The weights and the start point live in buffers kept across iterations.
    Eigen::VectorXd& weights = merit_weights_;
    // The weights follow the Jacobian of this iteration.
    if (weighted_merit)
        merit_weights(jacobian, weights);
    else
        weights.setOnes(residuals.size());
    const double c = merit(weights, residuals);
    // When J·dx equals the residuals, −2c is the slope of the merit at t = 0 along −dx.
    const double b = -2.0 * c;
    Eigen::VectorXd& x0 = step_start_;
    x0 = variables;
    double t = 1.0;
    double lower = 0.0;
    double upper = 0.0;
    // If no trial passes, the last tried point and its residuals are kept.
    for (int trial = 0; trial < max_trials; ++trial) {
        variables.noalias() = x0 - t * dx;
        residuals = compute_residuals();
        const double e = (merit(weights, residuals) - c) / t;
        // e is the merit's average slope over the step. It is accepted when it lies between m2·b
        // and m1·b.
        if (m2 * b <= e && e <= m1 * b) return;
        // A NaN merit is an upper bound: the step shrinks back from where the equations fail.
        if (e > m1 * b || std::isnan(e))
            upper = t;
        else
            lower = t;
        // The step doubles until some trial is too long, then bisects. From t = 1, two short
        // trials give 2 and then 4. If 4 is too long, the next t is (2 + 4) / 2 = 3.
        t = upper != 0.0 ? (lower + upper) * 0.5 : 2.0 * t;
    }
}

}  // namespace meshvolt
