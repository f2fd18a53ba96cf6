"""utils submodule against scipy.stats, numpy's FFT and closed-form features.

Tolerances: the features are accumulated in double from float32 inputs, so
they are compared with float64 numpy formulas at rtol 1e-10; fft_spec is
compared with numpy's rfft at rtol 1e-12 of the largest magnitude.
"""

import numpy as np
import pytest
import scipy.stats as stats

from _orvane import utils


@pytest.fixture(params=[5, 12], ids=["serial-rows", "parallel-rows"])
def psd(request):
    rng = np.random.default_rng(request.param)
    p = rng.random((request.param, 33)).astype(np.float32) ** 3
    p[1] = 0.0          # a silent row
    p[2, ::2] = 0.0     # zero bins inside a row
    p.setflags(write=False)
    return p


@pytest.fixture
def freqs():
    f = np.linspace(0.0, 16.0, 33, dtype=np.float32)
    f.setflags(write=False)
    return f


def safe_ratio(num, den):
    return np.where(den == 0, 0.0, num / np.where(den == 0, 1.0, den))


def entropy_reference(p, base):
    s = p.sum(axis=1, keepdims=True)
    q = safe_ratio(p, s)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = np.where(q > 0, q * np.log(q), 0.0)
    return -terms.sum(axis=1) / np.log(base)


def flatness_reference(p):
    a = p.mean(axis=1)
    g = np.exp(np.log(p + 1e-10).mean(axis=1))
    return safe_ratio(g, a)


def centroid_reference(f, p):
    return safe_ratio((p.astype(np.float32) * f).astype(np.float64).sum(axis=1), p.sum(axis=1))


def energy_ratio_reference(f, p, critical):
    low = p[:, f < critical].sum(axis=1)
    return safe_ratio(p[:, f >= critical].sum(axis=1), low)


FEATURES = {
    "entropy-base2": (lambda f, p: utils.spectral_entropy(p), lambda f, p: entropy_reference(p, 2.0)),
    "entropy-base-e": (lambda f, p: utils.spectral_entropy(p, base=np.e), lambda f, p: entropy_reference(p, np.e)),
    "flatness": (lambda f, p: utils.spectral_flatness(p), lambda f, p: flatness_reference(p)),
    "centroid": (utils.spectral_centroid, centroid_reference),
    "energy_ratio": (lambda f, p: utils.spectral_energy_ratio(f, p, 5.5),
                     lambda f, p: energy_ratio_reference(f, p, 5.5)),
}


@pytest.mark.parametrize("name", FEATURES)
def test_feature_matches_numpy_formula_and_leaves_inputs_alone(name, freqs, psd):
    ours, reference = FEATURES[name]
    p64 = psd.astype(np.float64)
    before = psd.copy()
    result = ours(freqs, psd)
    assert result.dtype == np.float64 and result.shape == (psd.shape[0],)
    np.testing.assert_allclose(result, reference(freqs, p64), rtol=1e-10, atol=1e-300)
    assert result[1] == 0.0  # silent rows give 0
    assert np.array_equal(psd, before)


@pytest.mark.parametrize("fn, row, want", [
    (lambda p: utils.spectral_entropy(p, 2.0), [1, 1, 1, 1], 2.0),
    (lambda p: utils.spectral_entropy(p, np.e), [1, 1, 1, 1], np.log(4)),
    (lambda p: utils.spectral_entropy(p), [0, 0, 0, 0], 0.0),
    (utils.spectral_flatness, [1, 1, 1, 1], 1 + 1e-10),
    (utils.spectral_flatness, [0, 0], 0.0),
    (utils.spectral_flatness, [1, 0], 2 * np.sqrt(1e-10 + 1e-20)),
    (lambda p: utils.spectral_centroid(np.array([0, 1, 2], np.float32), p), [1, 1, 1], 1.0),
    (lambda p: utils.spectral_centroid(np.array([0, 1, 2], np.float32), p), [0, 0, 0], 0.0),
    (lambda p: utils.spectral_energy_ratio(np.arange(4, dtype=np.float32), p, 2.0), [1, 1, 1, 1], 1.0),
    (lambda p: utils.spectral_energy_ratio(np.arange(4, dtype=np.float32), p, 0.0), [1, 1, 1, 1], 0.0),
    (lambda p: utils.spectral_energy_ratio(np.arange(4, dtype=np.float32), p, 10.0), [1, 1, 1, 1], 0.0),
])
def test_feature_small_rows(fn, row, want):
    assert fn(np.array([row], np.float32))[0] == pytest.approx(want, rel=1e-12)


def test_kurtosis_matches_scipy_pearson_biased(psd):
    data = np.random.default_rng(psd.shape[0]).standard_normal((psd.shape[0], 101)).astype(np.float32)
    want = stats.kurtosis(data.astype(np.float64), axis=1, fisher=False, bias=True)
    np.testing.assert_allclose(utils.kurt(data), want, rtol=1e-10)


def test_kurtosis_small_rows():
    result = utils.kurt(np.array([[1, 2, 3, 4], [5, 5, 5, 5]], np.float32))
    assert result[0] == pytest.approx(1.64, rel=1e-12)
    assert np.isnan(result[1])
    assert np.isnan(utils.kurt(np.ones((2, 0), np.float32))).all()


@pytest.mark.parametrize("args, want", [
    ((0.0, 1.0, 5), [0, 1, 2, 3, 4]),
    ((7.0, 3.0, 1), [7]),
    ((7.0, 3.0, 0), []),
    ((-1, 4, 3), [-1, 3, 7]),
])
def test_time_index_steps_by_delta_t(args, want):
    result = utils.time_index(*args)
    assert result.dtype == np.float64
    np.testing.assert_allclose(result, want, rtol=0, atol=1e-15)


@pytest.mark.parametrize("n", [1, 8, 9, 1000])
def test_fft_spec_matches_numpy_rfft(n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    magnitude, f = utils.fft_spec(x, d=0.01)
    want = np.abs(np.fft.rfft(x.astype(np.float64)))
    np.testing.assert_allclose(magnitude, want, rtol=0, atol=1e-12 * want.max())
    np.testing.assert_allclose(f, np.fft.rfftfreq(n, d=0.01), rtol=1e-15)


def test_fft_spec_edge_cases():
    magnitude, f = utils.fft_spec(np.zeros(8, np.float32))
    assert magnitude.tolist() == [0.0] * 5 and f.tolist() == [0, 0.125, 0.25, 0.375, 0.5]
    magnitude, f = utils.fft_spec(np.array([1, 0, 0, 0], np.float32))
    assert magnitude.tolist() == [1, 1, 1] and f.tolist() == [0, 0.25, 0.5]
    with pytest.raises(ValueError, match="^fft_spec: empty signal$"):
        utils.fft_spec(np.zeros(0, np.float32))


@pytest.mark.parametrize("name", ["spectral_centroid", "spectral_energy_ratio"])
def test_frequency_length_mismatch(name, psd):
    args = (np.zeros(32, np.float32), psd) + ((1.0,) if name == "spectral_energy_ratio" else ())
    with pytest.raises(ValueError) as err:
        getattr(utils, name)(*args)
    assert str(err.value) == f"{name}: freqs/psd length mismatch"


@pytest.mark.parametrize("call", [
    lambda: utils.time_index(0.0, 1.0, -1),
    lambda: utils.time_index(0.0, 1.0, 2.0),
    lambda: utils.kurt(np.ones(3, np.float32)),
    lambda: utils.fft_spec(np.ones((2, 2), np.float32)),
])
def test_arguments_of_the_wrong_kind_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_arguments_and_conversions():
    p = np.ones((2, 3))  # float64: converted
    f = [0.0, 1.0, 2.0]
    assert utils.spectral_centroid(freqs=np.array(f), psd=p).tolist() == [1.0, 1.0]
    assert utils.spectral_energy_ratio(freqs=np.array(f), psd=p, critical_freq=1.0).tolist() == [2.0, 2.0]
    assert utils.spectral_entropy(psd=p, base=3.0)[0] == pytest.approx(1.0)
    assert utils.spectral_flatness(psd=p)[0] == pytest.approx(1.0)
    assert utils.kurt(data=p).shape == (2,)
    assert utils.time_index(tzero=1, delta_t=2, num=3).tolist() == [1, 3, 5]
    assert len(utils.fft_spec(scan=np.ones(4), d=2.0)) == 2


F32 = "numpy.typing.NDArray[numpy.float32]"
F64 = "numpy.typing.NDArray[numpy.float64]"
SIGNATURES = {
    "kurt": f"kurt(data: {F32}) -> {F64}",
    "time_index": f"time_index(tzero: float, delta_t: float, num: int) -> {F64}",
    "fft_spec": f"fft_spec(scan: {F32}, d: float = 1.0) -> tuple[{F64}, {F64}]",
    "spectral_entropy": f"spectral_entropy(psd: {F32}, base: float = 2.0) -> {F64}",
    "spectral_flatness": f"spectral_flatness(psd: {F32}) -> {F64}",
    "spectral_centroid": f"spectral_centroid(freqs: {F32}, psd: {F32}) -> {F64}",
    "spectral_energy_ratio": f"spectral_energy_ratio(freqs: {F32}, psd: {F32}, critical_freq: float) -> {F64}",
}

FREQS_PSD = ("freqs : ndarray (float32)\n    Frequency bins (n_freqs,).\n"
             "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs).")
DOCS = {
    "kurt": "Kurtosis of each signal (rows of ``data``).\n\nPearson kurtosis (bias-corrected = False, "
            "fisher = False), matching ``scipy.stats.kurtosis(..., fisher=False)``.",
    "fft_spec": "Magnitude spectrum and frequencies of a single signal.\n\nParameters\n----------\n"
                "scan : ndarray (float32)\n    One signal.\n"
                "d : float, optional\n    Sample spacing (inverse of the sampling rate).\n\n"
                "Returns\n-------\n(magnitude, freqs) : tuple of ndarray\n"
                "    The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).",
    "spectral_entropy": "Spectral entropy per row of a PSD matrix.\n\nNormalised Shannon entropy along the last "
                        "axis; silent rows return 0.\n\nParameters\n----------\n"
                        "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs).\n"
                        "base : float, optional\n    Logarithm base.",
    "spectral_energy_ratio": "Ratio of the energy at and above ``critical_freq`` to the energy below it, per row."
                             "\n\nRows with zero below-critical energy return 0.\n\nParameters\n----------\n"
                             + FREQS_PSD
                             + "\ncritical_freq : float\n    Frequency separating the two energy bands.",
    "spectral_centroid": "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n\n"
                         "Parameters\n----------\n" + FREQS_PSD,
    "time_index": "Time axis ``tzero + i * delta_t`` for ``num`` samples.\n\nParameters\n----------\n"
                  "tzero : float\n    Time of the first sample.\ndelta_t : float\n    Sample spacing.\n"
                  "num : int\n    Number of samples.",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_is_shown_as_documented(name):
    assert getattr(utils, name).__doc__.split("\n")[0] == SIGNATURES[name]


@pytest.mark.parametrize("name", DOCS)
def test_docstring_layout(name):
    assert getattr(utils, name).__doc__ == SIGNATURES[name] + "\n\n" + DOCS[name]


def test_submodule_docstring():
    assert utils.__doc__ == "Utility functions for signal analysis."


def test_vectorised_kernels_report_their_instruction_set():
    assert utils._simd_target() in ("avx2", "baseline")


@pytest.mark.parametrize("shape, density, seed", [((1, 1), 1.0, 0), ((1, 40), 0.7, 1), ((40, 1), 0.7, 2),
                                                  ((64, 64), 0.55, 3), ((64, 64), 0.62, 4), ((200, 130), 0.6, 5)])
def test_connected_region_is_the_4_connected_component_scipy_finds(shape, density, seed):
    import scipy.ndimage

    rng = np.random.default_rng(seed)
    inside = (rng.random(shape) < density).astype(np.uint8)
    components, _ = scipy.ndimage.label(inside)  # 4-connectivity by default
    for line, col in rng.integers(0, shape, size=(6, 2)):
        expected = np.flatnonzero(components == components[line, col]) if inside[line, col] else []
        np.testing.assert_array_equal(utils._connected_region(inside, int(line), int(col)), expected)


def test_connected_region_follows_a_winding_corridor_and_refuses_pixels_off_the_grid():
    inside = np.zeros((41, 30), np.uint8)  # a one-pixel snake: every other row, joined at alternate ends
    inside[::2] = 1
    inside[1::4, -1] = 1
    inside[3::4, 0] = 1
    inside[40, 10] = 0  # cuts the last row, entered from its left end: its right part stays outside
    expected = np.flatnonzero(inside)
    expected = expected[expected < 40 * 30 + 10]
    np.testing.assert_array_equal(utils._connected_region(inside, 20, 15), expected)
    assert utils._connected_region(inside, 1, 5).size == 0  # a pixel outside the mask
    for line, col, message in ((41, 0, r"^line 41 lies outside the grid \(0 to 40\)$"),
                               (0, -1, r"^col -1 lies outside the grid \(0 to 29\)$")):
        with pytest.raises(IndexError, match=message):
            utils._connected_region(inside, line, col)
