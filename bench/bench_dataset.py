"""Dataset build and .h5sam -> .h5samd conversion versus numpy / h5py, with peak memory.

Peak resident memory is measured in child processes: the child resets its
high-water mark (/proc/self/clear_refs) once its inputs exist, runs one
workload and reports VmHWM minus the resident size it started from.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

import h5py
import numpy as np

import _orvane
from harness import compare, record

NLINES = COLS = 64
SCANLEN = 2000
BUILD_SCANS = 8
CONVERT_FILES = 16
MB = 1 << 20


def synthetic_signals(seed: int) -> np.ndarray:
    """64 x 64 A-scans of 2000 int8 samples: one Gaussian-windowed echo plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(SCANLEN, dtype=np.float32)
    n = NLINES * COLS
    centre = rng.uniform(300, 1700, size=(n, 1)).astype(np.float32)
    echo = 90 * np.sin(0.35 * t) * np.exp(-(((t - centre) / 60.0) ** 2))
    noise = rng.normal(0, 3, size=(n, SCANLEN))
    return np.clip(np.rint(echo + noise), -128, 127).astype(np.int8)


def make_scan(seed: int) -> _orvane.SAMScan:
    header = _orvane.SAMHeader(COLS, NLINES, SCANLEN, 200.0, 0, 10.0)
    labels = _orvane.SAMLabels(np.random.default_rng(seed).integers(0, 2, NLINES * COLS, dtype=np.int8),
                               ["healthy", "defect"])
    return _orvane.SAMScan.from_data(synthetic_signals(seed), header, samlabels=labels)


def write_inputs(folder: str, count: int) -> list[str]:
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"scan{i:02d}.h5sam")
        make_scan(i).to_h5sam(path)
        paths.append(path)
    return paths


# ---- peers ---------------------------------------------------------------------------


def numpy_build(datas: list[np.ndarray], pad: float) -> np.ndarray:
    X = np.full((sum(len(d) for d in datas), max(d.shape[1] for d in datas)), pad, np.float32)
    offset = 0
    for d in datas:
        X[offset:offset + len(d), :d.shape[1]] = d
        offset += len(d)
    return X


def h5py_convert(paths: list[str], out: str, pad: float) -> None:
    shapes = []
    for p in paths:
        with h5py.File(p, "r") as f:
            shapes.append(f["data"].shape)
    total, maxlen = sum(s[0] for s in shapes), max(s[1] for s in shapes)
    chunk_rows = max(1, min(total, (1 << 20) // (4 * maxlen)))
    with h5py.File(out, "w") as f:
        X = f.create_dataset("X", (total, maxlen), np.float32, chunks=(chunk_rows, maxlen), compression="gzip",
                             compression_opts=3)
        offset = 0
        for p, (rows, cols) in zip(paths, shapes, strict=True):
            with h5py.File(p, "r") as src:
                block = np.full((rows, maxlen), pad, np.float32)
                block[:, :cols] = src["data"][()]
            X[offset:offset + rows] = block
            offset += rows


# ---- peak memory in a child ------------------------------------------------------------


def _resident_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def _child(workload: str, count: int, folder: str) -> None:
    if workload == "build":
        scans = [make_scan(i) for i in range(count)]
    else:
        paths = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".h5sam"))[:count]
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    start = _resident_kb("VmRSS")
    if workload == "build":
        _orvane.SAMDataset(scans)
    else:
        _orvane.io.convert_h5sam_to_h5samd(paths, os.path.join(folder, f"peak{count}.h5samd"))
    print(json.dumps({"peak_mb": (_resident_kb("VmHWM") - start) / 1024}))


def peak_memory_mb(workload: str, count: int, folder: str = "") -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, __file__, "--child", workload, str(count), folder],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])["peak_mb"]


# ---- workloads -----------------------------------------------------------------------


def bench_build() -> None:
    scans = [make_scan(i) for i in range(BUILD_SCANS)]
    datas = [s.data for s in scans]
    compare(f"SAMDataset build ({BUILD_SCANS} x 64x64x2000)", lambda: _orvane.SAMDataset(scans),
            lambda: numpy_build(datas, 0.0), repeats=5, peer_name="numpy")

    x_mb = BUILD_SCANS * NLINES * COLS * SCANLEN * 4 / MB
    scans_mb = BUILD_SCANS * NLINES * COLS * SCANLEN / MB
    peak = peak_memory_mb("build", BUILD_SCANS)
    budget = (x_mb + scans_mb) * 1.1
    print(f"  build peak {peak:.0f} MB; X {x_mb:.0f} MB + scan copies {scans_mb:.0f} MB; budget {budget:.0f} MB")
    record("build peak MB vs budget (X + scans + 10%)", peak, budget, "budget", unit="MB")


def bench_convert() -> None:
    with tempfile.TemporaryDirectory() as folder:
        paths = write_inputs(folder, CONVERT_FILES)
        out_ours, out_peer = os.path.join(folder, "ours.h5samd"), os.path.join(folder, "peer.h5samd")
        compare(f"convert_from_paths ({CONVERT_FILES} x 64x64x2000)",
                lambda: _orvane.SAMDataset.convert_from_paths(paths, out_ours),
                lambda: (h5py_convert(paths, out_peer, 0.0), h5py.File(out_peer, "r")["X"][()]),
                repeats=3, warmup=0, peer_name="h5py+numpy")

        input_mb = NLINES * COLS * SCANLEN / MB
        block_mb = NLINES * COLS * SCANLEN * 4 / MB
        budget = (input_mb + block_mb) * 1.1
        for count in (4, CONVERT_FILES):
            peak = peak_memory_mb("convert", count, folder)
            print(f"  conversion of {count} files: peak {peak:.0f} MB; one input {input_mb:.0f} MB + one block "
                  f"{block_mb:.0f} MB; budget {budget:.0f} MB")
            record(f"conversion peak MB, {count} files, vs budget", peak, budget, "budget", unit="MB")


def main() -> None:
    bench_build()
    bench_convert()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _child(sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "")
    else:
        main()
