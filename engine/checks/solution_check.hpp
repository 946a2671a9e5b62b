// What a solver checks in plain numbers before it reports a residual within its tolerance, so that
// such a report always means "these potentials are the solution":
//
//   1. every node potential (read rule) and every port current of the network is finite;
//   2. every galvanically separate part of the network that holds a load also holds a voltage
//      source. Parts are the free nodes, joined by every element that passes current between its
//      ports (Element::joins_its_ports: lines, closed switches, loads, sources, transformers);
//      a grounded node fixes a potential but conducts nothing from one part to another;
//   3. Kirchhoff's current law at every free node, on the ports' plain currents:
//          max(|Re Σ I|, |Im Σ I|) ≤ absolute + 1e-9 · I_max
//      with I_max the largest |I| of any port in the node's part: the currents of the node's
//      ports carry the rounding of the laws that gave them, of the size of their element's larger
//      currents (the neutral current of a balanced load is a sum of three that cancel).
//
// Newton passes its tolerance as `absolute`: its residual bounds the balances of the recorded
// currents, and the relative term absorbs the rounding between the recorded and the plain-number
// laws. The overflow of |U|² on the tape, which drives recorded currents to 0 while the plain
// laws still give amperes, fails here. The sweeps pass 0: their backward sweep writes the current
// of each node's upstream port by the node-balance rule, so on a right answer every balance holds
// to rounding whatever the tolerance on the potentials; an element listed before its upstream
// element, or a part without a source, leaves a whole load current unbalanced. The sweeps check
// besides that each element's currents follow its law at the final potentials
// (element_law_check.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "solvers/network.hpp"

namespace meshvolt {

// The texts that make a failed check into a solver family's coded message:
//     prefix + <what failed, where> + <the hint of that check> + ". "
// The hint of an unbalanced node is the family's account of the cause at that node (position in
// network.connections), whose balance is off by more than `allowance`.
struct SolutionCheckTexts {
    const char* prefix;
    const char* unfed_hint;
    std::function<std::string(const ElectricalNetwork& network, std::size_t node, double allowance)>
        unbalanced_hint;
    // Whether the shown currents may be those of potentials the solve moved since (the sweeps': a
    // backward sweep computes them, then the forward sweep moves the potentials by up to the
    // tolerance). A node of a part that no source feeds whose shown currents do not balance is
    // then judged again on the currents its members' laws give at the final potentials, with the
    // rounding those laws carry: nothing drives a current there, and those currents decide whether
    // the potentials are a solution.
    bool shown_currents_may_be_stale = false;
};

// What the checks take from the layout alone. A solver keeps it from one solve to the next while
// the layout holds (solvers/layout_memo.hpp).
struct SolutionLayout {
    // Check 2: the position in the network's list of the first element that holds a load in a
    // part that no voltage source feeds; -1 when every loaded part is fed.
    int unfed_load = -1;
    // The conducting part (node_parts.hpp) of each node of the network, by its position in
    // network.connections, and of each port of its elements, element after element: a number
    // below part_count, -1 for a grounded node and for a port on one of an element that passes no
    // current between its ports. An element that passes current puts all its ports in its part.
    std::vector<int> node_part;
    std::vector<int> port_part;
    std::size_t part_count = 0;
    // The part of each element that passes current between its ports, by its position in the
    // network's list (-1 for the others, and for one whose ports all lie on grounded nodes), and
    // whether a voltage source feeds each part, by part number.
    std::vector<int> element_part;
    std::vector<bool> part_fed;
};
SolutionLayout lay_out_solution(const ElectricalNetwork& network);

// Throws std::runtime_error with the first failed check's message; returns when all pass.
// `layout` is lay_out_solution(network).
void check_solution(const ElectricalNetwork& network, double absolute_allowance,
                    const SolutionLayout& layout, const SolutionCheckTexts& texts);

// The relative term of the checks' rounding allowances: 1e-9 of the largest current or potential of
// what is judged, the currents of a node's part (its balance: each current carries the rounding of
// the larger ones its element's law summed, as a balanced load's neutral current does) or an
// element's own currents and potentials (its law, its equations), so that no value in another
// part of the network relaxes the check.
inline constexpr double relative_allowance = 1e-9;

// Whether any node potential or port current of the network holds a NaN part.
bool holds_nan(const ElectricalNetwork& network);

}  // namespace meshvolt
