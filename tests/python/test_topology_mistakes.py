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
    # A new network and solver take the change in (the new load listed). A phase shorted to earth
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
