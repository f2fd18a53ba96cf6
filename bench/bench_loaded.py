"""Every kernel on a loaded machine: the default thread count versus one thread, in the same run.

Two busy processes (pure spinning loops) run for the whole table, so a 2-core
machine has no idle core. Each kernel runs at 256 x 500 and at 4096 x 2000
(float32 for the preprocessing primitives, int8 for the scan operations),
interleaved: the module's default thread limit, then one thread (set with
``set_num_threads``), then the numpy / scipy peer on the small size. Before
each timed call of ours a numba loop parallel over the rows runs (another
thread pool in the same process, still spinning when ours starts).

Rows report min/median/max of each and the ratio one-thread / default, the
median of the ratios of the two calls of each repeat (>= 0.9: the default is
never more than 10 % slower than one thread; pairing the calls cancels the
slow swings of a loaded machine, whose busy processes now share our core and
now leave it, that medians taken apart mix in); the small rows add the peer /
default ratio (>= 1: never slower than the peer).
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import time
from contextlib import contextmanager

import numpy as np
import scipy.ndimage as ndimage
import scipy.signal as signal

import _orvane
import numba_peers as nbp
from harness import record

SIZES = [(256, 500), (4096, 2000)]
REPEATS = {256: 41, 4096: 31}
FS = 100e6
BUSY = 2

pp = _orvane.preprocessing


@contextmanager
def busy_processes(count: int):
    """``count`` processes that spin on a core each until the block ends."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(0.5)  # let them reach their loops
        yield
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()


def _scan(x8: np.ndarray) -> _orvane.SAMScan:
    rows = x8.shape[0]
    lines = 16 if rows % 16 == 0 else 1
    return _orvane.SAMScan.from_data(x8, _orvane.SAMHeader(rows // lines, lines, x8.shape[1], FS / 1e6, 0, 1.0))


def kernels(x: np.ndarray, x8: np.ndarray):
    """(name, ours, numpy/scipy peer, numba peer) for every kernel on these signals."""
    b_lp, a_lp = signal.butter(3, 10e6, fs=FS)
    b_bp, a_bp = signal.butter(3, [5e6, 20e6], btype="bandpass", fs=FS)
    sg = nbp.savgol_edges(11, 3)
    scan = _scan(x8)
    design = nbp.decimation_design(4)
    return [
        ("lp", lambda: pp.lp(x, 10e6, FS), lambda: signal.lfilter(b_lp, a_lp, x, axis=1),
         lambda: nbp.lfilter_rows(b_lp, a_lp, x)),
        ("bp", lambda: pp.bp(x, 5e6, 20e6, FS), lambda: signal.lfilter(b_bp, a_bp, x, axis=1),
         lambda: nbp.lfilter_rows(b_bp, a_bp, x)),
        ("savgol (11, 3)", lambda: pp.savgol(x, 11, 3),
         lambda: signal.savgol_filter(x, 11, 3, axis=1, mode="interp"), lambda: nbp.savgol_rows(x, *sg)),
        ("medfilt (5)", lambda: pp.medfilt(x, 5), lambda: ndimage.median_filter(x, size=(1, 5), mode="mirror"),
         lambda: nbp.medfilt_rows(x, 5)),
        ("detrend", lambda: pp.detrend(x), lambda: signal.detrend(x, axis=1), lambda: nbp.detrend_rows(x)),
        ("envelope", lambda: pp.envelope(x), lambda: np.abs(signal.hilbert(x, axis=1)), None),
        ("normalize (minmax)", lambda: pp.normalize(x, "minmax"),
         lambda: (x - x.min(1, keepdims=True)) / np.ptp(x, 1, keepdims=True), lambda: nbp.minmax_rows(x)),
        ("moving_average (5)", lambda: pp.moving_average(x, 5),
         lambda: ndimage.uniform_filter1d(x, 5, axis=1, mode="constant"), lambda: nbp.moving_average_rows(x, 5)),
        ("decimate x4", lambda: scan._downsampled(4, "decimate"),
         lambda: signal.decimate(x8.astype(np.float64), 4, ftype="iir", zero_phase=True, axis=-1),
         lambda: nbp.decimate_rows(x8, 4, *design)),
        ("image('absmax')", lambda: scan.image("absmax"),
         lambda: np.minimum(np.abs(x8.astype(np.int16)).max(axis=1), 127).astype(np.int8),
         lambda: nbp.absmax_rows(x8)),
        ("image('power')", lambda: scan.image("power"),
         lambda: np.square(x8, dtype=np.float64).sum(axis=1).astype(np.float32), lambda: nbp.power_rows(x8)),
        ("normalized_data()", lambda: scan.normalized_data(), lambda: x8.astype(np.float32) / 128,
         lambda: nbp.scaled_rows(x8, np.float32(1 / 128))),
    ]


def _timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def _spread(times: list[float]) -> str:
    return f"{min(times) * 1e3:.2f}/{statistics.median(times) * 1e3:.2f}/{max(times) * 1e3:.2f}"


def run_row(name: str, ours, peer, numba_peer, repeats: int, default_threads: int, small: bool) -> None:
    times: dict[str, list[float]] = {"default": [], "one": [], "peer": []}
    for fn in (ours, peer, numba_peer):
        if fn is not None:
            fn()  # warm-up
    for _ in range(repeats):
        for threads, key in ((default_threads, "default"), (1, "one")):
            # After each change of the limit one untimed call lets the pool settle; then numba's loop runs,
            # and its pool is still spinning when ours starts (in both measurements alike).
            _orvane.set_num_threads(threads)
            ours()
            if numba_peer is not None:
                numba_peer()
            times[key].append(_timed(ours))
        if small:
            times["peer"].append(_timed(peer))
    _orvane.set_num_threads(default_threads)
    default = statistics.median(times["default"])
    # The two calls of a repeat run a few milliseconds apart and share the machine's state (which core
    # the busy processes hold); the median of those paired ratios is what the limit changes.
    paired = statistics.median(o / d for o, d in zip(times["one"], times["default"], strict=True))
    line = (f"{name:<34} default {_spread(times['default']):>22} ms   one thread {_spread(times['one']):>22} ms   "
            f"one/default {paired:5.2f}")
    record(f"loaded {name}: default vs 1 thread", default, default * paired, "1 thread")
    if small:
        peer_t = statistics.median(times["peer"])
        line += f"   peer {peer_t * 1e3:.2f} ms, peer/default {peer_t / default:5.2f}"
        record(f"loaded {name}: default vs numpy/scipy", default, peer_t, "numpy/scipy")
    print(line, flush=True)


def main() -> None:
    nbp.compile_all()
    default_threads = _orvane.get_num_threads()
    rng = np.random.default_rng(11)
    print(f"  {BUSY} busy processes; default {default_threads} threads vs 1 (min/median/max)")
    with busy_processes(BUSY):
        for rows, cols in SIZES:
            x = rng.standard_normal((rows, cols)).astype(np.float32)
            x8 = np.clip(np.round(x * 30), -128, 127).astype(np.int8)
            for name, ours, peer, numba_peer in kernels(x, x8):
                run_row(f"{name} {rows}x{cols}", ours, peer, numba_peer, REPEATS[rows], default_threads,
                        small=rows == SIZES[0][0])


if __name__ == "__main__":
    main()
