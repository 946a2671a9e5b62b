/*
 * Explains why Newton's Jacobian is singular by trying three kinds of cause in turn and returning
 * the first sentence found. It gathers ties, which are port pairs whose voltage a voltage source,
 * a delta source or a switch fixes, and joins their nodes one tie at a time in a union-find
 * (TiedNodes), where all grounded nodes share id 0. The first tie whose nodes are already joined
 * closes a loop, and it is reported together with the earlier ties between its nodes. With every
 * tie joined, each regulator is checked for a tied output and then for a dead input. Last, the
 * Jacobian is scanned for an all-zero column or row.
 */
#include "checks/singular_cause.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/switch.hpp"
#include "model/voltage_source.hpp"
#include "checks/node_names.hpp"
#include "transformers/single_voltage_regulator.hpp"

namespace meshvolt {

namespace {

// Two ports of an element whose voltage the element's equations fix.
struct Tie {
    const Element* element;
    int port_a;
    int port_b;
};

// A source of n ports gives n-1 ties, pairing port i with second_port(i, n); for n=4 that is
// i=0,1,2. A switch gives one tie per conductor, side1[i] against side2[i]. Any other element adds
// none.
void append_ties(const Element& element, std::vector<Tie>& ties) {
    const int n = element.port_count();
    if (dynamic_cast<const VoltageSource*>(&element)) {
        for (int i = 0; i + 1 < n; ++i)
            ties.push_back({&element, i, VoltageSource::second_port(i, n)});
    } else if (dynamic_cast<const DeltaVoltageSource*>(&element)) {
        for (int i = 0; i + 1 < n; ++i)
            ties.push_back({&element, i, DeltaVoltageSource::second_port(i, n)});
    } else if (const auto* closed = dynamic_cast<const Switch*>(&element)) {
        for (int i = 0; i < closed->conductor_count(); ++i)
            ties.push_back({&element, port_index(*closed->side1[static_cast<std::size_t>(i)]),
                            port_index(*closed->side2[static_cast<std::size_t>(i)])});
    }
}

// The nodes of the elements' ports as the ties join them: every grounded node is the one node
// "earth" (id 0), since all of them read 0 V.
class TiedNodes {
  public:
    // Id 0 is earth, and grounded nodes never get an id of their own. Each free node on some
    // element's port gets the next id once, so parent_ and edges_ always have one slot per id.
    explicit TiedNodes(const ElectricalNetwork& network) {
        parent_.push_back(0);
        edges_.emplace_back();
        // The nodes the elements' ports are on now, also one joined since the network was built.
        for (const Element* element : network.elements)
            for (const Port& port : element->ports) {
                const Connection* node = port.connection.get();
                if (node->grounded || ids_.count(node) > 0) continue;
                ids_.emplace(node, static_cast<int>(parent_.size()));
                parent_.push_back(static_cast<int>(parent_.size()));
                edges_.emplace_back();
            }
    }

    // A grounded node gives 0. at() throws for a node no element port reached when the object was
    // built.
    int id(const Element& element, int port) const {
        const Connection* node = element.ports[static_cast<std::size_t>(port)].connection.get();
        return node->grounded ? 0 : ids_.at(node);
    }
    // Not const, because root() shortens parent chains as it walks.
    bool tied(int a, int b) { return root(a) == root(b); }
    // Joins the nodes of a tie that are not tied yet.
    void add(const Tie& tie, int a, int b) {
        // Only the two roots are linked, which is what the union needs. The edges keep the real
        // tie in both directions so that path() can name elements later. Because add runs only on
        // untied pairs, the edges form a forest and each path is unique.
        parent_[static_cast<std::size_t>(root(a))] = root(b);
        edges_[static_cast<std::size_t>(a)].push_back({b, tie.element});
        edges_[static_cast<std::size_t>(b)].push_back({a, tie.element});
    }
    // The elements whose ties lead from node a to node b (tied), in the order met from a, each
    // once.
    std::vector<const Element*> path(int a, int b) const {
        // A first value of -1 marks a node not yet reached. Node a is its own predecessor, which
        // stops the walk back. The search ends as soon as b is reached; it needs a and b to be
        // tied.
        std::vector<std::pair<int, const Element*>> came_from(edges_.size(), {-1, nullptr});
        std::deque<int> open = {a};
        came_from[static_cast<std::size_t>(a)] = {a, nullptr};
        while (!open.empty() && came_from[static_cast<std::size_t>(b)].first < 0) {
            const int at = open.front();
            open.pop_front();
            for (const auto& [next, element] : edges_[static_cast<std::size_t>(at)])
                if (came_from[static_cast<std::size_t>(next)].first < 0) {
                    came_from[static_cast<std::size_t>(next)] = {at, element};
                    open.push_back(next);
                }
        }
        std::vector<const Element*> elements;
        // Walks back from b and inserts at the front, so the list runs from a. An element with
        // several ties on the route is listed once: a -x-> c -y-> b gives {x, y}.
        for (int at = b; at != a;) {
            const auto [previous, element] = came_from[static_cast<std::size_t>(at)];
            if (std::find(elements.begin(), elements.end(), element) == elements.end())
                elements.insert(elements.begin(), element);
            at = previous;
        }
        return elements;
    }

  private:
    // Path halving: each step points k at its grandparent before moving on.
    int root(int k) {
        while (parent_[static_cast<std::size_t>(k)] != k)
            k = parent_[static_cast<std::size_t>(k)] =
                parent_[static_cast<std::size_t>(parent_[static_cast<std::size_t>(k)])];
        return k;
    }

    // Free node to id. Grounded nodes are absent from this map.
    std::unordered_map<const Connection*, int> ids_;
    std::vector<int> parent_;
    // Per id, the tied neighbours and the element of each tie.
    std::vector<std::vector<std::pair<int, const Element*>>> edges_;
};

// "element 1 (CyVoltageSource)", "element 1 (...) and element 4 (...)", "a, b and c".
std::string names_of(const ElectricalNetwork& network,
                     const std::vector<const Element*>& elements) {
    // Three names give "a", then "a, b", then "a, b and c": the separator before the last name is
    // " and ". No elements give "".
    std::string names;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) names += i + 1 == elements.size() ? " and " : ", ";
        names += element_name(network, elements[i]);
    }
    return names;
}

// The tie whose nodes are tied already, by being one node, both grounded, or through earlier ties.
std::string loop_cause(const ElectricalNetwork& network, const TiedNodes& nodes, const Tie& tie,
                       int a, int b) {
    const std::string fixes =
        capitalized(element_name(network, tie.element)) +
        fmt::format(" fixes the voltage between its ports {} and {}, ", tie.port_a, tie.port_b);
    const auto& ports = tie.element->ports;
    // Same node is tested before a == b. Two ports on one grounded node therefore get the "one
    // node" wording, and a == b below means two distinct grounded nodes.
    if (ports[static_cast<std::size_t>(tie.port_a)].connection ==
        ports[static_cast<std::size_t>(tie.port_b)].connection) {
        // Only a star source gets the phase-to-neutral remark; a delta source with two ports on
        // one node gets the plain wording.
        const bool star_phase = dynamic_cast<const VoltageSource*>(tie.element) != nullptr;
        return fixes + "which are joined to one node" +
               (star_phase ? " (a source's phase joined to its own neutral)" : "") +
               ": its equation holds no potential and leaves its current undetermined. ";
    }
    if (a == b)
        return fixes +
               "which both lie on grounded nodes: its equation holds no potential and leaves its "
               "current undetermined. ";
    // Here a != b, and the earlier ties joined them; path lists the elements of those ties.
    const std::vector<const Element*> others = nodes.path(a, b);
    return fixes + "which " + names_of(network, others) + (others.size() == 1 ? " fixes" : " fix") +
           " already: the loop they close leaves the current around it undetermined. ";
}

std::string regulator_cause(const ElectricalNetwork& network, TiedNodes& nodes,
                            const SingleVoltageRegulator& regulator) {
    // The texts name ports 2 and 3 as the output. This is called only after every tie has been
    // added, so tied() sees the full set.
    const int a = nodes.id(regulator, 2);
    const int b = nodes.id(regulator, 3);
    // "" lets the caller go on to the dead-input test.
    if (!nodes.tied(a, b)) return "";
    const std::string name = element_name(network, &regulator);
    const auto& ports = regulator.ports;
    const std::string fixed =
        ports[2].connection == ports[3].connection ? "its output ports 2 and 3 lie on one node"
        : a == b ? "its output ports 2 and 3 both lie on grounded nodes"
                 : "the voltage across its output, ports 2 and 3, is fixed by " +
                       names_of(network, nodes.path(a, b));
    return capitalized(name) + " is fed from its output side: " + fixed +
           ", so its tap, which holds that voltage, is not determined; feed it from its input "
           "side, ports 0 and 1. ";
}

// A regulator without voltage across its input: its ratio multiplies 0 V, so its tap changes
// nothing that any equation reads but its own, which holds the output where the clamp leaves the
// tap free, and that equation's slope 1·|U2|/u_ref - c'(t) vanishes as |U2| stands at u_ref.
std::string dead_input_cause(const ElectricalNetwork& network,
                             const SingleVoltageRegulator& regulator) {
    const auto& ports = regulator.ports;
    // Uses the potentials of the iteration that failed.
    const Complex u1 = ports[0].connection->get_potential() - ports[1].connection->get_potential();
    // The threshold scales with u_ref: u_ref of 230 V gives 2.3e-7 V. With u_ref 0 only an exact 0
    // V counts.
    if (std::abs(u1) > 1e-9 * std::abs(regulator.u_ref.get())) return "";
    return capitalized(element_name(network, &regulator)) +
           " has 0 V across its input, ports 0 and 1, at that iteration, where its tap changes "
           "nothing: a node starts at 0 V unless a bus with starting potentials is joined to it "
           "(so do a voltage source's nodes), so join a CyBus with starting potentials to the "
           "regulator's input. ";
}

// A column or a row of the Jacobian whose stored values are all 0 (or that stores none).
std::string empty_line_cause(const ElectricalNetwork& network, const ValueLayout& layout,
                             const Eigen::SparseMatrix<double>& jacobian) {
    // row_used marks rows holding some nonzero value; row_stored marks rows holding any entry at
    // all.
    std::vector<bool> row_used(static_cast<std::size_t>(jacobian.rows()), false);
    std::vector<bool> row_stored(static_cast<std::size_t>(jacobian.rows()), false);
    Eigen::Index zero_column = -1;
    bool column_stored = false;
    // With Eigen's default column-major storage, outer index j is a column. Only the first
    // all-zero column is kept.
    for (Eigen::Index j = 0; j < jacobian.outerSize(); ++j) {
        bool used = false;
        bool stored = false;
        for (Eigen::SparseMatrix<double>::InnerIterator it(jacobian, j); it; ++it) {
            stored = true;
            row_stored[static_cast<std::size_t>(it.row())] = true;
            // A NaN differs from 0.
            if (it.value() != 0.0) {
                used = true;
                row_used[static_cast<std::size_t>(it.row())] = true;
            }
        }
        if (!used && zero_column < 0) {
            zero_column = j;
            // Records whether that column held explicit zeros rather than nothing. This picks "at
            // the values of that iteration" over "no element carries current or fixes it".
            column_stored = stored;
        }
    }
    const char* const at_values = " at the values of that iteration";
    // A zero column is reported before any zero row is looked at.
    if (zero_column >= 0) {
        const LayoutOwner owner = layout_owner(network, layout, zero_column);
        if (owner.node)
            return "Nothing depends on the potential of " + owner.name +
                   (column_stored ? at_values
                                  : ": no element joined to it carries current or fixes it") +
                   ". ";
        return "No equation depends on the variables of " + owner.name +
               (column_stored ? at_values : "") + ". ";
    }
    // A row counts only if no column put a nonzero value in it.
    const auto zero_row = std::find(row_used.begin(), row_used.end(), false);
    if (zero_row == row_used.end()) return "";
    const auto row = zero_row - row_used.begin();
    const bool stored = row_stored[static_cast<std::size_t>(row)];
    const LayoutOwner owner = layout_owner(network, layout, row);
    return capitalized(owner.node ? "the current balance at " + owner.name + " depends"
                                  : "the equations of " + owner.name + " depend") +
           " on no variable" + (stored ? at_values : "") + ". ";
}

}  // namespace

// Ties are taken in element order, then in port order. The first tie that repeats an existing link
// is the cause reported.
std::string singular_matrix_cause(const ElectricalNetwork& network, const ValueLayout& layout,
                                  const Eigen::SparseMatrix<double>& jacobian) {
    TiedNodes nodes(network);
    std::vector<Tie> ties;
    // Every tie is collected before any is joined.
    for (const Element* element : network.elements) append_ties(*element, ties);
    for (const Tie& tie : ties) {
        const int a = nodes.id(*tie.element, tie.port_a);
        const int b = nodes.id(*tie.element, tie.port_b);
        if (nodes.tied(a, b)) return loop_cause(network, nodes, tie, a, b);
        nodes.add(tie, a, b);
    }
    // Reached only when no tie closes a loop, so `nodes` now holds every tie for regulator_cause.
    for (const Element* element : network.elements)
        if (const auto* regulator = dynamic_cast<const SingleVoltageRegulator*>(element)) {
            std::string cause = regulator_cause(network, nodes, *regulator);
            // A dead input is looked for only when the output is not tied; the first regulator
            // with either cause wins.
            if (cause.empty()) cause = dead_input_cause(network, *regulator);
            if (!cause.empty()) return cause;
        }
    // The structural causes above hold whatever the values are; this last test depends on the
    // values of the iteration.
    return empty_line_cause(network, layout, jacobian);
}

}  // namespace meshvolt
