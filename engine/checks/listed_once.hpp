// The rule for an element listed more than once in a network: refused.
//
// Listed twice, an element would enter the network twice: its variables and equations would take
// two places in the solver's layout, and a voltage source or a closed switch would fix the same
// voltages twice, leaving its currents undetermined (a singular Jacobian). A load would be
// gathered twice but its currents counted once at its nodes. No element kind is counted twice on
// purpose, so the network refuses the list instead.
#pragma once

#include <vector>

#include "model/element.hpp"

namespace meshvolt {

// Throws std::invalid_argument when an element appears twice in `elements`, naming its type and
// the first two positions that hold it:
//     "A CyVoltageSource is listed twice in the network, at positions 1 and 6: list each element
//     once. "
void check_listed_once(const std::vector<Element*>& elements);

}  // namespace meshvolt
