"""What labelling costs the viewer on a 1024 x 1024 grid: a polygon of the most vertices, and undo memory.

Prints the CPU time of filling polygons of 10,000 vertices (a star and a zigzag whose every edge spans
every row) against testing each pixel centre of the bounding box edge by edge (on 1,000 vertices, scaled
to 10,000: the per-pixel test costs vertices x pixels), then the resident memory of an `orvane view`
server before and after 200 full-grid label edits (the undo history's bound at work).
"""

from __future__ import annotations

import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import numpy as np

import _orvane
from orvane.view.history import MAX_HISTORY_BYTES
from orvane.view.regions import region_indices

GRID = 1024


def star(count: int) -> list[list[float]]:
    angles = np.linspace(0, 2 * np.pi, count, endpoint=False)
    radius = np.where(np.arange(count) % 2 == 0, 511.0, 200.0)
    return np.column_stack([511.5 + radius * np.sin(angles), 511.5 + radius * np.cos(angles)]).tolist()


def zigzag(count: int) -> list[list[float]]:
    lines = np.where(np.arange(count) % 2 == 0, -0.5, GRID - 0.5)
    return np.column_stack([lines, np.linspace(-0.5, GRID - 0.5, count)]).tolist()


def per_pixel(points: list[list[float]]) -> int:
    """The even-odd rule tested on every pixel centre of the bounding box, one edge at a time."""
    ys, xs = np.array(points).T
    lo, hi = max(0, math.floor(ys.min())), min(GRID - 1, math.ceil(ys.max()))
    left, right = max(0, math.floor(xs.min())), min(GRID - 1, math.ceil(xs.max()))
    py, px = np.mgrid[lo:hi + 1, left:right + 1].astype(np.float64)
    inside = np.zeros(py.shape, dtype=bool)
    for (y0, x0), (y1, x1) in zip(points, points[1:] + points[:1], strict=True):
        if y0 != y1:
            inside ^= ((y0 > py) != (y1 > py)) & (px < x0 + (py - y0) * (x1 - x0) / (y1 - y0))
    return int(inside.sum())


def cpu(call: object) -> float:
    start = time.process_time()
    call()  # type: ignore[operator]
    return time.process_time() - start


def polygons() -> None:
    for name, shape in (("star", star), ("zigzag", zigzag)):
        points = shape(10_000)
        ours = cpu(lambda: region_indices({"kind": "polygon", "points": points}, GRID, GRID))  # noqa: B023 (called within this iteration)
        small = shape(1_000)
        assert per_pixel(small) == region_indices({"kind": "polygon", "points": small}, GRID, GRID).size
        reference = cpu(lambda: per_pixel(small)) * 10  # noqa: B023 (called within this iteration)
        print(f"polygon {name} of 10,000 vertices on {GRID} x {GRID}: {ours:.2f} s CPU by scanlines, "
              f"about {reference:.0f} s testing every pixel (ratio {reference / ours:.0f})")


def rss_mb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) // 1024
    return 0


def undo_memory(folder: Path, edits: int = 200) -> None:
    path = folder / "grid.h5sam"
    header = _orvane.SAMHeader(scanspline=GRID, nlines=GRID, scanlen=8, samplerate=500.0, tzero=0, resolution=25.0)
    data = np.random.default_rng(0).integers(-100, 100, size=(GRID * GRID, 8)).astype(np.int8)
    labels = _orvane.SAMLabels(np.zeros(GRID * GRID, np.int8), ["healthy", "void"])
    _orvane.SAMScan.from_data(data, header, samlabels=labels).to_h5sam(str(path))
    server = subprocess.Popen([sys.executable, "-m", "orvane", "view", str(path), "--no-browser", "--memory", "stream"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=dict(os.environ))
    try:
        assert server.stdout is not None
        found = re.search(r":(\d+)/\?token=(\S+)", server.stdout.readline())
        assert found, "the server printed no address"
        port, token = found.groups()
        time.sleep(1)
        before = rss_mb(server.pid)
        region = {"kind": "rect", "line0": 0, "line1": GRID - 1, "col0": 0, "col1": GRID - 1}
        for k in range(edits):
            body = json.dumps({"class": "void" if k % 2 == 0 else "healthy", "region": region}).encode()
            request = urllib.request.Request(f"http://127.0.0.1:{port}/api/labels?file=0", data=body, method="POST",
                                             headers={"Authorization": f"token {token}"})
            urllib.request.urlopen(request, timeout=600).read()
        print(f"server memory: {before} MB at start, {rss_mb(server.pid)} MB after {edits} full-grid edits "
              f"(history bound {MAX_HISTORY_BYTES >> 20} MiB)")
    finally:
        server.terminate()
        server.wait()


def main() -> None:
    polygons()
    with tempfile.TemporaryDirectory() as folder:
        undo_memory(Path(folder))


if __name__ == "__main__":
    main()
