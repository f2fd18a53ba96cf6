"""Preprocessing primitives and spectral transforms versus scipy.signal / numpy.

The primitives run on a (4096, 2000) float32 matrix; the spectral transforms,
which Python reaches through a scan, on the same signals as int8 samples (the
peer widens them to float32 as well). The peers are the calls a user would
otherwise write, configured to compute the same result (causal lfilter,
savgol_filter in "interp" mode, median filter with mirrored ends, periodic
Hann window without boundary extension, padding or detrending).
"""

import numpy as np
import scipy.ndimage as ndimage
import scipy.signal as signal

import _orvane
from harness import compare

ROWS, COLS = 4096, 2000
FS = 100e6
REPEATS = 3

pp = _orvane.preprocessing


def _normalize_minmax(x: np.ndarray) -> np.ndarray:
    lo = x.min(axis=1, keepdims=True)
    span = x.max(axis=1, keepdims=True) - lo
    return ((x - lo) / np.where(span == 0, 1, span)).astype(np.float32)


def primitives(x: np.ndarray) -> None:
    b_lp, a_lp = signal.butter(3, 10e6, fs=FS)
    b_bp, a_bp = signal.butter(3, [5e6, 20e6], btype="bandpass", fs=FS)
    compare("preprocessing.lp", lambda: pp.lp(x, 10e6, FS),
            lambda: signal.lfilter(b_lp, a_lp, x, axis=1), repeats=REPEATS, peer_name="scipy")
    compare("preprocessing.bp", lambda: pp.bp(x, 5e6, 20e6, FS),
            lambda: signal.lfilter(b_bp, a_bp, x, axis=1), repeats=REPEATS, peer_name="scipy")
    compare("preprocessing.savgol (11, 3)", lambda: pp.savgol(x, 11, 3),
            lambda: signal.savgol_filter(x, 11, 3, axis=1, mode="interp"), repeats=REPEATS, peer_name="scipy")
    compare("preprocessing.medfilt (5)", lambda: pp.medfilt(x, 5),
            lambda: ndimage.median_filter(x, size=(1, 5), mode="mirror"), repeats=REPEATS, peer_name="scipy")
    compare("preprocessing.detrend", lambda: pp.detrend(x),
            lambda: signal.detrend(x, axis=1), repeats=REPEATS, peer_name="scipy")
    compare("preprocessing.envelope", lambda: pp.envelope(x),
            lambda: np.abs(signal.hilbert(x, axis=1)), repeats=REPEATS, peer_name="scipy")
    compare("preprocessing.normalize (minmax)", lambda: pp.normalize(x, "minmax"),
            lambda: _normalize_minmax(x), repeats=REPEATS, peer_name="numpy")
    compare("preprocessing.moving_average (5)", lambda: pp.moving_average(x, 5),
            lambda: ndimage.uniform_filter1d(x, 5, axis=1, mode="constant"), repeats=REPEATS, peer_name="scipy")


def spectral(x8: np.ndarray) -> None:
    """The per-scan spectra (int8 signals widened to float32, as a scan does)."""
    nperseg, noverlap = 256, 128
    header = _orvane.SAMHeader(64, ROWS // 64, COLS, FS / 1e6, 0, 1.0)
    scan = _orvane.SAMScan.from_data(x8, header)
    opts = dict(fs=FS, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False, axis=-1)
    compare("stft (256/128)", lambda: scan._compute_stft(nperseg, noverlap),
            lambda: signal.stft(x8.astype(np.float32), boundary=None, padded=False, **opts),
            repeats=REPEATS, peer_name="scipy")
    compare("welch_psd (256/128)", lambda: scan.psd(nperseg, noverlap),
            lambda: signal.welch(x8.astype(np.float32), average="mean", **opts), repeats=REPEATS, peer_name="scipy")
    compare("spectrogram_psd (256/128)", lambda: scan.power_spectrogram(nperseg, noverlap),
            lambda: signal.spectrogram(x8.astype(np.float32), mode="psd", **opts), repeats=REPEATS,
            peer_name="scipy")


def main() -> None:
    rng = np.random.default_rng(7)
    x = rng.standard_normal((ROWS, COLS)).astype(np.float32)
    primitives(x)
    spectral(np.clip(np.round(x * 30), -128, 127).astype(np.int8))
