"""A newcomer's topology mistakes get a clear error from every solver, never a silent answer: an
element joined to the network but not listed, a join or a disconnection after the solver was made,
a load port joined to nothing, a load joined to nothing at all (named so by every solver). Sound
networks with ports that are meant to float (a star load's neutral) still solve. Messages name
elements with their type."""

import gc

import numpy as np
import pytest

from meshvolt import ohmweave
from module_support import balanced, carray, network_of, star_supply

PHASES = balanced(230)

SOLVERS = {
    "Newton-Goldstein": lambda network: ohmweave.CyNewtonGoldstein(network, False, 0.1, 0.9, True),
    "backward-forward": lambda network: ohmweave.CyBackwardForward(network),
}
CODE = {"Newton-Goldstein": "1 ", "backward-forward": "2 "}
MADE = {"Newton-Goldstein": "recorded its tape", "backward-forward": "was created"}


def feeder():
    """A 230 V four-wire source on a head bus (its neutral the reference), a four-wire line to a
    bus and a 3 kW load from phase a to the neutral there. Elements: source 0, reference 1, head 2,
    line 3, bus 4, load 5; the bus holds nodes 4 to 7 (phases a, b, c, neutral)."""
    supply, head = star_supply(PHASES)
    z = (0.2 + 0.1j) * np.eye(4) + 0.05j * (1 - np.eye(4))
    line = ohmweave.CySimplifiedLine(4, carray(*z.ravel()))
    bus = ohmweave.CyBus(4, carray(*PHASES, 0))
    line.connect_side(head, [(k, k) for k in range(4)], True)
    line.connect_side(bus, [(k, k) for k in range(4)], False)
    load = ohmweave.CyPowerLoad(2, carray(3000))
    bus.connect(load, [(0, 0), (3, 1)])
    return [*supply, line, bus, load]


def second_load():
    return ohmweave.CyPowerLoad(2, carray(5000))


def refusal(method, elements, tolerance=1e-9):
    with pytest.raises(RuntimeError) as error:
        SOLVERS[method](network_of(elements)).solve_load_flow(50, tolerance)
    return str(error.value)


@pytest.mark.parametrize("method", SOLVERS)
def test_an_element_joined_to_the_network_but_not_listed_is_refused(method):
    # Before, the solve succeeded and the 5 kW load showed 0 A: the bus never saw it.
    elements = feeder()
    load = second_load()
    elements[4].connect(load, [(1, 0), (3, 1)])
    assert refusal(method, elements) == (
        CODE[method] + "A CyPowerLoad outside the network is joined to node 5 (port 1 of element 4 "
        "(CyBus)) by its port 0, but it is not among the network's elements: list it among them, "
        "or disconnect it. ")
    # Listed, it takes its 5 kW at its voltage.
    solver = SOLVERS[method](network_of(elements + [load]))
    assert solver.solve_load_flow(50, 1e-9)[1] <= 1e-9
    u = load.get_port_potential(0) - load.get_port_potential(1)
    assert abs(u * np.conj(load.get_port_current(0)) - 5000) <= 1e-5


@pytest.mark.parametrize("method", SOLVERS)
def test_a_potential_reference_outside_the_network_on_a_grounded_node_is_left_alone(method):
    # A grounded node has no balance: an unlisted reference there changes nothing a solve computes.
    elements = feeder()
    elements[0].connect(ohmweave.CyPotentialRef(), [(3, 0)])  # the source's grounded neutral
    assert SOLVERS[method](network_of(elements)).solve_load_flow(50, 1e-9)[1] <= 1e-9


@pytest.mark.parametrize("change", ["join", "disconnect", "ground"])
@pytest.mark.parametrize("method", SOLVERS)
def test_nodes_changed_after_the_solver_was_made_are_refused(method, change):
    # Before, a join gave (0, 1.8e-13) with the new load at 0 A, and a disconnection Newton's
    # message about recorded equations that overflow.
    elements = feeder()
    solver = SOLVERS[method](network_of(elements))
    assert solver.solve_load_flow(50, 1e-9)[1] <= 1e-9
    if change == "join":
        load = second_load()
        elements[4].connect(load, [(1, 0), (3, 1)])
        elements.append(load)
        what = ("port 0 of a CyPowerLoad outside the network joined node 5 (port 1 of element 4 "
                "(CyBus))")
    elif change == "disconnect":
        elements[5].disconnect()
        del elements[5]  # a disconnected element is left out of the network built next
        what = "port 0 of element 5 (CyPowerLoad) left node 4 (port 0 of element 4 (CyBus))"
    else:
        # A reference outside the network grounds phase b at the bus. Before, Newton refused with
        # a balance at the head that did not say why, and the sweeps ran to their limit.
        elements[4].connect(ohmweave.CyPotentialRef(), [(1, 0)])
        what = "node 5 (port 1 of element 4 (CyBus)) was grounded"
    expected = (CODE[method] + "The nodes of the network changed after the solver " + MADE[method] +
                ": " + what + "; a solver keeps the nodes it was made on, so build a new network "
                "and a new solver on it. ")
    for _ in range(2):  # and again: the refusal holds while the layout does
        with pytest.raises(RuntimeError) as error:
            solver.solve_load_flow(50, 1e-9)
        assert str(error.value) == expected
    # A new network and solver take the change in (the new load listed, the disconnected one
    # not). A phase shorted to earth
    # at the bus is Newton's to solve: the sweeps stop at the iteration limit on a bolted fault.
    rebuilt = SOLVERS["Newton-Goldstein" if change == "ground" else method](network_of(elements))
    assert rebuilt.solve_load_flow(50, 1e-9)[1] <= 1e-9


@pytest.mark.parametrize("method", SOLVERS)
def test_a_source_phase_grounded_after_the_solver_was_made_is_refused(method):
    # A source feeding an admittance load on its own nodes, phase a grounded afterwards: every
    # node that changed is grounded, so no balance showed it, and Newton returned (0, 0.0) with
    # 0 V across a 230 V source.
    source = ohmweave.CyVoltageSource(3, carray(*PHASES[:2]))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 2)])
    load = ohmweave.CyAdmittanceLoad(3, carray(0.1, 0.1))
    source.connect(load, [(k, k) for k in range(3)])
    solver = SOLVERS[method](network_of([source, reference, load]))
    assert solver.solve_load_flow(20, 1e-8)[1] <= 1e-8
    source.connect(ohmweave.CyPotentialRef(), [(0, 0)])
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(20, 1e-8)
    assert str(error.value).startswith(
        CODE[method] + "The nodes of the network changed after the solver " + MADE[method] +
        ": node 0 (port 0 of element 0 (CyVoltageSource)) was grounded; "), error.value


def test_an_unlisted_element_that_was_joined_and_is_gone_is_not_read():
    # The solver kept the unlisted load's port among the bus node's members; once the load is
    # deleted its ports leave the node, and the refusal names it without reading it.
    elements = feeder()
    load = second_load()
    elements[4].connect(load, [(1, 0), (3, 1)])
    solver = SOLVERS["Newton-Goldstein"](network_of(elements))
    del load
    gc.collect()
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(50, 1e-9)
    assert str(error.value).startswith(
        "1 The nodes of the network changed after the solver recorded its tape: a port of an "
        "element outside the network left node 5 (port 1 of element 4 (CyBus))"), error.value


@pytest.mark.parametrize("method", SOLVERS)
def test_a_load_port_joined_to_nothing_is_named(method):
    # The 5 kW load's neutral left alone: its current must vanish, which I = conj(S/U) does only
    # as |U| grows without end. Before, Newton reported success after 31 iterations with the port
    # at 5·10¹¹ V and the load drawing 10⁻⁸ A.
    elements = feeder()
    load = second_load()
    elements[4].connect(load, [(1, 0)])
    message = refusal(method, elements + [load])
    port = "port 1 of element 6 (CyPowerLoad)"
    if method == "Newton-Goldstein":
        assert message.startswith(
            "1 The residual is within the tolerance, but the answer is not a solution: it ran off "
            "to unbounded potentials at node 8 (" + port + "), "), message
        assert message.endswith("; " + port + " is joined to nothing else: join it to the "
                                "network. "), message
    else:
        assert message.startswith(
            "2 The sweeps settled, but the answer is not a solution: the currents at node 8 (" +
            port + ") do not balance"), message
        assert message.endswith("; " + port + " is its only member: that port is joined to "
                                "nothing else, so the current its law gives there has nowhere to "
                                "flow; join it to the network. "), message


@pytest.mark.parametrize("tolerance", [1e-9, 1e-6, 1e-3])
def test_newton_names_the_lone_port_at_every_tolerance(tolerance):
    # The looser the tolerance, the sooner the run-off stops: at 10⁻³ A near 5·10⁶ V, still more
    # than a thousand times the network's 230 V.
    elements = feeder()
    load = second_load()
    elements[4].connect(load, [(1, 0)])
    assert "ran off to unbounded potentials" in refusal("Newton-Goldstein", elements + [load],
                                                        tolerance)


def test_a_load_joined_to_nothing_is_named_by_newton():
    # Before: "the part of the network at node 8 ... has no potential reference", true but not the
    # fix.
    assert refusal("Newton-Goldstein", feeder() + [second_load()]) == (
        "1 Element 6 (CyPowerLoad) is joined to nothing: its ports share their nodes with no other "
        "element, so the part of the network at node 8 (port 0 of element 6 (CyPowerLoad)) has no "
        "potential reference; join the element to the network. ")


@pytest.mark.parametrize("make", [
    second_load,
    lambda: ohmweave.CyPowerLoad(2, carray(5000 + 1000j)),
    lambda: ohmweave.CyCurrentLoad(2, carray(3)),
    lambda: ohmweave.CyAdmittanceLoad(2, carray(0.1)),
    lambda: ohmweave.CyDeltaPowerLoad(3, carray(100, 100, 100)),
], ids=["5 kW", "5 kW and 1 kvar", "current", "admittance", "delta"])
def test_a_load_joined_to_nothing_is_named_by_the_sweeps(make):
    # Before: "2 NaN value encountered at iteration 1. ", or, for the load that also takes reactive
    # power, "... the current of port 0 of element 6 (CyPowerLoad) is not finite. ", which say
    # nothing of the cause.
    load = make()
    assert refusal("backward-forward", feeder() + [load]) == (
        "2 Element 6 (" + type(load).__name__ + ") is joined to nothing: its ports share their "
        "nodes with no other element, so no voltage source feeds it; join the element to the "
        "network. ")


@pytest.mark.parametrize("kind", ["admittance", "power"])
@pytest.mark.parametrize("admittances", [(0.05, 0.05, 0.05), (0.05, 0.02 - 0.01j, 0.08j)],
                         ids=["balanced", "unbalanced"])
def test_a_star_load_with_a_floating_neutral_still_solves(kind, admittances):
    # The neutral node's only member is the load's neutral port: its current is 0, and the law
    # puts the neutral where Σ I_k = 0 (for admittances, V_n = Σ Y_k·V_k / Σ Y_k), among the
    # phases' potentials, not off to infinity.
    elements = feeder()
    y = np.array(admittances)
    if kind == "admittance":
        load = ohmweave.CyAdmittanceLoad(4, carray(*y))
    else:
        load = ohmweave.CyPowerLoad(4, carray(*(np.conj(y) * 230 ** 2)))
    elements[4].connect(load, [(0, 0), (1, 1), (2, 2)])
    solver = SOLVERS["Newton-Goldstein"](network_of(elements + [load]))
    assert solver.solve_load_flow(50, 1e-9)[1] <= 1e-9
    v = load.get_potentials(4)
    assert abs(load.get_port_current(3)) <= 1e-9
    if kind == "admittance":
        assert abs(v[3] - np.sum(y * v[:3]) / np.sum(y)) <= 1e-9
    assert abs(v[3]) < 230


MAKERS = [
    lambda: ohmweave.CyBus(2, carray(0, 0)),
    lambda: ohmweave.CyGround(),
    lambda: ohmweave.CyDeltaPotentialRef(2),
    lambda: ohmweave.CyVoltageSource(2, carray(230)),
    lambda: ohmweave.CyDeltaVoltageSource(2, carray(230)),
    lambda: ohmweave.CySwitch(1),
    lambda: ohmweave.CyOpenSwitch(1),
    lambda: ohmweave.CySimplifiedLine(1, carray(0.1)),
    lambda: ohmweave.CyShuntLine(1, carray(1e-6j), carray(0.1)),
    lambda: ohmweave.CyPowerLoad(2, carray(100)),
    lambda: ohmweave.CyDeltaPowerLoad(2, carray(100, 100)),
    lambda: ohmweave.CyAdmittanceLoad(2, carray(0.1)),
    lambda: ohmweave.CyDeltaAdmittanceLoad(2, carray(0.1, 0.1)),
    lambda: ohmweave.CyCurrentLoad(2, carray(1)),
    lambda: ohmweave.CyDeltaCurrentLoad(2, carray(1, 1)),
    lambda: ohmweave.CyLoadBalancer(0.05 + 0.02j, 0.001, 1.0),
    lambda: ohmweave.CySingleTransformer(0.1 + 0.2j, 1e-5, 1),
    lambda: ohmweave.CyCenterTransformer(0.1 + 0.2j, 1e-5, 1),
    lambda: ohmweave.CyThreePhaseTransformer(3, 4, "D", "y", 0.1 + 0.2j, 1e-5, 0.02, 11),
    lambda: ohmweave.CySingleVoltageRegulator(0.02 + 0.05j, 1e-4, 230, 0.1, 100, 0),
]


@pytest.mark.parametrize("make", MAKERS, ids=lambda make: type(make()).__name__)
def test_messages_give_each_element_its_type(make):
    element = make()
    elements = feeder()
    elements[4].connect(element, [(1, 0)])
    assert refusal("Newton-Goldstein", elements).startswith(
        "1 A " + type(element).__name__ + " outside the network is joined to node 5 "), element


# --- joins after a disconnection, after the network was built ------------------------------------

def power_of(load):
    """The power the single-phase load takes, U·conj(I) with U across its two ports."""
    u = load.get_port_potential(0) - load.get_port_potential(1)
    return u * np.conj(load.get_port_current(0))


@pytest.mark.parametrize("method", SOLVERS)
def test_a_load_disconnected_and_joined_again_takes_its_power_through_the_line(method):
    # Before, the join did nothing: the load's ports stayed out of the bus's nodes, and the solve
    # succeeded with the load drawing 13 A that no line carried.
    elements = feeder()
    bus, load = elements[4], elements[5]
    load.disconnect()
    bus.connect(load, [(0, 0), (3, 1)])
    assert SOLVERS[method](network_of(elements)).solve_load_flow(50, 1e-9)[1] <= 1e-9
    assert abs(power_of(load) - 3000) <= 1e-6
    line_out = elements[3].get_port_current(4)  # side 2, phase a: into the line from the bus
    assert abs(line_out + load.get_port_current(0)) <= 1e-9
    assert abs(load.get_port_current(0)) > 13


def test_a_load_moved_to_another_bus_joins_that_bus_alone():
    # Before, the port still pointed at the first bus's node, so the second join merged the two
    # buses: b1 read b2's 100 V, and the load read a node that listed nobody.
    b1, b2 = ohmweave.CyBus(2, carray(230, 0)), ohmweave.CyBus(2, carray(100, 0))
    load = second_load()
    b1.connect(load, [(0, 0), (1, 1)])
    load.disconnect()
    b2.connect(load, [(0, 0), (1, 1)])
    assert b1.get_potentials(2).tolist() == [230, 0]
    assert load.get_potentials(2).tolist() == [100, 0]
    b2.initialize_potentials(carray(120, 1))
    assert load.get_potentials(2).tolist() == [120, 1]  # a member of b2's nodes
    assert b1.get_potentials(2).tolist() == [230, 0]
    # Before the new join the disconnected port reads its old node.
    other = second_load()
    b1.connect(other, [(0, 0)])
    other.disconnect()
    b1.initialize_potentials(carray(231, 0))
    assert other.get_port_potential(0) == 231


@pytest.mark.parametrize("method", SOLVERS)
def test_a_load_moved_to_the_head_bus_is_fed_there(method):
    elements = feeder()
    head, line, load = elements[2], elements[3], elements[5]
    load.disconnect()
    head.connect(load, [(0, 0), (3, 1)])
    assert SOLVERS[method](network_of(elements)).solve_load_flow(50, 1e-9)[1] <= 1e-9
    # At the source's own 230 V, and the line to the empty bus carries nothing.
    assert abs(load.get_port_current(0) - 3000 / 230) <= 1e-9
    assert np.abs(line.get_currents(8)).max() <= 1e-9


def test_a_potential_reference_joined_again_grounds_its_new_node():
    bus = ohmweave.CyBus(2, carray(5, 6))
    reference = ohmweave.CyPotentialRef()
    reference.connect(bus, [(0, 1)])
    reference.disconnect()
    other = ohmweave.CyBus(2, carray(7, 8))
    other.connect(reference, [(1, 0)])
    assert other.get_potentials(2).tolist() == [7, 0]
    bus.initialize_potentials(carray(1, 2))  # the bus's node stays grounded, and apart from other
    assert bus.get_potentials(2).tolist() == [1, 0]
    assert other.get_potentials(2).tolist() == [7, 0]


def lv_behind_a_transformer():
    """A 11.5 kV source phase to earth, a single-phase 11.5 kV/230 V transformer and a 2 kW load on
    its LV bus, whose b terminal is earthed: [source, reference, head, transformer, lv, lv_ref,
    load]."""
    head = ohmweave.CyBus(2, carray(11.5e3, 0))
    source = ohmweave.CyVoltageSource(2, carray(11.5e3))
    reference = ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(reference, [(1, 0)])
    transformer = ohmweave.CySingleTransformer(0.02 + 0.04j, 1e-7, 0.02)
    transformer.connect_side(head, [(0, 0), (1, 1)], True)
    lv = ohmweave.CyBus(2, carray(230, 0))
    transformer.connect_side(lv, [(0, 0), (1, 1)], False)
    lv_ref = ohmweave.CyPotentialRef()
    lv.connect(lv_ref, [(1, 0)])
    load = ohmweave.CyPowerLoad(2, carray(2000))
    lv.connect(load, [(0, 0), (1, 1)])
    return [source, reference, head, transformer, lv, lv_ref, load]


@pytest.mark.parametrize("case", [(feeder, 5, "CyPowerLoad"),
                                  (lv_behind_a_transformer, 3, "CySingleTransformer")],
                         ids=["star load", "transformer"])
@pytest.mark.parametrize("method", SOLVERS)
def test_a_disconnected_element_still_listed_is_refused(method, case):
    # Before, the solve succeeded with the element's currents in no balance: the load showed
    # 13 A that nothing supplied, the transformer 10 kA while the LV load sat unfed at 0 V.
    build, position, type_name = case
    elements = build()
    elements[position].disconnect()
    assert refusal(method, elements) == (
        f"{CODE[method]}Element {position} ({type_name}) was disconnected: its port 0 is in no "
        "node, so its currents would enter no balance: build the network without it, or join it "
        "again and build a new network. ")


def test_the_transformer_fixture_is_sound():
    for method in SOLVERS:
        elements = lv_behind_a_transformer()
        assert SOLVERS[method](network_of(elements)).solve_load_flow(50, 1e-9)[1] <= 1e-9
        assert abs(power_of(elements[6]) - 2000) <= 1e-6


ALL4 = [(k, k) for k in range(4)]


def bus_with_load():
    """The issue's layout: a 230 V four-wire source on a bus, its neutral the reference, and a
    3-phase 1 kW-a-phase star load on the bus: [source, reference, bus, load]."""
    supply, bus = star_supply(PHASES)
    load = ohmweave.CyPowerLoad(4, carray(1000, 1000, 1000))
    bus.connect(load, ALL4)
    return [*supply, load]


JOINS_AFTER_THE_NETWORK = {
    # A second bus absorbs the bus's nodes, or the bus absorbs the second bus's.
    "other bus absorbs": lambda bus, other: other.connect(bus, ALL4),
    "bus absorbs other bus": lambda bus, other: bus.connect(other, ALL4),
}


@pytest.mark.parametrize("join", JOINS_AFTER_THE_NETWORK)
@pytest.mark.parametrize("method", SOLVERS)
def test_a_join_after_the_network_was_built_is_refused_when_a_solver_is_made(method, join):
    # Before, a solver made afterwards recorded the nodes the network had gathered, emptied by the
    # join: Newton reported (0, 0.0) with 4.6 A unbalanced at each phase, and the sweeps ignored an
    # 11.5 A load joined to the bus. Whichever side absorbs, the network no longer holds the nodes
    # its elements are in.
    elements = bus_with_load()
    network = network_of(elements)
    bus = elements[2]
    extra = ohmweave.CyPowerLoad(4, carray(2645, 2645, 2645))
    JOINS_AFTER_THE_NETWORK[join](bus, extra)
    with pytest.raises(RuntimeError) as error:
        SOLVERS[method](network)
    message = str(error.value)
    assert message.startswith(CODE[method] + "The nodes of the network changed after the network "
                              "was built: "), message
    assert message.endswith("; a network keeps the nodes it was built on, so build a new network "
                            "and a new solver on it. "), message
    # Built again with the extra load listed, the source feeds both: 3645 W a phase at 230 V. (The
    # nodes the load's absorbed start from its 0 V: the bus starts them again.)
    bus.initialize_potentials(carray(*PHASES, 0))
    rebuilt = elements + [extra]
    assert SOLVERS[method](network_of(rebuilt)).solve_load_flow(50, 1e-9)[1] <= 1e-9
    assert np.abs(elements[0].get_currents(3)) == pytest.approx([3645 / 230] * 3, rel=1e-9)


@pytest.mark.parametrize("method", SOLVERS)
def test_a_join_of_two_buses_after_the_network_was_built_is_refused_either_way(method):
    for join in JOINS_AFTER_THE_NETWORK.values():
        elements = bus_with_load()
        network = network_of(elements)
        other = ohmweave.CyBus(4, carray(*PHASES, 0))
        join(elements[2], other)
        with pytest.raises(RuntimeError, match="changed after the network was built"):
            SOLVERS[method](network)


@pytest.mark.parametrize("method", SOLVERS)
def test_an_unlisted_element_that_leaves_after_the_network_was_built_changes_nothing(method):
    # The network records no balance: once the unlisted load is gone its nodes are right again.
    elements = bus_with_load()
    extra = second_load()
    elements[2].connect(extra, [(0, 0), (3, 1)])
    network = network_of(elements)
    extra.disconnect()
    assert SOLVERS[method](network).solve_load_flow(50, 1e-9)[1] <= 1e-9


def huge_part(kind):
    """A separate part of the network whose source (1e300 V) or load (1e300 VA) dwarfs every value
    of the feeder."""
    supply, bus = star_supply(PHASES)
    if kind == "source":
        supply[0].update_voltages(carray(1e300, 1e300, 1e300))
        return supply
    load = ohmweave.CyPowerLoad(4, carray(1e300, 1e300, 1e300))
    bus.connect(load, ALL4)
    return supply + [load]


def phase_switched_to_earth():
    """The feeder with phase a of the bus switched to its grounded neutral by a closed switch."""
    supply, bus = star_supply(PHASES)
    switch = ohmweave.CySwitch(1)
    switch.connect_side(bus, [(0, 0)], True)
    switch.connect_side(bus, [(0, 3)], False)
    return supply + [switch]


@pytest.mark.parametrize("kind", ["source", "load"])
def test_a_huge_value_in_another_part_relaxes_no_check_of_this_one(kind):
    # The allowances were 1e-9 of the largest potential and current of the whole network: a
    # 1e300 V source or 1e300 VA load in a separate part let the sweeps report success with a
    # switch 230 V apart, or with 13 A unbalanced when listed downstream first.
    message = refusal("backward-forward", phase_switched_to_earth() + huge_part(kind))
    assert "the equations of element 3 (CySwitch) do not hold at the final potentials: they are " \
           "230 V off" in message, message
    message = refusal("backward-forward", feeder()[::-1] + huge_part(kind))
    assert "do not balance" in message and "not listed upstream first" in message, message
    elements = feeder()
    load = second_load()
    elements[4].connect(load, [(1, 0)])  # its neutral joined to nothing: Newton runs it off
    message = refusal("Newton-Goldstein", elements + [load] + huge_part(kind))
    assert "ran off to unbounded potentials at node 8" in message, message


@pytest.mark.parametrize("where", ["its bus", "a bus outside the network"])
@pytest.mark.parametrize("method", SOLVERS)
def test_an_element_listed_disconnected_and_joined_again_needs_a_new_network(method, where):
    # Before, a port joined again into a node the network did not list escaped every check: the
    # network, built while the port was in no node, saw no member of its own nodes change.
    elements = feeder()
    load = elements[5]
    load.disconnect()
    network = network_of(elements)
    target = elements[4] if where == "its bus" else ohmweave.CyBus(4, carray(*PHASES, 0))
    target.connect(load, [(0, 0), (3, 1)])
    with pytest.raises(RuntimeError) as error:
        SOLVERS[method](network)
    what = ("port 0 of element 5 (CyPowerLoad) joined node 4 (port 0 of element 4 (CyBus))"
            if where == "its bus" else
            "port 0 of element 5 (CyPowerLoad) joined a node outside the network")
    assert str(error.value) == (
        CODE[method] + "The nodes of the network changed after the network was built: " + what +
        "; a network keeps the nodes it was built on, so build a new network and a new solver on "
        "it. ")
    if where == "its bus":
        assert SOLVERS[method](network_of(elements)).solve_load_flow(50, 1e-9)[1] <= 1e-9
        assert abs(power_of(load) - 3000) <= 1e-6
