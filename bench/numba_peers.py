"""Peers a power user would write: numba-compiled row loops and scipy's FFTs with ``workers=2``.

Each numba loop is compiled once (:func:`compile_all`) before any timing and
runs its rows in parallel (``prange``) like ours; the benchmarks check every
peer's result against ours before they time it.
"""

from __future__ import annotations

import numpy as np
import scipy.fft as sfft
import scipy.signal as signal
from numba import njit, prange
from numpy.lib.stride_tricks import sliding_window_view

WORKERS = 2


# ---- preprocessing loops ----------------------------------------------------------------


@njit(parallel=True, cache=False)
def lfilter_rows(b, a, x):
    rows, n = x.shape
    m = b.size
    out = np.empty((rows, n), np.float32)
    for r in prange(rows):
        z = np.zeros(m - 1)
        for i in range(n):
            xi = np.float64(x[r, i])
            yi = b[0] * xi + z[0]
            for j in range(m - 2):
                z[j] = b[j + 1] * xi + z[j + 1] - a[j + 1] * yi
            z[m - 2] = b[m - 1] * xi - a[m - 1] * yi
            out[r, i] = yi
    return out


@njit(parallel=True, cache=False)
def savgol_rows(x, taps, left, right):
    rows, n = x.shape
    wl = taps.size
    half = wl // 2
    out = np.empty((rows, n), np.float32)
    for r in prange(rows):
        for j in range(half, n - half):
            s = 0.0
            for k in range(wl):
                s += taps[k] * x[r, j - half + k]
            out[r, j] = s
        for j in range(half):
            s = 0.0
            t = 0.0
            for k in range(wl):
                s += left[j, k] * x[r, k]
                t += right[j, k] * x[r, n - wl + k]
            out[r, j] = s
            out[r, n - half + j] = t
    return out


def savgol_edges(wl: int, polyorder: int):
    """Correlation taps and the edge projections of the polynomial fits (computed once)."""
    taps = signal.savgol_coeffs(wl, polyorder, use="dot")
    t = np.arange(wl, dtype=np.float64)
    vander = np.vander(t, polyorder + 1)
    fit = np.linalg.pinv(vander)
    half = wl // 2
    return taps, vander[:half] @ fit, vander[wl - half:] @ fit


@njit(parallel=True, cache=False)
def medfilt_rows(x, k):
    rows, n = x.shape
    h = k // 2
    out = np.empty((rows, n), np.float32)
    for r in prange(rows):
        w = np.empty(k, np.float32)
        for i in range(n):
            for j in range(k):  # mirrored ends, insertion sort of the window
                t = i - h + j
                if t < 0:
                    t = -t
                elif t >= n:
                    t = 2 * (n - 1) - t
                v = x[r, t]
                q = j
                while q > 0 and w[q - 1] > v:
                    w[q] = w[q - 1]
                    q -= 1
                w[q] = v
            out[r, i] = w[h]
    return out


@njit(parallel=True, cache=False)
def detrend_rows(x):
    rows, n = x.shape
    out = np.empty((rows, n), np.float32)
    t_mean = (n - 1) / 2.0
    s = 0.0
    for i in range(n):
        s += (i - t_mean) * (i - t_mean)
    for r in prange(rows):
        ys = 0.0
        c = 0.0
        for i in range(n):
            ys += x[r, i]
            c += x[r, i] * (i - t_mean)
        mean = ys / n
        slope = c / s
        for i in range(n):
            out[r, i] = (x[r, i] - mean) - (i - t_mean) * slope
    return out


@njit(parallel=True, cache=False)
def minmax_rows(x):
    rows, n = x.shape
    out = np.empty((rows, n), np.float32)
    for r in prange(rows):
        lo = x[r, 0]
        hi = x[r, 0]
        for i in range(1, n):
            lo = min(lo, x[r, i])
            hi = max(hi, x[r, i])
        span = np.float64(hi) - np.float64(lo)
        f = 1.0 / span if span != 0 else 1.0
        for i in range(n):
            out[r, i] = (np.float64(x[r, i]) - lo) * f
    return out


@njit(parallel=True, cache=False)
def moving_average_rows(x, w):
    rows, n = x.shape
    before = (w - 1) // 2
    out = np.empty((rows, n), np.float32)
    for r in prange(rows):
        for i in range(n):
            s = 0.0
            for k in range(i - before, i - before + w):
                if 0 <= k < n:
                    s += x[r, k]
            out[r, i] = s / w
    return out


# ---- decimation ---------------------------------------------------------------------------


@njit(cache=False)
def _sosfilt(sos, x, zi, first):
    y = np.empty(x.size)
    z = zi * first
    for i in range(x.size):
        v = x[i]
        for s in range(sos.shape[0]):
            out = sos[s, 0] * v + z[s, 0]
            z[s, 0] = sos[s, 1] * v - sos[s, 4] * out + z[s, 1]
            z[s, 1] = sos[s, 2] * v - sos[s, 5] * out
            v = out
        y[i] = v
    return y


@njit(parallel=True, cache=False)
def decimate_rows(x8, q, sos, zi):
    rows, n = x8.shape
    used = (n // q) * q
    pad = 3 * (2 * sos.shape[0] + 1)
    out = np.empty((rows, used // q), np.int8)
    for r in prange(rows):
        x = x8[r, :used].astype(np.float64)
        ext = np.empty(used + 2 * pad)
        for i in range(pad):
            ext[i] = 2 * x[0] - x[pad - i]
            ext[pad + used + i] = 2 * x[used - 1] - x[used - 2 - i]
        ext[pad:pad + used] = x
        f = _sosfilt(sos, ext, zi, ext[0])[::-1].copy()
        g = _sosfilt(sos, f, zi, f[0])[::-1]
        for j in range(used // q):
            v = g[pad + q * j]
            if not v <= 127.0:
                out[r, j] = 127
            elif v < -128.0:
                out[r, j] = -128
            else:
                out[r, j] = np.int8(int(v))
    return out


@njit(parallel=True, cache=False)
def absmax_rows(x8):
    out = np.empty(x8.shape[0], np.int8)
    for r in prange(x8.shape[0]):
        hi = np.int32(0)
        for v in x8[r]:
            a = abs(np.int32(v))
            hi = a if a > hi else hi
        out[r] = min(hi, 127)
    return out


@njit(parallel=True, cache=False)
def power_rows(x8):
    out = np.empty(x8.shape[0], np.float32)
    for r in prange(x8.shape[0]):
        s = np.int64(0)
        for v in x8[r]:
            s += np.int32(v) * np.int32(v)
        out[r] = np.float32(s)
    return out


@njit(parallel=True, cache=False)
def scaled_rows(x8, scale):
    out = np.empty(x8.shape, np.float32)
    for r in prange(x8.shape[0]):
        for j in range(x8.shape[1]):
            out[r, j] = np.float32(x8[r, j]) * scale
    return out


def decimation_design(q: int):
    sos = signal.cheby1(8, 0.05, 0.8 / q, output="sos")
    return sos, signal.sosfilt_zi(sos)


# ---- scipy FFTs on two workers --------------------------------------------------------------


def hilbert_envelope(x: np.ndarray) -> np.ndarray:
    n = x.shape[1]
    h = np.zeros(n, np.float32)
    h[0] = 1
    if n % 2 == 0:
        h[n // 2] = 1
        h[1:n // 2] = 2
    else:
        h[1:(n + 1) // 2] = 2
    spectrum = sfft.fft(x, axis=1, workers=WORKERS)
    spectrum *= h
    return np.abs(sfft.ifft(spectrum, axis=1, workers=WORKERS, overwrite_x=True))


def _windowed_spectra(x8: np.ndarray, nperseg: int, noverlap: int):
    window = signal.get_window("hann", nperseg).astype(np.float32)
    frames = sliding_window_view(x8, nperseg, axis=1)[:, ::nperseg - noverlap]
    return window, sfft.rfft(frames * window, axis=-1, workers=WORKERS)  # rows x frames x bins


def _density(spectra: np.ndarray, window: np.ndarray, fs: float, nperseg: int) -> np.ndarray:
    power = spectra.real ** 2 + spectra.imag ** 2
    power *= np.float32(1.0 / (fs * float((window * window).sum())))
    power[..., 1:(nperseg + 1) // 2] *= 2
    return power


def stft(x8: np.ndarray, fs: float, nperseg: int, noverlap: int):
    window, spectra = _windowed_spectra(x8, nperseg, noverlap)
    spectra *= np.float32(1.0 / window.sum())
    return np.ascontiguousarray(spectra.transpose(0, 2, 1))


def welch(x8: np.ndarray, fs: float, nperseg: int, noverlap: int):
    window, spectra = _windowed_spectra(x8, nperseg, noverlap)
    return _density(spectra, window, fs, nperseg).mean(axis=1)


def spectrogram(x8: np.ndarray, fs: float, nperseg: int, noverlap: int):
    window, spectra = _windowed_spectra(x8, nperseg, noverlap)
    return np.ascontiguousarray(_density(spectra, window, fs, nperseg).transpose(0, 2, 1))


def compile_all() -> None:
    """Compiles every numba loop once (on a tiny input), before any timing."""
    x = np.random.default_rng(0).standard_normal((2, 64)).astype(np.float32)
    b, a = signal.butter(3, 0.2)
    lfilter_rows(b, a, x)
    savgol_rows(x, *savgol_edges(11, 3))
    medfilt_rows(x, 5)
    detrend_rows(x)
    minmax_rows(x)
    moving_average_rows(x, 5)
    x8 = (x * 30).astype(np.int8)
    decimate_rows(x8, 2, *decimation_design(2))
    absmax_rows(x8)
    power_rows(x8)
    scaled_rows(x8, np.float32(1 / 128))
