// The sign that a "keep_q" projection fixes on the tape (loads/flexible_parameter.hpp): its active
// power takes the sign of the requested active power by a comparison made while the tape is
// recorded, and the tape keeps the side it took. The plain-number law compares again at every
// call. After a request of the other sign, a Newton solver's recorded currents and its plain ones
// therefore disagree at the load, and its check of a converged answer finds the load's nodes
// unbalanced. A Newton solver notes the requests its tape was recorded with, so that its refusal
// can name the load and the cause instead.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "solvers/network.hpp"

namespace meshvolt {

// One phase (star) or pair (delta) of a flexible load whose law records a "keep_q" sign, and its
// requested active power when noted.
struct KeepQRequest {
    const Element* load;
    const char* phase_kind;  // "phase" or "pair"
    std::size_t phase;
    const ComplexVariable* request;  // the phase's theoretical power, read when needed
    double active_power;
};

// Every such phase of the network's flexible loads with its requested active power now, in
// element and phase order.
std::vector<KeepQRequest> keep_q_requests(const ElectricalNetwork& network);

// The clause, to follow an unbalanced node's description, that names the first of the `recorded`
// phases whose load has a port at node k (its position in network.connections) and whose request
// now has the other sign; "" when there is none.
std::string keep_q_sign_change(const ElectricalNetwork& network,
                               const std::vector<KeepQRequest>& recorded, std::size_t node);

}  // namespace meshvolt
