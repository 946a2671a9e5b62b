"""Seeded random sequences of creating, joining, leaving and deleting elements of every kind, of
loads wired onto a fed bus as a user wires them and of set-point updates, with networks and solvers
made, solved, kept and dropped in between and garbage collection at random points. Nothing may read freed memory (the sanitizer run checks it), and every solve that reports
success, by whichever solver on whichever network, must leave the elements showing a solution:
finite potentials and currents, Kirchhoff's current law at every free node, and every element's own
law at the potentials shown (the loads, the lines, the switches, the sources, the buses, the grounds
and the references; the transformers and the regulator are held to Kirchhoff's law only).

Among the moves are layouts that the sweeps find hard: a single-phase transformer (maybe with a
regulator behind it) whose LV part is earthed at one or two points, a source whose neutral is
earthed through an impedance beside loads and a transformer from a phase to earth, and shunt line
sections; networks are listed upstream first at times, and the sweeps are run at loose tolerances
too, a success there compared with the same sweeps run on to 1e-10 V. Every refusal of the sweeps
must name a cause that applies to the network as the model has it (refusal_causes.py).

The test keeps its own model of the nodes, made by the joining rules: joining merges the second
node into the first (its members move, in order; the absorbed node keeps none), leaving and
destruction take a port out of its node's member list, a port that left its node and is joined
again first gets a node of its own, and a potential reference grounds its node. Every success is
checked on that model as the nodes stand, whenever the network was built: the currents of the
member ports of every free node that the network's elements reach sum to zero, whichever elements
the ports belong to, listed or not, and a port of a listed element that is no member of its free
node carries no current.

Twelve seeds, and those that once found a fault, run by default. More run with
`--random-seeds N` (seeds 0..N-1) or `--random-seeds A:B` (seeds A..B-1), or the same text in the
environment variable MESHVOLT_RANDOM_SEEDS; the option wins over the variable."""

import gc
import itertools
import os
import random
from types import SimpleNamespace

import numpy as np
import pytest

from meshvolt import ohmweave
from module_support import carray, iarray
from refusal_causes import SOURCES, check_refusal, lists_disconnected

# Twelve seeds, and those that once found a fault, each a rounding the sweeps must not refuse:
# 11038 leaves a part that no source feeds with currents of 1e-31 A from earlier sweeps; 32392
# earths both ends of a line on one earth node, whose balance carries 4.5e-13 A of the rounding
# of a source's neutral current.
DEFAULT_SEEDS = [*range(12), 11038, 32392]
STEPS = 70

A = np.exp(-2j * np.pi / 3)  # phase rotation


def seeds_of(text):
    """The seeds named by "N" (0..N-1) or "A:B" (A..B-1)."""
    if ":" in text:
        first, stop = text.split(":")
        return range(int(first), int(stop))
    return range(int(text))


def chosen_seeds(config):
    text = config.getoption("random_seeds", None) or os.environ.get("MESHVOLT_RANDOM_SEEDS")
    return seeds_of(text) if text else DEFAULT_SEEDS


def pytest_generate_tests(metafunc):
    if "seed" in metafunc.fixturenames:
        metafunc.parametrize("seed", chosen_seeds(metafunc.config))


def phases(magnitude, count):
    return carray(*[magnitude * A ** k for k in range(count)])


def line_matrix(n, diagonal, coupling):
    return carray(*[diagonal if i == j else coupling for i in range(n) for j in range(n)])


# The data of the elements the sequences make. The set-points start at these values; the laws read
# a record's present ones (Session.update changes them).
SOURCE_VOLTAGE = 230.0          # star sources: phases(230, n - 1), phase to neutral
DELTA_SOURCE_VOLTAGE = 400.0    # delta sources: phases(400, 2), port i to port i + 1
LINE_Z = (0.2 + 0.1j, 0.05j)    # series impedance: diagonal, coupling
LINE_Y = (2e-5j, -5e-6j)        # shunt admittance of the shunt lines: diagonal, coupling
POWER, DELTA_POWER = 1000 + 300j, 900 + 200j
ADMITTANCE, DELTA_ADMITTANCE = 0.02 - 0.01j, 0.01 - 0.002j
CURRENT, DELTA_CURRENT = 4 - 1j, 2 + 0.5j
BALANCER = (0.05 + 0.02j, 0.001 - 0.01j, 1.0)  # z2, ym, k


# kind name: (maker taking a random generator and returning (element, port count, branch conductor
# count or 0[, what the element's law needs besides the data above])). Port counts: a one-sided
# element has its phases then its neutral; a branch has side 1, then side 2, then (shunt line) the
# common node of its shunt admittances.
KINDS = {
    "bus": lambda r: (lambda n: (ohmweave.CyBus(n, phases(230, n)), n, 0))(r.randint(1, 4)),
    "ground": lambda r: (ohmweave.CyGround(), 1, 0),
    "potential reference": lambda r: (ohmweave.CyPotentialRef(), 1, 0),
    "delta potential reference": lambda r: (ohmweave.CyDeltaPotentialRef(3), 3, 0),
    "voltage source": lambda r: (lambda n: (
        ohmweave.CyVoltageSource(n, phases(SOURCE_VOLTAGE, n - 1)), n, 0))(r.randint(2, 4)),
    "delta voltage source": lambda r: (
        ohmweave.CyDeltaVoltageSource(3, phases(DELTA_SOURCE_VOLTAGE, 2)), 3, 0),
    "switch": lambda r: (lambda n: (ohmweave.CySwitch(n), 2 * n, n))(r.randint(1, 3)),
    "open switch": lambda r: (lambda n: (ohmweave.CyOpenSwitch(n), 2 * n, n))(r.randint(1, 3)),
    "simplified line": lambda r: (lambda n: (
        ohmweave.CySimplifiedLine(n, line_matrix(n, *LINE_Z)), 2 * n, n))(r.randint(1, 3)),
    "shunt line": lambda r: (lambda n: (
        ohmweave.CyShuntLine(n, line_matrix(n, *LINE_Y), line_matrix(n, *LINE_Z)),
        2 * n + 1, n))(r.randint(1, 3)),
    "power load": lambda r: (lambda n: (
        ohmweave.CyPowerLoad(n, carray(*[POWER] * (n - 1))), n, 0))(r.randint(2, 4)),
    "delta power load": lambda r: (ohmweave.CyDeltaPowerLoad(3, carray(*[DELTA_POWER] * 3)), 3, 0),
    "admittance load": lambda r: (lambda n: (
        ohmweave.CyAdmittanceLoad(n, carray(*[ADMITTANCE] * (n - 1))), n, 0))(r.randint(2, 4)),
    "delta admittance load": lambda r: (
        ohmweave.CyDeltaAdmittanceLoad(3, carray(*[DELTA_ADMITTANCE] * 3)), 3, 0),
    "current load": lambda r: (lambda n: (
        ohmweave.CyCurrentLoad(n, carray(*[CURRENT] * (n - 1))), n, 0))(r.randint(2, 4)),
    "delta current load": lambda r: (
        ohmweave.CyDeltaCurrentLoad(3, carray(*[DELTA_CURRENT] * 3)), 3, 0),
    "load balancer": lambda r: (ohmweave.CyLoadBalancer(*BALANCER), 4, 0),
    "flexible load": lambda r: (lambda n, shared: (
        ohmweave.CyFlexibleLoad(n, carray(*[POWER] * (n - 1)), shared_parameters(shared, n - 1)),
        n, 0, shared))(r.randint(2, 4), flexible_parameter()),
    "delta flexible load": lambda r: (lambda shared: (
        ohmweave.CyDeltaFlexibleLoad(3, carray(*[DELTA_POWER] * 3), shared_parameters(shared, 3)),
        3, 0, shared))(flexible_parameter()),
    "single-phase transformer": lambda r: (ohmweave.CySingleTransformer(0.1 + 0.2j, 1e-5, 1), 4, 2),
    # Sides of unequal sizes join through connect only.
    "centre-tapped transformer": lambda r: (ohmweave.CyCenterTransformer(0.1 + 0.2j, 1e-5, 1), 5, 0),
    "three-phase transformer": lambda r: (ohmweave.CyThreePhaseTransformer(
        3, 4, "D", "y", 0.1 + 0.2j, 1e-5, 400 / 690, 11), 7, 0),
    # Port 3 starts in port 1's node (see Sequence.add).
    "voltage regulator": lambda r: (
        ohmweave.CySingleVoltageRegulator(0.02 + 0.05j, 1e-4, 230, 0.1, 100, 0), 4, 2),
}


# kind: (its set-points at creation from its port count, the name of the method that updates them).
SETPOINTS = {
    "voltage source": (lambda n: phases(SOURCE_VOLTAGE, n - 1), "update_voltages"),
    "delta voltage source": (lambda n: phases(DELTA_SOURCE_VOLTAGE, 2), "update_voltages"),
    "power load": (lambda n: carray(*[POWER] * (n - 1)), "update_powers"),
    "delta power load": (lambda n: carray(*[DELTA_POWER] * 3), "update_powers"),
    "admittance load": (lambda n: carray(*[ADMITTANCE] * (n - 1)), "update_admittances"),
    "delta admittance load": (lambda n: carray(*[DELTA_ADMITTANCE] * 3), "update_admittances"),
    "current load": (lambda n: carray(*[CURRENT] * (n - 1)), "update_currents"),
    "delta current load": (lambda n: carray(*[DELTA_CURRENT] * 3), "update_currents"),
    "flexible load": (lambda n: carray(*[POWER] * (n - 1)), "update_powers"),
    "delta flexible load": (lambda n: carray(*[DELTA_POWER] * 3), "update_powers"),
}

STAR_LOADS = ["power load", "admittance load", "current load", "flexible load", "load balancer"]
DELTA_LOADS = ["delta power load", "delta admittance load", "delta current load",
               "delta flexible load"]


def flexible_parameter():
    """A q_u parameter; the load's Python object keeps it alive, the record keeps it for the law."""
    control = lambda kind: ohmweave.CyControl(kind, 210.0, 220.0, 240.0, 250.0, 100.0, 1e-6)
    return ohmweave.CyFlexibleParameter(control("constant"), control("q_u"),
                                        ohmweave.CyProjection("euclidean", 100.0, 1e-6),
                                        5000.0, -1000.0, 1000.0)


def shared_parameters(shared, count):
    """One parameter shared by every phase."""
    return np.array([shared] * count, dtype=object)

SOLVERS = {
    "Newton": lambda network: ohmweave.CyNewton(network, False),
    "Newton, optimised tape": lambda network: ohmweave.CyNewton(network, True),
    "Newton-Goldstein": lambda network: ohmweave.CyNewtonGoldstein(network, False, 0.1, 0.9, True),
    "backward-forward": lambda network: ohmweave.CyBackwardForward(network),
}
TOLERANCE = {"backward-forward": 1e-10}  # volts; the Newton solvers' is in amperes
NEWTON_TOLERANCE = 1e-9

# The allowances of the element laws. The currents a caller reads are the plain-number currents of
# the potentials shown (Newton's check recomputes them; the sweeps' last backward step took them
# from potentials that the last forward step moved by at most the returned change, 1e-10 V), so on
# a genuine answer every law holds to rounding, some 1e-13 relative. A relative 1e-6 leaves that
# rounding seven orders of magnitude and still catches a current off by a milliampere in an ampere
# or a voltage off by a fraction of a millivolt. The absolute terms serve the values that are zero
# or nearly so: 10 times Newton's tolerance in amperes, and in volts what a current error of that
# size makes across the largest impedance of the sequences (the switches' zero drop, a line's small
# one) with room to spare.
RELATIVE = 1e-6
CURRENT_ALLOWANCE = 10 * NEWTON_TOLERANCE  # amperes
VOLTAGE_ALLOWANCE = 1e-8                   # volts


class Nodes:
    """The model of the nodes: port (element id, index) -> node, node -> ordered member list."""

    def __init__(self):
        self.node_of = {}
        self.grounding = set()  # the keys of the potential references
        self.version = 0        # moves at every change of the nodes

    def add(self, key, count, grounded):
        self.version += 1
        if grounded:
            self.grounding.add(key)
        for p in range(count):
            self.node_of[(key, p)] = SimpleNamespace(members=[(key, p)], grounded=grounded)

    def member(self, port):
        """Whether the port is a member of the node it points to."""
        return port in self.node_of[port].members

    def node_to_join(self, port):
        """The port's node for a join: a port that left its node first gets one of its own."""
        if not self.member(port):
            self.version += 1
            self.node_of[port] = SimpleNamespace(members=[port],
                                                 grounded=port[0] in self.grounding)
        return self.node_of[port]

    def merge(self, survivor, absorbed):
        if survivor is absorbed:
            return
        self.version += 1
        survivor.grounded = survivor.grounded or absorbed.grounded
        for port in absorbed.members:
            self.node_of[port] = survivor
        survivor.members += absorbed.members
        absorbed.members = []

    def join(self, a, i, b, j):
        """The node of port (a, i) absorbs the node of port (b, j)."""
        self.merge(self.node_to_join((a, i)), self.node_to_join((b, j)))

    def leave(self, key, count):
        for p in range(count):
            members = self.node_of[(key, p)].members
            if (key, p) in members:
                members.remove((key, p))
                self.version += 1


class Session:
    @property
    def topology(self):
        """A version of the model's nodes: it moves at every creation, join and leave."""
        return self.nodes.version

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.nodes = Nodes()
        self.keys = itertools.count()
        self.pool = []       # element records the session holds by name
        self.networks = []   # networks kept: network, its element records
        self.solvers = []    # solvers kept, oldest first: solver, its method, its network record
        self.alive = {}      # key -> kind and port count of every element still alive
        self.operations = 0
        self.solves = 0      # solve_load_flow calls
        self.successes = 0   # solves that reported success, each verified
        # When a list, a wrong success is recorded there and the sequence goes on (the campaign
        # driver); when None, it fails the test.
        self.wrong = None
        # A fed four-wire bus to start from: source phases on the bus, neutral the reference.
        bus = self.add("bus", ohmweave.CyBus(4, carray(*phases(230, 3), 0)), 4, 0)
        source = self.add("voltage source", ohmweave.CyVoltageSource(4, phases(230, 3)), 4, 0)
        reference = self.add("potential reference", ohmweave.CyPotentialRef(), 1, 0)
        for k in range(4):
            self.join(bus, k, source, k, how=0.5)
        self.join(bus, 3, reference, 0, how=0.5)
        self.feeder = bus

    # --- elements ------------------------------------------------------------------------------

    def add(self, kind, element, count, conductors, law=None):
        record = SimpleNamespace(element=element, count=count, conductors=conductors, kind=kind,
                                 key=next(self.keys), law=law)
        if kind in SETPOINTS:
            record.setpoints = SETPOINTS[kind][0](count)
        self.nodes.add(record.key, count, kind == "potential reference")
        self.alive[record.key] = SimpleNamespace(kind=kind, count=count)
        self.pool.append(record)
        if kind == "voltage regulator":
            self.nodes.join(record.key, 1, record.key, 3)
        return record

    def create(self):
        kind = self.r.choice(list(KINDS))
        existing = list(self.pool)
        record = self.add(kind, *KINDS[kind](self.r))
        # Most of its ports join ports of elements already there, mostly keeping their potentials,
        # so that some networks solve.
        for port in range(record.count):
            if existing and self.r.random() < 0.85:
                self.join(record, port, self.r.choice(existing), None,
                          how=self.r.choice([None, 0.5, 0.9, 0.9]))

    def join(self, a, i, b, j, how=None):
        """Joins port i of a with port j of b (a random port when None) by one of the three
        joining operations, chosen by `how` in [0, 1) (random when None): connect_side of a branch
        below 0.3, a.connect(b) below 0.65, b.connect(a) above."""
        j = self.r.randrange(b.count) if j is None else j
        how = self.r.random() if how is None else how
        if a.conductors and how < 0.3 and i < 2 * a.conductors:
            beginning = i < a.conductors
            a.element.connect_side(b.element, [(i % a.conductors, j)], beginning)
            self.nodes.join(b.key, j, a.key, i)
        elif how < 0.65:
            a.element.connect(b.element, [(i, j)])
            self.nodes.join(a.key, i, b.key, j)
        else:
            b.element.connect(a.element, [(j, i)])
            self.nodes.join(b.key, j, a.key, i)

    def attach_load(self):
        """A load wired as a user wires one, on the first bus or, through a new three-phase line,
        on a new bus behind it: star phases on the bus phases and the neutral on its neutral, delta
        pairs across the bus phases. So that the sequences reach solves that exercise the loads'
        laws at voltages that no source fixes."""
        if self.feeder.key not in self.alive:
            return
        bus = self.feeder
        if self.r.random() < 0.5:
            line = self.add("simplified line", ohmweave.CySimplifiedLine(3, line_matrix(3, *LINE_Z)),
                            6, 3)
            end = self.add("bus", ohmweave.CyBus(4, carray(*phases(230, 3), 0)), 4, 0)
            for k in range(3):
                self.join(line, k, bus, k, how=0.1)
                self.join(line, 3 + k, end, k, how=0.1)
            self.join(bus, 3, end, 3, how=0.5)
            bus = end
        kind = self.r.choice(STAR_LOADS + DELTA_LOADS)
        record = self.add(kind, *KINDS[kind](self.r))
        if kind in DELTA_LOADS:
            wiring = [(k, k) for k in range(3)]
        else:
            wiring = [(k, k) for k in range(record.count - 1)] + [(record.count - 1, 3)]
        for port, bus_port in wiring:
            self.join(bus, bus_port, record, port, how=self.r.choice([0.5, 0.9]))

    def update(self):
        """New set-points for an element that has them: they reach the next solve of any solver."""
        records = [record for record in self.pool if record.kind in SETPOINTS]
        if not records:
            return
        record = self.r.choice(records)
        if "source" in record.kind:
            factor = self.r.uniform(0.95, 1.05) * np.exp(1j * self.r.uniform(-0.1, 0.1))
        else:
            factor = self.r.uniform(0.2, 2.0) * np.exp(1j * self.r.uniform(-0.5, 0.5))
        values = record.setpoints * factor
        getattr(record.element, SETPOINTS[record.kind][1])(values)
        record.setpoints = values

    def connect(self):
        if len(self.pool) >= 2:
            a, b = self.r.sample(self.pool, 2)
            self.join(a, self.r.randrange(a.count), b, None)

    def connect_ports(self):
        if self.pool:
            a = self.r.choice(self.pool)
            indices = [self.r.randrange(a.count) for _ in range(self.r.randint(1, 3))]
            a.element.connect_ports(iarray(*indices))
            for k in indices[1:]:
                self.nodes.join(a.key, indices[0], a.key, k)

    def disconnect(self):
        if self.pool:
            a = self.r.choice(self.pool)
            a.element.disconnect()
            self.nodes.leave(a.key, a.count)

    def move(self):
        """An element disconnected and joined again, as a user moves a load from one bus to
        another: each port, or some, joined to a port of another element (or the same one)."""
        if len(self.pool) >= 2:
            a = self.r.choice(self.pool)
            a.element.disconnect()
            self.nodes.leave(a.key, a.count)
            for port in range(a.count):
                if self.r.random() < 0.8:
                    self.join(a, port, self.r.choice(self.pool), None)

    def delete(self):
        if self.pool:
            del self.pool[self.r.randrange(len(self.pool))]
            self.bury()

    def bury(self):
        """Takes the elements that nothing holds any more out of the model's nodes: their wrappers
        have just been destroyed, and with them their ports."""
        held = {record.key for record in self.live_records()}
        for key in [key for key in self.alive if key not in held]:
            self.nodes.leave(key, self.alive.pop(key).count)

    def live_records(self):
        """The records of every live element: held by name or through a kept network."""
        records = {record.key: record for record in self.pool}
        for network in self.networks + [s.network for s in self.solvers]:
            records.update((record.key, record) for record in network.records)
        return list(records.values())

    # --- networks and solvers ------------------------------------------------------------------

    def solve_new(self):
        """A network of every live element, in random order, and a solver on it."""
        records = self.live_records()
        if not records:
            return
        self.r.shuffle(records)
        self.solve_listed(records, self.r.choice(list(SOLVERS)))

    def solve_listed(self, records, method):
        """A network of the records in their order and a solver of the method on it, solved."""
        network = listed_network(self, records)
        if self.r.random() < 0.5:
            self.networks.append(network)
        self.make_solver(network, method)

    def make_solver(self, network, method=None):
        method = method or self.r.choice(list(SOLVERS))
        try:
            solver = SOLVERS[method](network.network)
        except RuntimeError as error:
            assert str(error)[:2] in ("1 ", "2 "), error
            return
        record = SimpleNamespace(solver=solver, method=method, network=network)
        self.solvers.append(record)
        self.solve(record)

    def solve_again(self):
        if self.solvers:
            self.solve(self.r.choice(self.solvers))

    def solve_kept_network(self):
        """A new solver on a network kept from earlier, whatever joined or left since it was
        built."""
        if self.networks:
            self.make_solver(self.r.choice(self.networks))

    def solve(self, record):
        newton = record.method != "backward-forward"
        tolerance = NEWTON_TOLERANCE if newton else TOLERANCE[record.method]
        self.solves += 1
        try:
            iterations, residual = record.solver.solve_load_flow(30 if newton else 200, tolerance)
        except RuntimeError as error:
            assert str(error)[:2] in ("1 ", "2 "), error
            if not newton:
                self.judge_refusal(record, str(error))
            return
        if not residual <= tolerance:
            return
        # A solve that reports success, by any solver kept, on a network built on any topology,
        # leaves the answer of the nodes as they stand now in the elements.
        try:
            self.check_solution(record.network, newton)
        except AssertionError as error:
            if self.wrong is None:
                raise
            self.wrong.append(SimpleNamespace(
                method=record.method, newest=self.solvers[-1] is record, residual=residual,
                iterations=iterations, message=str(error).splitlines()[0][:400]))
            return
        self.successes += 1

    def judge_refusal(self, record, message):
        """The cause that a refusal of the sweeps names applies to the network as the model has it
        (refusal_causes.py); a network built on an older topology is not judged."""
        if record.network.topology != self.topology:
            return
        try:
            check_refusal(self, record.network, message)
        except AssertionError as error:
            if self.wrong is None:
                raise
            self.wrong.append(SimpleNamespace(
                method=record.method, refusal=message[:400],
                message=str(error).splitlines()[0][:400]))

    def check_solution(self, network, newton):
        """The elements of the network show a solution: finite values, Kirchhoff's current law at
        every free node of the model, and every element's own law."""
        potentials, currents = {}, {}
        for record in network.records:
            v = record.element.get_potentials(record.count)
            i = record.element.get_currents(record.count)
            assert np.all(np.isfinite(v)) and np.all(np.isfinite(i)), (record.kind, v, i)
            potentials[record.key], currents[record.key] = v, i
        # The ports of unlisted elements joined to the network's nodes count too.
        for record in self.live_records():
            if record.key not in currents:
                currents[record.key] = record.element.get_currents(record.count)
        # Kirchhoff's law with the engine's own allowance: each of the real and the imaginary part
        # of a node's sum within Newton's tolerance (the sweeps: none) plus 1e-9 of the largest
        # port current of the network; the last term, a few units of rounding of the sum, only
        # lets the summation order differ from the engine's.
        largest = max((np.max(np.abs(i), initial=0.0) for i in currents.values()), default=0.0)
        allowance = (NEWTON_TOLERANCE if newton else 0.0) + 1e-9 * largest
        seen = set()
        for record in network.records:
            for p in range(record.count):
                node = self.nodes.node_of[(record.key, p)]
                if not node.grounded and not self.nodes.member((record.key, p)):
                    # Disconnected from a free node: a current there would flow nowhere.
                    close(currents[record.key][p], 0.0, CURRENT_ALLOWANCE, "a port in no node",
                          record)
                if id(node) in seen or node.grounded or not node.members:
                    continue
                seen.add(id(node))
                flows = [currents[key][q] for key, q in node.members]
                total = sum(flows)
                rounding = 1e-15 * sum(abs(flow) for flow in flows)
                assert max(abs(total.real), abs(total.imag)) <= allowance + rounding, (
                    "Kirchhoff", [self.alive[key].kind for key, _ in node.members], flows)
        for record in network.records:
            law = LAWS.get(record.kind)
            if law is not None:
                law(record, potentials[record.key], currents[record.key])

    def drop_solver(self):
        if self.solvers:
            del self.solvers[self.r.randrange(len(self.solvers))]
            self.bury()

    def drop_network(self):
        if self.networks:
            del self.networks[self.r.randrange(len(self.networks))]
            self.bury()

    def read_everything(self):
        """Reads every live element and every kept solver: reads through bindings must never reach
        a freed vector."""
        for record in self.live_records():
            record.element.get_potentials(record.count)
            record.element.get_currents(record.count)
        for record in self.solvers:
            record.solver.get_variables()

    def collect(self):
        gc.collect()


# --- the elements' own laws, from their headers in engine/ -------------------------------------------

def close(actual, expected, absolute, what, record):
    """|actual - expected| <= RELATIVE·max(|actual|, |expected|) + absolute, item by item."""
    actual, expected = np.atleast_1d(actual), np.atleast_1d(expected)
    bound = RELATIVE * np.maximum(np.abs(actual), np.abs(expected)) + absolute
    assert np.all(np.abs(actual - expected) <= bound), (what, record.kind, actual, expected)


def zero_currents(record, v, i):
    close(i, np.zeros_like(i), CURRENT_ALLOWANCE, "no current", record)


def star_voltages(v):
    """Phase i against the neutral (the last port); a grounded neutral reads 0."""
    return v[:-1] - v[-1]


def delta_voltages(v):
    """Pair i: port i against port i + 1, the last against the first."""
    return v - np.roll(v, -1)


def star_currents(record, i, phase_currents, what):
    """Port i carries phase i's current into the load, the neutral their return."""
    close(i[:-1], phase_currents, CURRENT_ALLOWANCE, what, record)
    close(i[-1], -np.sum(phase_currents), CURRENT_ALLOWANCE, what + ", neutral return", record)


def delta_currents(record, i, pair_currents, what):
    """Port i carries pair i's current less pair i - 1's."""
    close(i, pair_currents - np.roll(pair_currents, 1), CURRENT_ALLOWANCE, what, record)


def inner_currents(record, pair_currents, what):
    """The pair currents the load reports are those of its law."""
    close(record.element.get_inner_currents(len(pair_currents)), pair_currents, CURRENT_ALLOWANCE,
          what + ", inner currents", record)


def power_law(record, u, s, currents, what):
    """S = U·conj(I) for each phase or pair, with its voltage magnitude's share of the allowance."""
    close(u * np.conj(currents), s, np.abs(u) * CURRENT_ALLOWANCE, what, record)


def star_power_load(record, v, i):
    u = star_voltages(v)
    s = record.setpoints
    power_law(record, u, s, i[:-1], "S = U·conj(I)")
    star_currents(record, i, np.conj(s / u), "I = conj(S / U)")


def delta_power_load(record, v, i):
    u = delta_voltages(v)
    pairs = np.conj(record.setpoints / u)
    power_law(record, u, record.setpoints, record.element.get_inner_currents(3), "S = U·conj(I)")
    inner_currents(record, pairs, "I = conj(S / U)")
    delta_currents(record, i, pairs, "I = conj(S / U)")


def star_admittance_load(record, v, i):
    star_currents(record, i, record.setpoints * star_voltages(v), "I = Y·U")


def delta_admittance_load(record, v, i):
    pairs = record.setpoints * delta_voltages(v)
    inner_currents(record, pairs, "I = Y·U")
    delta_currents(record, i, pairs, "I = Y·U")


def current_law(setpoint, u):
    """|I| = |I_set|, arg I = arg I_set + arg U."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return setpoint * u / np.abs(u)


def star_current_load(record, v, i):
    u = star_voltages(v)
    close(np.abs(i[:-1]), np.abs(record.setpoints), CURRENT_ALLOWANCE, "|I| = |I_set|", record)
    star_currents(record, i, current_law(record.setpoints, u), "I = I_set·U/|U|")


def delta_current_load(record, v, i):
    pairs = current_law(record.setpoints, delta_voltages(v))
    inner_currents(record, pairs, "I = I_set·U/|U|")
    delta_currents(record, i, pairs, "I = I_set·U/|U|")


def flexible_powers(record, u):
    """The power each phase or pair shows is its parameter's power at its voltage magnitude."""
    expected = np.array([record.law.compute_power(abs(x), s) for x, s in zip(u, record.setpoints)])
    close(record.element.get_powers(len(u)), expected, np.abs(u) * CURRENT_ALLOWANCE,
          "S = compute_power(|U|, s)", record)
    return expected


def star_flexible_load(record, v, i):
    u = star_voltages(v)
    s = flexible_powers(record, u)
    power_law(record, u, s, i[:-1], "S = U·conj(I)")
    star_currents(record, i, np.conj(s / u), "I = conj(S / U)")


def delta_flexible_load(record, v, i):
    u = delta_voltages(v)
    s = flexible_powers(record, u)
    pairs = np.conj(s / u)
    inner_currents(record, pairs, "I = conj(S / U)")
    delta_currents(record, i, pairs, "I = conj(S / U)")


def balancer_admittance():
    """Y = Z⁻¹, Z = z2·I3 + (1/ym)·[[a, b, b], [b, a, b], [b, b, a]], a = 1 + 1/k², b = -1/k."""
    z2, ym, k = BALANCER
    a, b = 1 + 1 / k ** 2, -1 / k
    return np.linalg.inv(z2 * np.eye(3) + np.array([[a, b, b], [b, a, b], [b, b, a]]) / ym)


def load_balancer(record, v, i):
    star_currents(record, i, balancer_admittance() @ star_voltages(v), "I = Y·U")


def star_source(record, v, i):
    close(star_voltages(v), record.setpoints, VOLTAGE_ALLOWANCE, "V_i - V_n = U_i", record)
    close(i[-1], -np.sum(i[:-1]), CURRENT_ALLOWANCE, "neutral return", record)


def delta_source(record, v, i):
    close(v[:-1] - v[1:], record.setpoints, VOLTAGE_ALLOWANCE,
          "V_i - V_(i+1) = U_i", record)


def delta_reference(record, v, i):
    close(np.sum(v), 0.0, VOLTAGE_ALLOWANCE + RELATIVE * np.max(np.abs(v)), "Σ V = 0", record)
    close(i[1:], np.zeros(2), CURRENT_ALLOWANCE, "no current but into port 0", record)


def sides(record, x):
    n = record.conductors
    return x[:n], x[n:2 * n]


def switch(record, v, i):
    (v1, v2), (i1, i2) = sides(record, v), sides(record, i)
    close(v1, v2, VOLTAGE_ALLOWANCE, "V1 = V2", record)
    close(i2, -i1, CURRENT_ALLOWANCE, "I2 = -I1", record)


def simplified_line(record, v, i):
    (v1, v2), (i1, i2) = sides(record, v), sides(record, i)
    z = line_matrix(record.conductors, *LINE_Z).reshape(record.conductors, -1)
    close(z @ i1, v1 - v2, VOLTAGE_ALLOWANCE, "Z·I1 = V1 - V2", record)
    close(i2, -i1, CURRENT_ALLOWANCE, "I2 = -I1", record)


def shunt_line(record, v, i):
    """The pi section: I1 = (Z⁻¹ + Y/2)·V1 - Z⁻¹·V2 + r·Vx, I2 likewise from side 2, and
    Ix = Σ r_k·(V1_k + V2_k - 2·Vx), with r = -(row sums of Y)/2 and Vx the common node."""
    n = record.conductors
    (v1, v2), (i1, i2) = sides(record, v), sides(record, i)
    vx, ix = v[2 * n], i[2 * n]
    zi = np.linalg.inv(line_matrix(n, *LINE_Z).reshape(n, n))
    y = line_matrix(n, *LINE_Y).reshape(n, n)
    r = -y.sum(axis=1) / 2
    close(i1, (zi + y / 2) @ v1 - zi @ v2 + r * vx, CURRENT_ALLOWANCE, "pi section, side 1", record)
    close(i2, (zi + y / 2) @ v2 - zi @ v1 + r * vx, CURRENT_ALLOWANCE, "pi section, side 2", record)
    close(ix, np.sum(r * (v1 + v2 - 2 * vx)), CURRENT_ALLOWANCE, "pi section, common node", record)


LAWS = {
    "bus": zero_currents,
    "ground": zero_currents,
    "potential reference": zero_currents,
    "delta potential reference": delta_reference,
    "voltage source": star_source,
    "delta voltage source": delta_source,
    "switch": switch,
    "open switch": zero_currents,
    "simplified line": simplified_line,
    "shunt line": shunt_line,
    "power load": star_power_load,
    "delta power load": delta_power_load,
    "admittance load": star_admittance_load,
    "delta admittance load": delta_admittance_load,
    "current load": star_current_load,
    "delta current load": delta_current_load,
    "load balancer": load_balancer,
    "flexible load": star_flexible_load,
    "delta flexible load": delta_flexible_load,
}


# --- layouts whose current returns through earth, shunt sections, solves listed upstream first ----

def grounding(session, bus, port, earth, earth_port, ohms):
    """An admittance load of 1/ohms from a bus port to an earth port."""
    record = session.add("admittance load", ohmweave.CyAdmittanceLoad(2, carray(1 / ohms)), 2, 0)
    record.setpoints = carray(1 / ohms)
    session.join(bus, port, record, 0, how=session.r.choice([0.5, 0.9]))
    session.join(record, 1, earth, earth_port, how=session.r.choice([0.5, 0.9]))
    return record


def two_wire_line(session, head, head_ports, earth, earth_port):
    """A two-wire simplified or shunt line (its common node on the earth) from two ports of a bus
    (phase, neutral) to a new tail bus with a 2-port power load; returns the tail bus."""
    if session.r.random() < 0.5:
        line = session.add("shunt line", ohmweave.CyShuntLine(
            2, line_matrix(2, *LINE_Y), line_matrix(2, *LINE_Z)), 5, 2)
        session.join(line, 4, earth, earth_port, how=0.5)
    else:
        line = session.add("simplified line", ohmweave.CySimplifiedLine(
            2, line_matrix(2, *LINE_Z)), 4, 2)
    tail = session.add("bus", ohmweave.CyBus(2, carray(230, 0)), 2, 0)
    for k in range(2):
        session.join(line, k, head[k], head_ports[k], how=0.1)
        session.join(line, 2 + k, tail, k, how=0.1)
    load = session.add("power load", ohmweave.CyPowerLoad(2, carray(POWER)), 2, 0)
    session.join(tail, 0, load, 0, how=0.5)
    session.join(tail, 1, load, 1, how=0.5)
    return tail


def earthed_service(session):
    """A single-phase transformer from a phase of the first bus to its neutral (the earth: the
    source's neutral is on a potential reference) feeding a load through a two-wire line, maybe
    through a regulator: its LV neutral on the earth, on it through 3 Ω, or floating, and the far
    neutral on it through 10 Ω or not. The LV part's current may return through earth to the
    transformer."""
    if session.feeder.key not in session.alive:
        return
    r, bus = session.r, session.feeder
    lv = service_transformer(session, (bus, r.randrange(3)), (bus, 3))
    tie = r.choice(["solid", "impedance", "impedance", "floating"])
    if tie == "solid":
        session.join(lv, 1, bus, 3, how=0.5)
    elif tie == "impedance":
        grounding(session, lv, 1, bus, 3, 3.0)
    head, head_ports = (lv, lv), (0, 1)
    if r.random() < 0.3:
        regulator = session.add("voltage regulator", *KINDS["voltage regulator"](r))
        output = session.add("bus", ohmweave.CyBus(1, carray(230)), 1, 0)
        session.join(regulator, 0, lv, 0, how=0.1)
        session.join(regulator, 1, lv, 1, how=0.1)
        session.join(regulator, 2, output, 0, how=0.1)
        head = (output, lv)
    tail = two_wire_line(session, head, head_ports, bus, 3)
    if r.random() < 0.6:
        grounding(session, tail, 1, bus, 3, 10.0)


def service_transformer(session, hv_a, hv_b):
    """A single-phase transformer whose HV terminals a and b join the given (record, port) pairs,
    feeding a new two-port LV bus, which it returns."""
    transformer = session.add("single-phase transformer",
                              *KINDS["single-phase transformer"](session.r))
    lv = session.add("bus", ohmweave.CyBus(2, carray(230, 0)), 2, 0)
    session.join(transformer, 0, *hv_a, how=0.1)
    session.join(transformer, 1, *hv_b, how=0.1)
    session.join(transformer, 2, lv, 0, how=0.1)
    session.join(transformer, 3, lv, 1, how=0.1)
    return lv


def impedance_earthed_supply(session):
    """A four-wire source of its own whose neutral is on an earth of its own through 5 Ω, maybe a
    load from a phase to that earth, and a single-phase transformer from a phase to it whose LV
    terminal b is on the earth, feeding a load through a two-wire line whose side-1 neutral is on
    that terminal: the source's part returns current through earth, the LV part is a part of its
    own with a tie to the same earth."""
    r = session.r
    source = session.add("voltage source", ohmweave.CyVoltageSource(4, phases(230, 3)), 4, 0)
    earth = session.add("potential reference", ohmweave.CyPotentialRef(), 1, 0)
    bus = session.add("bus", ohmweave.CyBus(4, carray(*phases(230, 3), 0)), 4, 0)
    for k in range(4):
        session.join(bus, k, source, k, how=0.5)
    grounding(session, bus, 3, earth, 0, 5.0)
    if r.random() < 0.7:
        load = session.add("power load", ohmweave.CyPowerLoad(2, carray(POWER)), 2, 0)
        session.join(bus, r.randrange(3), load, 0, how=0.5)
        session.join(load, 1, earth, 0, how=0.5)
    lv = service_transformer(session, (bus, r.randrange(3)), (earth, 0))
    session.join(lv, 1, earth, 0, how=0.5)
    two_wire_line(session, (lv, lv), (0, 1), earth, 0)


def shunt_section(session):
    """A four-wire shunt line from the first bus to a new bus with a star load, its common node on
    the first bus's neutral (the earth)."""
    if session.feeder.key not in session.alive:
        return
    bus = session.feeder
    line = session.add("shunt line", ohmweave.CyShuntLine(
        4, line_matrix(4, *LINE_Y), line_matrix(4, *LINE_Z)), 9, 4)
    end = session.add("bus", ohmweave.CyBus(4, carray(*phases(230, 3), 0)), 4, 0)
    for k in range(4):
        session.join(line, k, bus, k, how=0.1)
        session.join(line, 4 + k, end, k, how=0.1)
    session.join(line, 8, bus, 3, how=0.5)
    load = session.add("power load", ohmweave.CyPowerLoad(4, carray(*[POWER] * 3)), 4, 0)
    for k in range(4):
        session.join(end, k, load, k, how=0.5)


def upstream_first(session, records):
    """The records as the sweeps need them where the layout allows: breadth first from the
    sources through the free nodes, each element when first reached; the ones reached only
    through grounded nodes, or not at all, after them."""
    at_node = {}
    for record in records:
        for p in range(record.count):
            node = session.nodes.node_of[(record.key, p)]
            if not node.grounded:
                at_node.setdefault(id(node), []).append(record)
    order, seen = [], set()
    queue = [record for record in records if record.kind in SOURCES]
    while queue:
        record = queue.pop(0)
        if record.key in seen:
            continue
        seen.add(record.key)
        order.append(record)
        for p in range(record.count):
            queue += at_node.get(id(session.nodes.node_of[(record.key, p)]), [])
    return order + [record for record in records if record.key not in seen]


def solve_upstream_first(session):
    """A network of every live element listed upstream first, and a solver on it: the sweeps
    three times in four."""
    records = session.live_records()
    if records:
        method = "backward-forward" if session.r.random() < 0.75 else session.r.choice(
            list(SOLVERS))
        session.solve_listed(upstream_first(session, records), method)


def solve_loosely(session):
    """The sweeps on every live element listed upstream first, at a loose tolerance. A success
    must lie near the answer of the same sweeps run on to 1e-10 V (checked as every success is),
    which must not refuse the network; a refusal that says an element's steps left currents off
    its law must not come from a network that those sweeps solve."""
    records = upstream_first(session, session.live_records())
    # A network that lists a disconnected element is the solvers' node checks' to refuse.
    if not records or lists_disconnected(session, records):
        return
    tolerance = session.r.choice([1e-3, 0.1, 1.0])
    network = listed_network(session, records)
    try:
        change = ohmweave.CyBackwardForward(network.network).solve_load_flow(200, tolerance)[1]
    except RuntimeError as error:
        message = str(error)
        session.judge_refusal(SimpleNamespace(method="backward-forward", network=network), message)
        if "its own backward step left currents" in message and tight_answer(session, records):
            note_wrong(session, message, "the sweeps solve it to 1e-10 V")
        return
    if change > tolerance:
        return
    loose = [record.element.get_potentials(record.count) for record in records]
    tight = tight_answer(session, records, loose_success=True)
    # The sweeps converge geometrically, at a ratio below 0.9 on these networks: the loose answer
    # lies within ten times the change its last sweep reported of the tight one.
    if tight:
        far = max(np.max(np.abs(a - b), initial=0.0) for a, b in zip(loose, tight))
        if not far <= 10 * change + 1e-9:
            note_wrong(session, "", f"{far} V from the tight answer, the last change {change} V")


def listed_network(session, records):
    """A network of the records in their order, on the session's present topology."""
    elements = np.array([record.element for record in records], dtype=object)
    return SimpleNamespace(network=ohmweave.CyElectricalNetwork(elements, len(records)),
                           records=records, topology=session.topology)


def tight_answer(session, records, loose_success=False):
    """The potentials of the records after the sweeps on a new network of them in their order
    solve to 1e-10 V, that success checked; None when they do not. After a loose success, the
    sweeps must not refuse the same network's answer there."""
    network = listed_network(session, records)
    try:
        if not ohmweave.CyBackwardForward(network.network).solve_load_flow(200, 1e-10)[1] <= 1e-10:
            return None
        session.check_solution(network, False)
    except RuntimeError as error:
        if loose_success and str(error).startswith("2 The sweeps settled, but"):
            note_wrong(session, str(error)[:400], "a loose success that 1e-10 V refuses")
        return None
    except AssertionError as error:
        note_wrong(session, "", str(error).splitlines()[0][:400])
        return None
    return [record.element.get_potentials(record.count) for record in records]


def note_wrong(session, refusal, message):
    """A loose solve that went wrong: it fails the test, or the campaign driver counts it."""
    if session.wrong is None:
        raise AssertionError((refusal, message))
    session.wrong.append(SimpleNamespace(method="backward-forward, loose", refusal=refusal,
                                         message=message))


OPERATIONS = [
    (Session.create, 6), (Session.attach_load, 2), (Session.update, 1), (Session.connect, 3),
    (Session.connect_ports, 1), (Session.disconnect, 1), (Session.move, 1),
    (Session.delete, 2), (Session.solve_new, 4), (Session.solve_again, 2),
    (Session.solve_kept_network, 1),
    (Session.drop_solver, 2), (Session.drop_network, 1), (Session.read_everything, 1),
    (Session.collect, 1),
]
OPERATIONS += [
    (earthed_service, 1), (impedance_earthed_supply, 1), (shunt_section, 1),
    (solve_upstream_first, 2), (solve_loosely, 1),
]


def run(session):
    operations, weights = zip(*OPERATIONS)
    for _ in range(STEPS):
        session.r.choices(operations, weights)[0](session)
        session.operations += 1
    session.read_everything()
    return session


def test_random_sequences_keep_memory_sound_and_solves_honest(seed):
    run(Session(seed))
    gc.collect()


def test_random_sequences_reach_successful_solves():
    """The sequences are not all failures: at the default seeds enough of them solve for the laws
    to be tested. A wrong success is the other test's failure; here it only goes uncounted."""
    successes = 0
    for seed in DEFAULT_SEEDS:
        session = Session(seed)
        session.wrong = []
        successes += run(session).successes
    assert successes >= 3
