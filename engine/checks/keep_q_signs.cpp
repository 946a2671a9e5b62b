/*
 * Notes each phase or pair of the network's star and delta flexible loads whose parameter records
 * a request sign, with the active power it asks now. Later, for one node, it compares the notes of
 * loads at that node with the power asked then, and names the first whose sign has flipped.
 */
#include "checks/keep_q_signs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "loads/flexible_load.hpp"
#include "checks/node_names.hpp"

namespace meshvolt {

namespace {

// The comparison of the law: σ = -1 when the requested P is below 0.
bool negative(double active_power) { return active_power < 0.0; }

// Parameter i and powers[i] are taken as the same phase; request keeps a pointer so a later call
// reads the value then, while active_power is the real part read now.
template <class T>
void append_requests(const AbstractFlexibleLoad<T>& load, const char* phase_kind,
                     std::vector<KeepQRequest>& requests) {
    for (std::size_t i = 0; i < load.parameters.size(); ++i)
        if (load.parameters[i]->records_request_sign())
            requests.push_back(
                {&load, phase_kind, i, &load.powers[i], load.powers[i].get().real()});
}

bool joined_to(const Element& element, const Connection* node) {
    return std::any_of(element.ports.begin(), element.ports.end(),
                       [node](const Port& port) { return port.connection.get() == node; });
}

}  // namespace

std::vector<KeepQRequest> keep_q_requests(const ElectricalNetwork& network) {
    std::vector<KeepQRequest> requests;
    for (const Element* element : network.elements) {
        // Star loads are tried before delta ones; any other element kind adds nothing.
        if (const auto* star = dynamic_cast<const FlexibleLoad*>(element))
            append_requests(*star, "phase", requests);
        else if (const auto* delta = dynamic_cast<const DeltaFlexibleLoad*>(element))
            append_requests(*delta, "pair", requests);
    }
    return requests;
}

std::string keep_q_sign_change(const ElectricalNetwork& network,
                               const std::vector<KeepQRequest>& recorded, std::size_t node) {
    const Connection* connection = network.connections[node].get();
    for (const KeepQRequest& request : recorded) {
        // Pointer identity: only notes of loads with a port on this very node are compared.
        if (!joined_to(*request.load, connection)) continue;
        const double now = request.request->get().real();
        // Zero counts as non-negative on both sides: a note of 0 W with 0.5 W now passes, one of
        // -1 W with 0 W now is named.
        if (negative(now) == negative(request.active_power)) continue;
        return fmt::format(
            "; {} asks {} {} for {:.6g} W, but the \"keep_q\" projection of its law took the sign "
            "of the active power from the {:.6g} W asked when the solver recorded its tape, and "
            "the tape keeps that sign: a new solver takes the new sign",
            element_name(network, request.load), request.phase_kind, request.phase, now,
            request.active_power);
    }
    return "";
}

}  // namespace meshvolt
