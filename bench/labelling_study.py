"""The labelling study: how few actions label the demo acquisitions, and how well, with the viewer's fill.

Run with ``make bench-labelling``. The three acquisitions of ``examples/synth.py`` are written with their
labels cleared (the true masks set aside); a viewer serves each one and the script labels it as an
inspector using the page would, through the requests the page sends: one fill click per defect on an
image of a gate that follows the surface — the signed ``peak`` of the interface window for delaminations
and voids (phase-inverted echoes: values below -20), the gated maximum of the earlier window of a crack's
tip echo for cracks (at least 13), filled as a line 1.5 pixels wide — mode, gate, limits and line width set
once per defect kind, the same for every file. It prints the fill clicks per file and the IoU of every class
against the true mask; ``--plain-cracks`` fills cracks as regions, for comparison.

Why a line for a crack: the crack is about one and a half pixels wide and the beam blurs it over its
neighbours, so on the image its own pixels (down to 11) and the pixels beside it (up to 15) overlap in value
and no fill limit separates them (IoU 0.92-0.93 at best). Its line is straight and sharp, though: the fill's
"as a line" option labels the segment fitted to the filled pixels, as wide as the crack (measured once with
the ruler).

These requests are what the page's Fill tool sends for a click (mode, gate, surface and limits as set on
the page); the page itself is tested in a real browser by the test suite. Setting a kind's mode, gate and
limits on the page takes about five more actions, once: the page keeps them from file to file.
"""

from __future__ import annotations

import json
import sys
import tempfile
import urllib.request
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).parents[1] / "examples"))
import _orvane  # noqa: E402
import orvane  # noqa: E402
import synth  # noqa: E402

#: The page's settings per defect kind: a window after the surface echo (ns) and the limits of the fill.
SETTINGS = {
    "delamination": {"mode": "peak", "t0": 150, "t1": 300, "lo": -128, "hi": -20},
    "void": {"mode": "peak", "t0": 150, "t1": 300, "lo": -128, "hi": -20},
    "crack": {"mode": "gate_max", "t0": 140, "t1": 190, "lo": 13, "hi": 128, "line_width": 1.5},
}
SURFACE = {"surface": 0.5, "pre": 0}
TARGET_IOU, TARGET_ACTIONS = 0.95, 10


def call(handle: Any, method: str, path: str, body: Any = None) -> Any:
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{handle.port}{path}", data=data, method=method,
                                     headers={"Authorization": f"token {handle.token}"})
    with urllib.request.urlopen(request, timeout=120) as answer:
        return json.loads(answer.read())


def click_point(defect: Any, nlines: int, cols: int) -> tuple[int, int]:
    """Where the inspector clicks: a disc's centre, a crack's middle."""
    if isinstance(defect, synth.Disc):
        return int(defect.line * nlines), int(defect.col * cols)
    return int((defect.line0 + defect.line1) / 2 * nlines), int((defect.col0 + defect.col1) / 2 * cols)


def main() -> None:
    if "--plain-cracks" in sys.argv[1:]:
        del SETTINGS["crack"]["line_width"]
    folder = Path(tempfile.mkdtemp(prefix="orvane-study-"))
    worst = 1.0
    for plan in synth.demo_plans():
        acquisition = synth.generate(plan)
        path = synth.write(acquisition, folder)
        scan = _orvane.SAMScan(str(path))
        scan.set_labels(np.zeros(len(scan), np.int8), ["healthy"])  # the true masks are set aside
        scan.to_h5sam(str(path))
        with orvane.view([str(path)]) as handle:
            actions = 0
            for defect in plan.defects:
                line, col = click_point(defect, plan.nlines, plan.cols)
                region = {"kind": "fill", "line": line, "col": col, **SURFACE, **SETTINGS[defect.kind]}
                call(handle, "POST", "/api/labels?file=0", {"class": defect.kind, "region": region})
                actions += 1
            shown = call(handle, "GET", "/api/labels?file=0")
        labels, names = np.array(shown["labels"]), shown["label_names"]
        scores = []
        for value, name in enumerate(acquisition.label_names[1:], 1):
            truth, got = acquisition.label_grid == value, labels == names.index(name)
            iou = float((truth & got).sum() / (truth | got).sum())
            scores.append(f"{name} {iou:.3f}")
            worst = min(worst, iou)
        print(f"{plan.name}: {actions} actions; IoU {', '.join(scores)}", flush=True)
    verdict = "meets" if worst >= TARGET_IOU else "misses"
    print(f"lowest IoU {worst:.3f} ({verdict} the target of {TARGET_IOU} "
          f"with at most {TARGET_ACTIONS} actions per file)")


if __name__ == "__main__":
    main()
