"""Training from disk on a dataset file of more than 2 GB of X, against h5py on the same file.

Run with ``make bench-large`` (not part of ``make bench``: building the file takes a minute or two). The
file is generated once in a temporary folder from 16 acquisitions of 128 x 128 x 2000 int8 samples
(262144 rows x 2000 float32 = 2.1 GB of X). Workloads:

- one shuffled epoch with ``batches(256)`` versus h5py reading random batches of 256 rows (sorted fancy
  indexing), as time per batch (h5py on a sample of batches: a whole epoch would take it an hour);
- ``read_rows`` of 4096 random rows versus h5py fancy indexing;
- peak resident memory of the epoch (files of 4 and 16 inputs) and of ``convert_from_paths(..., mmap=True)``
  of 4 and 16 inputs, in child processes, against a 300 MB budget;
- ``scan[i]`` on a lazily opened 256 x 256 x 2000 scan (131 MB) versus h5py reading that row.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import h5py  # noqa: E402
import numpy as np  # noqa: E402

import _orvane  # noqa: E402
import harness  # noqa: E402
from bench_dataset import _resident_kb, synthetic_signals  # noqa: E402

GRID = 128
SCANLEN = 2000
INPUTS = 16
BATCH = 256
BUDGET_MB = 300.0
H5PY_BATCHES = 4


def write_input(path: str, seed: int, grid: int = GRID) -> None:
    """grid x grid A-scans: tiles of the 64 x 64 synthetic echoes of the dataset benchmark."""
    tiles = (grid * grid) // 4096
    data = np.concatenate([synthetic_signals(seed * 16 + k) for k in range(tiles)])
    header = _orvane.SAMHeader(grid, grid, SCANLEN, 200.0, 0, 10.0)
    labels = _orvane.SAMLabels(np.random.default_rng(seed).integers(0, 2, grid * grid, dtype=np.int8),
                               ["healthy", "defect"])
    _orvane.SAMScan.from_data(data, header, samlabels=labels).to_h5sam(path)


# ---- children: one workload each, peak resident memory from the mark on ------------------------------------


def _mark() -> int:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    return _resident_kb("VmRSS")


def _child(workload: str, args: list[str]) -> None:
    if workload == "convert":
        out, inputs = args[0], args[1:]
        start = _mark()
        t = time.perf_counter()
        _orvane.SAMDataset.convert_from_paths(inputs, out, mmap=True)
        result = {"seconds": time.perf_counter() - t}
    else:
        d = _orvane.SAMDataset.load(args[0], mmap=True)
        start = _mark()
        t = time.perf_counter()
        batches = rows = 0
        for _, _, idx in d.batches(BATCH, seed=0):
            batches += 1
            rows += len(idx)
        result = {"seconds": time.perf_counter() - t, "batches": batches, "rows": rows, "loaded": d.loaded}
    result["peak_mb"] = (_resident_kb("VmHWM") - start) / 1024
    print(json.dumps(result))


def run_child(workload: str, *args: str) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, __file__, "--child", workload, *args], capture_output=True, text=True,
                          env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- workloads --------------------------------------------------------------------------------------------


def h5py_batches(path: str, count: int, seed: int) -> float:
    """Seconds per batch of the usual h5py recipe: a random permutation, each batch's rows sorted."""
    with h5py.File(path, "r") as f:
        X = f["X"]
        order = np.random.default_rng(seed).permutation(X.shape[0])
        start = time.perf_counter()
        for b in range(count):
            X[np.sort(order[b * BATCH:(b + 1) * BATCH])]
        return (time.perf_counter() - start) / count


def bench_files(folder: str) -> None:
    inputs = []
    for i in range(INPUTS):
        inputs.append(os.path.join(folder, f"in{i:02d}.h5sam"))
        write_input(inputs[-1], i)
    small, large = os.path.join(folder, "four.h5samd"), os.path.join(folder, "all.h5samd")
    for out, subset in ((small, inputs[:4]), (large, inputs)):
        r = run_child("convert", out, *subset)
        print(f"convert_from_paths(mmap=True) of {len(subset)} inputs: {r['seconds']:.1f} s, "
              f"peak {r['peak_mb']:.0f} MB, file {os.path.getsize(out) / 2**30:.2f} GiB", flush=True)
        harness.record(f"convert mmap=True peak MB, {len(subset)} inputs", r["peak_mb"], BUDGET_MB, "budget",
                       unit="MB")
    with h5py.File(large, "r") as f:
        rows, cols = f["X"].shape
    print(f"X: {rows} x {cols} float32 = {rows * cols * 4 / 2**30:.2f} GiB", flush=True)

    for path, label in ((small, "4 inputs"), (large, "16 inputs")):
        r = run_child("epoch", path)
        assert not r["loaded"]
        print(f"shuffled epoch, {label}: {r['rows']} rows in {r['seconds']:.1f} s "
              f"({r['rows'] / r['seconds']:.0f} rows/s), peak {r['peak_mb']:.0f} MB", flush=True)
        harness.record(f"epoch peak MB, {label}", r["peak_mb"], BUDGET_MB, "budget", unit="MB")
    peer = h5py_batches(large, H5PY_BATCHES, 0)
    print(f"h5py random batches: {BATCH / peer:.0f} rows/s", flush=True)
    harness.record(f"shuffled epoch, per batch of {BATCH} (2.1 GB X)", r["seconds"] / r["batches"], peer, "h5py")

    d = _orvane.SAMDataset.load(large, mmap=True)
    picks = iter(np.random.default_rng(s).integers(0, rows, 4096) for s in range(100))
    with h5py.File(large, "r") as f:
        X = f["X"]
        harness.compare("read_rows, 4096 random rows (2.1 GB X)", lambda: d.read_rows(next(picks)),
                        lambda: X[np.unique(next(picks))], repeats=2, warmup=0, peer_name="h5py")


def bench_scan_row(folder: str) -> None:
    path = os.path.join(folder, "scan.h5sam")
    write_input(path, 99, grid=256)
    scan = _orvane.SAMScan(path, mmap=True)
    rows = np.random.default_rng(1).permutation(len(scan))  # a new chunk every time: no cache helps
    ours, peer = iter(rows[0::2]), iter(rows[1::2])
    with h5py.File(path, "r") as f:
        data = f["data"]
        harness.compare("lazy scan[i], 131 MB scan", lambda: scan[int(next(ours))],
                        lambda: data[int(next(peer))], repeats=31, warmup=1, peer_name="h5py")
    assert not scan.loaded


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        bench_scan_row(folder)
        bench_files(folder)
    harness.print_table()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        _child(sys.argv[2], sys.argv[3:])
    else:
        main()
