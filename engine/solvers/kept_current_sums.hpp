// The node current sums a backward sweep keeps.
//
// A backward step takes a port's current from its node's balance: minus the sum of the currents of
// the node's other member ports (Port::balance_current). Summed afresh for every port that reads
// it, a node costs its member count per reading. Where one port reads a node that is one pass over
// its members per sweep; where many do, it is their number times the node's size: on a four-wire
// feeder whose neutral is earthed at every bus, the earth node has members all along the feeder and
// every line's neutral reads it, and a sweep costs the square of the feeder's length.
//
// A node that more than one port reads by its balance therefore keeps its sum for the sweep. The
// sum is taken once, when the sweep starts; before each element's backward step the currents of the
// element's own members are taken out of it, and after the step their new values are put back.
// Elements write the currents of their own ports only, so during an element's step the kept sum is
// exactly the sum of the members outside the element, and a reading adds the element's own other
// members to it: constant time. A sweep then costs time linear in the network.
//
// Rounding: a node that at most one port reads is summed member by member as before, and gives the
// same currents to the last bit. A kept sum adds the same currents in another order and takes the
// stepping element's out again, so the balance currents read from it may differ from a fresh sum
// by a few units in the last place of the largest partial sums of the node.
#pragma once

#include <vector>

#include "model/element.hpp"
#include "solvers/network.hpp"

namespace meshvolt {

// The nodes that the backward steps of the network's elements read by the balance rule through
// more than one port (Element::takes_balance_current), in order of first appearance (elements in
// order, ports in port order).
std::vector<Connection*> nodes_read_by_several(const ElectricalNetwork& network);

// Keeps the current sums of the given nodes for one backward sweep: from construction, which sums
// each node's members and points the node at its sum, to destruction, which points the nodes at
// nothing again, also when a step has thrown.
class KeptCurrentSums {
  public:
    explicit KeptCurrentSums(const std::vector<Connection*>& nodes);
    KeptCurrentSums(const KeptCurrentSums&) = delete;
    KeptCurrentSums& operator=(const KeptCurrentSums&) = delete;
    ~KeptCurrentSums();

    // The element's backward step, with the kept sums of its nodes leaving its own members out
    // while it runs.
    void backward_step(Element& element);

  private:
    std::vector<Connection*> nodes_;
    // One per node; never reallocated once the nodes point at them.
    std::vector<NodeCurrentSum> sums_;
};

}  // namespace meshvolt
