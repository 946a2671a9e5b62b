"""The figures the README gives as measured, measured again with the module: the control laws'
shapes and thresholds, the table of `alpha` against the worst deviation from the ideal shapes and
what `epsilon` leaves, the cases of "Choosing a solver", and the voltage error that Newton's
tolerance leaves. Each is checked against physics or within the rounding of the stated figure."""

import importlib.util
import math
import re

import numpy as np
import pytest

from meshvolt import ohmweave
from module_support import balanced, carray, network_of, objects, star_supply
from readme_text import ROOT, one_line, section, stated, subsection

# --- flexible loads: the laws ---------------------------------------------------------------------

U = 230.0
CONSTANT = ("constant", 0, 0, 0, 0, 1, 1)
# The laws' thresholds of the README's measurements, in per unit of U.
Q_U = (0.92, 0.98, 1.02, 1.08)
PRODUCTION = (0, 0, 1.06, 1.10)
CONSUMPTION = (0.90, 0.94, 0, 0)


def flexible(active, reactive, projection=("euclidean", 1e4, 1e-8), s_max=5e3, q_limit=2.2e3):
    """A parameter of the two laws, each (kind, four thresholds in pu, alpha[, epsilon])."""
    def law(kind, thresholds, alpha=1e4, epsilon=1e-8):
        return ohmweave.CyControl(kind, *(t * U for t in thresholds), alpha, epsilon)
    controls = [ohmweave.CyControl(*c) if c[0] == "constant" else law(*c)
                for c in (active, reactive)]
    return ohmweave.CyFlexibleParameter(*controls, ohmweave.CyProjection(*projection), s_max,
                                        -q_limit, q_limit)


def corner_bound(alpha, width_pu, height):
    """The README's rule: a law misses its ideal shape by at most ln 2/(α·w) of a ramp's height."""
    return math.log(2) / (alpha * width_pu) * height


# The worst deviation of the parameters below from their ideal laws, with the rounding of their
# "euclidean" projection of alpha 1e4 at the rating (ln 2/α of s_max) added.
def law_bound(width_pu, height):
    return 1.01 * corner_bound(1e4, width_pu, height) + math.log(2) / 1e4 * 5e3


def test_q_u_follows_its_four_thresholds():
    # Q = 500 var asked, q_min = -2.2 kvar, q_max = 2.2 kvar.
    q, q_min, q_max = 500.0, -2.2e3, 2.2e3
    parameter = flexible(CONSTANT, ("q_u", Q_U))
    bound = law_bound(0.06 / 1.08, q_max - q_min)
    for x, expected in [(0.85, q_min), (0.92, q_min), (0.95, (q_min + q) / 2), (0.98, q), (1.0, q),
                        (1.02, q), (1.05, (q + q_max) / 2), (1.08, q_max), (1.15, q_max)]:
        power = parameter.compute_power(x * U, 3e3 + 1j * q)
        assert power.imag == pytest.approx(expected, abs=bound), x
        assert power.real == pytest.approx(3e3, rel=1e-9)


def production_ideal(x, asked, s_max=5e3):
    cap = s_max * min(max((1.10 - x) / (1.10 - 1.06), 0.0), 1.0)
    return -min(-asked, cap)


@pytest.mark.parametrize("asked", [-5e3, -2.5e3])
def test_the_production_cap_is_a_share_of_s_max_and_ignores_u_min_and_u_down(asked):
    parameter = flexible(("p_max_u_production", PRODUCTION), CONSTANT)
    ignoring = flexible(("p_max_u_production", (0.5, 0.7, 1.06, 1.10)), CONSTANT)
    bound = law_bound(0.04 / 1.10, 5e3)
    for x in (1.0, 1.06, 1.07, 1.075, 1.08, 1.09, 1.10, 1.12):
        power = parameter.compute_power(x * U, asked)
        assert power.real == pytest.approx(production_ideal(x, asked), abs=bound), x
        assert ignoring.compute_power(x * U, asked) == power
    # Asked for half the rating, it is cut only from the voltage where the cap falls to half.
    if asked == -2.5e3:
        assert parameter.compute_power(1.075 * U, asked).real == pytest.approx(asked, abs=bound)
        assert parameter.compute_power(1.09 * U, asked).real == pytest.approx(-1.25e3, abs=bound)


def test_the_consumption_cap_mirrors_it():
    parameter = flexible(("p_max_u_consumption", CONSUMPTION), CONSTANT)
    ignoring = flexible(("p_max_u_consumption", (0.90, 0.94, 1.3, 1.4)), CONSTANT)
    bound = law_bound(0.04 / 0.90, 5e3)
    for x, expected in [(0.85, 0), (0.90, 0), (0.92, 2.5e3), (0.94, 5e3), (1.0, 5e3)]:
        power = parameter.compute_power(x * U, 5e3)
        assert power.real == pytest.approx(expected, abs=bound), x
        assert ignoring.compute_power(x * U, 5e3) == power


@pytest.mark.parametrize("projection", ["euclidean", "keep_p", "keep_q"])
def test_two_constant_laws_leave_s_max_unapplied(projection):
    # A 5 kVA inverter asked for 6 kW delivers 6 kW.
    parameter = flexible(CONSTANT, CONSTANT, (projection, 1e3, 1e-8))
    assert parameter.compute_power(U, -6e3 + 0j) == -6e3


def test_keep_p_over_the_rating_holds_s_max_with_no_reactive_power():
    parameter = flexible(("p_max_u_production", PRODUCTION), CONSTANT, ("keep_p", 1e3, 1e-8))
    assert parameter.compute_power(U, -6e3 + 1e3j) == pytest.approx(-5e3, abs=1e-9)


# --- flexible loads: alpha and epsilon ------------------------------------------------------------

def alpha_rows():
    """(alpha, tap deviation, regulated output, q_u deviation, production deviation), as written."""
    table = subsection("`alpha` and `epsilon`", "Flexible loads and the regulator")
    row = r"\| ([\d ]+) \| ([\d.]+) \| ([\d .]+) V \| ([\d.]+) % \| ([\d.]+) % \|"
    return re.findall(f"^{row}$", table, re.M)


def test_the_alpha_table_has_its_five_rows():
    assert [int(row[0].replace(" ", "")) for row in alpha_rows()] == [1, 10, 100, 1000, 10000]


def worst_deviation(parameter, asked, ideal, part):
    """The largest |real or imaginary part of the power - ideal(x)| over 0.8-1.2 pu, by 2e-5 pu."""
    return max(abs(getattr(parameter.compute_power(x * U, asked), part) - ideal(x))
               for x in np.arange(0.80, 1.20, 2e-5))


def regulated_output(alpha):
    """The output voltage of a ±10 % regulator holding 7 320 V with no load, fed 7 320/1.046 V
    from a bus with starting potentials; and the output expected of its tap by the ideal ratio."""
    u_in = 7320 / 1.046
    head, source = ohmweave.CyBus(2, carray(u_in, 0)), ohmweave.CyVoltageSource(2, carray(u_in))
    reference = ohmweave.CyPotentialRef()
    head.connect(source, [(0, 0), (1, 1)])
    head.connect(reference, [(1, 0)])
    regulator = ohmweave.CySingleVoltageRegulator(0.01 + 0.05j, 0, 7320.0, 0.1, alpha, 0.0)
    regulator.connect_side(head, [(0, 0), (1, 1)], True)
    output = ohmweave.CyBus(2, carray(7320, 0))
    regulator.connect_side(output, [(0, 0), (1, 1)], False)
    network = network_of([head, source, reference, regulator, output])
    solver = ohmweave.CyNewtonGoldstein(network, True, 0.1, 0.9, True)
    assert solver.solve_load_flow(50, 1e-9)[1] <= 1e-9
    v = output.get_potentials(2)
    return abs(v[0] - v[1]), regulator.get_tap() * u_in


@pytest.mark.parametrize("row", alpha_rows(), ids=lambda row: row[0])
def test_each_alpha_misses_the_ideal_shapes_as_the_table_says(row):
    alpha = float(row[0].replace(" ", ""))
    # The regulator's smooth clamp against the hard clamp, over taps 0.7 to 1.3.
    regulator = ohmweave.CySingleVoltageRegulator(0.1j, 0, 7320.0, 0.1, alpha, 0.0)
    taps = np.linspace(0.7, 1.3, 60001)
    tap_deviation = max(abs(regulator.compute_tap(7320 / t) - min(1.1, max(0.9, t))) for t in taps)
    value, rounding = stated(row[1])
    assert abs(tap_deviation - value) <= rounding
    if alpha * 0.1 >= 10:
        assert tap_deviation == pytest.approx(math.log(2) / alpha, rel=0.01)
    # Solved: at no load the output is the ratio times the input, held at 7 320 V when sharp.
    output, by_the_ratio = regulated_output(alpha)
    value, rounding = stated(row[2])
    assert abs(output - value) <= rounding
    assert output == pytest.approx(by_the_ratio, rel=1e-9)
    if alpha >= 1000:
        assert abs(output - 7320) <= 0.05
    # The laws, in per cent of their ramps' heights.
    q_u = flexible(CONSTANT, ("q_u", Q_U, alpha))
    q_deviation = 100 / 2.2e3 * worst_deviation(
        q_u, 0j, lambda x: np.interp(x, Q_U, [-2.2e3, 0, 0, 2.2e3]), "imag")
    production = flexible(("p_max_u_production", PRODUCTION, alpha), CONSTANT)
    p_deviation = 100 / 5e3 * worst_deviation(
        production, -5e3 + 0j, lambda x: production_ideal(x, -5e3), "real")
    for deviation, figure, width in ((q_deviation, row[3], 0.06 / 1.08),
                                     (p_deviation, row[4], 0.04 / 1.10)):
        value, rounding = stated(figure)
        assert abs(deviation - value) <= rounding
        if alpha * width >= 10:
            assert deviation == pytest.approx(100 * corner_bound(alpha, width, 1), rel=0.01)


@pytest.mark.parametrize("alpha, share", [(1, (0.5, 0.75)), (10, (0.5, 0.75))])
def test_a_blunt_volt_watt_law_cuts_far_below_its_knee(alpha, share):
    production = flexible(("p_max_u_production", PRODUCTION, alpha), CONSTANT)
    given = production.compute_power(0.96 * U, -5e3 + 0j).real / -5e3
    assert share[0] <= given <= share[1]


def flexible_section():
    return one_line(section("Flexible loads and the regulator"))


def test_epsilon_sets_the_floor_of_keep_q_and_keep_p():
    # A 5 kVA inverter in the reactive law's dead band: "keep_q" asked for no active power gives
    # √ε·s_max, 50 W at ε = 1e-4, and "keep_p" at its rating about as much reactive power.
    keep_q = flexible(CONSTANT, ("q_u", Q_U, 1e3, 1e-4), ("keep_q", 1e3, 1e-4))
    assert keep_q.compute_power(U, 1e3j).real == pytest.approx(50, rel=1e-6)
    assert "gives 50 W at ε = 10⁻⁴" in flexible_section()
    keep_p = flexible(CONSTANT, ("q_u", Q_U, 1e3, 1e-4), ("keep_p", 1e3, 1e-4))
    assert 25 <= keep_p.compute_power(U, -5e3 + 1e3j).imag <= 100


# --- choosing a solver ----------------------------------------------------------------------------

def bench_module(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pv_feeder(inverters_kw, buses=100):
    """The cable of bench/feeder_scaling.py cut into `buses` sections from a 230 V source, and on
    every bus a star PV inverter (a rating of inverters_kw in all) asking 90 % of its rating, under
    a volt-watt law of 1.06-1.10 pu, alpha 1 000. Returns the elements and the far bus."""
    cable = bench_module("feeder_scaling").impedance(buses)
    elements, upstream = star_supply(balanced(U))
    pairs = [(k, k) for k in range(4)]
    rating = inverters_kw * 1e3 / buses / 3
    for _ in range(buses):
        line, bus = ohmweave.CySimplifiedLine(4, cable), ohmweave.CyBus(4, carray(*balanced(U), 0))
        line.connect_side(upstream, pairs, True)
        line.connect_side(bus, pairs, False)
        parameter = ohmweave.CyFlexibleParameter(
            ohmweave.CyControl("p_max_u_production", 0, 0, 1.06 * U, 1.10 * U, 1e3, 1e-8),
            ohmweave.CyControl(*CONSTANT), ohmweave.CyProjection("euclidean", 1e3, 1e-8), rating,
            -0.44 * rating, 0.44 * rating)
        inverter = ohmweave.CyFlexibleLoad(4, carray(*3 * [-0.9 * rating]),
                                           objects(*3 * [parameter]))
        bus.connect(inverter, pairs)
        elements += [line, bus, inverter]
        upstream = bus
    return elements, upstream


def far_end_pu(bus):
    v = bus.get_potentials(4)
    return abs(v[0] - v[3]) / U


def choosing_text():
    return one_line(section("Choosing a solver"))


@pytest.mark.parametrize("text, kw, sweeps", [("16 sweeps with 120 kW", 120, 16),
                                              ("35 with 125.5 kW", 125.5, 35)])
def test_the_sweeps_take_more_sweeps_as_the_pv_grows(text, kw, sweeps):
    assert text in choosing_text()
    elements, _ = pv_feeder(kw)
    taken, change = ohmweave.CyBackwardForward(network_of(elements)).solve_load_flow(500, 1e-6)
    assert change <= 1e-6
    assert abs(taken - sweeps) <= 2


@pytest.mark.parametrize("kw", [126, 300])
def test_past_a_point_the_sweeps_alternate_and_newton_goldstein_solves(kw):
    elements, far = pv_feeder(kw)
    sweeps = ohmweave.CyBackwardForward(network_of(elements))
    profiles = []
    for count in (500, 1, 1):
        assert sweeps.solve_load_flow(count, 1e-6)[1] > 1
        profiles.append(far_end_pu(far))
    assert abs(profiles[1] - profiles[0]) > 0.01
    assert profiles[2] == pytest.approx(profiles[0], abs=1e-9)
    if kw == 300:
        # "1.01 and 1.17 pu at the far end"
        assert sorted(profiles[:2]) == pytest.approx([1.01, 1.17], abs=0.005)


@pytest.mark.parametrize("kw", [120, 125.5, 126, 300])
def test_newton_goldstein_solves_every_pv_case_and_plain_newton_stalls_at_300_kw(kw):
    assert "Newton-Goldstein solved every case in 3–6 iterations" in choosing_text()
    elements, _ = pv_feeder(kw)
    network = network_of(elements)
    goldstein = ohmweave.CyNewtonGoldstein(network, True, 0.1, 0.9, True)
    iterations, residual = goldstein.solve_load_flow(50, 1e-6)
    assert residual <= 1e-6 and 3 <= iterations <= 6
    if kw == 300:
        plain = ohmweave.CyNewton(network_of(pv_feeder(kw)[0]), True)
        assert plain.solve_load_flow(100, 1e-6)[1] > 1e-6


# --- Newton's tolerance and the voltage error -----------------------------------------------------

# Each row of the README's table: the tolerances, then from the flat start and after a +1 % update
# (iterations, residual A, worst voltage error pu); a residual or error of None is "at the floor" /
# "below 10⁻¹⁵ pu".
TOLERANCE_ROWS = {
    "| 10⁻⁴ to 10⁻⁶ | 2, 8.6·10⁻⁹ A, 2.2·10⁻⁹ pu | 1, 1.0·10⁻⁷ A, 2.5·10⁻⁸ pu |":
        ((1e-4, 1e-5, 1e-6), (2, "8.6e-9", "2.2e-9"), (1, "1.0e-7", "2.5e-8")),
    "| 10⁻⁷, 10⁻⁸ | 2, 8.6·10⁻⁹ A, 2.2·10⁻⁹ pu | 2, 2.5·10⁻¹⁰ A, below 10⁻¹⁵ pu |":
        ((1e-7, 1e-8), (2, "8.6e-9", "2.2e-9"), (2, None, None)),
    "| 10⁻⁹ | 3, 2.4·10⁻¹⁰ A, below 10⁻¹⁵ pu | 2, 2.5·10⁻¹⁰ A, below 10⁻¹⁵ pu |":
        ((1e-9,), (3, None, None), (2, None, None)),
}


def within_rounding(measured, figure):
    """A figure written as "8.6e-9" (two significant digits): the measured value rounds to it."""
    mantissa, exponent = figure.split("e")
    value, rounding = stated(mantissa)
    return abs(measured / 10.0 ** int(exponent) - value) <= rounding


def bench_feeder_runs(tolerances, update):
    """The 1 000-bus feeder of bench/feeder_scaling.py on one Newton solver, solved at each
    tolerance from the same start: the flat start, or (update) its solution to 1e-9 A after every
    load's set-point was raised by 1 %. For each tolerance: (iterations, residual, worst phase
    voltage error in pu against a solve to the floor). Also the solver, for more solves."""
    bench = bench_module("feeder_scaling")
    elements, loads = bench.build(1000)
    buses = [e for e in elements if isinstance(e, ohmweave.CyBus)]
    solver = ohmweave.CyNewton(network_of(elements), True)
    if update:
        assert solver.solve_load_flow(30, 1e-9)[1] <= 1e-9
        for load in loads:
            load.update_powers(bench.load_powers(load) * 1.01)
    start = solver.get_variables()

    def phase_voltages():
        v = np.array([bus.get_potentials(4) for bus in buses])
        return (v[:, :3] - v[:, 3:]) / U

    assert solver.solve_load_flow(30, 1e-9)[1] <= 1e-9
    solver.solve_load_flow(3, 0.0)  # three more iterations, at the floor
    floor = phase_voltages()
    runs = {}
    for tolerance in tolerances:
        solver.set_variables(start)
        iterations, residual = solver.solve_load_flow(30, tolerance)
        runs[tolerance] = (iterations, residual, np.abs(phase_voltages() - floor).max())
    solver.set_variables(start)
    return runs, solver


@pytest.fixture(scope="module")
def tolerance_runs():
    tolerances = [t for row in TOLERANCE_ROWS.values() for t in row[0]]
    return {"flat": bench_feeder_runs(tolerances, False)[0],
            "update": bench_feeder_runs(tolerances, True)[0]}


def loop_impedance():
    """The feeder's loop impedance from the source to the far end: a phase and its return in the
    neutral, z_aa + z_nn - 2·z_an over the whole kilometre."""
    z = bench_module("feeder_scaling").impedance(1).reshape(4, 4)
    return abs(z[0, 0] + z[3, 3] - 2 * z[0, 3])


def tolerance_text():
    return subsection("Newton's tolerance and the voltage error", "What the solvers guarantee")


@pytest.mark.parametrize("row", TOLERANCE_ROWS)
def test_each_tolerance_leaves_the_voltage_error_the_table_says(row, tolerance_runs):
    assert row in tolerance_text().splitlines()
    tolerances, *stated_runs = TOLERANCE_ROWS[row]
    n, z = 1000, loop_impedance()
    for tolerance in tolerances:
        for scenario, (iterations, residual, error) in zip(("flat", "update"), stated_runs):
            measured = tolerance_runs[scenario][tolerance]
            assert measured[0] == iterations, (scenario, tolerance)
            if residual is None:
                assert measured[1] <= 1e-9 and measured[2] < 1e-15, (scenario, tolerance)
            else:
                assert within_rounding(measured[1], residual), (scenario, tolerance, measured)
                assert within_rounding(measured[2], error), (scenario, tolerance, measured)
            # The rule's bound: a mismatch r at every node, through the common path back.
            assert measured[2] * U <= measured[1] * n * z / 2


def test_the_tolerance_rule_and_its_figures():
    text = one_line(tolerance_text())
    z = loop_impedance()
    assert "Z = 0.40 Ω" in text and abs(z - 0.40) <= 0.005
    runs, solver = bench_feeder_runs([1e-6], True)
    iterations, residual, error = runs[1e-6]
    assert "is 2.1·10⁻⁵ V for the 1.0·10⁻⁷ A left after the update" in text
    assert within_rounding(residual * 1000 * z / 2, "2.1e-5")
    assert "5.7·10⁻⁶ V (2.5·10⁻⁸ pu)" in text and within_rounding(error * U, "5.7e-6")
    # 10⁻⁶ pu of 230 V, 2.3·10⁻⁴ V, asks for 2·ΔV/(N·Z).
    assert "For 10⁻⁶ pu (2.3·10⁻⁴ V) on this feeder the rule asks for 1.1·10⁻⁶ A" in text
    assert within_rounding(2 * 1e-6 * U / (1000 * z), "1.1e-6")
    # Below the floor, about 2.5·10⁻¹⁰ A at 1 000 buses, a solve runs to its limit.
    iterations, residual = solver.solve_load_flow(5, 1e-10)
    assert iterations == 5 and 1e-10 < residual <= 1e-9
