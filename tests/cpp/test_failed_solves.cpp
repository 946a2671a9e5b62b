// What a failed solve leaves behind: a solve that ends with a value that is not finite puts the
// network back where it started, a finite one stays where it ended.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "feeder_builders.hpp"
#include "loads/power_load.hpp"
#include "model/bus.hpp"
#include "model/potential_ref.hpp"
#include "model/voltage_source.hpp"
#include "transformers/single_voltage_regulator.hpp"

namespace meshvolt {
namespace {

using namespace testing;

const double nan = std::numeric_limits<double>::quiet_NaN();

// A 240 V source on a feed bus, a regulator that holds 230 V at its output bus and a 2 kW load
// there. Listed upstream first: source, reference, feed, regulator, output, load.
struct RegulatedService {
    Feeder feeder;
    VoltageSource* source;
    SingleVoltageRegulator* regulator;
    PowerLoad* load;

    explicit RegulatedService(double u_ref = 230.0) {
        const Complex u = 240.0, s = 2000.0;
        const Complex feed_start[] = {u, 0.0}, output_start[] = {u_ref, 0.0};
        source = &feeder.add<VoltageSource>(2, &u);
        PotentialRef& reference = feeder.add<PotentialRef>();
        Bus& feed = feeder.add<Bus>(2, feed_start);
        regulator = &feeder.add<SingleVoltageRegulator>(Complex(0.01, 0.02), Complex(1e-6, 0.0),
                                                        u_ref, 0.1, 100.0, 0.0);
        Bus& output = feeder.add<Bus>(2, output_start);
        load = &feeder.add<PowerLoad>(2, &s);
        attach(feed, *source, {0, 1});
        attach(feed, reference, {1});
        link(*regulator, feed, output);
        attach(output, *load, {0, 1});
    }
};

// Everything a solve may change: the solver's variables, the own values of the node potentials
// and of the regulator's tap, and the ports' plain currents.
struct State {
    std::vector<double> variables;
    std::vector<Complex> own_potentials;
    std::vector<Complex> currents;
    double own_tap;

    State(const ElectricalNetwork& network, const AbstractSolver& solver,
          const SingleVoltageRegulator& regulator)
        : variables(solver.variables.data(), solver.variables.data() + solver.variables.size()),
          own_tap(regulator.tap.value) {
        for (const auto& node : network.connections)
            own_potentials.push_back(node->potential.value);
        for (const Element* element : network.elements)
            for (const Port& port : element->ports) currents.push_back(port.current);
    }
    bool operator==(const State& other) const {
        return variables == other.variables && own_potentials == other.own_potentials &&
               currents == other.currents && own_tap == other.own_tap;
    }
};

TEST(FailedSolve, PutsBackEverythingItChangedWhenAValueIsNotFinite) {
    // The sweeps write NaN into the potentials, their own values and the regulator's tap.
    for (Method method : all_methods) {
        RegulatedService f;
        ElectricalNetwork network(f.feeder.elements);
        auto solver = make_solver(method, network);
        solve_to_convergence(*solver, method);
        const State before(network, *solver, *f.regulator);
        const Complex spoilt = nan;
        f.source->update_voltages(&spoilt);
        EXPECT_NE(error_message([&] { solver->solve_load_flow(50, 1e-9); }), "no exception");
        EXPECT_TRUE(State(network, *solver, *f.regulator) == before) << method_name(method);
    }
}

TEST(FailedSolve, AnInterruptionKeepsFiniteProgressAndPutsBackWhatIsNot) {
    struct Stop {};
    for (const bool spoilt : {false, true}) {
        RegulatedService f;
        ElectricalNetwork network(f.feeder.elements);
        Newton solver(&network, false);
        const Eigen::VectorXd start = solver.variables;
        if (spoilt) {
            // The voltage enters no derivative: the first step carries the NaN into the
            // potentials.
            const Complex u = nan;
            f.source->update_voltages(&u);
        }
        int calls = 0;
        solver.on_iteration = [&calls] {
            if (++calls == 2) throw Stop{};
        };
        EXPECT_THROW(solver.solve_load_flow(50, -1.0), Stop);
        if (spoilt)
            EXPECT_EQ(solver.variables, start);
        else
            EXPECT_NE(solver.variables, start);  // one step taken, and kept
        EXPECT_TRUE(solver.variables.allFinite()) << spoilt;
    }
}

}  // namespace
}  // namespace meshvolt
