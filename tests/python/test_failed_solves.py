"""What a failed solve leaves. A solve that meets a value that is not finite puts the network back
where it started, so that once the value is repaired the same solver, a new solver and a new
network over the same elements solve as if the failure had not happened.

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
