"""Run every bench/bench_*.py and print one table (also written as JSON)."""

from __future__ import annotations

import importlib
import os
import sys
from pathlib import Path

# OpenBLAS's worker threads keep spinning for a while after every BLAS call
# (scipy's savgol_filter and polyfit make such calls) and take the cores away
# from our parallel loops on a small machine. The peers only use BLAS on tiny
# problems, so one BLAS thread costs them nothing. Set before numpy loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _orvane  # noqa: E402
import harness  # noqa: E402


def cpu_flags() -> str:
    """The CPU's vector extensions as the kernel reports them."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next(line for line in f if line.startswith("flags")).split()
    except (OSError, StopIteration):
        return "unknown"
    return " ".join(f for f in ("sse4_2", "avx", "avx2", "fma", "avx512f") if f in flags)


def main() -> int:
    selected = sys.argv[1:]
    print(f"kernels run with: {_orvane.utils._simd_target()} (CPU: {cpu_flags()}; {os.cpu_count()} cores; "
          f"thread limit {_orvane.get_num_threads()})")
    for path in sorted(HERE.glob("bench_*.py")):
        if selected and path.stem not in selected:
            continue
        print(f"== {path.stem}", flush=True)
        importlib.import_module(path.stem).main()

    harness.print_table(HERE / "results.json")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
