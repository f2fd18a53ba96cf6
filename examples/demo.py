"""The end-to-end demo on synthetic acquisitions (run with ``make demo``).

1. Generates three labelled acquisitions of a moulded package (see synth.py)
   and writes them as .h5sam files into one output folder.
2. Opens each file lazily, gates it at the front echo (zgate), downsamples the
   gated scan, computes per-signal spectral features from the Welch PSD and
   draws its C-scans (absmax, power, an interface gate, the surface time of
   flight, the labels, the spectral centroid).
3. Draws one A-scan with its gate and the mean Welch PSD per class.
4. Converts all files into one .h5samd dataset, band-passes the pooled signals
   and takes their envelope, and stores the features as the dataset's ``Z``.
5. Prints a summary table.

``python examples/demo.py [--output-dir DIR] [--small]``
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import TypeVar

import matplotlib

matplotlib.use("Agg")  # files only, no display

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import _orvane  # noqa: E402
import synth  # noqa: E402

GATE_THRESHOLD = 0.3  # the front echo's first strong lobe reaches it; noise never does
GATE_LENGTH = 400  # samples kept from the front echo on: surface and interface
DOWNSAMPLE_FACTOR = 2
BAND_MHZ = (30.0, 120.0)  # band-pass around the transducer's band
FEATURE_NAMES = ("centroid MHz", "entropy bits", "flatness", "high/low", "kurtosis")
CLASS_COLOURS = {synth.HEALTHY: "#2a9d8f", synth.DELAMINATION: "#e76f51",
                 synth.VOID: "#e9c46a", synth.CRACK: "#6a4c93"}

T = TypeVar("T")
Float32Array = npt.NDArray[np.float32]


@dataclass
class AcquisitionReport:
    """What the demo did with one acquisition: a row of the summary table."""

    name: str
    path: Path
    grid: tuple[int, int]
    scanlen: int
    tzero: int
    classes: dict[str, int]
    gated_scanlen: int = 0
    downsampled: tuple[int, float] = (0, 0.0)  # (scanlen, samplerate in MHz)
    timings: dict[str, float] = field(default_factory=dict)


@dataclass
class DemoResult:
    output_dir: Path
    acquisitions: list[AcquisitionReport]
    dataset_path: Path
    dataset_shape: tuple[int, int]
    dataset_classes: dict[str, int]
    features_shape: tuple[int, int]
    pictures: list[Path]
    timings: dict[str, float]


@dataclass
class _Analysis:
    """One acquisition opened and transformed; kept for the pictures."""

    scan: _orvane.SAMScan
    gated: _orvane.SAMScan
    downsampled: _orvane.SAMScan
    features: Float32Array


def main(output_dir: Path | str = "demo_output", small: bool = False) -> DemoResult:
    out = Path(output_dir).resolve()
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    plans = synth.demo_plans(small)
    print(f"demo: writing into {out}", flush=True)

    print(f"[1/5] generating {len(plans)} synthetic acquisitions", flush=True)
    reports = [_generate(plan, out) for plan in plans]

    print("[2/5] opening lazily: zgate, downsampling, spectral features, C-scans", flush=True)
    analyses = [_analyse(report, plan) for report, plan in zip(reports, plans, strict=True)]
    pictures = [_cscan_picture(r, s, a, out) for r, s, a in zip(reports, plans, analyses, strict=True)]

    print("[3/5] an A-scan with its gate, the Welch PSD per class", flush=True)
    pictures.append(_ascan_picture(plans[0], analyses[0], out))
    pictures.append(_psd_picture(analyses[0].scan, out))

    print("[4/5] converting to one dataset, preprocessing (bp, envelope)", flush=True)
    dataset_path = out / "demo.h5samd"
    timings: dict[str, float] = {}
    dataset = _timed(timings, "convert", lambda: _orvane.SAMDataset.convert_from_paths(
        [str(r.path) for r in reports], str(dataset_path)))
    first = analyses[0].scan
    row = _ascan_index(first)  # the first file's signals come first in the pooled rows
    stages = {"raw": dataset.X[row].copy()}
    _timed(timings, "bp", lambda: dataset.preprocess(
        "bp", cutoff_low=BAND_MHZ[0] * 1e6, cutoff_high=BAND_MHZ[1] * 1e6,
        fs=first.samplerate * 1e6))
    stages["band-passed"] = dataset.X[row].copy()
    _timed(timings, "envelope", lambda: dataset.preprocess("envelope"))
    stages["envelope"] = dataset.X[row].copy()
    print(f"      X: {dataset.num_samples} x {dataset.maxlen} float32, convert "
          f"{timings['convert']:.2f} s, bp {timings['bp']:.2f} s, envelope {timings['envelope']:.2f} s",
          flush=True)
    pictures.append(_preprocessing_picture(stages, first, out))

    print("[5/5] spectral features per signal into Z", flush=True)
    dataset.Z = np.vstack([a.features for a in analyses])  # in the order of the pooled rows
    print(f"      Z: {dataset.num_samples} x {dataset.num_features}, "
          f"cube 0 as a grid: {dataset.get_cube_Z(0).shape}", flush=True)

    result = DemoResult(
        output_dir=out, acquisitions=reports, dataset_path=dataset_path,
        dataset_shape=(dataset.num_samples, dataset.maxlen),
        dataset_classes=dataset.class_distribution(),
        features_shape=(dataset.num_samples, dataset.num_features or 0),
        pictures=pictures, timings=timings | {"total": time.perf_counter() - started})
    _print_summary(result, dataset)
    return result


# --- steps --------------------------------------------------------------------

def _generate(plan: synth.AcquisitionPlan, out: Path) -> AcquisitionReport:
    timings: dict[str, float] = {}
    acquisition = _timed(timings, "generate", lambda: synth.generate(plan))
    path = _timed(timings, "write", lambda: synth.write(acquisition, out))
    values, counts = np.unique(acquisition.label_grid, return_counts=True)
    classes = {acquisition.label_names[v]: int(c) for v, c in zip(values, counts, strict=True)}
    print(f"      {plan.name}: {plan.nlines} x {plan.cols} x {plan.scanlen} samples, "
          f"generated in {timings['generate']:.2f} s, written in {timings['write']:.2f} s",
          flush=True)
    return AcquisitionReport(plan.name, path, (plan.nlines, plan.cols), plan.scanlen, plan.tzero,
                             classes, timings=timings)


def _analyse(report: AcquisitionReport, plan: synth.AcquisitionPlan) -> _Analysis:
    t = report.timings
    scan = _timed(t, "open", lambda: _orvane.SAMScan(str(report.path), mmap=True))
    assert not scan.loaded  # header, labels and shape come without the signals
    gated = _timed(t, "zgate", lambda: _new(scan.zgate(GATE_THRESHOLD, GATE_LENGTH, overflow="shift")))  # loads
    down = _timed(t, "downsample", lambda: _new(gated.downsample(DOWNSAMPLE_FACTOR, "decimate")))
    features = _timed(t, "features", lambda: _spectral_features(scan, plan.centre_frequency))
    report.gated_scanlen = gated.scanlen
    report.downsampled = (down.scanlen, down.samplerate)
    print(f"      {report.name}: zgate {t['zgate']:.2f} s ({scan.scanlen} -> {gated.scanlen} "
          f"samples), downsample {t['downsample']:.2f} s ({gated.samplerate:g} -> "
          f"{down.samplerate:g} MHz), features {t['features']:.2f} s", flush=True)
    return _Analysis(scan, gated, down, features)


def _new(scan: _orvane.SAMScan | None) -> _orvane.SAMScan:
    """The scan a copy-form transform returned."""
    assert scan is not None
    return scan


def _spectral_features(scan: _orvane.SAMScan, centre_mhz: float) -> Float32Array:
    """One row per signal: centroid, entropy, flatness, high/low energy ratio, kurtosis.

    The Welch PSD runs over the whole A-scan: with half-overlapping Hann
    frames every echo away from the two ends is weighted alike.
    """
    freqs, psd = scan.psd()
    columns = (
        _orvane.utils.spectral_centroid(freqs, psd),
        _orvane.utils.spectral_entropy(psd),
        _orvane.utils.spectral_flatness(psd),
        _orvane.utils.spectral_energy_ratio(freqs, psd, centre_mhz * 1e6),
        _orvane.utils.kurt(scan.data.astype(np.float32)),
    )
    return np.column_stack(columns).astype(np.float32)


def _interface_window(plan: synth.AcquisitionPlan, tzero: float) -> tuple[float, float]:
    """Times (ns) around the interface echo of a scan gated at its front echo:
    the gated rows start at the surface, so the interface sits one layer delay
    later (the window also takes in the crack tip echoes)."""
    return tzero + plan.layer_delay - 80.0, tzero + plan.layer_delay + 60.0


def _ascan_index(scan: _orvane.SAMScan) -> int:
    """A signal in the delamination (the middle signal when there is none)."""
    value = scan.samlabels.name_to_value(synth.DELAMINATION)
    candidates = np.flatnonzero(scan.labels == value) if value > 0 else np.empty(0, np.intp)
    return int(candidates[candidates.size // 2]) if candidates.size else len(scan) // 2


# --- pictures -------------------------------------------------------------------

def _cscan_picture(report: AcquisitionReport, plan: synth.AcquisitionPlan, analysis: _Analysis,
                   out: Path) -> Path:
    scan, gated = analysis.scan, analysis.gated
    t = report.timings
    absmax = _timed(t, "cscans", lambda: scan.image("absmax"))
    power = _timed(t, "cscans", lambda: scan.image("power"))
    interface = _new(gated.time_window(*_interface_window(plan, gated.header.tzero)))
    starts = gated.starts
    assert starts is not None  # the surface is not flat, so the gate points differ
    surface_ns = starts.reshape(scan.shape) * scan.samplespacing
    centroid_mhz = analysis.features[:, 0].reshape(scan.shape) / 1e6

    fig, axes = plt.subplots(2, 3, figsize=(13, 8), layout="constrained")
    panels: list[tuple[Axes, npt.ArrayLike, str, str]] = [
        (axes[0, 0], absmax, "absmax, whole A-scan", "gray"),
        (axes[0, 1], power, "power, whole A-scan", "magma"),
        (axes[0, 2], interface.image("absmax"), "absmax, interface gate", "gray"),
        (axes[1, 0], surface_ns, "surface time of flight [ns] (zgate)", "viridis"),
        (axes[1, 2], centroid_mhz, "spectral centroid [MHz]", "cividis"),
    ]
    for ax, image, title, cmap in panels:
        fig.colorbar(ax.imshow(image, cmap=cmap), ax=ax, shrink=0.8)
        ax.set_title(title)
    _label_panel(fig, axes[1, 1], scan)
    for ax in axes.flat:
        ax.set(xlabel="column", ylabel="line")
    fig.suptitle(f"{report.name}: {scan.shape[0]} x {scan.shape[1]} grid, "
                 f"{scan.header.resolution:g} um/pixel")
    return _save(fig, out / f"cscan_{report.name}.png")


def _label_panel(fig: Figure, ax: Axes, scan: _orvane.SAMScan) -> None:
    names = scan.label_names
    colours = [CLASS_COLOURS.get(name, "#8d99ae") for name in names]  # one colour per class name
    shown = ax.imshow(scan.labels.reshape(scan.shape), cmap=ListedColormap(colours),
                      vmin=-0.5, vmax=len(names) - 0.5)
    bar = fig.colorbar(shown, ax=ax, shrink=0.8, ticks=range(len(names)))
    bar.ax.set_yticklabels(names)
    ax.set_title("labels")


def _ascan_picture(plan: synth.AcquisitionPlan, analysis: _Analysis, out: Path) -> Path:
    scan, gated, down = analysis.scan, analysis.gated, analysis.downsampled
    i = _ascan_index(scan)
    healthy = int(np.flatnonzero(scan.labels == 0)[0])
    starts = gated.starts
    assert starts is not None
    start = int(starts[i])
    line, col = divmod(i, scan.shape[1])

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 7), layout="constrained")
    axis = scan.time()
    top.plot(axis, scan.data[healthy], lw=0.8, color="0.6", label=f"healthy (signal {healthy})")
    top.plot(axis, scan.data[i], lw=0.9, color="C3",
             label=f"{scan.samlabels.label_name(i)} (line {line}, column {col})")
    top.axvspan(axis[start], axis[start + GATE_LENGTH - 1], color="C0", alpha=0.12,
                label=f"zgate: threshold {GATE_THRESHOLD}, {GATE_LENGTH} samples")
    top.set(title=f"{scan.header.cellid}: A-scans with front-surface and interface echoes",
            xlabel="time [ns]", ylabel="amplitude [int8]")
    top.legend(loc="upper right", fontsize=8)

    bottom.plot(gated.time(i), gated.data[i], lw=0.9, color="C3",
                label=f"gated, {gated.samplerate:g} MHz")
    bottom.plot(down.time(i), down.data[i], "o-", ms=2.5, lw=0.7, color="C0",
                label=f"decimated by {DOWNSAMPLE_FACTOR}, {down.samplerate:g} MHz")
    bottom.axvspan(*_interface_window(plan, axis[start]), color="C2", alpha=0.12,
                   label="interface gate")
    bottom.set(title="the gated signal on its own time axis (shifted by its start index)",
               xlabel="time [ns]", ylabel="amplitude [int8]")
    bottom.legend(loc="upper right", fontsize=8)
    return _save(fig, out / "ascan_gate.png")


def _psd_picture(scan: _orvane.SAMScan, out: Path) -> Path:
    freqs, psd = scan.psd()
    fig, ax = plt.subplots(figsize=(9, 5), layout="constrained")
    for value, name in enumerate(scan.label_names):
        rows = scan.labels == value
        if rows.any():
            mean = psd[rows].mean(axis=0)
            ax.plot(freqs / 1e6, 10.0 * np.log10(mean + 1e-12), label=f"{name} ({rows.sum()})")
    ax.set(title=f"{scan.header.cellid}: mean Welch PSD per class (nperseg 256, noverlap 128)",
           xlabel="frequency [MHz]", ylabel="PSD [dB re 1 LSB^2/Hz]", xlim=(0, 250))
    ax.grid(alpha=0.3)
    ax.legend()
    return _save(fig, out / "psd_per_class.png")


def _preprocessing_picture(stages: dict[str, Float32Array], scan: _orvane.SAMScan,
                           out: Path) -> Path:
    raw = stages["raw"][:scan.scanlen]
    loud = np.flatnonzero(np.abs(raw) > 0.25 * np.abs(raw).max())
    shown = slice(max(0, int(loud[0]) - 60), min(scan.scanlen, int(loud[-1]) + 90))
    axis = scan.time()[shown]
    fig, ax = plt.subplots(figsize=(11, 4), layout="constrained")
    for name, row in stages.items():
        ax.plot(axis, row[shown], lw=0.9, label=name)
    ax.set(title=f"{scan.header.cellid}: one dataset row through the strategies 'bp' "
                 f"({BAND_MHZ[0]:g}-{BAND_MHZ[1]:g} MHz, causal: it delays) and 'envelope'",
           xlabel="time [ns]", ylabel="amplitude")
    ax.legend(loc="upper right")
    return _save(fig, out / "preprocessing.png")


def _save(fig: Figure, path: Path) -> Path:
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path


# --- summary ----------------------------------------------------------------------

def _print_summary(result: DemoResult, dataset: _orvane.SAMDataset) -> None:
    print()
    header = (f"{'acquisition':<11} {'grid':>9} {'scanlen':>7} {'tzero ns':>8} {'gated':>5} "
              f"{'downsampled':>11}  {'gen s':>5} {'write':>5} {'open':>5} {'scans':>5} "
              f"{'gate':>5} {'feat':>5}  classes")
    print(header)
    print("-" * len(header))
    for r in result.acquisitions:
        t = r.timings
        classes = ", ".join(f"{k} {v}" for k, v in r.classes.items())
        down = f"{r.downsampled[0]} @ {r.downsampled[1]:g}"
        print(f"{r.name:<11} {r.grid[0]:>4} x{r.grid[1]:>3} {r.scanlen:>7} {r.tzero:>8} "
              f"{r.gated_scanlen:>5} {down:>11}  {t['generate']:>5.2f} {t['write']:>5.2f} "
              f"{t['open']:>5.2f} {t['cscans']:>5.2f} {t['zgate'] + t['downsample']:>5.2f} "
              f"{t['features']:>5.2f}  {classes}")
    t = result.timings
    print()
    print(f"dataset {result.dataset_path.name}: X {result.dataset_shape[0]} x {result.dataset_shape[1]} "
          f"float32, cubes {dataset.cube_shapes}, scan lengths {dataset.scanlens}")
    print(f"  classes merged by name: {result.dataset_classes}")
    print(f"  convert {t['convert']:.2f} s, bp {t['bp']:.2f} s, envelope {t['envelope']:.2f} s; "
          f"Z {result.features_shape[0]} x {result.features_shape[1]} ({', '.join(FEATURE_NAMES)})")
    _print_class_features(dataset)
    print(f"pictures in {result.output_dir}: {', '.join(p.name for p in result.pictures)}")
    print(f"total {t['total']:.1f} s")


def _print_class_features(dataset: _orvane.SAMDataset) -> None:
    """Mean of every feature column of Z per merged class."""
    labels = dataset.labels
    z = dataset.Z
    if labels is None or not isinstance(z, np.ndarray):
        return
    print("  mean features per class:")
    print(f"    {'class':<13} {'signals':>7}" + "".join(f" {name:>12}" for name in FEATURE_NAMES))
    for value, name in enumerate(labels.label_names):
        rows = labels.labels == value
        if rows.any():
            means = z[rows].mean(axis=0)
            means[0] /= 1e6  # centroid in MHz
            print(f"    {name:<13} {int(rows.sum()):>7}" + "".join(f" {m:>12.3f}" for m in means))


def _timed(timings: dict[str, float], key: str, step: Callable[[], T]) -> T:
    """Run ``step`` and add its wall time to ``timings[key]``."""
    started = time.perf_counter()
    value = step()
    timings[key] = timings.get(key, 0.0) + time.perf_counter() - started
    return value


def _parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="The end-to-end demo on synthetic acquisitions.")
    parser.add_argument("--output-dir", default="demo_output", help="folder for files and pictures")
    parser.add_argument("--small", action="store_true", help="tiny grids, for a quick run")
    return parser.parse_args()


if __name__ == "__main__":
    args = _parse_args()
    main(args.output_dir, args.small)
