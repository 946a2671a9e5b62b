// What every solve checks of the network's nodes before it starts, since neither the tape nor a
// solver's layout follows a change of them:
//
//   1. the member ports of each of the network's nodes are those it had when the solver was made,
//      and each node that was free then is free still: a join, a disconnection or a grounding since
//      then is in neither the solver's layout nor its recorded balances. A port that moved into a
//      node the network does not list (the other side of a join absorbed its node) left its node;
//      a port that came in joined it, whichever side absorbed. The order of the members does not
//      matter (a port that left its node and joined it again is back). Each port of a listed
//      element is, besides, still in the node it pointed to (one that did not list it, when the
//      element was disconnected, is joined again only by a join that moves the port to another
//      node, which the network does not list). The network itself keeps
//      its nodes as it was built on them, and a solver is made on it only while they pass the same
//      check, but for the ports of unlisted elements that left: the network records no balance,
//      and its nodes are right without them;
//   2. every port of the network's elements is a member of its node, where that node is free: the
//      currents of a port that disconnect() took out of its node would enter no balance;
//   3. every element joined to a free node of the network is one of the network's elements: the
//      currents of an element left out of the list would enter no balance, and the solve would
//      ignore it.
//
// A port of an unlisted element on a node that was grounded already takes part in none of them: a
// grounded node has no balance, so such a port (a second potential reference on a grounded node,
// say) changes nothing that a solve computes. So do the ports of listed elements on grounded
// nodes for check 2.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "solvers/network.hpp"

namespace meshvolt {

class NodeLayoutCheck {
  public:
    NodeLayoutCheck() = default;
    // Keeps the members of the network's nodes as they are now.
    explicit NodeLayoutCheck(const ElectricalNetwork& network);

    // Whether a port of an unlisted element that left a node counts as a change.
    enum class UnlistedLeaving { counts, ignored };
    // What failed of check 1, as a clause for a solver's message ("port p of element e
    // (CyPowerLoad) joined node k (...)", or "... left node k (...)"), "" when it passes.
    // `network` is the one the members were kept of, in all three checks.
    std::string change(const ElectricalNetwork& network,
                       UnlistedLeaving unlisted_leaving = UnlistedLeaving::counts) const;
    // What failed of check 2 ("element e (CyPowerLoad) was disconnected: its port p is in no
    // node"), "" when it passes.
    std::string disconnected_port(const ElectricalNetwork& network) const;
    // What failed of check 3 ("a CyPowerLoad outside the network is joined to node k (...) by its
    // port p"), "" when it passes.
    std::string unlisted_member(const ElectricalNetwork& network) const;

  private:
    // Whether a member port takes part: any member of a free node, a listed one of a grounded node.
    bool takes_part(const Connection& node, const Port& port) const;
    // Whether node k's members that take part are those kept, in order.
    bool unchanged(const Connection& node, std::size_t k) const;
    // The members that take part, of the node at a position of the network's node list.
    std::vector<const Port*> members(const ElectricalNetwork& network, std::size_t node) const;

    std::unordered_set<const Element*> listed_;
    // The members of node k as they were: members_[starts_[k]] .. members_[starts_[k + 1] - 1],
    // each with its element, which is read only when listed (an unlisted one may be gone since).
    struct Member {
        const Port* port;
        const Element* element;
    };
    std::vector<std::size_t> starts_;
    std::vector<Member> members_;
    // Whether node k was grounded when the members were kept (a node never turns free again).
    std::vector<bool> grounded_;
    // The node each port of the listed elements pointed to, element after element.
    std::vector<const Connection*> port_nodes_;
};

}  // namespace meshvolt
