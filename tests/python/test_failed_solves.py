"""What a failed solve leaves and what it says. A solve that meets a value that is not finite puts
the network back where it started, so that once the value is repaired the same solver, a new
solver and a new network over the same elements solve as if the failure had not happened. Its
message names, after the coded text, the first thing that is not finite and why, or what in the
layout makes Newton's matrix singular.

The feeder is a newcomer's: a 7.2 kV four-wire star source whose neutral is the potential
reference, a line, and a bus with a 750 kW star constant-power load."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from meshvolt import ohmweave
from module_support import (balanced, carray, network_of, objects, raises_exactly,
                            single_phase_circuit)

SOLVERS = {
    "Newton": lambda network: ohmweave.CyNewton(network, False),
    "Newton-Goldstein": lambda network: ohmweave.CyNewtonGoldstein(network, False, 0.1, 0.9, True),
    "backward-forward": lambda network: ohmweave.CyBackwardForward(network),
}
NEWTON_SOLVERS = ["Newton", "Newton-Goldstein"]
NAN = complex("nan")
U = balanced(7200.0)
PHASE_POWER = 250e3


def feeder():
    """The 7.2 kV feeder, upstream first: [source, reference, head, line, far, load]; ports of
    each in `ports`."""
    source = ohmweave.CyVoltageSource(4, carray(*U))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 3)])
    head = ohmweave.CyBus(4, carray(*U, 0))
    head.connect(source, [(k, k) for k in range(4)])
    z = np.full((4, 4), 0.05j)
    np.fill_diagonal(z, 0.2 + 0.4j)
    line = ohmweave.CySimplifiedLine(4, z.astype(complex).ravel())
    far = ohmweave.CyBus(4, carray(*U, 0))
    line.connect_side(head, [(k, k) for k in range(4)], True)
    line.connect_side(far, [(k, k) for k in range(4)], False)
    load = ohmweave.CyPowerLoad(4, carray(*[PHASE_POWER] * 3))
    far.connect(load, [(k, k) for k in range(4)])
    elements = [source, reference, head, line, far, load]
    return SimpleNamespace(source=source, load=load, far=far, elements=elements,
                           ports=[4, 1, 4, 8, 4, 4], network=network_of(elements))


def shown(f):
    """Every port potential and current of the feeder's elements, as one array."""
    return np.concatenate([np.concatenate([e.get_potentials(n), e.get_currents(n)])
                           for e, n in zip(f.elements, f.ports)])


# A value that is not finite, written by the update a newcomer's data gave, and repaired by the
# one it should have given.
FAILURES = {
    "NaN set-point": (lambda f: f.load.update_powers(carray(NAN, PHASE_POWER, PHASE_POWER)),
                      lambda f: f.load.update_powers(carray(*[PHASE_POWER] * 3))),
    "infinite set-point": (lambda f: f.load.update_powers(carray(math.inf, 0, 0)),
                           lambda f: f.load.update_powers(carray(*[PHASE_POWER] * 3))),
    "NaN source voltage": (lambda f: f.source.update_voltages(carray(NAN, U[1], U[2])),
                           lambda f: f.source.update_voltages(carray(*U))),
}


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("method", SOLVERS)
def test_a_failed_solve_leaves_what_the_elements_show_as_it_found_it(method, failure):
    f = feeder()
    solver = SOLVERS[method](f.network)
    assert solver.solve_load_flow(50, 1e-8)[1] <= 1e-8
    before, variables = shown(f), solver.get_variables()
    spoil, _ = FAILURES[failure]
    spoil(f)
    with pytest.raises(RuntimeError, match="NaN value encountered at iteration"):
        solver.solve_load_flow(50, 1e-8)
    assert np.isfinite(shown(f)).all()
    np.testing.assert_array_equal(shown(f), before)
    np.testing.assert_array_equal(solver.get_variables(), variables)


def twin_runs(method, failure, follow_up):
    """Two copies of the feeder solved by the method: the first then fails on the spoilt value,
    which is repaired; both then solve by the follow-up. Returns, for the failed copy and then the
    other, the follow-up's (iterations, residual), what the elements show after it, and the first
    solver, kept alive all the while."""
    runs = []
    for fails in (True, False):
        f = feeder()
        solver = SOLVERS[method](f.network)
        solver.solve_load_flow(50, 1e-8)
        if fails:
            spoil, repair = FAILURES[failure]
            spoil(f)
            with pytest.raises(RuntimeError):
                solver.solve_load_flow(50, 1e-8)
            repair(f)
        if follow_up == "the same solver":
            then = solver
        elif follow_up == "a new network":
            then = ohmweave.CyNewton(network_of(f.elements), False)
        else:
            then = SOLVERS[follow_up](f.network)
        runs.append((then.solve_load_flow(50, 1e-8), shown(f), solver))
    return runs


@pytest.mark.parametrize("follow_up", ["the same solver", "Newton", "backward-forward",
                                       "a new network"])
@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("method", SOLVERS)
def test_after_the_repair_every_solver_solves_as_if_the_failure_had_not_happened(
        method, failure, follow_up):
    (failed_result, failed_shown, _), (twin_result, twin_shown, _) = twin_runs(
        method, failure, follow_up)
    assert failed_result == twin_result
    np.testing.assert_array_equal(failed_shown, twin_shown)
    # The repaired load takes its 750 kW: Σ V·conj(I) over its four ports.
    load = failed_shown[-8:]
    assert np.sum(load[:4] * np.conj(load[4:])) == pytest.approx(3 * PHASE_POWER, rel=1e-9)


def test_newton_at_its_iteration_limit_leaves_nothing_that_is_not_finite():
    # The NaN voltage reaches the potentials through the first step; the limit ends the solve
    # there, which is no error, and the network goes back to where the solve started.
    f = feeder()
    solver = ohmweave.CyNewton(f.network, False)
    solver.solve_load_flow(50, 1e-8)
    before = shown(f)
    FAILURES["NaN source voltage"][0](f)
    iterations, residual = solver.solve_load_flow(1, 1e-8)
    assert iterations == 1 and math.isnan(residual)
    np.testing.assert_array_equal(shown(f), before)


# --- what a failure names -----------------------------------------------------------------------

def head_and_tail(load, z=0.1 + 0.05j):
    """A 230 V source on a head bus, a line of impedance z to a tail bus and the single-phase load
    between the tail and the head's neutral: [head, source, reference, line, tail, load]."""
    elements = single_phase_circuit(5000, z).elements[:5]
    head, tail = elements[0], elements[4]
    tail.connect(load, [(0, 0)])
    head.connect(load, [(1, 1)])
    return elements + [load]


def nan_set_point():
    return head_and_tail(ohmweave.CyPowerLoad(2, carray(NAN)))


def zero_impedance_line():
    return head_and_tail(ohmweave.CyPowerLoad(2, carray(5000)), z=0)


def zero_impedance_shunt_line():
    # A second load fed through a shunt line of zero impedance, its common node on earth.
    elements = head_and_tail(ohmweave.CyPowerLoad(2, carray(5000)))
    head = elements[0]
    line = ohmweave.CyShuntLine(1, carray(1e-6j), carray(0))
    end = ohmweave.CyBus(1, carray(230))
    line.connect_side(head, [(0, 0)], True)
    line.connect_side(end, [(0, 0)], False)
    earth = ohmweave.CyPotentialRef()
    earth.connect(line, [(0, 2)])
    load = ohmweave.CyPowerLoad(2, carray(1000))
    end.connect(load, [(0, 0)])
    head.connect(load, [(1, 1)])
    return elements + [line, end, earth, load]


def load_on_the_source():
    # No bus with starting potentials on the source's phase: its node starts at 0 V.
    source = ohmweave.CyVoltageSource(2, carray(230))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 1)])
    load = ohmweave.CyPowerLoad(2, carray(5000))
    load.connect(source, [(0, 0), (1, 1)])
    return [source, reference, load]


def shorted_load():
    elements = head_and_tail(ohmweave.CyPowerLoad(2, carray(5000)))
    shorted = ohmweave.CyPowerLoad(2, carray(1000))
    elements[4].connect(shorted, [(0, 0), (0, 1)])
    return elements + [shorted]


def flexible_without_rating():
    constant = ohmweave.CyControl("constant", 0, 0, 0, 0, 1, 1)
    production = ohmweave.CyControl("p_max_u_production", 200, 210, 240, 250, 100, 1e-3)
    parameter = ohmweave.CyFlexibleParameter(
        production, constant, ohmweave.CyProjection("euclidean", 100, 1e-3), 0.0, -1000, 1000)
    return head_and_tail(ohmweave.CyFlexibleLoad(2, carray(-3000), objects(parameter)))


def balancer_without_magnetising_admittance():
    u = balanced(230.0)
    source = ohmweave.CyVoltageSource(4, carray(*u))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 3)])
    bus = ohmweave.CyBus(4, carray(*u, 0))
    bus.connect(source, [(k, k) for k in range(4)])
    balancer = ohmweave.CyLoadBalancer(0.01 + 0.01j, 0, 1.0)
    bus.connect(balancer, [(k, k) for k in range(4)])
    return [source, reference, bus, balancer]


ZERO_VOLTAGE = ("there is 0 V across its ports 0 and 1, where the current conj(S / U) of a "
                "constant-power load has no finite value: a node starts at 0 V unless a bus with "
                "starting potentials is joined to it (so do a voltage source's nodes), so join a "
                "CyBus with starting potentials to the load's nodes. ")

NOT_FINITE = [
    ("a NaN set-point", nan_set_point, SOLVERS,
     "Set-point 0 of element 5 (CyPowerLoad) is not finite: nan+0j. "),
    ("a constant-power load on a source's ports", load_on_the_source, SOLVERS,
     "The current that the law of element 2 (CyPowerLoad) gives at its port 0 is not finite: "
     "inf+nanj; " + ZERO_VOLTAGE),
    ("a load whose two ports are joined", shorted_load, SOLVERS,
     "The current that the law of element 6 (CyPowerLoad) gives at its port 0 is not finite: "
     "inf+nanj; its ports 0 and 1 are joined to one node, so there is always 0 V across them, "
     "where the current conj(S / U) of a constant-power load has no finite value: join them to "
     "different nodes. "),
    ("a zero-impedance line", zero_impedance_line, NEWTON_SOLVERS,
     "The admittance of element 3 (CySimplifiedLine) is not finite: inf+nanj; it is worked out "
     "from the line's impedance, which is zero or singular or holds a value that is not finite: "
     "a zero impedance has no admittance, and a CySwitch is the exact form of a connection "
     "without impedance. "),
    ("a zero-impedance shunt line", zero_impedance_shunt_line, NEWTON_SOLVERS,
     "An admittance matrix of element 6 (CyShuntLine) is not finite: nan+nanj; they are worked "
     "out from the line's impedance and shunt admittance: the impedance is zero or singular, or "
     "one of them holds a value that is not finite; a zero impedance has no admittance, and a "
     "CySwitch is the exact form of a connection without impedance. "),
    ("s_max = 0", flexible_without_rating, SOLVERS,
     "The current that the law of element 5 (CyFlexibleLoad) gives at its port 0 is not finite: "
     "nan+nanj; the s_max of the CyFlexibleParameter of its phase 0 is 0, and its laws divide by "
     "s_max. "),
    ("a load balancer with ym = 0", balancer_without_magnetising_admittance, SOLVERS,
     "The admittance matrix of element 3 (CyLoadBalancer) is not finite: nan+nanj; it is the "
     "inverse of the impedance matrix made from its z2, ym and k: ym or k is 0, that matrix is "
     "singular, or a value it was made from is not finite. "),
]


@pytest.mark.parametrize("name, build, methods, cause",
                         [(n, b, m, c) for n, b, m, c in NOT_FINITE],
                         ids=[case[0] for case in NOT_FINITE])
def test_a_failure_names_what_is_not_finite_and_why(name, build, methods, cause):
    for method in methods:
        solver = SOLVERS[method](network_of(build()))
        coded = ("2 NaN value encountered at iteration 1. " if method == "backward-forward"
                 else "1 NaN value encountered at iteration 0. ")
        raises_exactly(RuntimeError, coded + cause, lambda: solver.solve_load_flow(20, 1e-8))


def test_a_nan_that_the_first_step_spreads_is_named_where_the_step_started():
    # The source voltage enters no derivative: the first Jacobian is finite and the first step
    # carries the NaN into the potentials, where the second Jacobian meets it.
    f = feeder()
    f.source.update_voltages(carray(NAN, U[1], U[2]))
    solver = ohmweave.CyNewton(f.network, False)
    raises_exactly(RuntimeError, "1 NaN value encountered at iteration 1. Voltage 0 of element 0 "
                                 "(CyVoltageSource) is not finite: nan+0j. ",
                   lambda: solver.solve_load_flow(20, 1e-8))


def source_phase_on_its_neutral():
    source = ohmweave.CyVoltageSource(2, carray(230))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 1)])
    bus = ohmweave.CyBus(2, carray(230, 0))
    bus.connect(source, [(0, 0), (1, 1)])
    source.connect_ports(np.array([0, 1], dtype=np.int32))
    return [source, reference, bus]


def parallel_to_a_source(kind):
    """A second source, or a closed switch, across the phase and neutral of a 230 V source."""
    def build():
        source = ohmweave.CyVoltageSource(2, carray(230))
        reference = ohmweave.CyPotentialRef()
        reference.connect(source, [(0, 1)])
        bus = ohmweave.CyBus(2, carray(230, 0))
        bus.connect(source, [(0, 0), (1, 1)])
        if kind == "source":
            other = ohmweave.CyVoltageSource(2, carray(230))
            bus.connect(other, [(0, 0), (1, 1)])
        else:
            other = ohmweave.CySwitch(1)
            other.connect_side(bus, [(0, 0)], True)
            other.connect_side(bus, [(0, 1)], False)
        load = ohmweave.CyPowerLoad(2, carray(1000))
        bus.connect(load, [(0, 0), (1, 1)])
        return [source, reference, bus, other, load]
    return build


def regulator_fed_from_its_output():
    # The source holds the output at 230 V, the reference the regulator keeps: any tap within
    # its range leaves its equation at 0.
    regulator = ohmweave.CySingleVoltageRegulator(0.01 + 0.02j, 1e-6, 230.0, 0.1, 1e4, 0.0)
    source = ohmweave.CyVoltageSource(2, carray(230))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 1)])
    output = ohmweave.CyBus(2, carray(230, 0))
    output.connect(source, [(0, 0), (1, 1)])
    regulator.connect_side(output, [(0, 0), (1, 1)], False)
    feed = ohmweave.CyBus(2, carray(230, 0))
    regulator.connect_side(feed, [(0, 0), (1, 1)], True)
    return [source, reference, output, regulator, feed]


SINGULAR = [
    ("a source's phase on its own neutral", source_phase_on_its_neutral,
     "Element 0 (CyVoltageSource) fixes the voltage between its ports 0 and 1, which are joined "
     "to one node (a source's phase joined to its own neutral): its equation holds no potential "
     "and leaves its current undetermined. "),
    ("two sources in parallel", parallel_to_a_source("source"),
     "Element 3 (CyVoltageSource) fixes the voltage between its ports 0 and 1, which element 0 "
     "(CyVoltageSource) fixes already: the loop they close leaves the current around it "
     "undetermined. "),
    ("a closed switch across a source", parallel_to_a_source("switch"),
     "Element 3 (CySwitch) fixes the voltage between its ports 0 and 1, which element 0 "
     "(CyVoltageSource) fixes already: the loop they close leaves the current around it "
     "undetermined. "),
    ("a regulator fed from its output side", regulator_fed_from_its_output,
     "Element 3 (CySingleVoltageRegulator) is fed from its output side: the voltage across its "
     "output, ports 2 and 3, is fixed by element 0 (CyVoltageSource), so its tap, which holds "
     "that voltage, is not determined; feed it from its input side, ports 0 and 1. "),
]


@pytest.mark.parametrize("method", NEWTON_SOLVERS)
@pytest.mark.parametrize("name, build, cause", SINGULAR, ids=[case[0] for case in SINGULAR])
def test_a_singular_matrix_names_what_the_layout_shows(method, name, build, cause):
    solver = SOLVERS[method](network_of(build()))
    raises_exactly(RuntimeError, "1 Decomposition failed, singular matrix at iteration 0. " + cause,
                   lambda: solver.solve_load_flow(20, 1e-8))
