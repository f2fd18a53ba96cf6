"""Small acquisitions for the viewer's tests: a labelled scan with starts and a two-cube dataset."""

from __future__ import annotations

from pathlib import Path

import numpy as np

import _orvane


def echo_scan(nlines: int = 12, cols: int = 16, scanlen: int = 120, seed: int = 0,
              with_starts: bool = True) -> _orvane.SAMScan:
    """A grid whose echo grows towards the centre, labelled healthy/void, with per-signal starts."""
    rng = np.random.default_rng(seed)
    header = _orvane.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=500.0, tzero=2000,
                               resolution=25.0)
    data = rng.integers(-6, 7, size=(nlines * cols, scanlen)).astype(np.int8)
    lines, columns = np.mgrid[0:nlines, 0:cols]
    amplitude = (40 + 80 * np.exp(-((lines - nlines / 2) ** 2 + (columns - cols / 2) ** 2) / 20)).ravel()
    pulse = np.sin(np.arange(12) / 12 * 2 * np.pi)
    data[:, 40:52] = np.clip(amplitude[:, None] * pulse, -128, 127).astype(np.int8)
    labels = np.zeros(nlines * cols, dtype=np.int8)
    labels[:5] = 1
    labels[-3:] = -1
    samlabels = _orvane.SAMLabels(labels, ["healthy", "void"])
    starts = [int(k % 4) for k in range(nlines * cols)] if with_starts else None
    return _orvane.SAMScan.from_data(data, header, starts=starts, samlabels=samlabels)


def write_files(folder: Path) -> tuple[Path, Path]:
    """(a .h5sam scan, a .h5samd dataset of two cubes) in folder."""
    scan_path = folder / "part.h5sam"
    echo_scan().to_h5sam(str(scan_path))
    dataset_path = folder / "pool.h5samd"
    cubes = [echo_scan(6, 5, 80, seed=1, with_starts=False), echo_scan(4, 7, 100, seed=2, with_starts=False)]
    _orvane.SAMDataset(cubes).save(str(dataset_path))
    return scan_path, dataset_path
