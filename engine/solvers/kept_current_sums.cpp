/*
 * Lists the nodes that several ports read by their balance current, and keeps those nodes' current
 * sums for one backward sweep. The constructor sums each node's member ports and points the node
 * at its sum. Around each element's step, backward_step takes the element's listed ports out of
 * the sums and puts their new currents back. The destructor points the nodes at nothing again.
 */
#include "solvers/kept_current_sums.hpp"

#include <unordered_map>

namespace meshvolt {

std::vector<Connection*> nodes_read_by_several(const ElectricalNetwork& network) {
    std::unordered_map<const Connection*, int> readers;
    std::vector<Connection*> nodes;
    for (const Element* element : network.elements)
        for (int p = 0; p < element->port_count(); ++p) {
            if (!element->takes_balance_current(p)) continue;
            Connection* node = element->ports[static_cast<std::size_t>(p)].connection.get();
            // A node is added once, when its second reading port is met; a third or later reader
            // changes nothing.
            if (++readers[node] == 2) nodes.push_back(node);
        }
    return nodes;
}

KeptCurrentSums::KeptCurrentSums(const std::vector<Connection*>& nodes)
    : nodes_(nodes),
      sums_(nodes.size()) {
    for (std::size_t k = 0; k < nodes_.size(); ++k) {
        for (const Port* port : nodes_[k]->ports) sums_[k].outside += port->current;
        nodes_[k]->kept_current_sum = &sums_[k];
    }
}

KeptCurrentSums::~KeptCurrentSums() {
    for (Connection* node : nodes_) node->kept_current_sum = nullptr;
}

void KeptCurrentSums::backward_step(Element& element) {
    // With no kept node there is no bookkeeping, and the step is the element's own.
    if (nodes_.empty()) {
        element.backward_step();
        return;
    }
    // A port that its node does not list takes no part in the node's sum.
    for (Port& port : element.ports)
        if (NodeCurrentSum* sum = port.connection->kept_current_sum) {
            // The constructor summed only the node's listed ports, so only those are taken out;
            // `element` marks whose step the sum now leaves out.
            if (port.listed) sum->outside -= port.current;
            sum->element = &element;
        }
    element.backward_step();
    for (Port& port : element.ports)
        if (NodeCurrentSum* sum = port.connection->kept_current_sum) {
            if (port.listed) sum->outside += port.current;
            sum->element = nullptr;
        }
}

}  // namespace meshvolt
