"""What a solve guarantees through the module: a long solve can be stopped (a pending signal is
handled between the iterations of every solver, its exception ends the solve, and the solver stays
usable); a Jacobian without entries ends in the coded decomposition failure instead of a solve that
never returns; an answer that is no solution raises instead of passing for converged; and the
sweeps go on while a source or a switch moves a node, so that they end on the load currents of
the final voltages; and Newton refuses a part of the network without a potential reference, such as
a transformer's LV side earthed by a ground alone."""

import re
import signal
import subprocess

import numpy as np
import pytest

from meshvolt import ohmweave
from module_support import (balanced, carray, network_of, raises_exactly, run_python,
                            single_phase_circuit, star_supply)

SOLVERS = {
    "Newton": lambda network: ohmweave.CyNewton(network, True),
    "Newton-Goldstein": lambda network: ohmweave.CyNewtonGoldstein(network, False, 0.1, 0.9, True),
    "backward-forward": lambda network: ohmweave.CyBackwardForward(network),
}


def single_phase_feeder():
    """A 230 V source, a 0.1 + 0.05j Ω line and a 5 kW load, listed upstream first."""
    f = single_phase_circuit(5000, 0.1 + 0.05j)
    return f.elements, f.load


@pytest.mark.parametrize("method", SOLVERS)
def test_a_signal_interrupts_a_solve_and_the_solver_stays_usable(method):
    elements, load = single_phase_feeder()
    solver = SOLVERS[method](network_of(elements))
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        # A negative tolerance never converges: without the signal this runs for hours.
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
        with pytest.raises(KeyboardInterrupt):
            solver.solve_load_flow(2**31 - 1, -1.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    iterations, residual = solver.solve_load_flow(100, 1e-9)
    assert residual <= 1e-9
    v, i = load.get_port_potential(0), load.get_port_current(0)
    assert abs(v * np.conj(i) - 5000) <= 1e-5  # the load takes its 5 kW


# A feeder of n buses behind a 230 V source, each bus taking 50 W through a 0.005 + 0.002j Ω
# two-wire line; the main thread solves a 200-bus one under a 2 ms timer whose handler sleeps for
# 0.5 ms, which hands the interpreter to a second thread that builds and solves 5-bus feeders by
# Newton meanwhile. The solves hold the tape between iterations, while the handler runs: a thread
# that waits for the tape must let go of the interpreter, or neither can go on. Last, a timer
# whose handler raises KeyboardInterrupt stops a solve while the second thread still solves.
HANDLER_AND_SECOND_THREAD = """
    import signal, threading, time
    import numpy as np
    from meshvolt import ohmweave

    def feeder(n):
        head = ohmweave.CyBus(2, np.array([230, 0], complex))
        source = ohmweave.CyVoltageSource(2, np.array([230], complex))
        reference = ohmweave.CyPotentialRef()
        head.connect(source, [(0, 0), (1, 1)])
        head.connect(reference, [(1, 0)])
        elements, upstream = [head, source, reference], head
        for _ in range(n):
            line = ohmweave.CySimplifiedLine(2, np.array([0.005 + 0.002j, 0, 0, 0.005 + 0.002j]))
            bus = ohmweave.CyBus(2, np.array([230, 0], complex))
            load = ohmweave.CyPowerLoad(2, np.array([50], complex))
            line.connect_side(upstream, [(0, 0), (1, 1)], True)
            line.connect_side(bus, [(0, 0), (1, 1)], False)
            bus.connect(load, [(0, 0), (1, 1)])
            elements += [line, bus, load]
            upstream = bus
        return ohmweave.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))

    stop = threading.Event()
    second_solves = []

    def second_thread():
        while not stop.is_set():
            network = feeder(5)
            second_solves.append(ohmweave.CyNewton(network, False).solve_load_flow(20, 1e-9))

    in_handler = []

    def sleeping_handler(signum, frame):
        # Not again while it sleeps: a busy machine could otherwise nest it without end.
        if not in_handler:
            in_handler.append(True)
            time.sleep(0.0005)
            in_handler.clear()

    solver = ohmweave.CyNewton(feeder(200), True)
    worker = threading.Thread(target=second_thread)
    worker.start()
    try:
        signal.signal(signal.SIGALRM, sleeping_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        for _ in range(30):
            assert solver.solve_load_flow(100, -1.0)[0] == 100
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            solver.solve_load_flow(2**31 - 1, -1.0)
        except KeyboardInterrupt:
            print("interrupted")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set()
        worker.join()
    iterations, residual = solver.solve_load_flow(20, 1e-9)
    print("solved", residual <= 1e-9, "beside", len(second_solves) > 0,
          all(residual <= 1e-9 for _, residual in second_solves))
"""


def test_a_signal_handler_that_hands_over_to_a_second_solving_thread_never_hangs():
    try:
        done = run_python(HANDLER_AND_SECOND_THREAD, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted", "solved True beside True True"]


def test_a_bus_alone_fails_to_decompose():
    bus = ohmweave.CyBus(11, carray(*[230] * 11))
    solver = ohmweave.CyNewton(network_of([bus]), False)
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(5, -1.0)
    assert str(error.value) == (
        "1 Decomposition failed, singular matrix at iteration 0. Nothing depends on the potential "
        "of node 0 (port 0 of element 0 (CyBus)): no element joined to it carries current or "
        "fixes it. ")


def test_sweeps_over_a_line_listed_after_its_load_raise():
    # The line's backward step runs before the load has written its 21.7 A: the first forward
    # sweep changes nothing, yet the tail node is unbalanced by the whole load current.
    elements, load = single_phase_feeder()
    head, source, reference, line, tail, load = elements
    solver = ohmweave.CyBackwardForward(network_of([head, source, reference, tail, load, line]))
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(100, 1e-9)
    message = str(error.value)
    assert message.startswith("2 The sweeps settled, but the answer is not a solution: the "
                              "currents at node 2 (port 0 of element 3 (CyBus)) do not balance: "
                              "they sum to 21.7391+0j A; the elements are probably not listed "
                              "upstream first"), message


def load_on_source(start, behind_switch):
    """A 230 V source on a head bus (phase, neutral on a reference) and a 0.1 S admittance load from
    a loaded node, starting at `start` volts, to that neutral: the head's phase node, or a tail node
    behind a closed switch (the head then starts at 230 V, so only the switch moves the load)."""
    head = ohmweave.CyBus(2, carray(230 if behind_switch else start, 0))
    source = ohmweave.CyVoltageSource(2, carray(230))
    reference = ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(reference, [(1, 0)])
    elements, loaded = [head, source, reference], head
    if behind_switch:
        switch, loaded = ohmweave.CySwitch(1), ohmweave.CyBus(1, carray(start))
        switch.connect_side(head, [(0, 0)], True)
        switch.connect_side(loaded, [(0, 0)], False)
        elements += [switch, loaded]
    load = ohmweave.CyAdmittanceLoad(2, carray(0.1))
    loaded.connect(load, [(0, 0)])
    head.connect(load, [(1, 1)])
    return elements + [load], source, load


@pytest.mark.parametrize("behind_switch", [False, True], ids=["on the source", "behind a switch"])
@pytest.mark.parametrize("start, voltage", [(200, 230), (230, 240)],
                         ids=["a first solve from 200 V", "a new source voltage"])
def test_sweeps_end_with_the_load_current_of_the_final_voltage(start, voltage, behind_switch):
    # The sweeps must go on after the source or the switch moved the load's node: the load then
    # carries 0.1 S times the source's voltage, not its current at the earlier potential.
    elements, source, load = load_on_source(start, behind_switch)
    solver = ohmweave.CyBackwardForward(network_of(elements))
    if voltage != 230:
        assert solver.solve_load_flow(10, 1e-9) == (1, 0.0)  # already at its 230 V
        source.update_voltages(carray(voltage))
    assert solver.solve_load_flow(10, 1e-9) == (2, 0.0)
    assert load.get_port_potential(0) == voltage
    assert abs(load.get_port_current(0) - 0.1 * voltage) < 1e-12


def test_sweeps_refuse_currents_that_no_law_gives_at_the_shown_potentials():
    # A shunt line with nothing but a 230 V bus on its common node: no source drives anything, the
    # sweeps leave every current at 0 and report no change, yet the line's shunt admittance takes
    # 2e-5 S · 230 V = 4.6 mA at the potentials it shows.
    line = ohmweave.CyShuntLine(1, carray(2e-5j), carray(0.2 + 0.1j))
    bus = ohmweave.CyBus(1, carray(230))
    bus.connect(line, [(0, 2)])
    solver = ohmweave.CyBackwardForward(network_of([line, bus]))
    raises_exactly(RuntimeError, (
        "2 The sweeps settled, but the answer is not a solution: the port currents of element 0 "
        "(CyShuntLine) do not follow its law: they are 0.0046 A off its law at the final "
        "potentials, and off it at the potentials of the last backward sweep too; the part of the "
        "network around it holds no voltage source, so nothing drives it. "),
        lambda: solver.solve_load_flow(200, 1e-10), "CyAbstractSolver.solve_load_flow")


def test_sweeps_refuse_a_source_whose_voltage_the_shown_potentials_do_not_hold():
    # Both ports of a 230 V source on the reference node: its forward step cannot move a grounded
    # node, so the sweeps see no change, but the source shows 0 V between its ports.
    source = ohmweave.CyVoltageSource(2, carray(230))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 0), (0, 1)])
    solver = ohmweave.CyBackwardForward(network_of([source, reference]))
    raises_exactly(RuntimeError, (
        "2 The sweeps settled, but the answer is not a solution: the equations of element 0 "
        "(CyVoltageSource) do not hold at the final potentials: they are 230 V off, as when its "
        "ports lie on grounded nodes that its forward step cannot move. "),
        lambda: solver.solve_load_flow(200, 1e-10), "CyAbstractSolver.solve_load_flow")


# --- the rounding that large admittances carry ---------------------------------------------------

U_FEEDER = balanced(2400)


def switched_feeder(z_switch, load_scale):
    """A 2.4 kV four-wire source (neutral referenced) on a bus, a switch written as a line of
    z_switch Ω per conductor to a second bus, a shunt line (common node grounded) to a third bus and
    a star constant-power load of load_scale · 750 kW there, listed upstream first; returns the
    elements and the three buses."""
    supply, head = star_supply(U_FEEDER)
    buses = [head, *(ohmweave.CyBus(4, carray(*U_FEEDER, 0)) for _ in range(2))]
    switch = ohmweave.CySimplifiedLine(4, carray(*(z_switch * np.eye(4)).ravel()))
    z = (0.3 + 0.6j) * np.eye(4) + (0.1 + 0.3j) * (1 - np.eye(4))
    line = ohmweave.CyShuntLine(4, carray(*(3e-6j * np.eye(4)).ravel()), carray(*z.ravel()))
    earth = ohmweave.CyPotentialRef()
    line.connect(earth, [(8, 0)])
    for branch, (upstream, downstream) in ((switch, buses[:2]), (line, buses[1:])):
        branch.connect_side(upstream, [(k, k) for k in range(4)], True)
        branch.connect_side(downstream, [(k, k) for k in range(4)], False)
    load = ohmweave.CyPowerLoad(4, carray(*[load_scale * 250e3] * 3))
    buses[2].connect(load, [(k, k) for k in range(4)])
    elements = [*supply, switch, buses[1], line, earth, buses[2], load]
    return elements, buses


@pytest.mark.parametrize("load_scale", [0, 0.1, 1, 5])
@pytest.mark.parametrize("z_switch", [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8])
def test_sweeps_accept_the_rounding_of_a_switch_written_as_a_line(z_switch, load_scale):
    # At 2.4 kV the switch's 1/z_switch S turns the last bit of each potential (4.5e-13 V) into up
    # to 4.5e-5 A at 1e-8 Ω, far beyond 1e-9 of the largest current: the law check must allow the
    # rounding the law itself carries, and the answer is Newton's to rounding.
    elements, buses = switched_feeder(z_switch, load_scale)
    iterations, change = ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(
        100, 1e-9)
    assert change <= 1e-9
    swept = np.concatenate([bus.get_potentials(4) for bus in buses])
    elements, buses = switched_feeder(z_switch, load_scale)
    ohmweave.CyNewton(network_of(elements), False).solve_load_flow(12, -1.0)  # to rounding
    newton = np.concatenate([bus.get_potentials(4) for bus in buses])
    assert np.max(np.abs(swept - newton)) <= 1e-9


@pytest.mark.parametrize("load_scale", [0, 1])
@pytest.mark.parametrize("z_switch", [1e-3, 1e-6, 1e-8])
def test_newton_reaches_and_passes_a_tolerance_above_the_rounding_of_its_largest_admittance(
        z_switch, load_scale):
    # Newton's residuals carry the same rounding, ε·|V|·|Y| through the switch (5e-5 A at 1e-8 Ω):
    # ten times it is a tolerance it reaches, and its plain-number check accepts what it reaches
    # (the plain laws are the recorded ones, operation for operation).
    tolerance = max(1e-8, 10 * np.finfo(float).eps * 2400 / z_switch)
    elements, _ = switched_feeder(z_switch, load_scale)
    iterations, residual = ohmweave.CyNewton(network_of(elements), False).solve_load_flow(
        20, tolerance)
    assert residual <= tolerance and iterations < 20


def test_sweeps_accept_an_unloaded_shunt_line():
    # Only its charging currents flow, 230 V · 4.3e-6 S ≈ 1 mA, fed through a line of 121 S whose
    # rounding (some 1e-12 A at 230 V) exceeds 1e-9 of them.
    head = ohmweave.CyBus(2, carray(230, 0))
    source = ohmweave.CyVoltageSource(2, carray(230))
    reference = ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(reference, [(1, 0)])
    feed = ohmweave.CySimplifiedLine(1, carray(0.002 + 0.008j))
    middle, tail = ohmweave.CyBus(2, carray(230, 0)), ohmweave.CyBus(2, carray(230, 0))
    feed.connect_side(head, [(0, 0)], True)
    feed.connect_side(middle, [(0, 0)], False)
    middle.connect(head, [(1, 1)])
    line = ohmweave.CyShuntLine(2, carray(4.3e-6j, 0, 0, 4.3e-6j),
                                carray(0.2 + 0.4j, 0.05 + 0.1j, 0.05 + 0.1j, 0.2 + 0.4j))
    earth = ohmweave.CyPotentialRef()
    line.connect_side(middle, [(0, 0), (1, 1)], True)
    line.connect_side(tail, [(0, 0), (1, 1)], False)
    line.connect(earth, [(4, 0)])
    elements = [head, source, reference, feed, middle, line, earth, tail]
    iterations, change = ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(
        100, 1e-10)
    assert change <= 1e-10
    # Half the shunt admittance at each end: the source delivers j·4.3e-6 S · 230 V in all.
    assert abs(source.get_port_current(0) + 4.3e-6j * 230) <= 1e-9


def sectioned_feeder(sections):
    """A 2.4 kV four-wire source (neutral referenced) on a bus, then a section per entry: a shunt
    line ("line", common node earthed) or a switch written as a line of 1e-6 Ω ("switch") to a new
    bus, each bus with a star constant-power load of 60 kW; listed upstream first."""
    supply, bus = star_supply(U_FEEDER)
    earth = supply[1]
    elements = list(supply)
    z = 0.2 * ((0.3 + 0.6j) * np.eye(4) + (0.1 + 0.3j) * (1 - np.eye(4)))
    for kind in sections:
        if kind == "switch":
            section = ohmweave.CySimplifiedLine(4, carray(*(1e-6 * np.eye(4)).ravel()))
        else:
            section = ohmweave.CyShuntLine(4, carray(*(3e-6j * np.eye(4)).ravel()),
                                           carray(*z.ravel()))
            section.connect(earth, [(8, 0)])
        end = ohmweave.CyBus(4, carray(*U_FEEDER, 0))
        section.connect_side(bus, [(k, k) for k in range(4)], True)
        section.connect_side(end, [(k, k) for k in range(4)], False)
        load = ohmweave.CyPowerLoad(4, carray(*[20e3] * 3))
        end.connect(load, [(k, k) for k in range(4)])
        elements += [section, end, load]
        bus = end
    return elements

def sweeps_refusal(elements, tolerance=1e-9, limit=100):
    """The message with which the sweeps refuse a network of the elements, in their order."""
    with pytest.raises(RuntimeError) as error:
        ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(limit, tolerance)
    return str(error.value)


def test_sweeps_name_the_listing_when_an_element_law_fails_on_a_feeder_listed_downstream_first():
    # Listed downstream first, the forward sweep moves a switch's side 1 after the switch has
    # written its side 2, and its 1e-6 Ω turns that move into currents far off its law. Before, the
    # refusal named no cause the layout shows, where the node-balance refusal names the listing.
    sections = ["line", "switch", "line", "line"]
    elements = sectioned_feeder(sections)[::-1]
    message = sweeps_refusal(elements)
    assert message.startswith(SWEEPS_REFUSAL + "the port currents of element 8 (CySimplifiedLine) "
                              "do not follow its law: "), message
    # The pair named is at the switch's side 1 (the first section's end bus, element 10): the
    # first section, element 11, feeds it, and the load there comes before it.
    assert message.endswith(
        "; the elements are probably not listed upstream first (each source before what it feeds, "
        "each branch before what it feeds): element 9 (CyPowerLoad) is listed before element 11 "
        "(CyShuntLine), which feeds it at node 13 (port 0 of element 10 (CyBus)). "), message
    # Listed upstream first, the same feeder solves.
    elements = sectioned_feeder(sections)
    assert ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(100, 1e-9)[1] <= 1e-9


# --- what the last sweep's move allows -----------------------------------------------------------

U_MV = balanced(7200)


def shunt_line_feeder(miles):
    """A 7.2 kV four-wire source (neutral referenced) on a bus, a four-wire shunt line of `miles`
    (0.40 + 1.41j Ω/mile on the conductors, 0.09 + 0.45j Ω/mile between them, 5.6 µS/mile of
    shunt admittance per conductor, its common node earthed) to a second bus, and a star
    constant-power load of 750 kW there, listed upstream first; returns the elements, the second
    bus and its port count."""
    supply, head = star_supply(U_MV)
    tail = ohmweave.CyBus(4, carray(*U_MV, 0))
    z = miles * ((0.40 + 1.41j) * np.eye(4) + (0.09 + 0.45j) * (1 - np.eye(4)))
    line = ohmweave.CyShuntLine(4, carray(*(miles * 5.6e-6j * np.eye(4)).ravel()),
                                carray(*z.ravel()))
    earth = ohmweave.CyPotentialRef()
    line.connect(earth, [(8, 0)])
    line.connect_side(head, [(k, k) for k in range(4)], True)
    line.connect_side(tail, [(k, k) for k in range(4)], False)
    load = ohmweave.CyPowerLoad(4, carray(*[250e3] * 3))
    tail.connect(load, [(k, k) for k in range(4)])
    return [*supply, line, earth, tail, load], tail, 4


def service_feeder(ym):
    """A 7.2 kV single-phase source (neutral on the earth), a 2 + 4j Ω line, a 7200/240 V
    single-phase transformer of magnetising admittance ym with its HV b and LV b terminals on the
    earth, and a 20 + 5j kVA load on its LV bus, listed upstream first; returns the elements, the
    LV bus and its port count."""
    source, earth = ohmweave.CyVoltageSource(2, carray(7200)), ohmweave.CyPotentialRef()
    head, middle = ohmweave.CyBus(2, carray(7200, 0)), ohmweave.CyBus(1, carray(7200))
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(earth, [(1, 0)])
    line = ohmweave.CySimplifiedLine(1, carray(2 + 4j))
    line.connect_side(head, [(0, 0)], True)
    line.connect_side(middle, [(0, 0)], False)
    transformer = ohmweave.CySingleTransformer(0.01 + 0.02j, ym, 240 / 7200)
    lv = ohmweave.CyBus(2, carray(240, 0))
    transformer.connect_side(middle, [(0, 0)], True)
    transformer.connect(earth, [(1, 0)])
    transformer.connect_side(lv, [(0, 0), (1, 1)], False)
    lv.connect(earth, [(1, 0)])
    load = ohmweave.CyPowerLoad(2, carray(20e3 + 5e3j))
    lv.connect(load, [(0, 0), (1, 1)])
    return [source, earth, head, line, middle, transformer, lv, load], lv, 2


@pytest.mark.parametrize("feeder, tolerance", [
    *[(lambda: shunt_line_feeder(5), t) for t in (0.01, 0.1, 1, 10)],
    (lambda: shunt_line_feeder(1), 1),
    *[(lambda: service_feeder(1e-3), t) for t in (0.01, 1)],
    (lambda: service_feeder(1e-4), 1),
], ids=["5 mi, 0.01 V", "5 mi, 0.1 V", "5 mi, 1 V", "5 mi, 10 V", "1 mi, 1 V",
        "ym 1e-3 S, 0.01 V", "ym 1e-3 S, 1 V", "ym 1e-4 S, 1 V"])
def test_sweeps_accept_the_shunt_currents_of_an_answer_within_the_tolerance(feeder, tolerance):
    # The backward step takes a shunt line's side-2 admittance current (a transformer's magnetising
    # current) at the potentials before the forward sweep moves them: at the final potentials the
    # currents shown are off the law by that admittance times the move, 2.2e-7 A on the 5-mile
    # line at 0.01 V, which the law check refused although the answer meets the tolerance.
    elements, bus, ports = feeder()
    iterations, change = ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(
        100, tolerance)
    assert change <= tolerance
    swept = bus.get_potentials(ports)
    elements, bus, ports = feeder()
    assert ohmweave.CyNewton(network_of(elements), False).solve_load_flow(20, 1e-9)[1] <= 1e-9
    # The sweeps converge faster than halving their change: the answer lies within the last
    # sweep's change of the solution.
    assert np.max(np.abs(swept - bus.get_potentials(ports))) <= change


# --- loops through earth --------------------------------------------------------------------------

def earthed_feeder(kind):
    """A 230 V source on a head bus (phase, neutral), a two-wire line to a tail bus and a 3 kW load
    there, listed upstream first, with the earth a CyPotentialRef and the neutral tied to it by
    admittance loads: 3 Ω at the head ("one grounding"), also 10 Ω at the tail ("two groundings"),
    10 Ω at the tail alone ("tail grounding only"), or 3 Ω at the head with a shunt line whose
    common node is the earth ("grounding and shunt line"). Returns the elements, the groundings
    and the line."""
    head, tail = ohmweave.CyBus(2, carray(230, 0)), ohmweave.CyBus(2, carray(230, 0))
    source = ohmweave.CyVoltageSource(2, carray(230))
    earth = ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    z = carray(0.2 + 0.1j, 0.05j, 0.05j, 0.2 + 0.1j)
    if kind == "grounding and shunt line":
        line = ohmweave.CyShuntLine(2, carray(4e-6j, 0, 0, 4e-6j), z)
        line.connect(earth, [(4, 0)])
    else:
        line = ohmweave.CySimplifiedLine(2, z)
    line.connect_side(head, [(0, 0), (1, 1)], True)
    line.connect_side(tail, [(0, 0), (1, 1)], False)
    load = ohmweave.CyPowerLoad(2, carray(3000))
    tail.connect(load, [(0, 0), (1, 1)])
    elements, groundings = [head, source, earth, line, tail, load], []
    tied = {"two groundings": ((head, 3), (tail, 10)), "tail grounding only": ((tail, 10),)}
    for bus, ohms in tied.get(kind, ((head, 3),)):
        grounding = ohmweave.CyAdmittanceLoad(2, carray(1 / ohms))
        bus.connect(grounding, [(1, 0)])
        grounding.connect(earth, [(1, 0)])
        elements.append(grounding)
        groundings.append(grounding)
    return elements, groundings, line


SWEEPS_REFUSAL = "2 The sweeps settled, but the answer is not a solution: "
# The source's neutral, node 1, is where the part's current returns: no backward step balances it
# and the sweeps never move it.
UNBALANCED_SOURCE_NEUTRAL = "the currents at node 1 (port 1 of element 0 (CyBus)) do not balance"
LOOP = ("the part's groundings close a loop through earth (a neutral grounded at a second point, "
        "or grounded beside a shunt line's capacitance to earth), which the sweeps cannot solve, "
        "as they hold this node where it started; Newton can solve it. ")



@pytest.mark.parametrize("kind, ties, cause", [
    ("two groundings", "element 7 (CyAdmittanceLoad) at node 4 (port 1 of element 4 (CyBus))",
     LOOP),
    ("grounding and shunt line", "element 3 (CyShuntLine) at node 0 (port 0 of element 0 (CyBus))",
     LOOP),
    ("tail grounding only", "element 6 (CyAdmittanceLoad) at node 4 (port 1 of element 4 (CyBus))",
     "the part's only tie to earth is away from this node, which the sweeps hold where it "
     "started, so they cannot find the potentials at which no current flows through it: tie the "
     "part to earth at this node, or solve it by Newton. "),
])
def test_sweeps_name_a_part_that_earth_ties_away_from_its_return(kind, ties, cause):
    elements, groundings, line = earthed_feeder(kind)
    solver = ohmweave.CyBackwardForward(network_of(elements))
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(100, 1e-9)
    message = str(error.value)
    assert message.startswith(SWEEPS_REFUSAL + UNBALANCED_SOURCE_NEUTRAL), message
    assert " A through " + ties in message and message.endswith(cause), message

    # Newton solves the part. Earth carries what leaves the part back into it: the groundings'
    # and the shunt admittances' currents into earth sum to 0, and a single grounding carries none.
    elements, groundings, line = earthed_feeder(kind)
    assert ohmweave.CyNewton(network_of(elements), False).solve_load_flow(20, 1e-9)[1] <= 1e-9
    into_earth = [-g.get_port_current(1) for g in groundings]
    if kind == "grounding and shunt line":
        into_earth.append(-line.get_port_current(4))
    assert abs(sum(into_earth)) <= 1e-9
    if len(into_earth) == 1:
        assert abs(into_earth[0]) <= 1e-9
    else:
        assert min(abs(i) for i in into_earth) > 1e-4  # the loop carries current


def test_sweeps_solve_a_neutral_grounded_at_the_source_and_again_through_an_impedance():
    # The source's neutral on the earth itself: every node has an element that balances it, and
    # the tail's 10 Ω grounding carries its share of the neutral current back to the source.
    elements, _, _ = earthed_feeder("one grounding")
    head, source, earth, line, tail, load, head_grounding = elements
    head_grounding.disconnect()
    head.connect(earth, [(1, 0)])
    grounding = ohmweave.CyAdmittanceLoad(2, carray(0.1))
    tail.connect(grounding, [(1, 0)])
    grounding.connect(earth, [(1, 0)])
    elements = [head, source, earth, line, tail, load, grounding]
    assert ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(100, 1e-9)[1] <= 1e-9
    swept = tail.get_potentials(2)
    assert ohmweave.CyNewton(network_of(elements), False).solve_load_flow(20, 1e-9)[1] <= 1e-9
    assert np.max(np.abs(tail.get_potentials(2) - swept)) <= 1e-9
    assert abs(grounding.get_port_current(0)) > 1e-3


U_PHASE = 11500 / np.sqrt(3)


def earthed_service(second_tie, regulated):
    """An 11.5 kV four-wire source (neutral on the earth, a CyPotentialRef) on a bus, a
    single-phase transformer from its phase a to earth down to 240 V on an LV bus whose neutral is
    earthed through 3 Ω (an admittance load to the earth), a two-wire line to a tail bus and a 3 kW
    load there, listed upstream first. `regulated` puts a regulator (its common terminal on the LV
    neutral) between the LV bus and the line. The LV part's second tie to earth: the tail's neutral
    through 10 Ω ("grounding"), or the line a shunt line whose common node is the earth ("shunt
    line"). Returns the elements and the LV part's two ties."""
    supply, mv = star_supply(balanced(U_PHASE))
    earth = supply[1]
    transformer = ohmweave.CySingleTransformer(0.01 + 0.02j, 1e-6, 240 / U_PHASE)
    lv = ohmweave.CyBus(2, carray(240, 0))
    transformer.connect_side(mv, [(0, 0)], True)
    transformer.connect(earth, [(1, 0)])
    transformer.connect_side(lv, [(0, 0), (1, 1)], False)
    grounding = ohmweave.CyAdmittanceLoad(2, carray(1 / 3))
    lv.connect(grounding, [(1, 0)])
    grounding.connect(earth, [(1, 0)])
    elements, feed = [*supply, transformer, lv, grounding], lv
    if regulated:
        regulator = ohmweave.CySingleVoltageRegulator(0.02 + 0.05j, 1e-4, 240, 0.1, 100, 0)
        feed = ohmweave.CyBus(2, carray(240, 0))
        regulator.connect_side(lv, [(0, 0), (1, 1)], True)
        regulator.connect_side(feed, [(0, 0)], False)
        lv.connect(feed, [(1, 1)])
        elements += [regulator, feed]
    z = carray(0.2 + 0.1j, 0.05j, 0.05j, 0.2 + 0.1j)
    if second_tie == "shunt line":
        line = ohmweave.CyShuntLine(2, carray(4e-6j, 0, 0, 4e-6j), z)
        line.connect(earth, [(4, 0)])
    else:
        line = ohmweave.CySimplifiedLine(2, z)
    tail = ohmweave.CyBus(2, carray(240, 0))
    line.connect_side(feed, [(0, 0), (1, 1)], True)
    line.connect_side(tail, [(0, 0), (1, 1)], False)
    load = ohmweave.CyPowerLoad(2, carray(3000))
    tail.connect(load, [(0, 0), (1, 1)])
    elements += [line, tail, load]
    ties = [grounding, line]
    if second_tie == "grounding":
        ties[1] = ohmweave.CyAdmittanceLoad(2, carray(0.1))
        tail.connect(ties[1], [(1, 0)])
        ties[1].connect(earth, [(1, 0)])
        elements.append(ties[1])
    return elements, ties


@pytest.mark.parametrize("regulated", [False, True], ids=["transformer", "regulator"])
@pytest.mark.parametrize("second_tie", ["grounding", "shunt line"])
def test_sweeps_name_a_loop_through_earth_behind_a_transformer(second_tie, regulated):
    # The LV neutral at the transformer is where the LV part's current returns, as a source's
    # neutral is: earthed through 3 Ω and again further on, current leaves through earth and comes
    # back there. Before, the refusal blamed an element that does not conserve current.
    elements, ties = earthed_service(second_tie, regulated)
    solver = ohmweave.CyBackwardForward(network_of(elements))
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(100, 1e-9)
    message = str(error.value)
    # The LV bus, element 4, holds the LV neutral (node 5), which is also the regulator's common
    # terminal.
    assert message.startswith(SWEEPS_REFUSAL + "the currents at node 5 (port 1 of element 4 "
                              "(CyBus)) do not balance"), message
    assert "where the current of its part returns to element 3 (CySingleTransformer)" in message
    line = 8 if regulated else 6
    tie = (f"element {line} (CyShuntLine)" if second_tie == "shunt line"
           else f"element {line + 3} (CyAdmittanceLoad)")
    assert " A through " + tie in message and message.endswith(LOOP), message

    # Newton solves it, with current in the loop: through both ties.
    elements, ties = earthed_service(second_tie, regulated)
    assert ohmweave.CyNewton(network_of(elements), False).solve_load_flow(20, 1e-9)[1] <= 1e-9
    assert abs(ties[0].get_port_current(1)) > 1e-4
    earth_port = 4 if second_tie == "shunt line" else 1
    assert abs(ties[1].get_port_current(earth_port)) > 1e-4


def test_a_loop_refusal_lists_the_ties_of_the_unbalanced_part_alone():
    # An 11.5 kV source whose neutral is earthed through 5 Ω, a 10 kW load from phase a to earth and
    # a single-phase transformer from phase a to earth: their currents return through earth to the
    # neutral, which the sweeps hold. Behind the transformer, its LV terminal b on the earth and an
    # LV line whose side-1 neutral is there too: an LV part of its own. Before, the message listed
    # that line (84.8 A) and the transformer's HV and LV earth currents added (81.8 A).
    source = ohmweave.CyVoltageSource(4, carray(*balanced(U_PHASE)))
    earth = ohmweave.CyPotentialRef()
    mv = ohmweave.CyBus(4, carray(*balanced(U_PHASE), 0))
    mv.connect(source, [(k, k) for k in range(4)])
    grounding = ohmweave.CyAdmittanceLoad(2, carray(1 / 5))
    mv.connect(grounding, [(3, 0)])
    grounding.connect(earth, [(1, 0)])
    phase_to_earth = ohmweave.CyPowerLoad(2, carray(10e3))
    mv.connect(phase_to_earth, [(0, 0)])
    phase_to_earth.connect(earth, [(1, 0)])
    transformer = ohmweave.CySingleTransformer(0.01 + 0.02j, 1e-6, 240 / U_PHASE)
    transformer.connect_side(mv, [(0, 0)], True)
    transformer.connect(earth, [(1, 0)])
    lv, tail = ohmweave.CyBus(2, carray(240, 0)), ohmweave.CyBus(2, carray(240, 0))
    transformer.connect_side(lv, [(0, 0), (1, 1)], False)
    lv.connect(earth, [(1, 0)])
    line = ohmweave.CySimplifiedLine(2, carray(0.02 + 0.01j, 0.005j, 0.005j, 0.02 + 0.01j))
    line.connect_side(lv, [(0, 0), (1, 1)], True)
    line.connect_side(tail, [(0, 0), (1, 1)], False)
    load = ohmweave.CyPowerLoad(2, carray(20e3))
    tail.connect(load, [(0, 0), (1, 1)])
    elements = [source, earth, mv, grounding, phase_to_earth, transformer, lv, line, tail, load]
    message = sweeps_refusal(elements)
    assert message.startswith(SWEEPS_REFUSAL + "the currents at node 3 (port 3 of element 2 "
                              "(CyBus)) do not balance"), message
    listed = re.findall(r"([0-9.e+-]+) A through (element \d+ \(\w+\))", message)
    # Each tie with what it carries into earth from the MV part, as the sweeps left the currents:
    # the load its phase current, the transformer its HV winding's (not the LV one's 85 A).
    assert [name for _, name in listed] == ["element 4 (CyPowerLoad)",
                                            "element 5 (CySingleTransformer)"], message
    for (amperes, _), tie in zip(listed, (phase_to_earth, transformer)):
        assert float(amperes) == pytest.approx(abs(tie.get_port_current(0)), rel=1e-5)
    assert message.endswith(LOOP), message


def series_loads():
    """A 230 V source on a head bus (neutral referenced), and two admittance loads in series from
    its phase to its neutral, 0.1 S then 0.3 S, joined at a middle bus that starts at 100 V;
    returns the elements and the middle bus (element 3)."""
    head = ohmweave.CyBus(2, carray(230, 0))
    source, reference = ohmweave.CyVoltageSource(2, carray(230)), ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(reference, [(1, 0)])
    middle = ohmweave.CyBus(1, carray(100))
    upper = ohmweave.CyAdmittanceLoad(2, carray(0.1))
    lower = ohmweave.CyAdmittanceLoad(2, carray(0.3))
    head.connect(upper, [(0, 0)])
    middle.connect(upper, [(0, 1)])
    middle.connect(lower, [(0, 0)])
    head.connect(lower, [(1, 1)])
    return [head, source, reference, middle, upper, lower], middle


def test_sweeps_name_a_node_that_nothing_feeds():
    # Nothing feeds the middle node, so the sweeps hold it at its starting 100 V, where the lower
    # load draws 0.3 S · 100 V and the upper one brings 0.1 S · 130 V: 17 A apart. Before, the
    # refusal blamed an element that does not conserve current.
    elements, _ = series_loads()
    with pytest.raises(RuntimeError) as error:
        ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(100, 1e-9)
    assert str(error.value).startswith(
        SWEEPS_REFUSAL + "the currents at node 2 (port 0 of element 3 (CyBus)) do not balance: "
        "they sum to 17+0j A; no element's backward step balances this node and no forward step "
        "drives it: nothing feeds it"), error.value
    # Newton divides the 230 V: 0.1 S and 0.3 S in series leave a quarter of it on the lower one.
    elements, middle = series_loads()
    assert ohmweave.CyNewton(network_of(elements), False).solve_load_flow(20, 1e-9)[1] <= 1e-9
    assert abs(middle.get_port_potential(0) - 230 / 4) <= 1e-9


def test_sweeps_follow_a_return_that_no_earth_carries_to_the_node_it_goes_to():
    # A source's neutral earthed through 3 Ω, and a 0.1 S load from that neutral to a bus that
    # nothing feeds: the neutral, where the part's current returns, does not balance, yet no
    # current leaves through earth and every element conserves current; the load's current, 0.1 S
    # times the 230 V between the bus's start and the neutral's, goes to the bus, which the refusal
    # names with its cause. Before, it blamed an element.
    head, tail = ohmweave.CyBus(2, carray(230, 0)), ohmweave.CyBus(1, carray(230))
    source, earth = ohmweave.CyVoltageSource(2, carray(230)), ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    grounding, load = ohmweave.CyAdmittanceLoad(2, carray(1 / 3)), ohmweave.CyAdmittanceLoad(
        2, carray(0.1))
    head.connect(grounding, [(1, 0)])
    grounding.connect(earth, [(1, 0)])
    head.connect(load, [(1, 0)])
    tail.connect(load, [(0, 1)])
    elements = [head, source, earth, grounding, tail, load]
    with pytest.raises(RuntimeError) as error:
        ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(100, 1e-9)
    assert str(error.value).startswith(
        SWEEPS_REFUSAL + "the currents at node 1 (port 1 of element 0 (CyBus)) do not balance: "
        "they sum to -23+0j A; no element's backward step balances this node, so it balances only "
        "if every current of its part returns through it, and they do not: the currents at node 3 "
        "(port 0 of element 4 (CyBus)) do not balance either; no element's backward step balances "
        "this node and no forward step drives it: nothing feeds it"), error.value


def test_sweeps_name_the_ungrounded_common_node_of_a_shunt_line_whose_law_fails():
    # The common node of a shunt line joined to a phase that a second line feeds: that node
    # balances, but the sweeps take the shunt line's common node at 0 V while it sits near 230 V,
    # and its currents are off its law. Before, the refusal blamed its backward step.
    head = ohmweave.CyBus(2, carray(230, 0))
    source, reference = ohmweave.CyVoltageSource(2, carray(230)), ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(reference, [(1, 0)])
    feed, line = ohmweave.CySimplifiedLine(1, carray(0.1)), ohmweave.CyShuntLine(
        1, carray(2e-5j), carray(0.2 + 0.1j))
    fed, tail = ohmweave.CyBus(1, carray(230)), ohmweave.CyBus(1, carray(230))
    feed.connect_side(head, [(0, 0)], True)
    feed.connect_side(fed, [(0, 0)], False)
    line.connect_side(head, [(0, 0)], True)
    line.connect_side(tail, [(0, 0)], False)
    fed.connect(line, [(0, 2)])
    elements = [head, source, reference, feed, fed, line, tail]
    message = sweeps_refusal(elements)
    assert message.startswith(SWEEPS_REFUSAL + "the port currents of element 5 (CyShuntLine) do "
                              "not follow its law"), message
    assert message.endswith("; its common node, node 2 (port 0 of element 4 (CyBus)), is not "
                            "grounded, and the sweeps take it at 0 V: ground it, or solve by "
                            "Newton. "), message


def two_transformer_part():
    """Two 1:1 single-phase transformers from phases a and b of a 230 V source to earth, their LV
    neutrals earthed through 3 Ω each, and a 0.1 S load from the first LV phase to the second LV
    neutral: one galvanic part with two returns. The LV buses are elements 4 and 7."""
    supply, mv = star_supply(balanced(230))
    earth = supply[1]
    elements = list(supply)
    lv = []
    for phase in range(2):
        transformer = ohmweave.CySingleTransformer(0.1 + 0.2j, 1e-5, 1)
        bus = ohmweave.CyBus(2, carray(balanced(230)[phase], 0))
        transformer.connect_side(mv, [(0, phase)], True)
        transformer.connect(earth, [(1, 0)])
        transformer.connect_side(bus, [(0, 0), (1, 1)], False)
        grounding = ohmweave.CyAdmittanceLoad(2, carray(1 / 3))
        bus.connect(grounding, [(1, 0)])
        grounding.connect(earth, [(1, 0)])
        elements += [transformer, bus, grounding]
        lv.append(bus)
    bridge = ohmweave.CyAdmittanceLoad(2, carray(0.1))
    lv[0].connect(bridge, [(0, 0)])
    lv[1].connect(bridge, [(1, 1)])
    return elements + [bridge]


def test_sweeps_name_a_part_that_two_transformers_feed():
    # The sweeps hold both returns at 0 V, so the load's current leaves one and arrives at the
    # other, and the groundings carry nothing. Before, the refusal blamed an element that does not
    # conserve current.
    message = sweeps_refusal(two_transformer_part())
    assert message.startswith(SWEEPS_REFUSAL + "the currents at node 5 (port 1 of element 4 "
                              "(CyBus)) do not balance"), message
    assert message.endswith(
        "they do not: the part has a second return, node 7 (port 1 of element 7 (CyBus)), to "
        "element 6 (CySingleTransformer), which does not balance either: two sources or "
        "transformers feed the part, and the sweeps, which hold each return where it started, "
        "cannot share its current between them; solve it by Newton. "), message
    solver = ohmweave.CyNewton(network_of(two_transformer_part()), False)
    assert solver.solve_load_flow(20, 1e-9)[1] <= 1e-9


def test_sweeps_name_a_source_shorted_onto_the_node_it_feeds():
    # A 400 V delta source with its ports 0 and 2 on one node (its port 1 on the earth), feeding a
    # single-phase transformer there whose LV line ends at a load and a grounding: the source's
    # backward step takes that node's balance at port 2, and its port 0 brings its current back
    # into it. Before, the refusal said the elements were probably not listed upstream first,
    # which they are.
    source = ohmweave.CyDeltaVoltageSource(3, carray(400, 400 * np.exp(-2j * np.pi / 3)))
    earth, bus = ohmweave.CyPotentialRef(), ohmweave.CyBus(1, carray(0))
    bus.connect(source, [(0, 0), (0, 2)])
    source.connect(earth, [(1, 0)])
    transformer = ohmweave.CySingleTransformer(0.1 + 0.2j, 1e-5, 1)
    transformer.connect_side(bus, [(0, 0)], True)
    transformer.connect(earth, [(1, 0)])
    lv, tail = ohmweave.CyBus(2, carray(230, 0)), ohmweave.CyBus(2, carray(230, 0))
    transformer.connect_side(lv, [(0, 0), (1, 1)], False)
    line = ohmweave.CySimplifiedLine(2, carray(0.2 + 0.1j, 0.05j, 0.05j, 0.2 + 0.1j))
    line.connect_side(lv, [(0, 0), (1, 1)], True)
    line.connect_side(tail, [(0, 0), (1, 1)], False)
    load = ohmweave.CyPowerLoad(2, carray(1000 + 300j))
    tail.connect(load, [(0, 0), (1, 1)])
    grounding = ohmweave.CyAdmittanceLoad(2, carray(0.02 - 0.01j))
    tail.connect(grounding, [(1, 0)])
    grounding.connect(earth, [(1, 0)])
    elements = [source, bus, transformer, earth, lv, line, tail, load, grounding]
    message = sweeps_refusal(elements, 1e-10)
    assert message.startswith(SWEEPS_REFUSAL + "the currents at node 0 (port 0 of element 1 "
                              "(CyBus)) do not balance"), message
    assert message.endswith(
        "; ports 2 and 0 of element 0 (CyDeltaVoltageSource) are both on this node, and its "
        "backward step takes the node's balance at the first, so that the current it feeds comes "
        "back into the node: a short across the element, which the sweeps cannot balance; join "
        "those ports apart. "), message


def doubly_driven_service():
    """A 230 V source (neutral on the earth) and a 1:1 single-phase transformer to an LV bus (its
    terminal b on the earth) with a 1 kW load, and a delta potential reference on the earth, a lone
    bus and the LV terminal a: two forward steps drive that terminal's node."""
    head = ohmweave.CyBus(2, carray(230, 0))
    source, earth = ohmweave.CyVoltageSource(2, carray(230)), ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(earth, [(1, 0)])
    transformer = ohmweave.CySingleTransformer(0.1 + 0.2j, 1e-5, 1)
    lv = ohmweave.CyBus(2, carray(230, 0))
    transformer.connect_side(head, [(0, 0), (1, 1)], True)
    transformer.connect_side(lv, [(0, 0), (1, 1)], False)
    lv.connect(earth, [(1, 0)])
    load = ohmweave.CyPowerLoad(2, carray(1000 + 300j))
    lv.connect(load, [(0, 0), (1, 1)])
    reference, lone = ohmweave.CyDeltaPotentialRef(3), ohmweave.CyBus(1, carray(0))
    reference.connect(earth, [(0, 0)])
    lone.connect(reference, [(0, 1)])
    lv.connect(reference, [(0, 2)])
    return [head, source, earth, transformer, lv, load, reference, lone]


def test_sweeps_name_a_node_that_two_forward_steps_drive():
    # The delta reference shifts the LV terminal after the transformer has written it, in every
    # sweep: at a loose tolerance the transformer's currents lag that shift. Before, the refusal
    # blamed the transformer's backward step; to 1e-10 V the sweeps solve it.
    message = sweeps_refusal(doubly_driven_service(), 1e-3)
    assert message.startswith(SWEEPS_REFUSAL + "the port currents of element 3 "
                              "(CySingleTransformer) do not follow its law"), message
    assert message.endswith(
        "; node 2 (port 0 of element 4 (CyBus)) is driven by two forward steps, those of element "
        "3 (CySingleTransformer) and element 6 (CyDeltaPotentialRef), and moves in every sweep "
        "after its steps, so that the currents it shows lag that move by more than its law allows "
        "at this tolerance: solve to a tighter one, or by Newton. "), message
    solver = ohmweave.CyBackwardForward(network_of(doubly_driven_service()))
    assert solver.solve_load_flow(200, 1e-10)[1] <= 1e-10


def test_sweeps_name_a_conductor_earthed_at_both_ends():
    # A two-wire line whose neutral conductor is on the earth at both ends: its side-2 neutral port
    # takes the balance of the earth node, what earth takes in from every other element, and the
    # sweeps never settle (0.94 V a sweep); at a tolerance of 1 V they stop there. Before, the
    # refusal blamed the line's backward step.
    head, tail = ohmweave.CyBus(2, carray(230, 0)), ohmweave.CyBus(2, carray(230, 0))
    source, earth = ohmweave.CyVoltageSource(2, carray(230)), ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(earth, [(1, 0)])
    line = ohmweave.CySimplifiedLine(2, carray(0.2 + 0.1j, 0.05j, 0.05j, 0.2 + 0.1j))
    line.connect_side(head, [(0, 0), (1, 1)], True)
    line.connect_side(tail, [(0, 0), (1, 1)], False)
    tail.connect(earth, [(1, 0)])
    load = ohmweave.CyPowerLoad(2, carray(1000 + 300j))
    tail.connect(load, [(0, 0), (1, 1)])
    elements = [head, source, earth, line, tail, load]
    message = sweeps_refusal(elements, 1, 500)
    assert message.startswith(SWEEPS_REFUSAL + "the port currents of element 3 "
                              "(CySimplifiedLine) do not follow its law"), message
    assert message.endswith("; its port 3 lies on a grounded node, whose balance its backward "
                            "step takes: the current it gives that port is what earth takes in "
                            "from every other element, which its law gives at best only once the "
                            "sweeps have settled (a conductor earthed at both ends): solve by "
                            "Newton. "), message


# --- potential references -----------------------------------------------------------------------

U_HV, U_LV = 20e3, 400.0
Z2, Y_LOAD = 0.01 + 0.04j, 0.5 - 0.1j


def lv_station(wlv, lv_reference):
    """A 20 kV source (its neutral referenced) and a 20/0.4 kV transformer, Dyn11 for wlv "y" or
    YNd11 for "d", whose LV bus starts at its no-load voltages and carries an admittance Y_LOAD per
    LV winding (star for "y", delta for "d"). The LV neutral of "y" is joined to a CyGround; the
    delta winding floats. lv_reference adds a CyPotentialRef on the neutral, or a
    CyDeltaPotentialRef on the delta's phases. Elements: source 0, reference 1, transformer 2,
    LV bus 3, load 4, then the LV earthing."""
    a = np.exp(-2j * np.pi / 3)
    source = ohmweave.CyVoltageSource(4, carray(*(U_HV / np.sqrt(3) * a ** np.arange(3))))
    reference = ohmweave.CyPotentialRef()
    reference.connect(source, [(0, 3)])
    star = wlv == "y"
    # The LV winding voltage is k times the HV winding voltage: a line voltage for D, a phase
    # voltage for YN.
    k = U_LV / (np.sqrt(3) * U_HV) if star else np.sqrt(3) * U_LV / U_HV
    n1, n2 = (3, 4) if star else (4, 3)
    transformer = ohmweave.CyThreePhaseTransformer(n1, n2, "D" if star else "Y", wlv, Z2, 0, k, 11)
    lv_phases = U_LV / np.sqrt(3) * np.exp(-11j * np.pi / 6) * a ** np.arange(3)
    lv = ohmweave.CyBus(n2, carray(*lv_phases, *([0] if star else [])))
    transformer.connect_side(source, [(i, i) for i in range(n1)], True)
    transformer.connect_side(lv, [(i, i) for i in range(n2)], False)
    load = (ohmweave.CyAdmittanceLoad(4, carray(*[Y_LOAD] * 3)) if star
            else ohmweave.CyDeltaAdmittanceLoad(3, carray(*[Y_LOAD] * 3)))
    lv.connect(load, [(i, i) for i in range(n2)])
    elements = [source, reference, transformer, lv, load]
    if star:
        elements.append(ohmweave.CyGround())
        lv.connect(elements[-1], [(3, 0)])
    if lv_reference:
        elements.append(ohmweave.CyPotentialRef() if star else ohmweave.CyDeltaPotentialRef(3))
        lv.connect(elements[-1], [(3, 0)] if star else [(i, i) for i in range(3)])
    return elements, lv, k


@pytest.mark.parametrize("wlv", ["y", "d"])
@pytest.mark.parametrize("method", ["Newton", "Newton-Goldstein"])
def test_an_lv_side_without_a_potential_reference_is_refused(method, wlv):
    # Before, the LV side's potentials carried an arbitrary common offset: a "solution" with the LV
    # neutral hundreds of volts from earth, or a singular Jacobian. The source's ports are nodes
    # 0-3; the LV bus holds node 4 first.
    elements, lv, _ = lv_station(wlv, lv_reference=False)
    solver = SOLVERS[method](network_of(elements))
    with pytest.raises(RuntimeError) as error:
        solver.solve_load_flow(20, 1e-9)
    assert str(error.value) == (
        "1 The part of the network at node 4 (port 0 of element 3 (CyBus)) has no potential "
        "reference: join one of its nodes to a CyPotentialRef (a CyGround alone fixes nothing). ")


@pytest.mark.parametrize("wlv", ["y", "d"])
def test_a_potential_reference_on_the_lv_side_fixes_it(wlv):
    elements, lv, k = lv_station(wlv, lv_reference=True)
    solver = SOLVERS["Newton"](network_of(elements))
    assert solver.solve_load_flow(20, 1e-9)[1] <= 1e-9
    v = lv.get_potentials(4 if wlv == "y" else 3)
    # Each LV winding delivers k times its HV winding's voltage, less the drop in z2 under the
    # admittance on it: |U2| = k·|U1| / |1 + z2·Y|.
    hv_winding = U_HV if wlv == "y" else U_HV / np.sqrt(3)
    windings = v[:3] - v[3] if wlv == "y" else v - np.roll(v, -1)
    assert np.abs(windings) == pytest.approx(k * hv_winding / abs(1 + Z2 * Y_LOAD), rel=1e-9)
    # The reference holds: the LV neutral at 0 V, or the delta's potentials summing to 0.
    assert abs(v[3] if wlv == "y" else v.sum()) <= 1e-9
