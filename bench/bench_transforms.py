"""Scan downsampling by decimation versus scipy.signal and a numba loop on a 64 x 64 x 2000 scan.

(The per-scan spectra are measured in bench_dsp.)
"""

import numpy as np
import scipy.signal

import _orvane
import numba_peers as nbp
from harness import compare, traffic_limit

LINES, COLS, SCANLEN = 64, 64, 2000
SAMPLERATE_MHZ = 100.0


def make_scan():
    rng = np.random.default_rng(0)
    t = np.arange(SCANLEN)
    echo = 100 * np.exp(-((t - 600) / 40.0) ** 2) * np.sin(2 * np.pi * 0.08 * t)
    rows = (echo + rng.normal(0, 8, (LINES * COLS, SCANLEN))).clip(-128, 127).astype(np.int8)
    header = _orvane.SAMHeader(COLS, LINES, SCANLEN, SAMPLERATE_MHZ, 0, 1.0)
    return _orvane.SAMScan.from_data(rows, header), rows


def scipy_decimate_int8(rows, factor):
    used = (rows.shape[1] // factor) * factor
    y = scipy.signal.decimate(rows[:, :used].astype(np.float64), factor, ftype="iir", zero_phase=True, axis=-1)
    return np.clip(y, -128, 127).astype(np.int8)


def main():
    nbp.compile_all()
    scan, rows = make_scan()
    design = nbp.decimation_design(4)
    ours = scan._downsampled(4, "decimate").data
    theirs = nbp.decimate_rows(rows, 4, *design)
    assert ours.shape == theirs.shape and np.abs(ours.astype(int) - theirs).max() <= 1, "numba decimate differs"
    compare("downsample decimate x4 (64x64x2000)", lambda: scan._downsampled(4, "decimate"),
            lambda: scipy_decimate_int8(rows, 4), repeats=5, peer_name="scipy",
            peers={"numba": lambda: nbp.decimate_rows(rows, 4, *design)},
            limit=traffic_limit(rows, (rows.shape[0], rows.shape[1] // 4), np.int8))


if __name__ == "__main__":
    main()
