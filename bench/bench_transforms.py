"""Scan downsampling by decimation and the per-scan spectra versus scipy.signal on a 64 x 64 x 2000 scan."""

import numpy as np
import scipy.signal

import _orvane
from harness import compare

LINES, COLS, SCANLEN = 64, 64, 2000
SAMPLERATE_MHZ = 100.0
FS = SAMPLERATE_MHZ * 1e6
NPERSEG, NOVERLAP = 256, 128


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
    scan, rows = make_scan()
    frames = dict(window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False)

    compare("downsample decimate x4 (64x64x2000)", lambda: scan._downsampled(4, "decimate"),
            lambda: scipy_decimate_int8(rows, 4), repeats=5, peer_name="scipy.signal")
    compare("stft 256/128 (64x64x2000)", lambda: scan._compute_stft(NPERSEG, NOVERLAP),
            lambda: scipy.signal.stft(rows.astype(np.float32), FS, boundary=None, padded=False, **frames),
            repeats=5, peer_name="scipy.signal")
    compare("psd welch 256/128 (64x64x2000)", lambda: scan.psd(NPERSEG, NOVERLAP),
            lambda: scipy.signal.welch(rows.astype(np.float32), FS, **frames), repeats=5, peer_name="scipy.signal")
    compare("power spectrogram 256/128 (64x64x2000)", lambda: scan.power_spectrogram(NPERSEG, NOVERLAP),
            lambda: scipy.signal.spectrogram(rows.astype(np.float32), FS, **frames), repeats=5,
            peer_name="scipy.signal")


if __name__ == "__main__":
    main()
