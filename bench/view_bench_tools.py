"""What the inspector's tools cost on a 1024 x 1024 x 2000 int8 acquisition (2 GB): B-scans and fills.

Run with ``make bench-view-tools`` (``python bench/view_bench_tools.py [--small] [--cache DIR]``); the
acquisition is the one ``bench/view_speed.py`` generates and caches. For each memory policy a server is
started and asked over HTTP, as the page asks it after a click:

- the B-scan along a grid line (contiguous rows) and along a grid column (rows 1024 apart), binary form;
- a fill on the absmax image (cached once shown) around a pixel of the disc the acquisition holds, with
  and without ``keep_labels``, then undone.

Every request is timed end to end (median of a few repeats, first one reported apart); the targets are
200 ms for a B-scan and 100 ms for a fill.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
import urllib.request
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
import orvane  # noqa: E402
from orvane.view.regions import Fill, fill_indices  # noqa: E402
from view_speed import acquisition  # noqa: E402

TARGETS_MS = {"B-scan": 200.0, "fill": 100.0}
REPEATS = 5


def request(handle: Any, method: str, path: str, params: dict[str, Any], body: Any = None) -> float:
    query = "&".join(f"{k}={v}" for k, v in params.items())
    data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
    sent = urllib.request.Request(f"http://127.0.0.1:{handle.port}{path}?{query}", data=data, method=method,
                                  headers={"Authorization": f"token {handle.token}"})
    start = time.perf_counter()
    with urllib.request.urlopen(sent, timeout=600) as answer:
        answer.read()
    return (time.perf_counter() - start) * 1000


def timed(label: str, calls: list[Any]) -> None:
    first = calls[0]()
    rest = [call() for call in calls[1:]]
    target = next(v for k, v in TARGETS_MS.items() if label.startswith(k))
    median = statistics.median(rest) if rest else first
    verdict = "meets" if median <= target else "MISSES"
    print(f"  {label:<34} first {first:8.1f} ms   median {median:8.1f} ms   ({verdict} {target:.0f} ms)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="a 256 x 256 grid instead of 1024 x 1024")
    parser.add_argument("--cache", type=Path,
                        default=Path(os.environ.get("ORVANE_BENCH_CACHE", Path.home() / ".cache" / "orvane-bench")))
    args = parser.parse_args()
    n = 256 if args.small else 1024
    path = acquisition(args.cache, n, n)
    print(f"{path} ({path.stat().st_size / 1e9:.2f} GB on disk), {n} x {n} grid")
    centre = n // 2
    for memory in ("stream", "load"):
        handle = orvane.view([str(path)], memory=memory)
        try:
            request(handle, "GET", "/api/cscan.bin", {"file": "0", "mode": "absmax"})  # the image the page shows
            if memory == "load":
                while not handle._viewer.entries["0"].scan.loaded:
                    time.sleep(0.2)
            print(f"memory={memory}")
            lines = [centre + 7 * k for k in range(REPEATS + 1)]
            timed("B-scan along a line", [lambda k=k: request(handle, "GET", "/api/bscan.bin", {"file": "0", "line": k})  # noqa: B023 (called within this iteration)
                                          for k in lines])
            timed("B-scan along a column",
                  [lambda k=k: request(handle, "GET", "/api/bscan.bin", {"file": "0", "col": k})  # noqa: B023 (called within this iteration)
                   for k in lines])
            image = handle._viewer.cscan(handle._viewer.entries["0"], "absmax", None, None, None)
            value = float(image[centre, centre])
            fill = {"kind": "fill", "line": centre, "col": centre, "lo": value - 15, "hi": value + 15}

            def fill_request(keep: bool) -> float:
                spent = request(handle, "POST", "/api/labels", {"file": "0"},  # noqa: B023 (called within this iteration)
                                {"class": "delamination", "region": {**fill, "keep_labels": keep}})  # noqa: B023 (called within this iteration)
                request(handle, "POST", "/api/undo", {"file": "0"}, b"")  # noqa: B023 (called within this iteration)
                return spent

            timed("fill request", [lambda: fill_request(False) for _ in range(REPEATS + 1)])
            timed("fill request, keep labels", [lambda: fill_request(True) for _ in range(REPEATS + 1)])
            labels = np.full(n * n, -1, np.int8)
            clicked_fill = Fill(centre, centre, "absmax", None, None, None, value - 15, value + 15, None, False)

            def region_only() -> float:
                start = time.perf_counter()
                covered = fill_indices(clicked_fill, image, labels, 1)  # noqa: B023 (called within this iteration)
                spent = (time.perf_counter() - start) * 1000
                assert covered.size > 0
                return spent

            timed("fill region alone (in process)", [region_only for _ in range(REPEATS + 1)])
        finally:
            handle.stop()


if __name__ == "__main__":
    main()
