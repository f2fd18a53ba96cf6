"""Preprocessing primitives and spectral transforms versus scipy.signal / numpy, numba and scipy on two workers.

The primitives run on a (4096, 2000) float32 matrix; the spectral transforms,
which Python reaches through a scan, on the same signals as int8 samples (the
peers widen them to float32 as well). The peers are the calls a user would
otherwise write, configured to compute the same result (causal lfilter,
savgol_filter in "interp" mode, median filter with mirrored ends, periodic
Hann window without boundary extension, padding or detrending), numba loops
over the rows in parallel, and scipy's FFTs on two workers. Every numba and
FFT peer is checked against our result before it is timed.

Peak memory of the spectra is measured in a child process on a 256 x 256 x
2000 scan (psd) and a 128 x 128 x 2000 scan (stft), against the result plus
10 % plus the per-thread scratch.
"""

import json
import os
import subprocess
import sys

import numpy as np
import scipy.ndimage as ndimage
import scipy.signal as signal

import _orvane
import numba_peers as nbp
from harness import agree, compare, record, traffic_limit

ROWS, COLS = 4096, 2000
FS = 100e6
REPEATS = 5
NPERSEG, NOVERLAP = 256, 128
MB = 1 << 20

pp = _orvane.preprocessing


def _normalize_minmax(x: np.ndarray) -> np.ndarray:
    lo = x.min(axis=1, keepdims=True)
    span = x.max(axis=1, keepdims=True) - lo
    return ((x - lo) / np.where(span == 0, 1, span)).astype(np.float32)


def primitives(x: np.ndarray) -> None:
    b_lp, a_lp = signal.butter(3, 10e6, fs=FS)
    b_bp, a_bp = signal.butter(3, [5e6, 20e6], btype="bandpass", fs=FS)
    sg = nbp.savgol_edges(11, 3)
    cases = [
        ("preprocessing.lp", lambda: pp.lp(x, 10e6, FS), "scipy", lambda: signal.lfilter(b_lp, a_lp, x, axis=1),
         {"numba": lambda: nbp.lfilter_rows(b_lp, a_lp, x)}),
        ("preprocessing.bp", lambda: pp.bp(x, 5e6, 20e6, FS), "scipy",
         lambda: signal.lfilter(b_bp, a_bp, x, axis=1), {"numba": lambda: nbp.lfilter_rows(b_bp, a_bp, x)}),
        ("preprocessing.savgol (11, 3)", lambda: pp.savgol(x, 11, 3), "scipy",
         lambda: signal.savgol_filter(x, 11, 3, axis=1, mode="interp"), {"numba": lambda: nbp.savgol_rows(x, *sg)}),
        ("preprocessing.medfilt (5)", lambda: pp.medfilt(x, 5), "scipy",
         lambda: ndimage.median_filter(x, size=(1, 5), mode="mirror"), {"numba": lambda: nbp.medfilt_rows(x, 5)}),
        ("preprocessing.detrend", lambda: pp.detrend(x), "scipy", lambda: signal.detrend(x, axis=1),
         {"numba": lambda: nbp.detrend_rows(x)}),
        ("preprocessing.envelope", lambda: pp.envelope(x), "scipy", lambda: np.abs(signal.hilbert(x, axis=1)),
         {"scipy workers=2": lambda: nbp.hilbert_envelope(x)}),
        ("preprocessing.normalize (minmax)", lambda: pp.normalize(x, "minmax"), "numpy",
         lambda: _normalize_minmax(x), {"numba": lambda: nbp.minmax_rows(x)}),
        ("preprocessing.moving_average (5)", lambda: pp.moving_average(x, 5), "scipy",
         lambda: ndimage.uniform_filter1d(x, 5, axis=1, mode="constant"),
         {"numba": lambda: nbp.moving_average_rows(x, 5)}),
    ]
    for name, ours, peer_name, peer, peers in cases:
        mine = ours()
        for other_name, other in peers.items():
            agree(mine, other(), what=f"{name} vs {other_name}")
        compare(name, ours, peer, repeats=REPEATS, peer_name=peer_name, peers=peers, limit=traffic_limit(x))


def make_scan(x8: np.ndarray, lines: int) -> _orvane.SAMScan:
    header = _orvane.SAMHeader(x8.shape[0] // lines, lines, x8.shape[1], FS / 1e6, 0, 1.0)
    return _orvane.SAMScan.from_data(x8, header)


def spectral(x8: np.ndarray) -> None:
    """The per-scan spectra (int8 signals widened to float32, as a scan does)."""
    scan = make_scan(x8, 64)
    opts = dict(fs=FS, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False, axis=-1)
    args = (FS, NPERSEG, NOVERLAP)
    agree(scan._compute_stft(NPERSEG, NOVERLAP)[2], nbp.stft(x8, *args), what="stft vs scipy workers=2")
    agree(scan.psd(NPERSEG, NOVERLAP)[1], nbp.welch(x8, *args), what="psd vs scipy workers=2")
    agree(scan.power_spectrogram(NPERSEG, NOVERLAP)[2], nbp.spectrogram(x8, *args),
          what="spectrogram vs scipy workers=2")
    compare("_compute_stft (256/128)", lambda: scan._compute_stft(NPERSEG, NOVERLAP),
            lambda: signal.stft(x8.astype(np.float32), boundary=None, padded=False, **opts),
            repeats=REPEATS, peer_name="scipy", peers={"scipy workers=2": lambda: nbp.stft(x8, *args)})
    compare("psd (welch 256/128)", lambda: scan.psd(NPERSEG, NOVERLAP),
            lambda: signal.welch(x8.astype(np.float32), average="mean", **opts), repeats=REPEATS,
            peer_name="scipy", peers={"scipy workers=2": lambda: nbp.welch(x8, *args)})
    compare("power_spectrogram (256/128)", lambda: scan.power_spectrogram(NPERSEG, NOVERLAP),
            lambda: signal.spectrogram(x8.astype(np.float32), mode="psd", **opts), repeats=REPEATS,
            peer_name="scipy", peers={"scipy workers=2": lambda: nbp.spectrogram(x8, *args)})


# ---- peak memory in a child ------------------------------------------------------------


def _child(op: str, lines: int) -> None:
    x8 = np.random.default_rng(1).integers(-60, 61, (lines * lines, COLS), dtype=np.int8)
    scan = make_scan(x8, lines)
    with open("/proc/self/status") as f:
        status = f.read()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    start = int(status.split("VmRSS:")[1].split()[0])
    result = getattr(scan, op)(NPERSEG, NOVERLAP)
    with open("/proc/self/status") as f:
        peak = int(f.read().split("VmHWM:")[1].split()[0])
    result_mb = sum(a.nbytes for a in result) / MB
    print(json.dumps({"peak_mb": (peak - start) / 1024, "result_mb": result_mb}))


def peak_memory(op: str, lines: int) -> None:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, __file__, "--child", op, str(lines)], capture_output=True, text=True,
                          env=env, check=True)
    got = json.loads(done.stdout.strip().splitlines()[-1])
    threads = _orvane.get_num_threads()
    frames = (COLS - NPERSEG) // (NPERSEG - NOVERLAP) + 1
    scratch_mb = threads * frames * (NPERSEG * 4 + (NPERSEG // 2 + 1) * 8) / MB
    budget = got["result_mb"] * 1.1 + scratch_mb
    print(f"  {op} {lines}x{lines}x{COLS}: peak {got['peak_mb']:.0f} MB for a {got['result_mb']:.0f} MB result; "
          f"budget {budget:.0f} MB")
    record(f"{op} peak MB ({lines}x{lines}x{COLS}) vs result+10%+scratch", got["peak_mb"], budget, "budget",
           unit="MB")


def main() -> None:
    nbp.compile_all()
    rng = np.random.default_rng(7)
    x = rng.standard_normal((ROWS, COLS)).astype(np.float32)
    primitives(x)
    spectral(np.clip(np.round(x * 30), -128, 127).astype(np.int8))
    peak_memory("psd", 256)
    peak_memory("_compute_stft", 128)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
