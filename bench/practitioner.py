"""A practitioner's training job, with the library against numpy/scipy/h5py by hand.

Twelve synthetic acquisitions (the demo's generator: delaminations, voids and cracks; each with
its own time origin) are pooled into one training set that grows (half converted, the rest
appended in two steps), split by acquisition, reduced to echo and spectral features in a gate
relative to each A-scan's surface echo, and scored by a scikit-learn classifier with folds by
acquisition. The same job is written twice: with the library (``ours``) and by hand with
h5py, numpy and scipy (``by_hand``), on the same input files.

Each job runs in its own process (so its peak resident memory is its own), interleaved, repeated;
the table gives the median wall time of the data work (the classifier that follows is the same
for both and timed apart), the peak memory (data work and sklearn imports; the classifier runs after),
the lines of code of each job, and the balanced accuracy of both (the targets: time <= 0.5x,
memory <= 1.0x, accuracy equal). A last line times an epoch of ``orvane.torch.SAMIterableDataset``
with ``balanced=True`` against the plain one, when this build offers it (target: within 1.2x).

    python bench/practitioner.py [--acquisitions 12] [--grid 48] [--repeats 3]   (make bench-practitioner)
"""

from __future__ import annotations

import argparse
import dataclasses
import inspect
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

SCANLEN = 800
PRE, LENGTH = 8, 400     # the window: 8 samples before the surface crossing to 391 after
THRESHOLD = 0.4
NPERSEG = 128
CRITICAL = 75.0          # MHz
FOLDS = 4
ECHO = ["peak", "polarity", "tof", "energy"]
SPECTRAL = ["centroid", "entropy", "flatness", "energy_ratio", "kurtosis"]


def make_inputs(folder: Path, count: int, grid: int) -> list[str]:
    """The acquisitions of bench-classifier as .h5sam files, each with its own time origin (not timed)."""
    import synth
    from classifier_features import plans

    paths = []
    for k, plan in enumerate(plans(count, grid)):
        path = folder / f"part_{k:02d}.h5sam"
        synth.generate(dataclasses.replace(plan, tzero=10_560 + 10 * k)).to_scan().to_h5sam(str(path))
        paths.append(str(path))
    return paths


Prepared = tuple[np.ndarray, np.ndarray, list[tuple[np.ndarray, np.ndarray]]]


def cross_validate(Z: np.ndarray, y: np.ndarray, folds: list[tuple[np.ndarray, np.ndarray]]) -> float:
    """Mean balanced accuracy of the same scikit-learn pipeline over the folds (shared by both jobs)."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import balanced_accuracy_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    scores = []
    for train, test in folds:
        model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000, class_weight="balanced"))
        model.fit(Z[train], y[train])
        scores.append(balanced_accuracy_score(y[test], model.predict(Z[test])))
    return float(np.mean(scores))


# ---- the job with the library -----------------------------------------------------------------


def ours(inputs: list[str], folder: Path) -> Prepared:
    import orvane

    path = str(folder / "ours.h5samd")
    orvane.io.convert_h5sam_to_h5samd(inputs[:6], path)
    ds = orvane.SAMDataset.load(path, mmap=True)
    ds.append(inputs[6:9])
    ds.append(inputs[9:])
    ds.split(0.25, by="cube", seed=0)
    period = 1000.0 / ds.cube_headers[0].samplerate
    ds.transform(ECHO + SPECTRAL, gate=("surface", -PRE * period, (LENGTH - PRE - 1) * period),
                 threshold=THRESHOLD, fs=ds.cube_headers[0].samplerate, nperseg=NPERSEG, critical_freq=CRITICAL)
    ds.save_features(path)
    labelled = np.flatnonzero(ds.labels.labels >= 0)
    Z = np.nan_to_num(ds.Z[labelled], nan=-1.0, posinf=-1.0)
    y = ds.labels.labels[labelled]
    where = np.full(ds.num_samples, -1)
    where[labelled] = np.arange(labelled.size)
    folds = [(where[tr][where[tr] >= 0], where[te][where[te] >= 0]) for tr, te in ds.group_kfold(FOLDS, seed=0)]
    return Z, y, folds


# ---- the same job by hand -----------------------------------------------------------------------


def by_hand(inputs: list[str], folder: Path) -> Prepared:
    import h5py
    import scipy.signal
    import scipy.stats

    path = folder / "by_hand.h5"

    def read(source):
        with h5py.File(source, "r") as f:
            names = [n.decode() if isinstance(n, bytes) else str(n) for n in f["label_names"][:]]
            header = dict(f["header"].attrs)
            return f["data"][:], f["labels"][:], names, header

    def grow(sources, create):
        with h5py.File(path, "w" if create else "a") as out:
            for source in sources:
                data, labels, names, header = read(source)
                rows = data.astype(np.float32)
                # labels by class name, so every file's classes get the same code
                known = list(out.attrs.get("label_names", []))
                codes = np.array([-1 if v < 0 else (known.index(names[v]) if names[v] in known
                                  else (known.append(names[v]) or len(known) - 1)) for v in range(-1, len(names))])
                out.attrs["label_names"] = known
                mapped = codes[labels.astype(int) + 1].astype(np.int8)
                if "X" not in out:
                    out.create_dataset("X", data=rows, maxshape=(None, rows.shape[1]), chunks=(256, rows.shape[1]),
                                       compression="gzip", compression_opts=3)
                    out.create_dataset("labels", data=mapped, maxshape=(None,), chunks=True)
                    out.create_dataset("groups", data=np.zeros(len(rows), np.int32), maxshape=(None,), chunks=True)
                    out.create_dataset("tzero", data=[float(header["tzero"])], maxshape=(None,))
                    out.create_dataset("rate", data=[float(header["samplerate"])], maxshape=(None,))
                    continue
                cube = out["tzero"].shape[0]
                for name, values in (("X", rows), ("labels", mapped), ("groups", np.full(len(rows), cube, np.int32)),
                                     ("tzero", [float(header["tzero"])]), ("rate", [float(header["samplerate"])])):
                    out[name].resize(out[name].shape[0] + len(values), axis=0)
                    out[name][out[name].shape[0] - len(values):] = values

    grow(inputs[:6], True)
    grow(inputs[6:9], False)
    grow(inputs[9:], False)

    with h5py.File(path, "r") as f:
        groups, labels = f["groups"][:], f["labels"][:]
        tzeros, rates = f["tzero"][:], f["rate"][:]
        cubes = np.random.default_rng(0).permutation(len(tzeros))
        test_cubes = cubes[: int(np.ceil(0.25 * len(cubes)))]
        split = np.isin(groups, test_cubes)  # noqa: F841 - the split a trainer keeps beside the file
        features = []
        for first in range(0, f["X"].shape[0], 4096):
            x = f["X"][first:first + 4096]
            g = groups[first:first + 4096]
            rate = rates[g][:, None]
            over = np.abs(x) >= np.ceil(THRESHOLD * 127)
            found = over.any(axis=1)
            start = np.argmax(over, axis=1) - PRE
            index = start[:, None] + np.arange(LENGTH)
            inside = (index >= 0) & (index < x.shape[1])
            w = np.where(inside, np.take_along_axis(x, np.clip(index, 0, x.shape[1] - 1), axis=1), 0.0)
            w[~found] = 0
            fs = float(rates[0])
            freqs, psd = scipy.signal.welch(w, fs, window="hann", nperseg=NPERSEG, detrend=False)
            total = psd.sum(axis=1)
            with np.errstate(divide="ignore", invalid="ignore"):
                centroid = (psd * freqs).sum(axis=1) / total
                q = psd / total[:, None]
                entropy = -(np.where(q > 0, q * np.log2(np.where(q > 0, q, 1)), 0)).sum(axis=1)
                mean = psd.mean(axis=1, keepdims=True)
                flatness = np.exp(np.log(psd + 1e-10 * mean).mean(axis=1)) / (mean[:, 0] * (1 + 1e-10))
                ratio = psd[:, freqs >= CRITICAL].sum(axis=1) / psd[:, freqs < CRITICAL].sum(axis=1)
                kurtosis = scipy.stats.kurtosis(w, axis=1, fisher=False)
            j = np.argmax(np.abs(w), axis=1)
            value = w[np.arange(len(j)), j]
            empty = value == 0
            tof = np.where(empty, np.nan, tzeros[g] + (start + j) * 1000.0 / rate[:, 0])
            echo = np.stack([np.abs(value), np.sign(value), tof, (w.astype(np.float64) ** 2).sum(axis=1)], axis=1)
            features.append(np.hstack([echo, np.stack([centroid, entropy, flatness, ratio, kurtosis], axis=1)]))
    Z = np.concatenate(features).astype(np.float32)
    labelled = labels >= 0
    Z = np.nan_to_num(Z[labelled], nan=-1.0, posinf=-1.0)
    y, g = labels[labelled], groups[labelled]
    from sklearn.model_selection import GroupKFold

    folds = list(GroupKFold(n_splits=FOLDS).split(Z, y, g))
    return Z, y, folds


def lines_of(function) -> int:
    """Lines of a job's code, without blank lines, comments and its docstring."""
    source = inspect.getsource(function).splitlines()
    body = [line.strip() for line in source[1:]]
    return sum(1 for line in body if line and not line.startswith("#") and not line.startswith('"""'))


# ---- one job in its own process -----------------------------------------------------------------


def run_child(job: str, inputs: list[str], folder: Path) -> dict[str, float]:
    """The job's data work (grow, split, features, folds) timed alone, then the shared classifier."""
    import sklearn.linear_model  # noqa: F401 - imported before the clock starts, as by both jobs

    began = time.perf_counter()
    Z, y, folds = {"ours": ours, "by_hand": by_hand}[job](inputs, folder)
    seconds = time.perf_counter() - began
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    np.save(folder / f"{job}_Z.npy", Z)
    began = time.perf_counter()
    accuracy = cross_validate(Z, y, folds)
    return {"seconds": seconds, "peak_mb": peak_mb, "accuracy": accuracy,
            "classifier_seconds": time.perf_counter() - began}


def in_process(job: str, inputs: list[str], folder: Path) -> dict[str, float]:
    command = [sys.executable, __file__, "--child", job, "--folder", str(folder), "--inputs", *inputs]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def same_folds(folder: Path, inputs: list[str]) -> None:
    """Both feature matrices scored on the same folds: the features, not the folds, are compared."""
    import orvane

    ds = orvane.SAMDataset.load(str(folder / "ours.h5samd"), mmap=True)
    labelled = ds.labels.labels >= 0
    y, g = ds.labels.labels[labelled], ds.groups[labelled]
    from sklearn.model_selection import GroupKFold

    folds = list(GroupKFold(n_splits=FOLDS).split(y, y, g))
    Z = {job: np.load(folder / f"{job}_Z.npy") for job in ("ours", "by_hand")}
    scores = {job: cross_validate(matrix, y, folds) for job, matrix in Z.items()}
    scale = np.abs(Z["by_hand"]) + 1e-6
    print(f"on the same folds: balanced accuracy ours {scores['ours']:.3f}, by hand {scores['by_hand']:.3f}; "
          f"largest relative feature difference {np.max(np.abs(Z['ours'] - Z['by_hand']) / scale):.1e}")


def balanced_epoch(folder: Path) -> str:
    """An epoch of the iterable loader with balanced=True against the plain one (seconds per epoch)."""
    try:
        from orvane.torch import SAMIterableDataset
    except ImportError as error:
        return f"balanced epoch: skipped ({error})"
    path = str(folder / "ours.h5samd")
    try:
        SAMIterableDataset(path, batch_size=256, balanced=True)
    except TypeError:
        return "balanced epoch: SAMIterableDataset(balanced=True) is not in this build"

    def epoch(**kwargs) -> float:
        began = time.perf_counter()
        for _ in SAMIterableDataset(path, batch_size=256, **kwargs):
            pass
        return time.perf_counter() - began

    plain, balanced = [], []
    for _ in range(3):
        plain.append(epoch())
        balanced.append(epoch(balanced=True))
    p, b = statistics.median(plain), statistics.median(balanced)
    return f"balanced epoch {b:.3f} s, plain {p:.3f} s: {b / p:.2f}x (target <= 1.2x)"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--acquisitions", type=int, default=12)
    parser.add_argument("--grid", type=int, default=48, help="lines and columns per acquisition")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", choices=["ours", "by_hand"], help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("--inputs", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_child(args.child, args.inputs, Path(args.folder))))
        return
    if args.acquisitions < 12:
        parser.error("--acquisitions must be at least 12 (six converted, then two appends)")
    with tempfile.TemporaryDirectory(prefix="orvane-practitioner-") as tmp:
        folder = Path(tmp)
        inputs = make_inputs(folder, args.acquisitions, args.grid)
        runs: dict[str, list[dict[str, float]]] = {"ours": [], "by_hand": []}
        for _ in range(args.repeats):
            for job in runs:
                runs[job].append(in_process(job, inputs, folder))
        rows = args.acquisitions * args.grid * args.grid
        print(f"{args.acquisitions} acquisitions of {args.grid} x {args.grid} x {SCANLEN} "
              f"({rows} A-scans, X {rows * SCANLEN * 4 / 1e6:.0f} MB as float32), {args.repeats} repeats")
        summary = {}
        for job, results in runs.items():
            summary[job] = {key: statistics.median(r[key] for r in results) for key in results[0]}
            s = summary[job]
            print(f"{job:<8} {s['seconds']:7.2f} s  peak {s['peak_mb']:7.0f} MB  "
                  f"{lines_of(ours if job == 'ours' else by_hand):3d} lines  balanced accuracy {s['accuracy']:.3f}  "
                  f"(classifier {s['classifier_seconds']:.2f} s, the same pipeline for both)")
        o, h = summary["ours"], summary["by_hand"]
        print(f"ours / by hand: time {o['seconds'] / h['seconds']:.2f}x (target <= 0.5x), "
              f"memory {o['peak_mb'] / h['peak_mb']:.2f}x (target <= 1.0x), "
              f"accuracy {o['accuracy']:.3f} vs {h['accuracy']:.3f}")
        same_folds(folder, inputs)
        print(balanced_epoch(folder))


if __name__ == "__main__":
    main()
