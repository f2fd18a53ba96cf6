import numpy as np
import pytest
import scipy.signal

from _orvane import SAMHeader, SAMScan

SAMPLERATE_MHZ = 80.0
FS = SAMPLERATE_MHZ * 1e6


def random_scan(n_signals, scanlen, tzero=0, seed=0):
    rows = np.random.default_rng(seed).integers(-128, 128, (n_signals, scanlen), dtype=np.int8)
    header = SAMHeader(n_signals, 1, scanlen, SAMPLERATE_MHZ, tzero, 1.0)
    return SAMScan.from_data(rows, header), rows.astype(np.float64)


def close(ours, ref):
    """float32 path against scipy's float64: relative to the largest magnitude."""
    scale = np.abs(ref).max()
    assert np.abs(ours - ref).max() <= 2e-5 * scale


# (n_signals, scanlen, nperseg, noverlap); 9 and more signals run the conversion in parallel
GEOMETRIES = [(3, 256, 256, 128), (12, 1000, 256, 128), (10, 300, 64, 0), (2, 129, 129, 64), (300, 70, 16, 15)]


@pytest.mark.parametrize("n, scanlen, nperseg, noverlap", GEOMETRIES)
def test_stft_matches_scipy_and_is_shifted_by_tzero(n, scanlen, nperseg, noverlap):
    scan, x = random_scan(n, scanlen, tzero=1000)
    freqs, times, z = scan._compute_stft(nperseg, noverlap)
    f_ref, t_ref, z_ref = scipy.signal.stft(x, FS, window="hann", nperseg=nperseg, noverlap=noverlap,
                                            boundary=None, padded=False, detrend=False)
    assert (freqs.dtype, times.dtype, z.dtype) == (np.float32, np.float32, np.complex64)
    assert z.shape == z_ref.shape == (n, nperseg // 2 + 1, len(t_ref))
    np.testing.assert_allclose(freqs, f_ref, rtol=1e-6)
    np.testing.assert_allclose(times, t_ref + 1e-6, rtol=1e-6)
    close(z, z_ref)


@pytest.mark.parametrize("n, scanlen, nperseg, noverlap", GEOMETRIES)
def test_psd_matches_scipy_welch(n, scanlen, nperseg, noverlap):
    scan, x = random_scan(n, scanlen, seed=1)
    freqs, psd = scan.psd(nperseg, noverlap)
    f_ref, p_ref = scipy.signal.welch(x, FS, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False)
    assert (freqs.dtype, psd.dtype, psd.shape) == (np.float32, np.float32, p_ref.shape)
    np.testing.assert_allclose(freqs, f_ref, rtol=1e-6)
    close(psd, p_ref)


@pytest.mark.parametrize("n, scanlen, nperseg, noverlap", GEOMETRIES)
def test_power_spectrogram_matches_scipy_and_counts_from_the_first_sample(n, scanlen, nperseg, noverlap):
    scan, x = random_scan(n, scanlen, tzero=1000, seed=2)
    freqs, times, sxx = scan.power_spectrogram(nperseg, noverlap)
    f_ref, t_ref, s_ref = scipy.signal.spectrogram(x, FS, window="hann", nperseg=nperseg, noverlap=noverlap,
                                                   detrend=False)
    assert (freqs.dtype, times.dtype, sxx.dtype, sxx.shape) == (np.float32, np.float32, np.float32, s_ref.shape)
    np.testing.assert_allclose(freqs, f_ref, rtol=1e-6)
    np.testing.assert_allclose(times, t_ref, rtol=1e-6)  # not shifted by tzero
    close(sxx, s_ref)


def test_defaults_give_one_frame_on_256_samples():
    scan, _ = random_scan(4, 256)
    freqs, psd = scan.psd()
    assert freqs.shape == (129,) and psd.shape == (4, 129)
    _, times, z = scan._compute_stft()
    assert times.shape == (1,) and z.shape == (4, 129, 1)


@pytest.mark.parametrize("method, prefix", [("_compute_stft", "stft"), ("psd", "welch_psd"),
                                            ("power_spectrogram", "spectrogram_psd")])
def test_transform_validation_reaches_python(method, prefix):
    scan, _ = random_scan(3, 200)
    call = getattr(scan, method)
    with pytest.raises(ValueError, match=f"^{prefix}: nperseg cannot be greater than the length of the signals.$"):
        call()
    for nperseg, noverlap in [(64, 64), (0, 0)]:
        with pytest.raises(ValueError, match=f"^{prefix}: invalid nperseg/noverlap$"):
            call(nperseg, noverlap)
    with pytest.raises(TypeError):
        call(-64, 0)


def test_results_are_owned_and_the_scan_is_only_loaded(tmp_path):
    source, _ = random_scan(9, 128, tzero=-500)
    path = str(tmp_path / "spectra.h5sam")
    source.to_h5sam(path)
    lazy = SAMScan(path, True)
    _, times, z = lazy._compute_stft(32, 16)
    assert lazy.loaded and lazy.data.tolist() == source.data.tolist() and lazy.header.tzero == -500
    np.testing.assert_allclose(times, (16 + 16 * np.arange(7)) / FS - 5e-7, rtol=1e-5)
    z[...] = 0  # a result owns its memory
    assert z.flags.writeable and z.base is not None
    assert not np.array_equal(lazy._compute_stft(32, 16)[2], z)


def test_signatures():
    assert SAMScan._compute_stft.__doc__.startswith(
        "_compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], "
        "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]\n\n"
        "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.")
    assert SAMScan.psd.__doc__.startswith(
        "psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], "
        "numpy.typing.NDArray[numpy.float32]]\n\nPower spectral density of every A-scan via Welch's method.")
    assert SAMScan.power_spectrogram.__doc__.endswith(
        "Frequency bins in Hz (n_freqs,), the frame centres in seconds counted from the first sample (not shifted by "
        "``tzero``, unlike ``_compute_stft``) (n_frames,) and the one-sided power spectral density of each frame, "
        "shape (n_signals, n_freqs, n_frames).")
