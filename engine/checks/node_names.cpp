/*
 * Turns a network's elements, ports, nodes and solver-layout entries into the names its messages
 * use. An element is named by its position in the network's element list and a type name read from
 * RTTI. Ports and nodes build on that name, a node taking the name of its first member port.
 * layout_owner first decides whether a layout index falls in the node block or in an element's
 * block, then names that owner.
 */
#include "checks/node_names.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

namespace meshvolt {

std::string element_type_name(const Element& element) {
    const char* mangled = typeid(element).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, so std::free releases it; when status is not 0 the
    // pointer is null and the mangled name is used instead.
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    const std::string full = status == 0 ? demangled.get() : mangled;
    const std::string engine_namespace = "meshvolt::";
    if (full.compare(0, engine_namespace.size(), engine_namespace) != 0) return full;
    const std::string name = full.substr(engine_namespace.size());
    // Only a name directly in the namespace, made of letters and digits, gets the prefix; a nested
    // or template name keeps its ':' or '<' and is returned whole.
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    return plain ? "Cy" + name : full;
}

std::string element_name(const ElectricalNetwork& network, const Element* element) {
    const auto& elements = network.elements;
    const auto it = std::find(elements.begin(), elements.end(), element);
    if (it == elements.end()) return "a " + element_type_name(*element) + " outside the network";
    return fmt::format("element {} ({})", it - elements.begin(), element_type_name(*element));
}

// Pointer difference inside the element's contiguous ports vector, so the port must be the one
// stored there, not a copy.
int port_index(const Port& port) { return static_cast<int>(&port - port.element->ports.data()); }

std::string port_name(const ElectricalNetwork& network, const Port& port) {
    return fmt::format("port {} of {}", port_index(port), element_name(network, port.element));
}

std::string node_name(const ElectricalNetwork& network, std::size_t k) {
    const Connection& node = *network.connections[k];
    if (node.ports.empty()) return fmt::format("node {}", k);
    return fmt::format("node {} ({})", k, port_name(network, *node.ports.front()));
}

LayoutOwner layout_owner(const ElectricalNetwork& network, const ValueLayout& layout,
                         std::int64_t index) {
    // Entries below the first element's start form the node block, two entries per node: indexes 4
    // and 5 both map to free_nodes[2].
    if (index < layout.variable_starts.front()) {
        const Connection* node = layout.free_nodes[static_cast<std::size_t>(index / 2)];
        const auto& nodes = network.connections;
        const auto it = std::find_if(nodes.begin(), nodes.end(),
                                     [node](const auto& listed) { return listed.get() == node; });
        if (it == nodes.end()) return {true, "a node that left the network"};
        return {true, node_name(network, static_cast<std::size_t>(it - nodes.begin()))};
    }
    // Element e's variables end where variable_starts[e + 1] begins.
    const auto ends = layout.variable_starts.begin() + 1;
    // Example: starts {10, 14, 14, 20} give ends {14, 14, 20}; index 14 finds the 20 at position
    // 2, so element 2 owns it, element 1 having no entries.
    const auto owner = std::upper_bound(ends, layout.variable_starts.end(), index);
    return {false, element_name(network, network.elements[static_cast<std::size_t>(owner - ends)])};
}

std::string capitalized(std::string clause) {
    // The unsigned char cast keeps toupper defined for bytes above 127.
    if (!clause.empty())
        clause[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(clause[0])));
    return clause;
}

}  // namespace meshvolt
