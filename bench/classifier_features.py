"""Defect classifier on our features against the same features in plain numpy/scipy.

Generates labelled acquisitions with the demo's synthetic generator
(delaminations, voids, cracks), computes per-A-scan features twice — with the
library (each A-scan aligned at its front echo by the public ``zgate``, then
``SAMDataset.transform``: Welch centroid, entropy, scale-free flatness,
energy ratio and kurtosis of the aligned window; peak, polarity, time of
flight and energy of the interface echo in a gate) and with numpy/scipy on
the same rows — and reports the balanced accuracy of the
same scikit-learn classifier on both, with a group split by acquisition (no
acquisition in both train and test).

    python bench/classifier_features.py [--acquisitions N] [--grid N]   (make bench-classifier)
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import scipy.signal
import scipy.stats

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import orvane  # noqa: E402
import synth  # noqa: E402

NPERSEG = 128
SURFACE = dict(threshold=0.4, length=400, pre=8)  # each A-scan from just before its front echo
INTERFACE_NS = (150.0, 330.0)                     # the interface echo, one layer delay behind the window start
ECHO = ["peak", "polarity", "tof", "energy"]
SPECTRAL = ["centroid", "entropy", "flatness", "energy_ratio", "kurtosis"]


def plans(count: int, grid: int) -> list[synth.AcquisitionPlan]:
    """Acquisitions of one package design, each with a delamination, a void and a crack at random places."""
    rng = np.random.default_rng(2025)
    out = []
    for k in range(count):
        defects: list[synth.Defect] = [
            synth.Disc(synth.DELAMINATION, *rng.uniform(0.2, 0.8, 2), rng.uniform(0.12, 0.2)),
            synth.Disc(synth.VOID, *rng.uniform(0.15, 0.85, 2), rng.uniform(0.06, 0.09)),
            synth.Crack(*rng.uniform(0.1, 0.9, 4)),
        ]
        out.append(synth.AcquisitionPlan(f"part_{k}", grid, grid, scanlen=800, tzero=10_600, seed=100 + k,
                                         defects=tuple(defects)))
    return out


def ours(scan: orvane.SAMScan) -> np.ndarray:
    """Surface-aligned rows (the public zgate), then the transform: spectral features of the whole window; and
    echo features of the interface gate, placed after each A-scan's surface crossing (times on its axis)."""
    surfaced = scan.zgate(**SURFACE)  # type: ignore[arg-type]
    assert surfaced is not None
    rows = orvane.SAMDataset([surfaced], unsupervised=True)
    rows.transform(SPECTRAL, fs=scan.samplerate, nperseg=NPERSEG, critical_freq=75.0)
    assert rows.Z is not None
    spectral = rows.Z.copy()
    lead = SURFACE["pre"] * 1000.0 / scan.samplerate  # the window starts this long before the crossing
    whole = orvane.SAMDataset([scan], unsupervised=True)
    whole.transform(ECHO, gate=("surface", INTERFACE_NS[0] - lead, INTERFACE_NS[1] - lead),
                    threshold=SURFACE["threshold"])
    assert whole.Z is not None
    return np.hstack([spectral, whole.Z])


def plain(scan: orvane.SAMScan) -> np.ndarray:
    """The same features as a user writes them with numpy and scipy."""
    length, pre = SURFACE["length"], SURFACE["pre"]
    over = np.abs(scan.data.astype(np.int16)) >= np.ceil(SURFACE["threshold"] * 127)
    found = over.any(axis=1)
    start = np.maximum(np.argmax(over, axis=1) - pre, 0)
    padded = np.concatenate([scan.data, np.zeros((len(scan), length), np.int8)], axis=1)
    x = np.take_along_axis(padded, start[:, None] + np.arange(length), axis=1).astype(np.float32)
    x[~found] = 0
    freqs, psd = scipy.signal.welch(x, scan.samplerate, window="hann", nperseg=NPERSEG, detrend=False)
    total = psd.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        centroid = (psd * freqs).sum(axis=1) / total
        q = psd / total[:, None]
        entropy = -(np.where(q > 0, q * np.log2(np.where(q > 0, q, 1)), 0)).sum(axis=1)
        mean = psd.mean(axis=1, keepdims=True)
        flatness = np.exp(np.log(psd + 1e-10 * mean).mean(axis=1)) / (mean[:, 0] * (1 + 1e-10))
        ratio = psd[:, freqs >= 75.0].sum(axis=1) / psd[:, freqs < 75.0].sum(axis=1)
        kurtosis = scipy.stats.kurtosis(x, axis=1, fisher=False)
    period = 1000.0 / scan.samplerate
    k = np.arange(length) * period
    first = int(np.flatnonzero(k >= INTERFACE_NS[0])[0])
    gate = x[:, (k >= INTERFACE_NS[0]) & (k <= INTERFACE_NS[1])].astype(np.float64)
    j = np.argmax(np.abs(gate), axis=1)
    value = gate[np.arange(len(j)), j]
    tof = scan.header.tzero + (start + first + j) * period  # on the A-scan's own axis
    echo = np.stack([np.abs(value), np.sign(value), tof, (gate ** 2).sum(axis=1)], axis=1)
    spectral = np.stack([centroid, entropy, flatness, ratio, kurtosis], axis=1)
    return np.hstack([spectral, echo]).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--acquisitions", type=int, default=12)
    parser.add_argument("--grid", type=int, default=24, help="lines and columns per acquisition")
    args = parser.parse_args()
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import balanced_accuracy_score
    from sklearn.model_selection import GroupKFold

    features: dict[str, list[np.ndarray]] = {"ours": [], "numpy/scipy": []}
    labels, groups = [], []
    for k, plan in enumerate(plans(args.acquisitions, args.grid)):
        scan = synth.generate(plan).to_scan()
        names = scan.label_names
        keep = scan.labels >= 0
        # class names, not per-file values: the same class has the same code everywhere
        labels.append(np.array([names[v] for v in scan.labels[keep]]))
        groups.append(np.full(int(keep.sum()), k))
        features["ours"].append(ours(scan)[keep])
        features["numpy/scipy"].append(plain(scan)[keep])
    y, g = np.concatenate(labels), np.concatenate(groups)
    print(f"{args.acquisitions} acquisitions of {args.grid} x {args.grid}, {y.size} labelled A-scans; classes "
          + ", ".join(f"{name} {count}" for name, count in zip(*np.unique(y, return_counts=True), strict=True)))
    for name, parts in features.items():
        X = np.concatenate(parts)
        X[~np.isfinite(X)] = np.nan  # a zero band gives inf in numpy; the classifier takes NaN as missing
        scores = []
        for train, test in GroupKFold(n_splits=min(4, args.acquisitions)).split(X, y, g):
            model = HistGradientBoostingClassifier(max_iter=60, random_state=0).fit(X[train], y[train])
            scores.append(balanced_accuracy_score(y[test], model.predict(X[test])))
        print(f"{name:<12} balanced accuracy {np.mean(scores):.3f} (folds: "
              + ", ".join(f"{s:.3f}" for s in scores) + ")")
    diff = np.abs(np.concatenate(features["ours"]) - np.concatenate(features["numpy/scipy"]))
    scale = np.abs(np.concatenate(features["numpy/scipy"])) + 1e-12
    print("largest relative difference per feature: " + ", ".join(
        f"{v:.1e}" for v in np.nanmax(diff / scale, axis=0)))


if __name__ == "__main__":
    main()
