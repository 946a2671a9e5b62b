/*
 * Snapshots a network's nodes when a solver is made: per node, its member ports that take part,
 * whether it was grounded, and the node each listed element's port pointed to. change compares the
 * network with that snapshot: new groundings first, then per node an in-order match, and only on a
 * mismatch a sorted comparison that names a joined port before a departed one; last, the ports'
 * nodes. disconnected_port and unlisted_member read only listed_ and the network now. Each call
 * needs the same network, since position k indexes both the snapshot and network.connections.
 */
#include "checks/node_layout_check.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "checks/node_names.hpp"

namespace meshvolt {

NodeLayoutCheck::NodeLayoutCheck(const ElectricalNetwork& network)
    : listed_(network.elements.begin(), network.elements.end()) {
    // The leading 0 gives starts_ one entry more than there are nodes, so node k's members always
    // span starts_[k] to starts_[k + 1].
    starts_.push_back(0);
    for (const auto& node : network.connections) {
        grounded_.push_back(node->grounded);
        for (const Port* port : node->ports)
            if (takes_part(*node, *port)) members_.push_back({port, port->element});
        starts_.push_back(members_.size());
    }
    // Filled element after element, port after port; change walks it in the same order.
    for (const Element* element : network.elements)
        for (const Port& port : element->ports) port_nodes_.push_back(port.connection.get());
}

bool NodeLayoutCheck::takes_part(const Connection& node, const Port& port) const {
    // On a grounded node only ports of listed elements count; a second potential reference from
    // outside the list is ignored there.
    return !node.grounded || listed_.count(port.element) != 0;
}

bool NodeLayoutCheck::unchanged(const Connection& node, std::size_t k) const {
    std::size_t next = starts_[k];
    for (const Port* port : node.ports) {
        if (!takes_part(node, *port)) continue;
        // Fails when the node now has more taking part than kept, or a different port at the same
        // place.
        if (next == starts_[k + 1] || members_[next].port != port) return false;
        ++next;
    }
    // Fails when fewer remain than were kept.
    return next == starts_[k + 1];
}

std::vector<const Port*> NodeLayoutCheck::members(const ElectricalNetwork& network,
                                                  std::size_t node) const {
    const Connection& connection = *network.connections[node];
    std::vector<const Port*> taking_part;
    for (const Port* port : connection.ports)
        if (takes_part(connection, *port)) taking_part.push_back(port);
    return taking_part;
}

std::string NodeLayoutCheck::change(const ElectricalNetwork& network,
                                    UnlistedLeaving unlisted_leaving) const {
    for (std::size_t k = 0; k < network.connections.size(); ++k) {
        // Grounding a free node takes its potential off the layout and its balance off the tape.
        if (network.connections[k]->grounded && !grounded_[k])
            return fmt::format("{} was grounded", node_name(network, k));
        // The cheap in-order match spares the sorting below for every unchanged node.
        if (unchanged(*network.connections[k], k)) continue;
        std::vector<const Port*> now = members(network, k);
        std::vector<const Port*> kept;
        for (std::size_t m = starts_[k]; m < starts_[k + 1]; ++m) kept.push_back(members_[m].port);
        // Sorting by address lets set_difference and binary_search work; the kept order is still
        // read from members_ to pick the first departure.
        std::sort(now.begin(), now.end());
        std::sort(kept.begin(), kept.end());
        std::vector<const Port*> joined;
        std::set_difference(now.begin(), now.end(), kept.begin(), kept.end(),
                            std::back_inserter(joined));
        // Joins are reported before departures, so a node that gained one port and lost another
        // names the join.
        if (!joined.empty())
            return fmt::format("{} joined {}", port_name(network, *joined.front()),
                               node_name(network, k));
        // The first member in the kept order that is gone.
        for (std::size_t m = starts_[k]; m < starts_[k + 1]; ++m) {
            const Member& member = members_[m];
            // A kept port still among the sorted current members has not left.
            if (std::binary_search(now.begin(), now.end(), member.port)) continue;
            // A listed element outlives the network; an unlisted one may be gone with its ports.
            const bool listed = listed_.count(member.element) != 0;
            if (!listed && unlisted_leaving == UnlistedLeaving::ignored) continue;
            return fmt::format("{} left {}",
                               listed ? port_name(network, *member.port)
                                      : std::string("a port of an element outside the network"),
                               node_name(network, k));
        }
        // The same members in another order: a port that left the node and joined it again.
    }
    // A port that moved to another of the network's nodes changed that node's members, which the
    // loop above found: one that moved now is in a node the network does not list.
    auto kept = port_nodes_.begin();
    // Advances one saved node per port, matching the constructor's element-then-port order.
    for (const Element* element : network.elements)
        for (const Port& port : element->ports)
            if (port.connection.get() != *kept++)
                return fmt::format("{} joined a node outside the network",
                                   port_name(network, port));
    return "";
}

std::string NodeLayoutCheck::disconnected_port(const ElectricalNetwork& network) const {
    // Ports on grounded nodes are skipped: such a node has no balance to miss their currents.
    for (const Element* element : network.elements)
        for (const Port& port : element->ports)
            if (!port.listed && !port.connection->grounded)
                return fmt::format("{} was disconnected: its port {} is in no node",
                                   element_name(network, element), port_index(port));
    return "";
}

// Reports the first unlisted element in node order, then member order; grounded nodes are skipped,
// as their ports enter no balance.
std::string NodeLayoutCheck::unlisted_member(const ElectricalNetwork& network) const {
    for (std::size_t k = 0; k < network.connections.size(); ++k) {
        const Connection& node = *network.connections[k];
        if (node.grounded) continue;
        for (const Port* port : node.ports)
            if (listed_.count(port->element) == 0)
                return fmt::format("{} is joined to {} by its port {}",
                                   element_name(network, port->element), node_name(network, k),
                                   port_index(*port));
    }
    return "";
}

}  // namespace meshvolt
