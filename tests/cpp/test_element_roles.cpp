// The roles every element kind declares for the solvers' checks, held against its own laws:
//
//   - potential_group: the currents read the potentials of one group only through their
//     differences, so moving every node of a group by one constant changes none of them;
//   - joins_its_ports: an element that passes current between its ports conserves it (the port
//     currents sum to zero, and some flow), one that passes none carries none;
//   - a disconnected element joins nothing: its nodes fall into parts of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "element_ports.hpp"
#include "loads/admittance_load.hpp"
#include "loads/current_load.hpp"
#include "loads/flexible_load.hpp"
#include "loads/load_balancer.hpp"
#include "loads/power_load.hpp"
#include "model/bus.hpp"
#include "model/line.hpp"
#include "model/potential_ref.hpp"
#include "model/shunt_line.hpp"
#include "model/switch.hpp"
#include "model/voltage_source.hpp"
#include "solvers/network.hpp"
#include "checks/node_parts.hpp"
#include "transformers/center_transformer.hpp"
#include "transformers/single_transformer.hpp"
#include "transformers/single_voltage_regulator.hpp"
#include "transformers/three_phase_transformer.hpp"

namespace meshvolt {
namespace {

using namespace testing;

const Complex s3[] = {{3e3, 1e3}, {2e3, -5e2}, {1e3, 2e2}};
const Complex y3[] = {{0.05, -0.01}, {0.02, 0.01}, {0.03, 0.0}};
const Complex i3[] = {{4.0, 1.0}, {2.0, -1.0}, {3.0, 0.5}};
const Complex z4[] = {{0.2, 0.1}, {0.0, 0.05}, {0.0, 0.05}, {0.0, 0.05},  //
                      {0.0, 0.05}, {0.2, 0.1}, {0.0, 0.05}, {0.0, 0.05},  //
                      {0.0, 0.05}, {0.0, 0.05}, {0.2, 0.1}, {0.0, 0.05},  //
                      {0.0, 0.05}, {0.0, 0.05}, {0.0, 0.05}, {0.2, 0.1}};
const Complex y4[] = {{0.0, 4e-6}, {0.0, -1e-6}, {0.0, -1e-6}, {0.0, -1e-6},  //
                      {0.0, -1e-6}, {0.0, 4e-6}, {0.0, -1e-6}, {0.0, -1e-6},  //
                      {0.0, -1e-6}, {0.0, -1e-6}, {0.0, 4e-6}, {0.0, -1e-6},  //
                      {0.0, -1e-6}, {0.0, -1e-6}, {0.0, -1e-6}, {0.0, 4e-6}};
const Complex zeros[] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

FlexibleParameter* q_u_parameter() {
    static FlexibleParameter parameter(Control("constant", 0, 0, 0, 0, 0, 0),
                                       Control("q_u", 210.0, 228.0, 232.0, 250.0, 200.0, 1e-4),
                                       Projection("euclidean", 100.0, 1e-4), 5e3, -2e3, 2e3);
    return &parameter;
}

struct Kind {
    const char* name;
    std::function<std::unique_ptr<Element>()> make;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"Bus", [] { return std::make_unique<Bus>(4, zeros); }},
        {"Ground", [] { return std::make_unique<Ground>(); }},
        {"PotentialRef", [] { return std::make_unique<PotentialRef>(); }},
        {"DeltaPotentialRef", [] { return std::make_unique<DeltaPotentialRef>(3); }},
        {"VoltageSource", [] { return std::make_unique<VoltageSource>(4, s3); }},
        {"DeltaVoltageSource", [] { return std::make_unique<DeltaVoltageSource>(3, s3); }},
        {"Switch", [] { return std::make_unique<Switch>(2); }},
        {"OpenSwitch", [] { return std::make_unique<OpenSwitch>(2); }},
        {"SimplifiedLine", [] { return std::make_unique<SimplifiedLine>(4, z4); }},
        {"ShuntLine", [] { return std::make_unique<ShuntLine>(4, y4, z4); }},
        {"PowerLoad", [] { return std::make_unique<PowerLoad>(4, s3); }},
        {"DeltaPowerLoad", [] { return std::make_unique<DeltaPowerLoad>(3, s3); }},
        {"CurrentLoad", [] { return std::make_unique<CurrentLoad>(4, i3); }},
        {"DeltaCurrentLoad", [] { return std::make_unique<DeltaCurrentLoad>(3, i3); }},
        {"AdmittanceLoad", [] { return std::make_unique<AdmittanceLoad>(4, y3); }},
        {"DeltaAdmittanceLoad", [] { return std::make_unique<DeltaAdmittanceLoad>(3, y3); }},
        {"FlexibleLoad",
         [] {
             return std::make_unique<FlexibleLoad>(
                 4, s3, std::vector<FlexibleParameter*>(3, q_u_parameter()));
         }},
        {"DeltaFlexibleLoad",
         [] {
             return std::make_unique<DeltaFlexibleLoad>(
                 3, s3, std::vector<FlexibleParameter*>(3, q_u_parameter()));
         }},
        {"LoadBalancer", [] { return std::make_unique<LoadBalancer>(Complex(0.05, 0.02), 1e-3, 1.0); }},
        {"SingleTransformer",
         [] {
             return std::make_unique<SingleTransformer>(Complex(0.02, 0.04), Complex(1e-6, -1e-5),
                                                        Complex(0.02, 0.0));
         }},
        {"CenterTransformer",
         [] {
             return std::make_unique<CenterTransformer>(Complex(0.02, 0.04), Complex(1e-6, -1e-5),
                                                        0.04);
         }},
        {"ThreePhaseTransformer",
         [] {
             return std::make_unique<ThreePhaseTransformer>(3, 4, "D", "y", Complex(0.01, 0.03),
                                                            Complex(1e-6, -1e-5), 0.0115, 11);
         }},
        {"SingleVoltageRegulator",
         [] {
             return std::make_unique<SingleVoltageRegulator>(Complex(0.02, 0.05), 1e-4, 7300.0,
                                                             0.1, 100.0, 0.0);
         }},
    };
    return table;
}

// Potentials of the size of a feeder's, all different: 230 V phasors turned a little per port.
void spread_potentials(Element& element) {
    for (int p = 0; p < element.port_count(); ++p)
        element.ports[p].connection->set_potential(std::polar(230.0 + 7.0 * p, 0.9 * p + 0.3));
}

bool has_own_variables(Element& element) {
    std::vector<double> values;
    element.collect_variables(values);
    return !values.empty();
}

std::vector<Complex> currents(Element& element) {
    element.compute_currents(false);
    std::vector<Complex> result;
    for (const Port& port : element.ports) result.push_back(port.current);
    return result;
}

double largest(const std::vector<Complex>& values) {
    double m = 0.0;
    for (const Complex& v : values) m = std::max(m, std::abs(v));
    return m;
}

TEST(ElementRoles, MovingAPotentialGroupChangesNoCurrent) {
    for (const Kind& kind : kinds()) {
        const auto element = kind.make();
        spread_potentials(*element);
        const std::vector<Complex> before = currents(*element);
        const double scale = std::max(largest(before), 1.0);
        std::set<int> groups;
        for (int p = 0; p < element->port_count(); ++p) groups.insert(element->potential_group(p));
        for (int group : groups) {
            if (group < 0) continue;
            // Each node once: the regulator's two b terminals share one from the start.
            std::set<Connection*> moved;
            for (int p = 0; p < element->port_count(); ++p)
                if (element->potential_group(p) == group &&
                    moved.insert(element->ports[p].connection.get()).second)
                    element->ports[p].connection->set_potential(potential(*element, p) +
                                                                Complex(37.0, -11.0));
            const std::vector<Complex> after = currents(*element);
            for (std::size_t p = 0; p < after.size(); ++p)
                EXPECT_LE(std::abs(after[p] - before[p]), 1e-9 * scale)
                    << kind.name << ": group " << group << ", port " << p;
            spread_potentials(*element);
        }
    }
}

TEST(ElementRoles, AnElementThatJoinsItsPortsConservesCurrentAndOneThatDoesNotCarriesNone) {
    for (const Kind& kind : kinds()) {
        const auto element = kind.make();
        // The currents of a source, a closed switch, a delta reference or a regulator are solver
        // variables, not a law of the potentials.
        if (has_own_variables(*element)) continue;
        spread_potentials(*element);
        const std::vector<Complex> flowing = currents(*element);
        if (element->joins_its_ports()) {
            if (element->port_count() < 2) continue;  // a reference's one port
            EXPECT_GT(largest(flowing), 1e-3) << kind.name;
            EXPECT_LE(std::abs(port_sum(*element)), 1e-9 * largest(flowing)) << kind.name;
        } else {
            EXPECT_EQ(largest(flowing), 0.0) << kind.name;
        }
    }
}

TEST(ElementRoles, ADisconnectedElementJoinsNothing) {
    for (const Kind& kind : kinds()) {
        const auto element = kind.make();
        if (element->port_count() < 2) continue;
        // Each port on a bus of its own, so that its node outlives the disconnection.
        std::vector<std::unique_ptr<Bus>> buses;
        std::vector<Element*> listed;
        for (int p = 0; p < element->port_count(); ++p) {
            buses.push_back(std::make_unique<Bus>(1, zeros));
            buses.back()->connect(*element, {{0, p}});
            listed.push_back(buses.back().get());
        }
        listed.push_back(element.get());
        std::set<const Connection*> nodes;
        for (const auto& bus : buses) nodes.insert(bus->ports[0].connection.get());
        const auto parts_of_the_buses = [&] {
            ElectricalNetwork network(listed);
            NodeParts parts = conducting_parts(network);
            std::set<int> distinct;
            for (const auto& bus : buses) distinct.insert(parts.of(bus->ports[0].connection.get()));
            return distinct.size();
        };
        const std::size_t joined = parts_of_the_buses();
        // Joined, an element that passes current puts all its nodes in one part (a transformer's
        // sides as well: its magnetic coupling carries current from one side to the other).
        EXPECT_EQ(joined, element->joins_its_ports() ? 1u : nodes.size()) << kind.name;
        element->disconnect();
        EXPECT_EQ(parts_of_the_buses(), nodes.size()) << kind.name;
    }
}

}  // namespace
}  // namespace meshvolt
