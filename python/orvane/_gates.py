"""Per-gate echo features of a scan: what separates a delamination from a void.

A gate is a time window in ns on each A-scan's own axis (``scan.time(i)``), or
``"surface"``: each A-scan's own window opening at its surface echo (the
crossing of the public ``SAMScan.zgate``). The measurements come from the
library's gate kernels, computed in one pass per row, in parallel and without
the interpreter lock.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from _orvane import SAMScan

#: Features in their default order, with their units.
GATE_FEATURES: dict[str, str] = {
    "peak": "largest |sample| in the gate (int8 counts; 128 for -128)",
    "polarity": "sign of that sample: +1, -1, or 0 for an empty or silent gate",
    "tof": "time of that sample in ns on the A-scan's axis (NaN for an empty gate)",
    "energy": "sum of squared samples in the gate (counts^2)",
    "centroid": "power-weighted mean frequency of the gated samples' spectrum in MHz (0 without energy)",
}

Gate = tuple[float, float] | str


def gate_feature_names(features: Sequence[str] | str | None = None) -> list[str]:
    """The column names of :func:`gate_features`, in its order."""
    if features is None:
        return list(GATE_FEATURES)
    chosen = [features] if isinstance(features, str) else list(features)
    for name in chosen:
        if name not in GATE_FEATURES:
            raise ValueError(f"Unknown gate feature {name!r}; accepted: " + ", ".join(map(repr, GATE_FEATURES)))
    if len(set(chosen)) != len(chosen):
        raise ValueError("A gate feature is requested twice.")
    if not chosen:
        raise ValueError("No gate feature requested.")
    return chosen


def gate_features(scan: SAMScan, gate: Gate, features: Sequence[str] | str | None = None, *,
                  threshold: float = 0.2, length: int | None = None, pre: int = 0) -> np.ndarray:
    """Echo features of every A-scan inside a gate, one float32 row per A-scan.

    Parameters
    ----------
    scan : SAMScan
        The acquisition; a lazily opened one is streamed from its file for a
        time gate, loaded for ``"surface"``.
    gate : (t0, t1) or "surface"
        ``(t0, t1)``: the samples whose times (ns, on each A-scan's own axis,
        so start indices of a gated scan are followed) lie in [t0, t1].
        ``"surface"``: ``length`` samples from ``pre`` samples before each
        A-scan's first sample reaching ``threshold * 127`` (zero-filled past
        the end); A-scans without such a sample get an empty gate.
    features : str or sequence of str, optional
        Names from :data:`GATE_FEATURES` ('peak', 'polarity', 'tof', 'energy',
        'centroid'); all of them, in that order, by default.
    threshold : float, optional
        ``"surface"`` only: fraction of full scale (127), in [0, 1]; default 0.2.
    length : int, optional
        ``"surface"`` only: samples per window (required).
    pre : int, optional
        ``"surface"`` only: samples kept before the surface echo; default 0.

    Returns
    -------
    ndarray
        float32 of shape (n_signals, len(features)), columns named by
        :func:`gate_feature_names` with the units of :data:`GATE_FEATURES`.
    """
    names = gate_feature_names(features)
    t0: float | None
    t1: float | None
    if isinstance(gate, str):
        if gate != "surface":
            raise ValueError(f"gate must be (t0, t1) in ns or 'surface', got {gate!r}")
        if length is None:
            raise TypeError("gate='surface' needs length=<samples per window>")
        surfaced = scan.zgate(threshold, length, pre=pre, overflow="pad")
        assert surfaced is not None
        scan, t0, t1 = surfaced, None, None
        unaligned = surfaced.starts is not None and surfaced.starts == -1
    else:
        if length is not None or pre:
            raise TypeError("length and pre apply to gate='surface' only")
        t0, t1 = (float(value) for value in gate)
        unaligned = None
    stats = scan._gate_stats(t0, t1)
    peak_index = stats["peak_index"]
    empty = peak_index < 0
    if unaligned is not None:
        empty = empty | unaligned
    columns: dict[str, np.ndarray] = {}
    for name in names:
        if name == "peak":
            columns[name] = np.where(empty, 0, stats["peak_abs"])
        elif name == "polarity":
            columns[name] = np.where(empty, 0, np.sign(stats["peak_value"].astype(np.int32)))
        elif name == "tof":
            columns[name] = np.where(empty, np.nan, _sample_times(scan, peak_index))
        elif name == "energy":
            columns[name] = np.where(empty, 0, stats["energy"])
        elif name == "centroid":
            centroid = scan._gate_image("centroid", t0, t1).ravel()
            columns[name] = np.where(empty, 0.0, centroid)
    return np.stack([columns[name].astype(np.float32) for name in names], axis=1)


def _sample_times(scan: SAMScan, index: np.ndarray) -> np.ndarray:
    """Time in ns of sample ``index[i]`` of A-scan i on its own axis (``scan.time(i)``)."""
    header = scan.header
    offset = np.zeros(index.shape, np.float64)
    if scan.starts is not None and scan.starts.size == index.size:
        offset = np.where(scan.starts > 0, scan.starts, 0).astype(np.float64)
    return header.tzero + ((offset + index) * 1000.0) / header.samplerate


def gate_image(scan: SAMScan, feature: str, gate: Gate, **options: float | int | None) -> np.ndarray:
    """One gate feature as a C-scan: shape (nlines, scanspline), line 0 first
    (the layout of ``SAMScan.image``); ``options`` as for :func:`gate_features`."""
    values = gate_features(scan, gate, [feature], **options)  # type: ignore[arg-type]
    return values[:, 0].reshape(scan.header.nlines, scan.header.scanspline)
