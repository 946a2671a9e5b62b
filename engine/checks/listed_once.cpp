/*
 * Refuses a list in which one element object appears twice, comparing by address in one pass.
 */
#include "checks/listed_once.hpp"

#include <cstddef>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "checks/node_names.hpp"

namespace meshvolt {

void check_listed_once(const std::vector<Element*>& elements) {
    std::unordered_map<const Element*, std::size_t> first_position;
    first_position.reserve(elements.size());
    for (std::size_t k = 0; k < elements.size(); ++k) {
        // emplace keeps the first position, so an element at 1 and 6 fails at k = 6 and reports 1
        // and 6; the throw means a third copy is never reached.
        const auto [it, added] = first_position.emplace(elements[k], k);
        if (!added)
            throw std::invalid_argument(fmt::format(
                "A {} is listed twice in the network, at positions {} and {}: list each element "
                "once. ",
                element_type_name(*elements[k]), it->second, k));
    }
}

}  // namespace meshvolt
