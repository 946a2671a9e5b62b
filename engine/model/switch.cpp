/*
 * A closed switch joins each side-1 conductor to its side-2 conductor through one current variable
 * per conductor, with the equation V1 − V2 = 0 for each. The current enters side 1 and leaves side
 * 2. Its backward step takes the side-2 currents from the node balances and mirrors them onto side
 * 1; its forward step copies each side-1 potential onto side 2. The open switch's backward step
 * sets both sides' currents to zero.
 */
#include "model/switch.hpp"

#include "model/reading.hpp"

namespace meshvolt {

Switch::Switch(int n) : Branch(n, n), currents(make_variable_list(n, nullptr)) {}

void Switch::collect_variables(std::vector<double>& values) { push_each(currents, values); }

void Switch::bind_variables(const ADVector& tape, Eigen::VectorXd& values, int& index) {
    bind_each(currents, tape, values, index);
}

template <class Reading>
void Switch::write_currents() {
    for (int i = 0; i < conductor_count(); ++i) {
        const typename Reading::Value j = Reading::variable(currents[i]);
        // j into side 1 and -j into side 2, so each conductor's two port currents sum to zero.
        Reading::current(*side1[i]) = j;
        Reading::current(*side2[i]) = -j;
    }
}

// Both readings, for callers outside this file (the dispatch in a header, tests).
template void Switch::write_currents<PlainReading>();
template void Switch::write_currents<TapeReading>();

void Switch::compute_currents(bool on_tape) { write_currents_by(*this, on_tape); }

template <class Reading>
typename Reading::Value Switch::equation(int i) const {
    return Reading::potential(*side1[i]) - Reading::potential(*side2[i]);
}

void Switch::add_equations(ADVector& residuals, int& index) {
    add_equations_by(*this, residuals, index);
}

void Switch::backward_step() {
    for (Port* port : side2) port->current = port->balance_current();
    // Negated to keep the same opposite-sign pairing as write_currents.
    for (int i = 0; i < conductor_count(); ++i) side1[i]->current = -side2[i]->current;
}

double Switch::forward_step() {
    double measure = 0.0;
    // The measure is the largest move among the conductors, 0 for none.
    for (int i = 0; i < conductor_count(); ++i)
        measure = max_measure(
            measure, move_potential(*side2[i]->connection, side1[i]->connection->get_potential()));
    return measure;
}

double Switch::equation_mismatch() const { return equation_mismatch_by(*this); }

void Switch::release_values(const Eigen::VectorXd& variables, const Eigen::VectorXd&) {
    keep_each_from(currents, variables);
}

OpenSwitch::OpenSwitch(int n) : Branch(n, n) {}

void OpenSwitch::backward_step() {
    for (Port* port : side2) port->current = Complex(0.0, 0.0);
    for (Port* port : side1) port->current = Complex(0.0, 0.0);
}

}  // namespace meshvolt
