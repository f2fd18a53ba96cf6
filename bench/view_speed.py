"""How fast the viewer answers in a real browser, on a 1024 x 1024 x 2000 int8 acquisition (2 GB).

Run with ``make bench-view`` (``python bench/view_speed.py [--small] [--cache DIR]``). The acquisition is
generated once into the cache folder (``$ORVANE_BENCH_CACHE``, default ``~/.cache/orvane-bench``) and reused.
For each case, signals held in memory (``memory="load"``) and streamed from the file (``memory="stream"``,
what the server does when they do not fit in half of the available memory), a fresh server is started and
headless Chromium measures, from the page's own clock:

- page load -> first C-scan drawn (from the start of navigation; the server was started just before);
- click on a C-scan pixel -> its A-scan drawn (median of several clicks);
- gate change -> the new gated C-scan drawn (median of several gates, mode ``gate_max``; ``tof`` and
  ``centroid`` after a first gate in that mode; every gate differs, so no image comes from the cache;
  each A-scan and gate time is printed too: with the signals held in memory, a gate changed while they
  still load waits for the load);

and the server process's peak resident memory beyond what it held before the case, against the allowance
(the int8 signals + 300 MB in memory, 300 MB beyond the C-scan images when streaming). ``--small`` runs a
256 x 256 x 2000 grid instead (a quick check on a shared machine).
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import numpy as np  # noqa: E402

import _orvane  # noqa: E402
import orvane  # noqa: E402
from browser import chromium  # noqa: E402

SCANLEN = 2000
TARGETS_S = {"first C-scan": 3.0, "A-scan": 0.1, "gate change (memory)": 1.0, "gate change (stream)": 5.0}


def acquisition(folder: Path, nlines: int, cols: int) -> Path:
    """The cached acquisition: a tilted surface echo and a deeper interface echo per A-scan, plus noise."""
    path = folder / f"view_{nlines}x{cols}x{SCANLEN}.h5sam"
    if path.exists():
        return path
    folder.mkdir(parents=True, exist_ok=True)
    print(f"generating {path} (once) ...", flush=True)
    data = np.empty((nlines * cols, SCANLEN), dtype=np.int8)
    t = np.arange(SCANLEN, dtype=np.float32)
    rng = np.random.default_rng(0)
    for line in range(nlines):
        columns = np.arange(cols, dtype=np.float32)
        surface = 300 + 0.2 * columns + 0.1 * line
        defect = ((line - nlines / 2) ** 2 + (columns - cols / 2) ** 2) < (min(nlines, cols) / 6) ** 2
        interface = surface[:, None] + np.where(defect, 500, 900)[:, None]
        echo = (90 * np.sin(0.9 * (t - surface[:, None])) * np.exp(-(((t - surface[:, None]) / 12.0) ** 2)) +
                np.where(defect, -110, 50)[:, None] * np.sin(0.9 * (t - interface)) *
                np.exp(-(((t - interface) / 12.0) ** 2)))
        noise = rng.normal(0, 2, size=echo.shape)
        data[line * cols:(line + 1) * cols] = np.clip(np.rint(echo + noise), -128, 127).astype(np.int8)
    header = _orvane.SAMHeader(cols, nlines, SCANLEN, 1000.0, 0, 20.0)
    labels = _orvane.SAMLabels(np.full(nlines * cols, -1, dtype=np.int8), ["healthy", "delamination"])
    temp = path.with_suffix(".partial.h5sam")
    _orvane.io.write_h5sam(str(temp), data, header, labels)
    os.replace(temp, path)
    return path


def resident_kb(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak() -> int:
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")
    return resident_kb("VmRSS")


def wait_for(browser: Any, script: str, timeout: float = 120.0) -> Any:
    """The first truthy value of ``script`` (a function body), checked inside the page every 5 ms.

    The page polls itself: a check over the driver costs a round trip through chromedriver and the
    browser each time, and polling that way keeps the machine busy while the timings are taken.
    """
    browser.set_script_timeout(timeout)
    return browser.execute_async_script(f"""
        const done = arguments[arguments.length - 1];
        const check = () => {{
            const value = (() => {{ {script} }})();
            if (value) done(value); else setTimeout(check, 5);
        }};
        check();""")


def run_case(browser: Any, path: Path, memory: str, nlines: int, cols: int) -> dict[str, Any]:
    base_kb = reset_peak()
    started = time.perf_counter()
    handle = orvane.view(str(path), memory=memory)  # type: ignore[arg-type]
    start_s = time.perf_counter() - started
    result: dict[str, Any] = {"server start": start_s}
    try:
        browser.get(handle.url)
        result["first C-scan"] = wait_for(
            browser, "const s = window.orvaneViewer; return s && s.drawn >= 1 && s.timings.cscanDrawn;") / 1000
        rng = np.random.default_rng(1)
        ascans = []
        for _ in range(7):
            line, col = int(rng.integers(nlines)), int(rng.integers(cols))
            browser.execute_script(f"window.orvaneViewer.ascan = null; window.orvaneViewer.probe = [{line}, {col}];")
            browser.execute_script(CLICK, line, col)
            # Any A-scan that arrives is this click's (the last one was cleared); on a grid larger than the
            # canvas the event's integer coordinates may land on a neighbouring pixel.
            wait_for(browser, "return window.orvaneViewer.ascan;")
            timings = browser.execute_script("return window.orvaneViewer.timings")
            ascans.append((timings["ascanDrawn"] - timings["ascanRequested"]) / 1000)
        result["A-scan"] = statistics.median(ascans)
        gates = []
        for mode, gate in [("gate_max", (250.0, 450.0)), ("gate_max", (600.0, 1000.0)), ("gate_max", (700.0, 1400.0)),
                           ("tof", (650.0, 1450.0)), ("tof", (610.0, 1410.0)),
                           ("centroid", (660.0, 1460.0)), ("centroid", (620.0, 1420.0))]:
            seconds = change_gate(browser, mode, *gate)
            if mode == "gate_max":
                gates.append(seconds)
            else:
                result[f"{mode} change"] = seconds
        result[f"gate change ({'memory' if memory == 'load' else 'stream'})"] = statistics.median(gates)
        result["each"] = {"A-scans": ascans, "gate changes": gates}
    finally:
        browser.execute_script("window.orvaneViewer.files = [];")
        handle.stop()
    images_mb = 5 * nlines * cols * 8 / 1e6  # the cached float64 images of the case
    result["peak MB beyond start"] = (resident_kb("VmHWM") - base_kb) / 1024
    result["images MB"] = images_mb
    return result


# Clicks the centre of a grid pixel through the page's own mouse handlers.
CLICK = """
const [line, col] = arguments, s = window.orvaneViewer, c = document.querySelector('[data-testid=cscan]');
const r = c.getBoundingClientRect(), k = c.clientWidth / c.width;
const x = r.left + c.clientLeft + (s.view.x + (col + 0.5) * s.view.scale) * k;
const y = r.top + c.clientTop + (s.view.y + (line + 0.5) * s.view.scale) * k;
c.dispatchEvent(new MouseEvent('mousedown', {clientX: x, clientY: y, bubbles: true}));
window.dispatchEvent(new MouseEvent('mouseup', {clientX: x, clientY: y, bubbles: true}));
"""


def change_gate(browser: Any, mode: str, t0: float, t1: float) -> float:
    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    changed = browser.execute_script(f"""
        const m = document.querySelector('[data-testid=mode]');
        if (m.value === '{mode}') return false;
        m.value = '{mode}'; m.dispatchEvent(new Event('change')); return true;""")
    if changed:
        drawn = wait_for(browser, f"const s = window.orvaneViewer; return s.drawn > {drawn} && s.drawn;")
    browser.execute_script(f"""
        document.querySelector('[data-testid=gate-t0]').value = {t0};
        const t1 = document.querySelector('[data-testid=gate-t1]');
        t1.value = {t1}; t1.dispatchEvent(new Event('change'));""")
    wait_for(browser, f"return window.orvaneViewer.drawn > {drawn};")
    timings = browser.execute_script("return window.orvaneViewer.timings")
    return float(timings["cscanDrawn"] - timings["cscanRequested"]) / 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="a 256 x 256 grid instead of 1024 x 1024")
    parser.add_argument("--cache", type=Path,
                        default=Path(os.environ.get("ORVANE_BENCH_CACHE", Path.home() / ".cache" / "orvane-bench")))
    args = parser.parse_args()
    nlines = cols = 256 if args.small else 1024
    path = acquisition(args.cache, nlines, cols)
    signal_mb = nlines * cols * SCANLEN / 1e6
    print(f"{path}: {nlines} x {cols} x {SCANLEN} int8 = {signal_mb:.0f} MB; {os.cpu_count()} CPUs, "
          f"kernels run with {_orvane.utils._simd_target()}")
    browser = chromium()
    try:
        browser.get("about:blank")
        time.sleep(2.0)  # the browser has settled, as a user's open browser has, before the first case
        for memory in ("load", "stream"):
            gc.collect()  # the previous case's server and signals are gone before this one starts
            result = run_case(browser, path, memory, nlines, cols)
            allowance = (signal_mb if memory == "load" else 0) + 300 + result["images MB"]
            print(f"\nsignals {'in memory' if memory == 'load' else 'streamed from the file'}:")
            for name, value in result.items():
                if "MB" in name or name == "each":
                    continue
                target = TARGETS_S.get(name)
                verdict = "" if target is None else f"  (target {target:g} s: {'met' if value <= target else 'MISSED'})"
                print(f"  {name:<24} {value * 1000:9.0f} ms{verdict}")
            for name, values in result["each"].items():
                print(f"  {'  each ' + name:<24} {', '.join(f'{v * 1000:.0f}' for v in values)} ms")
            peak = result["peak MB beyond start"]
            print(f"  {'peak memory':<24} {peak:9.0f} MB  (allowance {allowance:.0f} MB: "
                  f"{'met' if peak <= allowance else 'MISSED'})")
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
