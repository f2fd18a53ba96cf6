"""Beyond one process: conversion on a 2-worker Dask cluster, and two Python threads at once.

1. 16 inputs of 128 x 128 x 1000 converted into one .h5samd file by orvane.dask.convert on a
   local cluster of 2 worker processes, by io.convert_h5sam_to_h5samd, and by h5py + numpy
   (the same X: widened, padded, chunked and deflated alike). Each run is a fresh child
   process; it reports its time and the peak resident memory of the caller (the workers'
   memory is theirs). The cluster is started before the clock starts.
2. preprocessing.bp on two 4096 x 2000 matrices: from two Python threads at once versus one
   call after the other, with a thread limit of 1 so that only the Python threads can overlap;
   once with fresh results and once writing into outputs allocated beforehand (``out=``), where
   the threads do not queue for the page faults of fresh memory.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from harness import compare, record

FILES, NLINES, COLS, SCANLEN = 16, 128, 128, 1000
REPEATS = 2
BP_ROWS, BP_COLS = 4096, 2000


def write_inputs(folder: str) -> list[str]:
    import _orvane

    rng = np.random.default_rng(3)
    t = np.arange(SCANLEN, dtype=np.float32)
    paths = []
    for i in range(FILES):
        centre = rng.uniform(150, 850, size=(NLINES * COLS, 1)).astype(np.float32)
        echo = 90 * np.sin(0.4 * t) * np.exp(-(((t - centre) / 40.0) ** 2))
        data = np.clip(np.rint(echo + rng.normal(0, 3, echo.shape)), -128, 127).astype(np.int8)
        labels = _orvane.SAMLabels(rng.integers(0, 2, NLINES * COLS, dtype=np.int8), ["healthy", "defect"])
        header = _orvane.SAMHeader(COLS, NLINES, SCANLEN, 200.0, 0, 10.0)
        path = os.path.join(folder, f"scan{i:02d}.h5sam")
        _orvane.SAMScan.from_data(data, header, samlabels=labels).to_h5sam(path)
        paths.append(path)
    return paths


def _convert_child(how: str, folder: str) -> None:
    import _orvane
    from bench_dataset import _resident_kb, h5py_convert

    paths = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".h5sam"))
    out = os.path.join(folder, f"{how}.h5samd")
    cluster = client = None
    if how == "dask":
        import distributed

        import orvane.dask

        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        client = distributed.Client(cluster)
        run = lambda: orvane.dask.convert(paths, out, client=client)  # noqa: E731
    elif how == "serial":
        run = lambda: _orvane.io.convert_h5sam_to_h5samd(paths, out)  # noqa: E731
    else:
        run = lambda: h5py_convert(paths, out, 0.0)  # noqa: E731
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    start_kb = _resident_kb("VmRSS")
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    peak_mb = (_resident_kb("VmHWM") - start_kb) / 1024
    if client is not None:
        client.close()
        cluster.close()
    print(json.dumps({"seconds": seconds, "peak_mb": peak_mb}))


def _child_result(args: list[str], env: dict[str, str] | None = None) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
    done = subprocess.run([sys.executable, __file__, "--child", *args], capture_output=True, text=True, env=env,
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def bench_convert() -> None:
    runs: dict[str, list[dict]] = {"dask": [], "serial": [], "h5py": []}
    with tempfile.TemporaryDirectory() as folder:
        write_inputs(folder)
        for _ in range(REPEATS):
            for how in runs:  # interleaved
                runs[how].append(_child_result(["convert", how, folder]))
    seconds = {how: float(np.median([r["seconds"] for r in rs])) for how, rs in runs.items()}
    peak = {how: float(np.median([r["peak_mb"] for r in rs])) for how, rs in runs.items()}
    for how in runs:
        print(f"  convert {FILES} x {NLINES}x{COLS}x{SCANLEN} {how:<7} {seconds[how]:7.2f} s   "
              f"caller peak {peak[how]:7.1f} MB", flush=True)
    name = f"convert {FILES}x{NLINES}x{COLS}x{SCANLEN}"
    record(f"{name}: dask 2 workers vs io.convert", seconds["dask"], seconds["serial"], "io.convert")
    record(f"{name}: dask 2 workers vs h5py", seconds["dask"], seconds["h5py"], "h5py+numpy")
    record(f"{name}: io.convert vs h5py", seconds["serial"], seconds["h5py"], "h5py+numpy")
    record(f"{name}: caller peak MB, dask vs io.convert", peak["dask"], peak["serial"], "io.convert", unit="MB")
    record(f"{name}: caller peak MB, dask vs h5py", peak["dask"], peak["h5py"], "h5py+numpy", unit="MB")


def _threads_child() -> None:
    import threading

    import _orvane

    rng = np.random.default_rng(0)
    a, b = (rng.standard_normal((BP_ROWS, BP_COLS)).astype(np.float32) for _ in range(2))
    bp = lambda x: _orvane.preprocessing.bp(x, 20e6, 120e6, 500e6)  # noqa: E731

    def two_threads(work, x, y) -> None:
        threads = [threading.Thread(target=work, args=(z,)) for z in (x, y)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    result = compare(f"bp {BP_ROWS}x{BP_COLS}, 2 threads vs 2 calls (limit 1)",
                     lambda: two_threads(bp, a, b), lambda: (bp(a), bp(b)), repeats=5, peer_name="one by one")
    outputs = {id(a): np.empty_like(a), id(b): np.empty_like(b)}
    bp_out = lambda x: _orvane.preprocessing.bp(x, 20e6, 120e6, 500e6, out=outputs[id(x)])  # noqa: E731
    reused = compare(f"bp {BP_ROWS}x{BP_COLS} out=, 2 threads vs 2 calls (limit 1)",
                     lambda: two_threads(bp_out, a, b), lambda: (bp_out(a), bp_out(b)), repeats=5,
                     peer_name="one by one")
    # The control: numpy's matrix product releases the interpreter lock too, so
    # its ratio is what the machine allows two threads at the moment.
    m, n = (rng.standard_normal((1200, 1200)) for _ in range(2))
    control = compare("control: numpy 1200x1200 matmul, 2 threads vs 2 calls",
                      lambda: two_threads(lambda z: z @ z, m, n), lambda: (m @ m, n @ n), repeats=5,
                      peer_name="one by one")
    print(json.dumps({"ours": result.ours_s, "peer": result.peer_s, "reused_ours": reused.ours_s,
                      "reused_peer": reused.peer_s, "control_ours": control.ours_s, "control_peer": control.peer_s}))


def bench_threads() -> None:
    r = _child_result(["threads"], {"ORVANE_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"})
    result = record(f"bp {BP_ROWS}x{BP_COLS}: 2 threads vs one by one (limit 1)", r["ours"], r["peer"],
                    "one by one")
    reused = record(f"bp {BP_ROWS}x{BP_COLS} out=: 2 threads vs one by one (limit 1)", r["reused_ours"],
                    r["reused_peer"], "one by one")
    control = record("control: numpy matmul, 2 threads vs one by one", r["control_ours"], r["control_peer"],
                     "one by one")
    print(f"  two threads {r['ours'] * 1e3:.1f} ms, one by one {r['peer'] * 1e3:.1f} ms, ratio {result.ratio:.2f}; "
          f"with out= {r['reused_ours'] * 1e3:.1f} ms vs {r['reused_peer'] * 1e3:.1f} ms, ratio {reused.ratio:.2f} "
          f"(numpy control {control.ratio:.2f})")


def main() -> None:
    bench_threads()
    bench_convert()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if sys.argv[2] == "convert":
            _convert_child(sys.argv[3], sys.argv[4])
        else:
            _threads_child()
    else:
        main()
