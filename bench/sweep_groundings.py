"""Time of one backward-forward sweep on the radial four-wire feeder of feeder_scaling.py, with
its neutral earthed at the source only and at every bus.

Earthed at every bus, the neutral's node holds the reference and ports all along the feeder, and
the backward step of every line reads that node's current balance. For each N and grounding prints
the milliseconds of one sweep (the mean over enough sweeps to take about half a second, at least
three), and its ratio to the time at the previous N: with N doubling each time (the default
1000, 2000, 4000), a sweep that costs time linear in the network gives ratios near 2.

    .venv/bin/python bench/sweep_groundings.py [N ...]
"""

import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feeder_scaling import GROUNDINGS, build  # noqa: E402

from meshvolt import ohmweave  # noqa: E402


def sweep_seconds(n_buses, grounding):
    """Seconds of one sweep. A negative tolerance makes every solve run to its sweep limit."""
    elements, _ = build(n_buses, grounding)
    network = ohmweave.CyElectricalNetwork(np.array(elements, dtype=object), len(elements))
    solver = ohmweave.CyBackwardForward(network)
    start = time.perf_counter()
    solver.solve_load_flow(1, -1.0)
    first = time.perf_counter() - start
    sweeps = max(3, min(200, math.ceil(0.5 / max(first, 1e-9))))
    start = time.perf_counter()
    solver.solve_load_flow(sweeps, -1.0)
    return (time.perf_counter() - start) / sweeps


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 2000, 4000]
    header = "".join(f"{g + ' (ms)':>18}{'growth':>8}" for g in GROUNDINGS)
    print(f"{'N':>7}{header}")
    previous = None
    for n in sizes:
        seconds = [sweep_seconds(n, g) for g in GROUNDINGS]
        row = ""
        for k, s in enumerate(seconds):
            growth = "" if previous is None else f"{s / previous[k]:.2f}"
            row += f"{s * 1e3:>18.2f}{growth:>8}"
        print(f"{n:>7}{row}")
        previous = seconds


if __name__ == "__main__":
    main()
