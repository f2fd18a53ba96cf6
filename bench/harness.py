"""Side-by-side benchmark harness.

Every workload runs our implementation and a peer (numpy / scipy / h5py) on
identical data in one process, interleaved (ours, peer, ours, peer, ...), and
reports the median time of each and the ratio peer / ours (> 1 means we are
faster).

A benchmark module ``bench/bench_<area>.py`` defines ``main()`` that calls
:func:`compare` once per workload::

    from harness import compare

    def main():
        x = ...
        compare("lp (4096x2000)", lambda: ours(x), lambda: peer(x))

``bench/run_all.py`` imports every such module, runs ``main()`` and prints
one table of all results (also written to ``bench/results.json``).
"""

from __future__ import annotations

import json
import statistics
import time
from dataclasses import asdict, dataclass
from typing import Callable

RESULTS: list["Result"] = []


@dataclass
class Result:
    name: str
    ours_s: float
    peer_s: float
    peer: str
    # "s" for times (shown in ms); any other unit is shown as recorded.
    unit: str = "s"

    def shown(self, value: float) -> str:
        return f"{value * 1e3:10.2f} ms" if self.unit == "s" else f"{value:10.2f} {self.unit}"

    @property
    def ratio(self) -> float:
        return self.peer_s / self.ours_s if self.ours_s > 0 else float("inf")

    def as_dict(self) -> dict:
        d = asdict(self)
        d["ratio"] = self.ratio
        return d


def _timed(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(name: str, ours: Callable[[], object], peer: Callable[[], object], *,
            repeats: int = 5, warmup: int = 1, peer_name: str = "numpy/scipy") -> Result:
    """Run ``ours`` and ``peer`` interleaved and record the median times."""
    for _ in range(warmup):
        ours()
        peer()
    ours_t: list[float] = []
    peer_t: list[float] = []
    for _ in range(repeats):
        ours_t.append(_timed(ours))
        peer_t.append(_timed(peer))
    result = Result(name, statistics.median(ours_t), statistics.median(peer_t), peer_name)
    RESULTS.append(result)
    print(f"{name:<48} ours {result.ours_s * 1e3:9.2f} ms   {peer_name} {result.peer_s * 1e3:9.2f} ms"
          f"   ratio {result.ratio:6.2f}", flush=True)
    return result


def record(name: str, ours: float, peer: float, peer_name: str, unit: str = "s") -> Result:
    """Record a measurement taken outside :func:`compare` (e.g. peak memory, ``unit="MB"``)."""
    result = Result(name, ours, peer, peer_name, unit)
    RESULTS.append(result)
    return result


def print_table(json_path=None) -> None:
    """Print every recorded result as one table (and write them as JSON to ``json_path``)."""
    print()
    print(f"{'workload':<48} {'ours':>13} {'peer':>13}  {'peer is':<14} {'ratio':>6}")
    for r in RESULTS:
        print(f"{r.name:<48} {r.shown(r.ours_s)} {r.shown(r.peer_s)}  {r.peer:<14} {r.ratio:6.2f}")
    if json_path is not None:
        json_path.write_text(json.dumps([r.as_dict() for r in RESULTS], indent=2))
        print(f"\nresults written to {json_path}")
