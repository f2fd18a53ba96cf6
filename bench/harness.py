"""Side-by-side benchmark harness.

Every workload runs our implementation and its peers (numpy / scipy / h5py,
scipy's FFTs with ``workers=2``, numba-compiled loops) on identical data in one
process, interleaved (ours, peer 1, peer 2, ..., ours, ...), and reports the
median time of each and the ratio peer / ours against the *fastest* peer
(> 1 means we are faster), next to the ratio against the first peer named.

A benchmark module ``bench/bench_<area>.py`` defines ``main()`` that calls
:func:`compare` once per workload::

    from harness import compare

    def main():
        x = ...
        compare("lp (4096x2000)", lambda: ours(x), lambda: peer(x), peer_name="scipy",
                peers={"numba": lambda: numba_lp(x)})

A peer that computes the same result by another route (a numba loop, a
hand-made FFT pipeline) is checked against ours before timing: pass
``check=(ours_result, peer_result)`` pairs through :func:`agree`.

Each row also shows the spread of our times (min / median / max) and, where
the workload passes ``limit=``, the memory-traffic limit measured in the same
run: the time of reading the input and writing a fresh output once
(:func:`traffic_limit`); "of limit" is ours / that time (1.0 is the limit).

``bench/run_all.py`` imports every such module, runs ``main()`` and prints
one table of all results (also written to ``bench/results.json``).
"""

from __future__ import annotations

import json
import statistics
import time
from dataclasses import asdict, dataclass, field
from typing import Callable

import numpy as np

RESULTS: list["Result"] = []


@dataclass
class Result:
    name: str
    ours_s: float
    peer_s: float  # the fastest peer
    peer: str
    # "s" for times (shown in ms); any other unit is shown as recorded.
    unit: str = "s"
    # every peer's median time, first the one named first
    peers: dict[str, float] = field(default_factory=dict)
    # our fastest and slowest run
    ours_min_s: float = 0.0
    ours_max_s: float = 0.0
    # the memory-traffic limit of the workload (0: not measured)
    limit_s: float = 0.0

    def shown(self, value: float) -> str:
        return f"{value * 1e3:10.2f} ms" if self.unit == "s" else f"{value:10.2f} {self.unit}"

    @property
    def ratio(self) -> float:
        return self.peer_s / self.ours_s if self.ours_s > 0 else float("inf")

    @property
    def first_peer_ratio(self) -> float:
        first = next(iter(self.peers.values()), self.peer_s)
        return first / self.ours_s if self.ours_s > 0 else float("inf")

    @property
    def of_limit(self) -> float:
        return self.ours_s / self.limit_s if self.limit_s > 0 else float("nan")

    def spread(self) -> str:
        if self.unit != "s" or self.ours_max_s <= 0:
            return ""
        return f"{self.ours_min_s * 1e3:.2f}/{self.ours_s * 1e3:.2f}/{self.ours_max_s * 1e3:.2f}"

    def as_dict(self) -> dict:
        d = asdict(self)
        d["ratio"] = self.ratio
        d["first_peer_ratio"] = self.first_peer_ratio
        return d


def _timed(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def agree(ours: object, peer: object, *, rtol: float = 1e-4, atol_scale: float = 1e-4, what: str = "") -> None:
    """Checks that a peer computes our result (arrays or tuples of arrays) before it is timed."""
    if isinstance(ours, tuple):
        for a, b in zip(ours, peer, strict=True):  # type: ignore[arg-type]
            agree(a, b, rtol=rtol, atol_scale=atol_scale, what=what)
        return
    a, b = np.asarray(ours), np.asarray(peer)
    if a.shape != b.shape:
        raise AssertionError(f"{what}: peer shape {b.shape} differs from ours {a.shape}")
    scale = float(np.abs(a).max()) if a.size else 1.0
    np.testing.assert_allclose(b, a, rtol=rtol, atol=atol_scale * max(scale, 1.0), err_msg=what)


def traffic_limit(x: np.ndarray, out_shape: tuple[int, ...] | None = None,
                  out_dtype: np.dtype | type | None = None) -> Callable[[], object]:
    """The memory-traffic limit of a kernel on ``x``: one read of ``x`` and one write of a fresh output
    (of ``x``'s shape and type unless given), as numpy's fastest passes do them."""
    shape = x.shape if out_shape is None else out_shape
    dtype = x.dtype if out_dtype is None else np.dtype(out_dtype)
    if shape == x.shape and dtype == x.dtype:
        return lambda: x.copy()
    flat = x.view(np.uint64) if x.nbytes % 8 == 0 and x.flags.c_contiguous else x

    def read_and_write() -> object:
        np.bitwise_or.reduce(flat, axis=None)  # reads every byte once
        return np.ones(shape, dtype)  # faults in a fresh output

    return read_and_write


def compare(name: str, ours: Callable[[], object], peer: Callable[[], object], *,
            repeats: int = 5, warmup: int = 1, peer_name: str = "numpy/scipy",
            peers: dict[str, Callable[[], object]] | None = None,
            limit: Callable[[], object] | None = None) -> Result:
    """Run ``ours``, every peer and the traffic ``limit`` (if given) interleaved; record the median times."""
    everyone = {peer_name: peer, **(peers or {})}
    for _ in range(warmup):
        ours()
        for fn in everyone.values():
            fn()
    ours_t: list[float] = []
    limit_t: list[float] = []
    peer_t: dict[str, list[float]] = {k: [] for k in everyone}
    for _ in range(repeats):
        ours_t.append(_timed(ours))
        for k, fn in everyone.items():
            peer_t[k].append(_timed(fn))
        if limit is not None:
            limit_t.append(_timed(limit))
    medians = {k: statistics.median(v) for k, v in peer_t.items()}
    fastest = min(medians, key=medians.__getitem__)
    result = Result(name, statistics.median(ours_t), medians[fastest], fastest, peers=medians,
                    ours_min_s=min(ours_t), ours_max_s=max(ours_t),
                    limit_s=statistics.median(limit_t) if limit_t else 0.0)
    RESULTS.append(result)
    others = "  ".join(f"{k} {v * 1e3:.2f} ms" for k, v in medians.items())
    bound = f"   limit {result.limit_s * 1e3:.2f} ms" if limit_t else ""
    print(f"{name:<44} ours {result.ours_s * 1e3:9.2f} ms ({result.spread()})   {others}{bound}   "
          f"vs fastest ({fastest}) {result.ratio:6.2f}", flush=True)
    return result


def record(name: str, ours: float, peer: float, peer_name: str, unit: str = "s") -> Result:
    """Record a measurement taken outside :func:`compare` (e.g. peak memory, ``unit="MB"``)."""
    result = Result(name, ours, peer, peer_name, unit, peers={peer_name: peer})
    RESULTS.append(result)
    return result


def print_table(json_path=None) -> None:
    """Print every recorded result as one table (and write them as JSON to ``json_path``)."""
    print()
    print("ratio = fastest peer / ours (> 1: we are faster); 'vs first' = the first peer named / ours.")
    print("Memory rows: ours = measured peak, peer = its budget.")
    print("spread = our min/median/max in ms; of limit = ours / the memory-traffic limit of the same run.")
    print(f"{'workload':<46} {'ours':>13} {'fastest peer':>13}  {'fastest is':<16} {'ratio':>6} {'vs first':>8} "
          f"{'of limit':>8}  spread")
    for r in RESULTS:
        of_limit = f"{r.of_limit:8.2f}" if r.limit_s > 0 else f"{'':>8}"
        print(f"{r.name:<46} {r.shown(r.ours_s)} {r.shown(r.peer_s)}  {r.peer:<16} {r.ratio:6.2f} "
              f"{r.first_peer_ratio:8.2f} {of_limit}  {r.spread()}")
    if json_path is not None:
        json_path.write_text(json.dumps([r.as_dict() for r in RESULTS], indent=2))
        print(f"\nresults written to {json_path}")
