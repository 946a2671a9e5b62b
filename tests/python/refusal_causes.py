"""The causes that the sweeps' refusals name, checked against a model of the network: every cause a
refusal names must apply to the network as it was joined.

The model is the one test_random_sequences.py keeps: `session.nodes.node_of[(key, port)]` is the
node of a port (its `members`, the (key, port) pairs joined there, and whether it is `grounded`),
and a network lists its element records in order (`kind`, `key`, `count`, `conductors`,
`element`). The roles of each kind's ports for the sweeps are written here from the elements'
headers in engine/: which port takes its node's balance (the port through which the node is fed),
which side of a branch a port is on, which ports an element's laws compare (its groups), and
which elements pass current between their ports."""

import re

import numpy as np

SETTLED = "2 The sweeps settled, but the answer is not a solution: "
SOURCES = ("voltage source", "delta voltage source")
LOADS = ("power load", "delta power load", "admittance load", "delta admittance load",
         "current load", "delta current load", "flexible load", "delta flexible load",
         "load balancer")
# Elements that pass no current between their ports: their nodes stay apart.
APART = ("bus", "open switch")

ELEMENT = r"element (\d+) \((\w+)\)"
NODE = r"node (\d+)(?: \([^()]*(?:\([^()]*\))?[^()]*\))?"


def side_of(record, port):
    """1 or 2 for a branch's side-1 or side-2 port, 0 for a shunt line's common port; 1 for every
    port of a one-sided element."""
    n = record.conductors
    if not n:
        return 1
    return 1 if port < n else 2 if port < 2 * n else 0


def feeds(session, record, port):
    """Whether the port takes its node's balance in the backward step: a star source's phases, a
    delta source's ports but the first, a branch's side-2 ports, the LV terminal that a
    single-phase transformer's steps move (terminal a, or b when a is grounded and b is not), a
    regulator's output a."""
    kind, n = record.kind, record.count
    if kind == "voltage source":
        return port < n - 1
    if kind == "delta voltage source":
        return port > 0
    if kind in ("switch", "simplified line", "shunt line"):
        return side_of(record, port) == 2
    if kind == "single-phase transformer":
        node = lambda p: session.nodes.node_of[(record.key, p)]
        return port == (3 if node(2).grounded and not node(3).grounded else 2)
    if kind == "voltage regulator":
        return port == 2
    return False


def moves(session, record, port):
    """Whether the element's forward step moves the port's node: the node it feeds, or every node
    of a delta potential reference, which shifts them together."""
    return feeds(session, record, port) or record.kind == "delta potential reference"


def returns(session, record, port):
    """Whether the port is where the current its element passes on through one side comes back:
    it takes no balance, and another port of the same side does."""
    side = side_of(record, port)
    return side != 0 and not feeds(session, record, port) and any(
        q != port and side_of(record, q) == side and feeds(session, record, q)
        for q in range(record.count))


def groups(record):
    """The groups of ports whose potentials the element's laws compare: each side of a
    transformer, every port of an element that passes current between its ports, none else."""
    if record.kind in APART:
        return []
    if record.kind == "single-phase transformer":
        return [[0, 1], [2, 3]]
    if record.kind == "centre-tapped transformer":
        return [[0, 1], [2, 3, 4]]
    if record.kind == "three-phase transformer":
        return [[0, 1, 2], [3, 4, 5, 6]]
    return [list(range(record.count))]


class Parts:
    """Union-find over the free nodes of the model; a part is the key of its root node."""

    def __init__(self):
        self.parent = {}

    def of(self, node):
        """The part of a free node, None for a grounded one."""
        if node.grounded:
            return None
        self.parent.setdefault(id(node), id(node))
        return self.root(id(node))

    def root(self, key):
        while self.parent[key] != key:
            key = self.parent[key]
        return key

    def join(self, a, b):
        if a is not None and b is not None:
            self.parent[self.root(a)] = self.root(b)


class Network:
    """A network's records and the model's nodes, in the engine's terms."""

    def __init__(self, session, network):
        self.session = session
        self.records = network.records
        self.node_of = lambda record, p: session.nodes.node_of[(record.key, p)]
        # The network's node list: the distinct nodes of the listed ports, in order of first
        # appearance, as the engine gathers them.
        self.nodes, seen = [], set()
        for record in self.records:
            for p in range(record.count):
                node = self.node_of(record, p)
                if id(node) not in seen:
                    seen.add(id(node))
                    self.nodes.append(node)
        self.by_key = {record.key: record for record in self.records}
        self.conducting = self.parts(lambda record: [] if record.kind in APART
                                     else [list(range(record.count))])
        self.galvanic = self.parts(groups)

    def parts(self, grouping):
        parts = Parts()
        for record in self.records:
            for group in grouping(record):
                first = None
                for p in group:
                    part = parts.of(self.node_of(record, p))
                    first = part if first is None else first
                    parts.join(part, first)
        return parts

    def element(self, match, at=1):
        """The record named by an ELEMENT match (groups at, at + 1), its type checked."""
        assert match, "no element named where the cause names one"
        record = self.records[int(match.group(at))]
        assert type(record.element).__name__ == match.group(at + 1), (match.group(0), record.kind)
        return record

    def node(self, match, at=1):
        assert match, "no node named where the cause names one"
        return self.nodes[int(match.group(at))]

    def currents(self, record):
        return record.element.get_currents(record.count)

    def ports_at(self, node):
        """The listed (record, port) pairs of the node."""
        return [(self.by_key[key], p) for key, p in node.members if key in self.by_key]

    def fed(self, node):
        """Whether the node's conducting part holds a port of a voltage source."""
        part = self.conducting.of(node)
        return part is not None and any(
            self.conducting.of(self.node_of(record, p)) == part
            for record in self.records if record.kind in SOURCES for p in range(record.count))

    def ties(self, node):
        """The ties of the node's galvanic part to earth: (record, the current its group carries
        into the grounded nodes) for each group of an element's ports on a grounded node and on a
        free node of the part."""
        part = self.galvanic.of(node)
        found = []
        for record in self.records:
            currents = self.currents(record)
            for group in groups(record):
                nodes = [self.node_of(record, p) for p in group]
                if any(n.grounded for n in nodes) and any(
                        self.galvanic.of(n) == part for n in nodes if not n.grounded):
                    found.append((record, abs(sum(-currents[p] for p, n in zip(group, nodes)
                                                  if n.grounded))))
        return found


def lists_disconnected(session, records):
    """Whether a record has a port that disconnect() took out of its node."""
    return any((record.key, p) not in session.nodes.node_of[(record.key, p)].members
               for record in records for p in range(record.count))


def check_refusal(session, network, message):
    """Asserts that the cause the refusal names applies; refusals that name no cause, or that
    other checks own (the nodes' changes, unlisted elements, NaN values), pass, and so do those of
    a network that lists an element whose ports disconnect() took out of their nodes (the
    solvers' node checks own that)."""
    if lists_disconnected(session, network.records):
        return
    net = Network(session, network)
    lone = re.match(r"2 Element (\d+) \((\w+)\) is joined to nothing: ", message)
    if lone:
        record = net.element(lone)
        assert record.kind in LOADS, ("a lone element that is no load", record.kind)
        assert all(key == record.key for p in range(record.count)
                   for key, _ in net.node_of(record, p).members), ("joined", record.kind)
    elif message.startswith("2 No backward-forward method has been defined for transformers"):
        assert any(record.kind in ("centre-tapped transformer", "three-phase transformer")
                   for record in net.records), "no transformer without sweeps"
    elif message.startswith(SETTLED):
        check_settled(net, message[len(SETTLED):])


def check_settled(net, body):
    unfed = re.match(ELEMENT + " holds a load in a part of the network that no voltage source "
                     "feeds", body)
    balance = re.match(r"the currents at " + NODE + r" do not balance: they sum to [^;]*A; (.*)",
                       body)
    law = re.match(r"the port currents of " + ELEMENT + " do not follow its law", body)
    equations = re.match(r"the equations of " + ELEMENT + " do not hold at the final potentials:"
                         ".* as when its ports lie on grounded nodes", body)
    if unfed:
        record = net.element(unfed)
        assert record.kind in LOADS and any(
            not net.fed(net.node_of(record, p)) for p in range(record.count)), "fed load"
    elif balance:
        check_node_cause(net, net.node(balance), balance.group(2))
    elif law:
        check_law_cause(net, net.element(law), body)
    elif equations:
        record = net.element(equations)
        assert any(net.node_of(record, p).grounded for p in range(record.count)), (
            "no port on a grounded node", record.kind)


NO_SOURCE = "the part of the network around it holds no voltage source"
UNFED = "no element's backward step balances this node and no forward step drives it"
LOOP = "no element's backward step balances this node, where the current of its part returns to "
ELSEWHERE = ("no element's backward step balances this node, so it balances only if every current "
             "of its part returns through it, and they do not: ")
NOT_UPSTREAM_FIRST = "the elements are probably not listed upstream first"


def check_listing(net, cause):
    """The listing is named with a pair listed the wrong way round: the later one feeds the node,
    the earlier passes current through it."""
    pair = re.search(": " + ELEMENT + " is listed before " + ELEMENT + ", which feeds it at "
                     + NODE, cause)
    assert pair, ("no pair named", cause)
    fed, feeding, node = net.element(pair, 1), net.element(pair, 3), net.node(pair, 5)
    assert int(pair.group(1)) < int(pair.group(3)), pair.group(0)
    ports = net.ports_at(node)
    assert any(r is feeding and feeds(net.session, r, p) for r, p in ports), ("no feed", cause)
    assert fed.kind not in APART and fed.count >= 2 and any(
        r is fed and not feeds(net.session, r, p) for r, p in ports), ("not fed there", cause)


def check_node_cause(net, node, cause):
    ports = net.ports_at(node)
    session = net.session
    if cause.startswith(NO_SOURCE):
        assert not net.fed(node), cause
    elif cause.startswith(NOT_UPSTREAM_FIRST):
        check_listing(net, cause)
    elif re.match(r"ports \d+ and \d+ of " + ELEMENT + " are both on this node", cause):
        shorted = re.match(r"ports (\d+) and (\d+) of " + ELEMENT, cause)
        record, first, second = net.element(shorted, 3), int(shorted.group(1)), int(shorted.group(2))
        assert all(any(r is record and p == q for r, p in ports) for q in (first, second)), cause
        assert feeds(session, record, first), cause
    elif cause.startswith("it is the common node of a shunt line"):
        assert not node.grounded and any(
            r.kind == "shunt line" and p == 2 * r.conductors for r, p in ports), cause
    elif re.match("port (\\d+) of " + ELEMENT + " is its only member", cause):
        lone = re.match("port (\\d+) of " + ELEMENT, cause)
        record = net.element(lone, 2)
        assert node.members == [(record.key, int(lone.group(1)))], (cause, node.members)
    elif cause.startswith(UNFED):
        assert not any(feeds(session, r, p) or returns(session, r, p) for r, p in ports), (
            "a port feeds it, or its part's current returns there", cause)
    elif cause.startswith(LOOP):
        assert not any(feeds(session, r, p) for r, p in ports), ("a port feeds it", cause)
        feeder = net.element(re.match(LOOP + ELEMENT, cause))
        assert any(r is feeder and returns(session, r, p) for r, p in ports), cause
        check_ties(net, node, cause)
    elif cause.startswith(ELSEWHERE):
        assert not any(feeds(session, r, p) for r, p in ports), ("a port feeds it", cause)
        assert any(returns(session, r, p) for r, p in ports), ("no part's current returns", cause)
        rest = cause[len(ELSEWHERE):]
        element = re.match(ELEMENT + " does not conserve current", rest)
        other = re.match("the currents at " + NODE + " do not balance either; (.*)", rest)
        second = re.match("the part has a second return, " + NODE + ", to " + ELEMENT
                          + ", which does not balance either", rest)
        if element:
            check_conservation(net, node, net.element(element))
        elif other or second:
            node_other = net.node(other or second)
            assert net.galvanic.of(node_other) == net.galvanic.of(node), ("elsewhere", cause)
            flows = [net.currents(r)[p] for r, p in net.ports_at(node_other)]
            # More than the rounding of the sum: the engine's allowance is above it.
            assert abs(sum(flows)) > 1e-15 * sum(abs(f) for f in flows), ("balances", cause)
            if other:
                check_node_cause(net, node_other, other.group(2))
            else:
                feeder = net.element(second, 2)
                assert any(r is feeder and returns(session, r, p)
                           for r, p in net.ports_at(node_other)), cause
        else:
            assert rest.startswith("an element of the part does not conserve current"), cause
            check_conservation(net, node)
    else:
        raise AssertionError(("a cause this check does not know", cause))


def check_ties(net, node, cause):
    """Each tie listed carries what it says from the node's galvanic part into earth; the part
    has two or more ties for a loop, one for a lone tie."""
    ties = net.ties(node)
    for amperes, number, _type in re.findall(r"([-+0-9.e]+) A through " + ELEMENT, cause):
        record = net.records[int(number)]
        carried = [current for tie, current in ties if tie is record]
        assert carried and any(abs(float(amperes) - c) <= 1e-5 * c + 1e-12 for c in carried), (
            "tie", record.kind, amperes, carried)
    if "close a loop through earth" in cause:
        assert len(ties) >= 2, ("loop", [t.kind for t, _ in ties])
    else:
        assert "only tie to earth is away" in cause and len(ties) == 1, (
            cause, [t.kind for t, _ in ties])


def check_conservation(net, node, named=None):
    """Some element of the node's galvanic part (the named one, when one is) does not conserve
    current: the currents of one of its groups on the part do not sum to zero."""
    part = net.galvanic.of(node)
    for record in net.records if named is None else [named]:
        currents = net.currents(record)
        for group in groups(record):
            if any(net.galvanic.of(net.node_of(record, p)) == part for p in group):
                flows = currents[group]
                if abs(np.sum(flows)) > 1e-9 * (1 + np.max(np.abs(flows))):
                    return
    raise AssertionError(("conserves current", None if named is None else named.kind))


def check_law_cause(net, record, body):
    cause = body[body.find(" too; ") + len(" too; "):] if " too; " in body else ""
    assert cause, ("currents off their law without a cause the layout shows", body)
    twice = re.match(NODE + " is driven by two forward steps, those of " + ELEMENT + " and "
                     + ELEMENT, cause)
    later = re.match(NODE + " is moved after its steps in every sweep, by the forward step of "
                     + ELEMENT + ", listed after it", cause)
    if cause.startswith(NO_SOURCE):
        assert any(not net.fed(net.node_of(record, p)) for p in range(record.count)), cause
    elif cause.startswith(NOT_UPSTREAM_FIRST):
        check_listing(net, cause)
    elif re.match(r"its port (\d+) lies on a grounded node, whose balance", cause):
        p = int(re.match(r"its port (\d+)", cause).group(1))
        assert feeds(net.session, record, p) and net.node_of(record, p).grounded, cause
    elif twice or later:
        moved = twice or later
        node = net.node(moved)
        assert any(net.node_of(record, p) is node for p in range(record.count)), cause
        movers = [(r, p) for r, p in net.ports_at(node) if moves(net.session, r, p)]
        if twice:
            assert len(movers) >= 2 and all(
                any(r is net.element(twice, at) for r, _ in movers) for at in (2, 4)), cause
        else:
            mover = net.element(later, 2)
            assert net.records.index(mover) > net.records.index(record), cause
            assert any(r is mover for r, _ in movers), cause
    elif cause.startswith("its common node, "):
        assert record.kind == "shunt line" and not net.node_of(
            record, 2 * record.conductors).grounded, cause
    else:
        assert cause.startswith("its own backward step left currents that its law does not "
                                "give"), cause
