/*
 * Implements the single-phase two-winding transformer's current law, its backward-forward sweep
 * steps, and the potentials for its no-load and short-circuit tests. write_currents evaluates the
 * law through a Reading policy, on the tape or in plain numbers; both versions are instantiated
 * here. backward_step sets all four port currents from one node's balance. forward_step then moves
 * one LV node using the port-2 current that backward_step wrote, so the two steps must run in that
 * order.
 */
#include "transformers/single_transformer.hpp"

#include <cmath>

#include "transformers/two_winding.hpp"

namespace meshvolt {

SingleTransformer::SingleTransformer(const Complex& z2_value, const Complex& ym_value,
                                     const Complex& k_value)
    : Transformer<SingleTransformer>(2, 2, z2_value, ym_value, k_value) {}

SingleTransformer::~SingleTransformer() = default;

template <class Reading>
void SingleTransformer::write_currents() {
    using C = typename Reading::Value;
    const typename Reading::Vector v1 = Reading::side_potentials(*this, Side::one);
    const typename Reading::Vector v2 = Reading::side_potentials(*this, Side::two);
    const C u1 = v1[0] - v1[1];
    const C u2 = v2[0] - v2[1];
    const auto [i1, i2] = two_winding_currents<Reading>(u1, u2, Reading::parameter(k), z2, ym);
    Reading::set_side_currents(*this, Reading::vector({i1, -i1}), Reading::vector({i2, -i2}));
}

template void SingleTransformer::write_currents<PlainReading>();
template void SingleTransformer::write_currents<TapeReading>();

bool SingleTransformer::sweeps_move_lv_b() const {
    // This is true only when LV a is grounded and LV b is free. Both grounded, or both free, keep
    // the default of moving LV a.
    return ports[2].connection->grounded && !ports[3].connection->grounded;
}

void SingleTransformer::backward_step() {
    // Port 3 carries -I2.
    const Complex i2 =
        sweeps_move_lv_b() ? -ports[3].balance_current() : ports[2].balance_current();
    ports[2].current = i2;
    ports[3].current = -i2;
    const Complex u1 = node_potential(0) - node_potential(1);
    const Complex i1 = primary_current(ym.get(), u1, k.get(), i2);
    ports[0].current = i1;
    ports[1].current = -i1;
}

double SingleTransformer::forward_step() {
    const Complex u1 = node_potential(0) - node_potential(1);
    if (sweeps_move_lv_b()) {
        // The law solved for V2b with V2a reading 0 (grounded). The measure is taken against the
        // potential node 3 held before the write.
        const Complex v2b = node_potential(2) - k.get() * u1 - z2.get() * ports[2].current;
        const Complex old = node_potential(3);
        set_node_potential(3, v2b);
        return part_measure(v2b - old);
    }
    const Complex w =
        secondary_potential(node_potential(3), k.get(), u1, z2.get(), ports[2].current);
    const Complex old = node_potential(2);
    // Written also into a grounded node (both LV nodes grounded), which keeps reading 0.
    set_node_potential(2, w);
    return part_measure(w - old);
}

// For example, ym = 0.001 + 0.002j gives |ym| ≈ 0.002236, so the bound is about 0.00447 A per volt
// of HV movement.
double SingleTransformer::backward_shunt_admittance() const { return 2.0 * std::abs(ym.get()); }

void SingleTransformer::write_no_load_potentials(double uhv, double ulv) {
    // The LV a terminal is rotated by the ratio's angle, so a purely real k leaves it on the real
    // axis.
    const double theta = ratio_angle();
    set_node_potential(0, Complex(uhv, 0.0));
    set_node_potential(1, Complex(0.0, 0.0));
    set_node_potential(2, Complex(ulv * std::cos(theta), ulv * std::sin(theta)));
    set_node_potential(3, Complex(0.0, 0.0));
}

void SingleTransformer::write_short_circuit_potentials(double uhv, double vsc) {
    set_node_potential(0, Complex(uhv * vsc, 0.0));
    // Ports 1 to 3 are the HV b terminal and both LV terminals.
    for (int port = 1; port < 4; ++port) set_node_potential(port, Complex(0.0, 0.0));
}

}  // namespace meshvolt
