#include "checks/sweep_diagnosis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "model/branch.hpp"
#include "model/potential_ref.hpp"
#include "model/shunt_line.hpp"
#include "checks/node_names.hpp"
#include "checks/node_parts.hpp"

namespace meshvolt {

namespace {

std::size_t node_index(const ElectricalNetwork& network, const Connection* node) {
    const auto& nodes = network.connections;
    const auto it = std::find_if(nodes.begin(), nodes.end(),
                                 [node](const auto& listed) { return listed.get() == node; });
    return static_cast<std::size_t>(it - nodes.begin());
}

// The node's name, or "a node outside the network" for one that no listed element reaches any
// more.
std::string name_of(const ElectricalNetwork& network, const Connection* node) {
    const std::size_t k = node_index(network, node);
    return k < network.connections.size() ? node_name(network, k) : "a node outside the network";
}

// Whether an element's backward step takes the current of one of the node's ports from its
// balance.
bool takes_balance(const Connection& node) {
    for (const Port* port : node.ports)
        if (port->element->takes_balance_current(port_index(*port))) return true;
    return false;
}

// Whether a part (a root of `parts`) holds a voltage source; a part met after `fed` was made holds
// none.
bool holds_source(const std::vector<bool>& fed, int part) {
    return part >= 0 && static_cast<std::size_t>(part) < fed.size() &&
           fed[static_cast<std::size_t>(part)];
}

bool is_shunt_common_port(const Port& port) {
    const auto* line = dynamic_cast<const ShuntLine*>(port.element);
    return line != nullptr && &port == line->extra_port;
}

const char* const no_source =
    "; the part of the network around it holds no voltage source, so nothing drives it";

const char* const not_upstream_first =
    "; the elements are probably not listed upstream first (each source before what it feeds, "
    "each branch before what it feeds)";

// Elements listed the wrong way round for the sweeps, as ": element e (...) is listed before
// element f (...), which feeds it at node k (...)", "" when none are. At a free node the element
// whose port takes the node's balance (the one that feeds it) must come before every other element
// that passes current through the node (a load, the next branch; an element of one port, a ground,
// passes none): the backward sweep, last to first, must have written their currents when the
// feeding element sums them. The nodes of `first` (an element, or a node) are looked at before the
// others.
class ListingCheck {
  public:
    explicit ListingCheck(const ElectricalNetwork& network) : network_(network) {
        for (std::size_t e = 0; e < network.elements.size(); ++e)
            position_.emplace(network.elements[e], e);
    }

    std::string misordered_at(const Connection& node) const {
        if (node.grounded) return "";
        for (const Port* feeding : node.ports) {
            const std::size_t f = listed_at(feeding->element);
            if (f == unlisted || !feeding->element->takes_balance_current(port_index(*feeding)))
                continue;
            for (const Port* fed : node.ports) {
                const Element* element = fed->element;
                if (listed_at(element) < f && element->port_count() >= 2 &&
                    element->joins_its_ports() && !element->takes_balance_current(port_index(*fed)))
                    return ": " + element_name(network_, element) + " is listed before " +
                           element_name(network_, feeding->element) + ", which feeds it at " +
                           name_of(network_, &node);
            }
        }
        return "";
    }

    std::string misordered(const Element& first) const {
        for (const Port& port : first.ports) {
            std::string found = misordered_at(*port.connection);
            if (!found.empty()) return found;
        }
        return misordered();
    }

    std::string misordered() const {
        for (const auto& node : network_.connections) {
            std::string found = misordered_at(*node);
            if (!found.empty()) return found;
        }
        return "";
    }

  private:
    static constexpr std::size_t unlisted = std::numeric_limits<std::size_t>::max();

    std::size_t listed_at(const Element* element) const {
        const auto it = position_.find(element);
        return it == position_.end() ? unlisted : it->second;
    }

    const ElectricalNetwork& network_;
    std::unordered_map<const Element*, std::size_t> position_;
};

// An element with two ports on the node, at one of which its backward step takes the node's
// balance: its current comes back into the node it feeds, as "; ports p and q of element e (...)
// are both on this node ...", "" when there is none.
std::string shorted_at(const ElectricalNetwork& network, const Connection& node) {
    for (const Port* feeding : node.ports) {
        if (!feeding->element->takes_balance_current(port_index(*feeding))) continue;
        for (const Port* other : node.ports)
            if (other != feeding && other->element == feeding->element)
                return fmt::format(
                    "; ports {} and {} of {} are both on this node, and its backward step takes "
                    "the node's balance at the first, so that the current it feeds comes back "
                    "into the node: a short across the element, which the sweeps cannot balance; "
                    "join those ports apart",
                    port_index(*feeding), port_index(*other),
                    element_name(network, feeding->element));
    }
    return "";
}

// The side of a branch that holds the port: 1, 2, or 0 for a port on neither (a shunt line's
// common port); 1 for every port of a one-sided element.
int side_of(const Port& port) {
    const auto* branch = dynamic_cast<const Branch*>(port.element);
    if (branch == nullptr) return 1;
    const auto on = [&port](const std::vector<Port*>& side) {
        return std::find(side.begin(), side.end(), &port) != side.end();
    };
    return on(branch->side1) ? 1 : on(branch->side2) ? 2 : 0;
}

// Whether the current that the port's element passes on through one of its sides comes back
// through this port: the port takes no balance, and the element's backward step takes the balance
// at another port of the same side (a star source's neutral, a delta source's first phase, a
// single-phase transformer's LV terminal that its steps do not move, a regulator's common
// terminal). Nothing balances such a node but the return of everything its part draws.
bool returns_current(const Port& port) {
    const Element& element = *port.element;
    const int p = port_index(port);
    const int side = side_of(port);
    if (side == 0 || element.takes_balance_current(p)) return false;
    for (const Port& other : element.ports)
        if (&other != &port && side_of(other) == side &&
            element.takes_balance_current(port_index(other)))
            return true;
    return false;
}

// The ties of a galvanic part to earth: the groups of an element's ports (Element::potential_group)
// that join a free node of the part to a grounded node, with the current the group carries into
// the grounded ones. A transformer ties each of its sides on its own.
struct EarthPath {
    const Element* element;
    const Connection* tie;  // the first of the group's free nodes, all in the part
    double current;
};

std::vector<EarthPath> earth_paths(const ElectricalNetwork& network, NodeParts& parts, int part) {
    std::vector<EarthPath> paths;
    struct Group {
        Complex into_earth{0.0, 0.0};
        bool earthed = false;
        const Connection* tie = nullptr;
    };
    std::vector<Group> groups;
    for (const Element* element : network.elements) {
        for_each_grouped_port(*element, groups, [&](Group& group, const Port& port) {
            const Connection* node = port.connection.get();
            if (node->grounded) {
                group.earthed = true;
                group.into_earth -= port.current;
            } else if (group.tie == nullptr && parts.of(node) == part) {
                group.tie = node;
            }
        });
        for (const Group& group : groups)
            if (group.earthed && group.tie != nullptr)
                paths.push_back({element, group.tie, std::abs(group.into_earth)});
    }
    return paths;
}

// The cause at a node that no backward step balances, where the current of its part returns to
// `feeder`, while current leaves the part through earth (`carrying`: the part's ties to earth that
// carry more than the allowance; `ties`: how many it has in all).
std::string current_through_earth(const ElectricalNetwork& network, const Element& feeder,
                                  const std::vector<EarthPath>& carrying, std::size_t ties) {
    std::string through;
    for (std::size_t i = 0; i < carrying.size(); ++i) {
        if (i > 0) through += i + 1 == carrying.size() ? " and " : ", ";
        through += fmt::format("{:.6g} A through {} at {}", carrying[i].current,
                               element_name(network, carrying[i].element),
                               name_of(network, carrying[i].tie));
    }
    const std::string found =
        "; no element's backward step balances this node, where the current of its part returns "
        "to " +
        element_name(network, &feeder) + ", and current leaves the part through earth: " + through;
    if (ties >= 2)
        return found +
               "; the part's groundings close a loop through earth (a neutral grounded at a "
               "second point, or grounded beside a shunt line's capacitance to earth), which the "
               "sweeps cannot solve, as they hold this node where it started; Newton can solve "
               "it";
    return found +
           "; the part's only tie to earth is away from this node, which the sweeps hold where it "
           "started, so they cannot find the potentials at which no current flows through it: "
           "tie the part to earth at this node, or solve it by Newton";
}

// The larger of |Re| and |Im| of a sum of port currents, as the balances are measured.
double imbalance(const Complex& sum) {
    return std::max(std::abs(sum.real()), std::abs(sum.imag()));
}

// Where the current of a part goes when it does not all return to the node where it should, no
// current leaving the part through earth: an element of the node's galvanic part whose port
// currents, group by group (Element::potential_group), do not sum to zero; or else another node of
// the part that does not balance and where no part's current returns, with its own cause; or else
// a second node of the part where current returns to what feeds it, which does not balance
// either.
std::string where_the_current_goes(const ElectricalNetwork& network, NodeParts& galvanic,
                                   const Connection& node, double allowance) {
    const int part = galvanic.of(&node);
    struct Group {
        Complex sum{0.0, 0.0};
        bool in_part = false;
    };
    std::vector<Group> groups;
    for (const Element* element : network.elements) {
        for_each_grouped_port(*element, groups, [&](Group& group, const Port& port) {
            group.sum += port.current;
            group.in_part = group.in_part || galvanic.of(port.connection.get()) == part;
        });
        for (const Group& group : groups)
            if (group.in_part && !(imbalance(group.sum) <= allowance))
                return element_name(network, element) + " does not conserve current";
    }
    // The other nodes of the part that do not balance, those where no current returns first.
    std::size_t second_return = network.connections.size();
    for (std::size_t k = 0; k < network.connections.size(); ++k) {
        const Connection& other = *network.connections[k];
        if (&other == &node || other.grounded || galvanic.of(&other) != part) continue;
        Complex sum(0.0, 0.0);
        for (const Port* port : other.ports) sum += port->current;
        if (imbalance(sum) <= allowance) continue;
        if (std::none_of(other.ports.begin(), other.ports.end(),
                         [](const Port* p) { return returns_current(*p); }))
            return "the currents at " + node_name(network, k) + " do not balance either" +
                   unbalanced_node_cause(network, k, allowance);
        second_return = std::min(second_return, k);
    }
    if (second_return < network.connections.size()) {
        const Connection& other = *network.connections[second_return];
        const Port* returning = *std::find_if(other.ports.begin(), other.ports.end(),
                                              [](const Port* p) { return returns_current(*p); });
        return "the part has a second return, " + node_name(network, second_return) + ", to " +
               element_name(network, returning->element) +
               ", which does not balance either: two sources or transformers feed the part, and "
               "the sweeps, which hold each return where it started, cannot share its current "
               "between them; solve it by Newton";
    }
    return "an element of the part does not conserve current";
}

// Whether the port's element moves the port's node in its forward step: the node it feeds, or any
// node of a delta potential reference, which shifts all its nodes together.
bool moves_node(const Port& port) {
    return port.element->takes_balance_current(port_index(port)) ||
           dynamic_cast<const DeltaPotentialRef*>(port.element) != nullptr;
}

// A node of element e whose potential moves after e's steps have taken its currents, in every
// sweep: one that two forward steps drive (each undoes the other's move, so the node settles only
// sweep by sweep), or one that the forward step of an element listed after e moves. As "; node k
// (...) is ...", "" when there is none.
std::string moved_after_its_steps(const ElectricalNetwork& network, std::size_t e) {
    const auto after = network.elements.begin() + static_cast<std::ptrdiff_t>(e) + 1;
    const char* const lag =
        ", so that the currents it shows lag that move by more than its law allows at this "
        "tolerance: solve to a tighter one, or by Newton";
    for (const Port& port : network.elements[e]->ports) {
        const Connection& node = *port.connection;
        if (node.grounded) continue;
        std::vector<const Port*> movers;
        for (const Port* member : node.ports)
            if (moves_node(*member)) movers.push_back(member);
        if (movers.size() >= 2)
            return "; " + name_of(network, &node) + " is driven by two forward steps, those of " +
                   element_name(network, movers[0]->element) + " and " +
                   element_name(network, movers[1]->element) +
                   ", and moves in every sweep after its steps" + lag;
        for (const Port* mover : movers)
            if (std::find(after, network.elements.end(), mover->element) != network.elements.end())
                return "; " + name_of(network, &node) +
                       " is moved after its steps in every "
                       "sweep, by the forward step of " +
                       element_name(network, mover->element) + ", listed after it" + lag;
    }
    return "";
}

}  // namespace

std::string unbalanced_node_cause(const ElectricalNetwork& network, std::size_t k,
                                  double allowance) {
    const Connection& node = *network.connections[k];
    NodeParts parts = conducting_parts(network);
    const std::vector<bool> fed = fed_parts(network, parts);
    const int part = parts.of(&node);
    if (!holds_source(fed, part)) return no_source;
    if (takes_balance(node)) {
        const ListingCheck listing(network);
        std::string misordered = listing.misordered_at(node);
        if (!misordered.empty()) return not_upstream_first + misordered;
        const std::string shorted = shorted_at(network, node);
        if (!shorted.empty()) return shorted;
        return not_upstream_first + listing.misordered();
    }
    for (const Port* port : node.ports)
        if (is_shunt_common_port(*port))
            return "; it is the common node of a shunt line, which the sweeps take at 0 V, so that "
                   "only a grounded one balances: ground it, or solve by Newton";
    if (node.ports.size() == 1)
        return "; " + port_name(network, *node.ports.front()) +
               " is its only member: that port is joined to nothing else, so the current its "
               "law gives there has nowhere to flow; join it to the network";
    // Where the current of a part returns to what feeds it, the balance holds only if none of the
    // part's current went to earth. The ties are those of the node's galvanic part alone: a
    // transformer's other side is a part of its own.
    const auto returning = std::find_if(node.ports.begin(), node.ports.end(),
                                        [](const Port* p) { return returns_current(*p); });
    if (returning == node.ports.end())
        return "; no element's backward step balances this node and no forward step drives it: "
               "nothing feeds it (no source's phase, no branch's far side), so the sweeps hold it "
               "where it started, and the currents of the elements that meet there (loads in "
               "series, the near sides of branches) do not cancel at that potential; feed it "
               "through a branch, or solve by Newton";
    NodeParts galvanic = galvanic_parts(network);
    const std::vector<EarthPath> ties = earth_paths(network, galvanic, galvanic.of(&node));
    std::vector<EarthPath> carrying;
    for (const EarthPath& tie : ties)
        if (tie.current > allowance) carrying.push_back(tie);
    if (!carrying.empty())
        return current_through_earth(network, *(*returning)->element, carrying, ties.size());
    return "; no element's backward step balances this node, so it balances only if every current "
           "of its part returns through it, and they do not: " +
           where_the_current_goes(network, galvanic, node, allowance);
}

int first_lone_load(const ElectricalNetwork& network) {
    for (std::size_t e = 0; e < network.elements.size(); ++e) {
        const Element& element = *network.elements[e];
        if (element.supply() == Element::Supply::load && joined_to_nothing(element))
            return static_cast<int>(e);
    }
    return -1;
}

std::string lone_load_refusal(const ElectricalNetwork& network, std::size_t e) {
    return "2 " + capitalized(element_name(network, network.elements[e])) +
           " is joined to nothing: its ports share their nodes with no other element, so no "
           "voltage source feeds it; join the element to the network. ";
}

std::string law_failure_cause(const ElectricalNetwork& network, std::size_t e) {
    NodeParts parts = conducting_parts(network);
    const std::vector<bool> fed = fed_parts(network, parts);
    for (const Port& port : network.elements[e]->ports) {
        const int part = parts.of(port.connection.get());
        if (part >= 0 && !holds_source(fed, part)) return no_source;
    }
    const std::string misordered = ListingCheck(network).misordered(*network.elements[e]);
    if (!misordered.empty()) return not_upstream_first + misordered;
    if (const auto* line = dynamic_cast<const ShuntLine*>(network.elements[e]))
        if (!line->extra_port->connection->grounded)
            return "; its common node, " + name_of(network, line->extra_port->connection.get()) +
                   ", is not grounded, and the sweeps take it at 0 V: ground it, or solve by "
                   "Newton";
    for (const Port& port : network.elements[e]->ports)
        if (port.connection->grounded &&
            network.elements[e]->takes_balance_current(port_index(port)))
            return fmt::format(
                "; its port {} lies on a grounded node, whose balance its backward step takes: "
                "the current it gives that port is what earth takes in from every other element, "
                "which its law gives at best only once the sweeps have settled (a conductor "
                "earthed "
                "at both ends): solve by Newton",
                port_index(port));
    const std::string moved = moved_after_its_steps(network, e);
    if (!moved.empty()) return moved;
    return "; its own backward step left currents that its law does not give at the potentials "
           "its nodes settled at";
}

}  // namespace meshvolt
