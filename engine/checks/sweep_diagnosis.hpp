// Why an answer of the backward-forward sweeps fails a check: the cause that the network's layout
// and the currents the sweeps left show, given as the tail of the refusal.
//
// The sweeps solve a radial network listed upstream first. At each free node one port, that of the
// branch or source that feeds it, takes its current from the node's balance in the backward sweep
// (Element::takes_balance_current), and the forward sweep drives the node's potential from
// upstream. The node where a part's current returns to what feeds it (a star source's neutral, a
// single-phase transformer's LV terminal b, which a regulator behind it shares as its common
// terminal, when that node is not grounded) has no such port: it balances only if every current
// of the part comes back to it, so any current that leaves the part through earth and returns
// elsewhere leaves it unbalanced, and the sweeps, which never move that node, cannot find the
// potential at which the loop through earth would carry the right current. Newton solves such a
// part. The part here is galvanic: a transformer's two sides are two parts, each with its own ties
// to earth.
#pragma once

#include <cstddef>
#include <string>

#include "solvers/network.hpp"

namespace meshvolt {

// The cause of a free node (position in network.connections) whose currents sum to more than
// `allowance`, as "; " and a clause:
//   the node's part holds no voltage source;
//   a port of the node takes its balance: the elements are probably not listed upstream first,
//   with a pair of elements that the layout shows listed the wrong way round where it shows one
//   (an element that passes current through a node listed before the one that feeds the node),
//   at this node first; or, where none is at this node, an element with a second port on the node
//   it feeds there (a short across it);
//   none does and the node is the common node of a shunt line, which only a grounding balances;
//   the node's only member is one port: that port is joined to nothing else;
//   none does, the current of its part returns there to what feeds it (named) and current leaves
//   the node's galvanic part through earth: groundings that close a loop through earth, or a part
//   tied to earth only away from the node, named with the current each carries from the part and
//   the node where it ties into the part;
//   none does and no port of the node is where its part's current returns: nothing feeds the
//   node, which the sweeps hold where it started (loads in series, say);
//   none does otherwise, no current leaving through earth: the element of the part that does not
//   conserve current, or else another node of the part that does not balance and where no current
//   returns, with its own cause, or else a second return of the part (two sources or transformers
//   feeding one galvanic part) that does not balance either.
std::string unbalanced_node_cause(const ElectricalNetwork& network, std::size_t node,
                                  double allowance);

// The position in network.elements of the first load (Element::supply) that is joined to nothing
// (node_parts.hpp), -1 when none is. Nothing feeds such a load, so no answer of the sweeps holds
// it, and its law at the 0 V its nodes start at is not finite: the sweeps refuse it before they
// start. The layout alone decides it.
int first_lone_load(const ElectricalNetwork& network);

// The sweeps' refusal of that load (position e): "2 Element e (CyPowerLoad) is joined to nothing:
// its ports share their nodes with no other element, so no voltage source feeds it; join the
// element to the network. ", as Newton words it.
std::string lone_load_refusal(const ElectricalNetwork& network, std::size_t e);

// The cause of an element (position in network.elements) whose port currents follow its law
// neither at the final potentials nor at those of the last backward sweep, as "; " and a clause:
// its part holds no voltage source; or the elements are not listed upstream first, where the
// layout shows a pair listed the wrong way round (at the element's own nodes first), as the
// node-balance cause words it; or the element is a shunt line whose common node is not grounded,
// which the sweeps take at 0 V; or a port of it whose node's balance its backward step takes lies
// on a grounded node (a conductor earthed at both ends); or a node of it moves in every sweep after
// its steps, driven by two forward steps (a transformer's and a delta potential reference's, a
// source's and a branch's) or moved by that of an element listed after it; or else its own
// backward step does not follow its law.
std::string law_failure_cause(const ElectricalNetwork& network, std::size_t element);

}  // namespace meshvolt
