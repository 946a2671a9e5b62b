// The backward-forward iteration around the element sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "feeder_builders.hpp"
#include "loads/power_load.hpp"
#include "model/bus.hpp"
#include "model/line.hpp"
#include "model/potential_ref.hpp"
#include "model/shunt_line.hpp"
#include "model/switch.hpp"
#include "model/voltage_source.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/kept_current_sums.hpp"
#include "sweep_helpers.hpp"

namespace meshvolt {
namespace {

// Reports a fixed sequence of changes from its forward steps and counts its sweeps.
class ScriptedElement : public Element {
  public:
    explicit ScriptedElement(std::vector<double> changes) : Element(1), changes_(std::move(changes)) {}
    void backward_step() override { ++backward_calls; }
    double forward_step() override {
        const double change = changes_[std::min<std::size_t>(forward_calls, changes_.size() - 1)];
        ++forward_calls;
        return change;
    }
    std::size_t backward_calls = 0;
    std::size_t forward_calls = 0;

  private:
    std::vector<double> changes_;
};

std::pair<int, double> solve(std::vector<Element*> elements, int max_iterations, double tolerance) {
    ElectricalNetwork network(std::move(elements));
    BackwardForward solver(&network);
    return solver.solve_load_flow(max_iterations, tolerance);
}

TEST(BackwardForward, IterationCountAndChange) {
    struct Case {
        std::vector<double> changes;
        int max_iterations;
        double tolerance;
        int iterations;
        double change;
    };
    const std::vector<Case> cases = {
        {{}, 10, 0.0, 1, 0.0},                  // no elements: the change is 0 at once
        {{}, 4, -1.0, 4, 0.0},                  // a negative tolerance runs to the limit
        {{5.0, 1.0, 1e-9}, 10, 1e-6, 3, 1e-9},  // converges at the third sweep
        {{5.0, 1.0, 1e-9}, 2, 1e-6, 2, 1.0},    // the limit is no error
        {{5.0}, 1, 1e-6, 1, 5.0},
        {{5.0}, 0, 1e-6, 1, 5.0},               // at least one pair of sweeps always runs
        {{5.0}, -3, 1e-6, 1, 5.0},
        {{-2.0}, 10, 0.0, 1, 0.0},              // the maximum starts at 0
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        std::vector<Element*> elements;
        ScriptedElement element(c.changes.empty() ? std::vector<double>{0.0} : c.changes);
        if (!c.changes.empty()) elements.push_back(&element);
        const auto [iterations, change] = solve(elements, c.max_iterations, c.tolerance);
        EXPECT_EQ(iterations, c.iterations) << "case " << k;
        EXPECT_DOUBLE_EQ(change, c.change) << "case " << k;
        if (!c.changes.empty()) {
            EXPECT_EQ(element.backward_calls, element.forward_calls) << "case " << k;
        }
    }
}

TEST(BackwardForward, NaNEndsTheSolveAfterTheWholeSweep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ScriptedElement first({1.0, nan}), second({3.0});
    try {
        solve({&first, &second}, 10, 1e-9);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Nothing the network holds was NaN where that sweep started: only its steps are named.
        EXPECT_STREQ(e.what(),
                     "2 NaN value encountered at iteration 2. Every set-point, parameter, "
                     "potential and current is finite where that sweep started: its steps led to "
                     "values that are not finite, as when the sweeps diverge. ");
    }
    EXPECT_EQ(second.forward_calls, 2u);  // the later forward step still ran
}

TEST(BackwardForward, ElementWithoutSweepsFailsInTheFirstBackwardSweep) {
    Element plain(1);
    ScriptedElement later({0.0});
    try {
        solve({&plain, &later}, 10, 1e-9);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for this element");
    }
    EXPECT_EQ(later.backward_calls, 1u);  // reverse order: the last element went first
    EXPECT_EQ(later.forward_calls, 0u);
}

TEST(BackwardForward, SweepsWriteThroughSoALaterSolverStartsThere) {
    const double pi = std::acos(-1.0);
    const Complex u[] = {230.0, std::polar(230.0, -2 * pi / 3)};
    const Complex zero[] = {0.0, 0.0, 0.0};
    VoltageSource source(3, u);
    PotentialRef ref;
    Bus bus(3, zero);
    bus.connect(source, {{0, 0}, {1, 1}, {2, 2}});
    bus.connect(ref, {{2, 0}});
    ElectricalNetwork network({&source, &ref, &bus});
    BackwardForward solver(&network);
    const auto [iterations, change] = solver.solve_load_flow(5, 1e-9);
    EXPECT_EQ(iterations, 2);  // the first sweep moves the phases from 0 V, the second nothing
    EXPECT_EQ(change, 0.0);
    EXPECT_DOUBLE_EQ(solver.variables[2], u[1].real());  // node of phase 2, bound
    // The forward step wrote the node's own value too: a new solver gathers the swept potentials.
    BackwardForward later(&network);
    EXPECT_DOUBLE_EQ(later.variables[0], 230.0);
    EXPECT_DOUBLE_EQ(later.variables[3], u[1].imag());
    solver.variables[0] = -1.0;
    solver.reset_inputs();
    EXPECT_EQ(solver.variables[0], 0.0);  // the gathered flat start
}

// ---------------------------------------------------------------------------------------------
// Node current sums kept through a backward sweep.
//
// A four-wire feeder of line sections, each ending at a bus with an unbalanced star load, its
// neutral earthed at the source and, as the layout says, at every bus too: each bus's neutral
// joined to the reference's node straight, or through a closed one-conductor switch. The lines are
// simplified lines, or shunt lines whose common port is earthed.

enum class Earthing { source_only, every_bus, every_bus_through_switches };

struct EarthedFeeder {
    testing::Feeder feeder;
    PotentialRef* reference = nullptr;

    EarthedFeeder(int sections, Earthing earthing, bool shunt_lines) {
        const std::vector<Complex> u = testing::balanced_set(230.0);
        const std::vector<Complex> start = testing::balanced_set(230.0, 1);
        auto& source = feeder.add<VoltageSource>(4, u.data());
        reference = &feeder.add<PotentialRef>();
        reference->connect(source, {{0, 3}});
        // 0.2 km of a four-wire cable: self 0.32 + j0.08, mutual j0.03 Ω/km; 1 µS/km to earth.
        std::vector<Complex> z(16, Complex(0.0, 0.006)), y(16, Complex(0.0, 0.0));
        for (int i = 0; i < 4; ++i) z[i * 5] = Complex(0.064, 0.016);
        for (int i = 0; i < 4; ++i) y[i * 5] = Complex(0.0, 2e-7);
        Element* upstream = &source;
        for (int k = 0; k < sections; ++k) {
            Branch& line = shunt_lines
                               ? static_cast<Branch&>(feeder.add<ShuntLine>(4, y.data(), z.data()))
                               : feeder.add<SimplifiedLine>(4, z.data());
            auto& bus = feeder.add<Bus>(4, start.data());
            const std::vector<Complex> s = {{3000.0 + 400.0 * k, 1000.0},
                                            {1500.0, 300.0 + 100.0 * k},
                                            {5000.0 - 300.0 * k, -200.0}};
            auto& load = feeder.add<PowerLoad>(4, s.data());
            testing::link(line, *upstream, bus);
            testing::attach(bus, load, {0, 1, 2, 3});
            if (shunt_lines) reference->connect(line, {{0, 8}});
            if (earthing == Earthing::every_bus) reference->connect(bus, {{0, 3}});
            if (earthing == Earthing::every_bus_through_switches) {
                auto& earthing_switch = feeder.add<Switch>(1);
                testing::attach(bus, earthing_switch, {3});
                reference->connect(earthing_switch, {{0, 1}});
            }
            upstream = &bus;
        }
    }
};

// The largest modulus of a value of the list.
double largest(const std::vector<Complex>& values) {
    double m = 0.0;
    for (const Complex& v : values) m = std::max(m, std::abs(v));
    return m;
}

std::vector<Complex> port_currents(const std::vector<Element*>& elements) {
    std::vector<Complex> currents;
    for (const Element* element : elements)
        for (const Port& port : element->ports) currents.push_back(port.current);
    return currents;
}

// The solver's sweeps against the same sweeps stepped by hand through the elements (each reading
// of a node balance summed member by member), on two copies of each feeder. Where one port reads
// each node they agree bit for bit; where the earth node is read by every line, or every earthing
// switch, the solver keeps that node's current sum and they agree to rounding.
TEST(BackwardForward, KeptNodeSumsChangeTheSweepsOnlyByRounding) {
    struct Case {
        const char* name;
        Earthing earthing;
        bool shunt_lines;
        bool earth_node_kept;
    };
    const std::vector<Case> cases = {
        {"earthed at the source", Earthing::source_only, false, false},
        {"earthed at the source, shunt lines", Earthing::source_only, true, false},
        {"earthed at every bus", Earthing::every_bus, false, true},
        {"earthed at every bus, shunt lines", Earthing::every_bus, true, true},
        {"earthed at every bus through switches", Earthing::every_bus_through_switches, false,
         true},
    };
    constexpr int sections = 6;
    constexpr double rounding = 1e-13;  // relative to the largest potential or current
    for (const Case& c : cases) {
        EarthedFeeder solved(sections, c.earthing, c.shunt_lines);
        EarthedFeeder stepped(sections, c.earthing, c.shunt_lines);
        ElectricalNetwork solved_network(solved.feeder.elements);
        ElectricalNetwork stepped_network(stepped.feeder.elements);
        BackwardForward solver(&solved_network);
        BackwardForward binding(&stepped_network);  // the hand steps read the same bound values

        const std::vector<Connection*> kept = nodes_read_by_several(solved_network);
        const std::vector<Connection*> earth_node = {solved.reference->ports[0].connection.get()};
        EXPECT_EQ(kept, c.earth_node_kept ? earth_node : std::vector<Connection*>{}) << c.name;

        for (int i = 1; i <= 5; ++i) {
            const std::string what = std::string(c.name) + ", sweep " + std::to_string(i);
            const double change = solver.solve_load_flow(1, -1.0).second;
            const double stepped_change = testing::sweep(stepped.feeder.elements);
            const std::vector<Complex> v = testing::node_potentials(solved_network);
            const std::vector<Complex> stepped_v = testing::node_potentials(stepped_network);
            const std::vector<Complex> currents = port_currents(solved.feeder.elements);
            const std::vector<Complex> stepped_currents = port_currents(stepped.feeder.elements);
            ASSERT_EQ(v.size(), stepped_v.size()) << what;
            if (!c.earth_node_kept) {
                EXPECT_EQ(change, stepped_change) << what;
                EXPECT_EQ(v, stepped_v) << what;
                EXPECT_EQ(currents, stepped_currents) << what;
                continue;
            }
            const double volts = rounding * largest(stepped_v);
            const double amps = rounding * largest(stepped_currents);
            EXPECT_NEAR(change, stepped_change, volts) << what;
            for (std::size_t k = 0; k < v.size(); ++k)
                EXPECT_LE(std::abs(v[k] - stepped_v[k]), volts) << what << ", node " << k;
            for (std::size_t k = 0; k < currents.size(); ++k)
                EXPECT_LE(std::abs(currents[k] - stepped_currents[k]), amps)
                    << what << ", port " << k << ": " << currents[k] << " against "
                    << stepped_currents[k];
        }
    }
}

// A current left not a number in the earth node (by an earlier solve that failed, say) makes its
// kept sum NaN until the sweep ends. The element that owns it steps first and writes a finite
// current, which the balance summed member by member then reads: so does a reading of a kept sum
// gone NaN, and the sweeps go on as on a feeder that never held the NaN.
TEST(BackwardForward, KeptNodeSumGoneNaNReadsTheMembers) {
    EarthedFeeder poisoned(4, Earthing::every_bus, false), clean(4, Earthing::every_bus, false);
    ElectricalNetwork poisoned_network(poisoned.feeder.elements);
    ElectricalNetwork clean_network(clean.feeder.elements);
    BackwardForward poisoned_solver(&poisoned_network), clean_solver(&clean_network);
    Element& last_load = *poisoned.feeder.elements.back();
    last_load.ports[3].current = Complex(std::numeric_limits<double>::quiet_NaN(), 0.0);
    const double change = poisoned_solver.solve_load_flow(3, -1.0).second;
    const double clean_change = clean_solver.solve_load_flow(3, -1.0).second;
    EXPECT_NEAR(change, clean_change, 1e-13 * 230.0);
    const std::vector<Complex> v = testing::node_potentials(poisoned_network);
    const std::vector<Complex> clean_v = testing::node_potentials(clean_network);
    ASSERT_EQ(v.size(), clean_v.size());
    for (std::size_t k = 0; k < v.size(); ++k)
        EXPECT_LE(std::abs(v[k] - clean_v[k]), 1e-13 * 230.0) << "node " << k;
}

// A step that throws ends the sweep; the nodes keep no sum after it, and a node balance read later
// sums the members.
TEST(BackwardForward, KeptNodeSumsEndWithTheSweepWhenAStepThrows) {
    EarthedFeeder f(4, Earthing::every_bus, false);
    Element without_sweeps(1);  // listed first: its backward step runs last
    f.reference->connect(without_sweeps, {{0, 0}});
    std::vector<Element*> elements = {&without_sweeps};
    elements.insert(elements.end(), f.feeder.elements.begin(), f.feeder.elements.end());
    ElectricalNetwork network(elements);
    {
        BackwardForward solver(&network);
        EXPECT_EQ(testing::error_message([&] { solver.solve_load_flow(5, 1e-9); }),
                  "2 No backward-forward method has been defined for this element");
    }
    for (const auto& node : network.connections) EXPECT_EQ(node->kept_current_sum, nullptr);
    const Connection& earth = *f.reference->ports[0].connection;
    const Port& neutral = f.feeder.elements[2]->ports[7];  // the first line's side-2 neutral
    Complex others(0.0, 0.0);
    for (const Port* port : earth.ports)
        if (port != &neutral) others += port->current;
    EXPECT_EQ(neutral.balance_current(), -others);
    EXPECT_NE(others, Complex(0.0, 0.0));
}

}  // namespace
}  // namespace meshvolt
