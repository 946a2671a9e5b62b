// Parts of a network's free nodes: a union-find over the nodes that the elements' ports reach. The
// caller joins the nodes that an element ties together; a grounded node belongs to no part, so it
// ties nothing to anything.
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "solvers/network.hpp"

namespace meshvolt {

class NodeParts {
  public:
    // The part of a free node, met for the first time or not; -1 for a grounded one.
    int of(const Connection* node) {
        if (node->grounded) return -1;
        const auto [it, added] = index_.emplace(node, static_cast<int>(parent_.size()));
        if (added) parent_.push_back(it->second);
        return root(it->second);
    }
    // One part of the two; nothing when either is -1.
    void join(int a, int b) {
        if (a >= 0 && b >= 0) parent_[root(a)] = root(b);
    }
    // The part that a part number returned earlier belongs to now.
    int root(int k) {
        while (parent_[k] != k) k = parent_[k] = parent_[parent_[k]];
        return k;
    }
    // The number of free nodes met: part numbers are below it.
    std::size_t size() const { return parent_.size(); }

  private:
    std::unordered_map<const Connection*, int> index_;
    std::vector<int> parent_;
};

// Whether the element is joined to nothing: its ports share their nodes with no port of another
// element (an element without ports is not).
inline bool joined_to_nothing(const Element& element) {
    const auto own = [&element](const Port* member) { return member->element == &element; };
    return !element.ports.empty() &&
           std::all_of(element.ports.begin(), element.ports.end(), [&own](const Port& port) {
               return std::all_of(port.connection->ports.begin(), port.connection->ports.end(),
                                  own);
           });
}

// Calls visit(group, port) for each port of the element that lies in one of its potential groups
// (Element::potential_group), with `groups` emptied first and grown to one entry per group.
template <class Group, class Visit>
void for_each_grouped_port(const Element& element, std::vector<Group>& groups, Visit visit) {
    groups.clear();
    for (int p = 0; p < element.port_count(); ++p) {
        const int g = element.potential_group(p);
        if (g < 0) continue;
        const auto index = static_cast<std::size_t>(g);
        if (index >= groups.size()) groups.resize(index + 1);
        visit(groups[index], element.ports[static_cast<std::size_t>(p)]);
    }
}

// The parts through which current flows: the free nodes of the network's elements, joined by every
// element that passes current between its ports (Element::joins_its_ports). A port that
// disconnect() took out of its node joins nothing: its currents reach no node.
inline NodeParts conducting_parts(const ElectricalNetwork& network) {
    NodeParts parts;
    for (const Element* element : network.elements) {
        int first = -1;
        for (const Port& port : element->ports) {
            const int part = parts.of(port.connection.get());
            if (!element->joins_its_ports() || !port.listed) continue;
            if (first < 0) first = part;
            parts.join(part, first);
        }
    }
    return parts;
}

// The galvanically separate parts: the free nodes of the network's elements, joined by each group
// of an element's ports whose potentials its laws compare (Element::potential_group), so that a
// transformer's two sides lie in two parts. A port that disconnect() took out of its node joins
// nothing.
inline NodeParts galvanic_parts(const ElectricalNetwork& network) {
    NodeParts parts;
    std::vector<int> firsts;
    for (const Element* element : network.elements) {
        firsts.clear();
        for (int p = 0; p < element->port_count(); ++p) {
            const int part = parts.of(element->ports[static_cast<std::size_t>(p)].connection.get());
            const int group = element->potential_group(p);
            if (group < 0 || !element->ports[static_cast<std::size_t>(p)].listed) continue;
            if (static_cast<std::size_t>(group) >= firsts.size()) firsts.resize(group + 1, -1);
            int& first = firsts[static_cast<std::size_t>(group)];
            if (first < 0) first = part;
            parts.join(part, first);
        }
    }
    return parts;
}

// Whether each part of conducting_parts(network) holds a port of a voltage source
// (Element::supply), by part number: a part's root, as `of` gives it from now on.
inline std::vector<bool> fed_parts(const ElectricalNetwork& network, NodeParts& parts) {
    std::vector<bool> fed(parts.size(), false);
    for (const Element* element : network.elements) {
        if (element->supply() != Element::Supply::source) continue;
        for (const Port& port : element->ports) {
            const int part = parts.of(port.connection.get());
            if (part >= 0) fed[static_cast<std::size_t>(part)] = true;
        }
    }
    return fed;
}

}  // namespace meshvolt
