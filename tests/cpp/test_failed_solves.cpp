// What a failed solve leaves behind and what its message names: a solve that ends with a value
// that is not finite puts the network back where it started, a finite one stays where it ended;
// and the NaN and decomposition messages name what is not finite or what makes the matrix
// singular.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "feeder_builders.hpp"
#include "square_root_element.hpp"
#include "loads/flexible_load.hpp"
#include "loads/power_load.hpp"
#include "model/bus.hpp"
#include "model/potential_ref.hpp"
#include "model/switch.hpp"
#include "model/voltage_source.hpp"
#include "checks/node_names.hpp"
#include "transformers/single_transformer.hpp"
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

// --- what the messages name -----------------------------------------------------------------

// The message of a Newton solve that never converges (a negative tolerance), so that every
// iteration factorises.
std::string newton_failure(Feeder& feeder) {
    ElectricalNetwork network(feeder.elements);
    Newton solver(&network, false);
    return error_message([&] { solver.solve_load_flow(20, -1.0); });
}

TEST(SingularCause, LoopsOfSourcesAndClosedSwitches) {
    const Complex u = 230.0;
    const Complex start[] = {u, 0.0};
    struct Case {
        const char* name;
        std::function<void(Feeder&)> build;
        std::string cause;
    };
    const std::vector<Case> cases = {
        // Source (0) and reference (1) on a head bus (2); a closed switch (3) from the head phase
        // to a tail bus (4); a second source (5) across the tail phase and the head neutral.
        {"a second source at the end of a switch",
         [&](Feeder& feeder) {
             VoltageSource& source = feeder.add<VoltageSource>(2, &u);
             PotentialRef& reference = feeder.add<PotentialRef>();
             Bus& head = feeder.add<Bus>(2, start);
             Switch& closed = feeder.add<Switch>(1);
             Bus& tail = feeder.add<Bus>(1, &u);
             VoltageSource& second = feeder.add<VoltageSource>(2, &u);
             attach(head, source, {0, 1});
             attach(head, reference, {1});
             closed.connect_side(head, {{0, 0}}, true);
             closed.connect_side(tail, {{0, 0}}, false);
             attach(tail, second, {0});
             head.connect(second, {{1, 1}});
         },
         "Element 5 (CyVoltageSource) fixes the voltage between its ports 0 and 1, which element "
         "3 (CySwitch) and element 0 (CyVoltageSource) fix already: the loop they close leaves "
         "the current around it undetermined. "},
        // Both ports of the source on grounded nodes: all of them read 0 V.
        {"a source between two grounded nodes",
         [&](Feeder& feeder) {
             VoltageSource& source = feeder.add<VoltageSource>(2, &u);
             PotentialRef& phase = feeder.add<PotentialRef>();
             PotentialRef& neutral = feeder.add<PotentialRef>();
             phase.connect(source, {{0, 0}});
             neutral.connect(source, {{0, 1}});
         },
         "Element 0 (CyVoltageSource) fixes the voltage between its ports 0 and 1, which both lie "
         "on grounded nodes: its equation holds no potential and leaves its current "
         "undetermined. "},
        // A closed switch whose two sides share one node.
        {"a switch across one node",
         [&](Feeder& feeder) {
             VoltageSource& source = feeder.add<VoltageSource>(2, &u);
             PotentialRef& reference = feeder.add<PotentialRef>();
             Bus& head = feeder.add<Bus>(2, start);
             Switch& closed = feeder.add<Switch>(1);
             attach(head, source, {0, 1});
             attach(head, reference, {1});
             closed.connect_side(head, {{0, 0}}, true);
             closed.connect_side(head, {{0, 0}}, false);
         },
         "Element 3 (CySwitch) fixes the voltage between its ports 0 and 1, which are joined to "
         "one node: its equation holds no potential and leaves its current undetermined. "},
    };
    for (const Case& c : cases) {
        Feeder feeder;
        c.build(feeder);
        EXPECT_EQ(newton_failure(feeder),
                  "1 Decomposition failed, singular matrix at iteration 0. " + c.cause)
            << c.name;
    }
}

TEST(NonFiniteCause, NamesTheFirstValueThatIsNotFinite) {
    struct Case {
        const char* name;
        std::function<void(RegulatedService&)> spoil;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"a reference voltage that is not finite",
         [](RegulatedService& f) {
             f.regulator->update_parameters(f.regulator->z2.get(), f.regulator->ym.get(), nan);
         },
         "The parameter u_ref of element 3 (CySingleVoltageRegulator) is not finite: nan. "},
        {"a zero series impedance",
         [](RegulatedService& f) {
             f.regulator->update_parameters(0.0, f.regulator->ym.get(), 230.0);
         },
         "The current that the law of element 3 (CySingleVoltageRegulator) gives at its port 0 is "
         "not finite: nan+nanj; its z2 is 0, and a zero series impedance has no admittance. "},
        {"a starting potential that is not finite",
         [](RegulatedService& f) {
             static_cast<Bus&>(*f.feeder.elements[4]).ports[0].connection->potential.value = nan;
         },
         "The potential of node 2 (port 0 of element 4 (CyBus)) is not finite: nan+0j. "},
    };
    for (const Case& c : cases) {
        RegulatedService f;
        c.spoil(f);
        EXPECT_EQ(newton_failure(f.feeder), "1 NaN value encountered at iteration 0. " + c.cause)
            << c.name;
    }
}

TEST(NonFiniteCause, NamesAFlexibleLimitByItsLoadAndPhase) {
    const Control constant("constant", 0.0, 0.0, 0.0, 0.0, 1.0, 1.0);
    const Control production("p_max_u_production", 200.0, 210.0, 240.0, 250.0, 100.0, 1e-3);
    FlexibleParameter parameter(production, constant, Projection("euclidean", 100.0, 1e-3), nan,
                                -1000.0, 1000.0);
    const Complex u = 230.0, s = -3000.0;
    const Complex start[] = {u, 0.0};
    Feeder feeder;
    VoltageSource& source = feeder.add<VoltageSource>(2, &u);
    PotentialRef& reference = feeder.add<PotentialRef>();
    Bus& bus = feeder.add<Bus>(2, start);
    FlexibleLoad& inverter = feeder.add<FlexibleLoad>(2, &s, std::vector{&parameter});
    attach(bus, source, {0, 1});
    attach(bus, reference, {1});
    attach(bus, inverter, {0, 1});
    EXPECT_EQ(newton_failure(feeder),
              "1 NaN value encountered at iteration 0. The s_max of the CyFlexibleParameter of "
              "phase 0 of element 3 (CyFlexibleLoad) is not finite: nan. ");
}

// The unknown x of √x − 0.1 = 0 from x = 0: the residual is finite, its derivative is not.
TEST(NonFiniteCause, ADerivativeThatIsNotFiniteNamesItsEquations) {
    SquareRoot root(0.0);
    Feeder feeder;
    feeder.elements.push_back(&root);
    EXPECT_EQ(newton_failure(feeder),
              "1 NaN value encountered at iteration 0. The derivatives of the equations of "
              "element 0 (" + element_type_name(root) + ") are not finite there. ");
}

}  // namespace
}  // namespace meshvolt
