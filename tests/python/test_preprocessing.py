"""preprocessing submodule against scipy.signal / scipy.ndimage and closed forms.

Tolerances: the primitives compute in double and narrow to float32 (envelope
runs its transforms in float32), so results are compared with the float64
oracle at rtol 1e-5 plus an atol of 1e-5 times the largest magnitude of the
oracle (one or two float32 ulps, allowing for error amplification in the
recursive filters and the transforms).
"""

import numpy as np
import pytest
import scipy.ndimage as ndimage
import scipy.signal as signal

from _orvane import preprocessing as pp

FS = 100.0


@pytest.fixture(params=[4, 1000], ids=["serial-rows", "parallel-rows"])
def data(request):
    rng = np.random.default_rng(request.param)
    x = (rng.standard_normal((request.param, 257)) * 3 + 1).astype(np.float32)
    x.setflags(write=False)  # read-only inputs are accepted and never written
    return x


def assert_close(got, want):
    want = np.asarray(want, dtype=np.float64)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5 * max(1.0, np.abs(want).max()))


def median_with_repeated_reflection(x, k):
    padded = np.pad(x.astype(np.float64), ((0, 0), (k // 2, k // 2)), mode="reflect")
    return np.stack([np.median(padded[:, i:i + k], axis=1) for i in range(x.shape[1])], axis=1)


def moving_average_reference(x, w):
    half = (w - 1) // 2
    padded = np.pad(x.astype(np.float64), ((0, 0), (half, w - 1 - half)))
    return np.stack([padded[:, i:i + w].sum(axis=1) / w for i in range(x.shape[1])], axis=1)


def lfilter_reference(design, x):
    b, a = design
    return signal.lfilter(b, a, x.astype(np.float64), axis=1)


ORACLES = {
    "lp": (lambda x: pp.lp(x, 10.0, FS), lambda x: lfilter_reference(signal.butter(3, 10.0, fs=FS), x)),
    "bp": (lambda x: pp.bp(x, 5.0, 20.0, FS),
           lambda x: lfilter_reference(signal.butter(3, [5.0, 20.0], btype="bandpass", fs=FS), x)),
    "savgol-5-2": (lambda x: pp.savgol(x), lambda x: signal.savgol_filter(x.astype(np.float64), 5, 2, mode="interp")),
    "savgol-11-4": (lambda x: pp.savgol(x, 11, 4),
                    lambda x: signal.savgol_filter(x.astype(np.float64), 11, 4, mode="interp")),
    "savgol-257-3": (lambda x: pp.savgol(x, window_length=257, polyorder=3),
                     lambda x: signal.savgol_filter(x.astype(np.float64), 257, 3, mode="interp")),
    "medfilt-3": (lambda x: pp.medfilt(x), lambda x: ndimage.median_filter(x, size=(1, 3), mode="mirror")),
    "medfilt-9": (lambda x: pp.medfilt(x, kernel_size=9),
                  lambda x: ndimage.median_filter(x, size=(1, 9), mode="mirror")),
    "detrend": (pp.detrend, lambda x: signal.detrend(x.astype(np.float64), axis=1)),
    "envelope": (pp.envelope, lambda x: np.abs(signal.hilbert(x.astype(np.float64), axis=1))),
    "moving_average-5": (lambda x: pp.moving_average(x), lambda x: moving_average_reference(x, 5)),
    "moving_average-8": (lambda x: pp.moving_average(x, 8), lambda x: moving_average_reference(x, 8)),
    "gate": (lambda x: pp.gate(x, 3, 100), lambda x: x[:, 3:100]),
}


@pytest.mark.parametrize("name", ORACLES)
def test_primitive_matches_independent_oracle_and_leaves_input_alone(name, data):
    ours, oracle = ORACLES[name]
    before = data.copy()
    result = ours(data)
    assert_close(result, oracle(data))
    assert np.array_equal(data, before)
    assert result.flags.writeable and not np.shares_memory(result, data)


@pytest.mark.parametrize("mode", ["minmax", "zscore", "max"])
def test_normalize_matches_per_row_formulas(mode, data):
    x = data.astype(np.float64)
    if mode == "minmax":
        lo, hi = x.min(axis=1, keepdims=True), x.max(axis=1, keepdims=True)
        want = (x - lo) / (hi - lo)
    elif mode == "zscore":
        want = (x - x.mean(axis=1, keepdims=True)) / x.std(axis=1, keepdims=True)
    else:
        want = x / np.abs(x).max(axis=1, keepdims=True)
    before = data.copy()
    assert_close(pp.normalize(data, mode), want)
    assert np.array_equal(data, before)


@pytest.mark.parametrize("mode, row, want", [
    ("minmax", [1, 2, 3], [0, 0.5, 1]),
    ("zscore", [1, 2, 3], [-1.2247449, 0, 1.2247449]),
    ("max", [-4, 2], [-1, 0.5]),
    ("max", [3, 3], [1, 1]),
    ("max", [0, 0], [0, 0]),
    ("zscore", [5, 5], [0, 0]),
    ("minmax", [5, 5], [0, 0]),
    ("minmax", [7], [0]),
])
def test_normalize_small_rows_and_constant_rows(mode, row, want):
    assert_close(pp.normalize(np.array([row], np.float32), mode), [want])


def test_normalize_max_uses_each_rows_own_maximum_and_defaults_to_minmax():
    x = np.array([[1, 2], [10, -20]], np.float32)
    assert_close(pp.normalize(x, "max"), [[0.5, 1], [0.5, -1]])
    assert_close(pp.normalize(x), [[0, 1], [1, 0]])


def serial_minmax_reference(row):
    # The first of equal extremes wins, which decides the sign of a zero extreme.
    lo = hi = float(row[0])
    for v in map(float, row[1:]):
        lo, hi = (v if v < lo else lo), (v if v > hi else hi)
    span = hi - lo
    factor = 1.0 / span if span != 0 and not np.isnan(span) else 1.0
    return ((row.astype(np.float64) - lo) * factor).astype(np.float32)


@pytest.mark.parametrize("zero_first", [0.0, -0.0])
def test_normalize_minmax_keeps_the_serial_choice_among_signed_zeros(zero_first):
    rng = np.random.default_rng(2)
    x = rng.uniform(0.5, 3.0, (6, 53)).astype(np.float32)
    for r, (i, j) in enumerate([(0, 1), (3, 40), (17, 18), (33, 52), (0, 52), (20, 36)]):
        x[r, i], x[r, j] = zero_first, -zero_first  # the row minimum, with both signs
    x[5] *= -1  # zeros as the row maximum
    got = pp.normalize(x, "minmax")
    want = np.stack([serial_minmax_reference(row) for row in x])
    assert np.array_equal(got, want) and np.array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("kernel", [3, 5, 7])
@pytest.mark.parametrize("n", [4, 8, 9, 64, 257])
def test_short_median_kernels_pick_the_exact_samples(kernel, n):
    if kernel > 2 * n - 1:
        pytest.skip("kernel longer than the reflected row")
    rng = np.random.default_rng(kernel * n)
    x = rng.integers(-4, 5, (11, n)).astype(np.float32) * np.float32(0.37)  # many equal samples
    x[1, ::3] = np.inf
    x[2, 1::2] = -np.inf
    x[3, ::2] = -0.0  # signed zeros take the general path
    want = ndimage.median_filter(x, size=(1, kernel), mode="mirror")
    assert np.array_equal(pp.medfilt(x, kernel), want)


def test_median_rows_with_nan_do_not_disturb_the_other_rows():
    x = np.random.default_rng(4).standard_normal((12, 40)).astype(np.float32)
    x[5, 7] = np.nan
    got = pp.medfilt(x, 5)
    clean = np.delete(np.arange(12), 5)
    assert np.array_equal(got[clean], ndimage.median_filter(x[clean], size=(1, 5), mode="mirror"))
    # NaN sorts after every number; windows that miss it hold ordinary medians.
    away = np.r_[0:5, 10:40]
    assert np.array_equal(got[5, away], ndimage.median_filter(x[5:6], size=(1, 5), mode="mirror")[0, away])


@pytest.mark.parametrize("window", [2, 3, 4, 5, 6, 7, 8, 9])
@pytest.mark.parametrize("n", [9, 10, 16, 17, 250])
def test_short_moving_averages_match_the_oracle(window, n):
    x = (np.random.default_rng(window + n).standard_normal((10, n)) * 5).astype(np.float32)
    assert_close(pp.moving_average(x, window), moving_average_reference(x, window))


@pytest.mark.parametrize("n", [1, 2, 3, 4, 255, 256])
def test_envelope_of_even_odd_and_tiny_rows(n):
    x = (np.random.default_rng(n).standard_normal((10, n)) * 40).astype(np.float32)
    assert_close(pp.envelope(x), np.abs(signal.hilbert(x.astype(np.float64), axis=1)))


def test_savgol_reproduces_quadratics_exactly_including_edges():
    t = np.arange(30, dtype=np.float64)
    x = np.array([0.5 * t ** 2 - 3 * t + 2], np.float32)
    assert_close(pp.savgol(x, 5, 2), x)


def test_savgol_even_window_is_shifted_one_sample_left():
    ramp = np.arange(10, dtype=np.float32)[None]
    assert pp.savgol(ramp, 4, 1).tolist() == [[0, 1, 1, 2, 3, 4, 5, 6, 8, 9]]


@pytest.mark.parametrize("window, polyorder", [(4, 1), (6, 2), (10, 3)])
def test_savgol_even_window_shift_holds_along_long_rows(window, polyorder):
    n, half = 41, window // 2
    t = np.arange(n, dtype=np.float64)
    want = np.where((t >= half) & (t < n - half), t - 1, t)  # edges are exact polynomial fits
    assert_close(pp.savgol(t.astype(np.float32)[None], window, polyorder), want[None])


@pytest.mark.parametrize("window", [1, 5, 11])
@pytest.mark.parametrize("extra", [0, 1, 7, 8, 9, 23])
def test_savgol_matches_oracle_for_every_short_row_length(window, extra):
    x = np.random.default_rng(extra).standard_normal((2, window + extra)).astype(np.float32)
    want = signal.savgol_filter(x.astype(np.float64), window, min(2, window - 1), mode="interp")
    assert_close(pp.savgol(x, window, min(2, window - 1)), want)


def test_medfilt_reflects_without_repeating_the_end_samples():
    assert pp.medfilt(np.array([[1, 9, 2]], np.float32)).tolist() == [[9, 2, 9]]


def test_medfilt_sorts_nan_samples_after_every_number():
    y = pp.medfilt(np.array([[1, np.nan, 2, 3, 4, 5]], np.float32))
    assert np.isnan(y[0, 0]) and y[0, 1:].tolist() == [2, 3, 3, 4, 4]


@pytest.mark.parametrize("cols, k", [(3, 7), (2, 9), (1, 5), (4, 31)])
def test_medfilt_kernel_longer_than_two_reflections_reflects_repeatedly(cols, k):
    x = np.arange(1, cols + 1, dtype=np.float32)[None] ** 2
    assert_close(pp.medfilt(x, k), median_with_repeated_reflection(x, k))


@pytest.mark.parametrize("row, k, want", [
    ([1, 9], 3, [9, 1]),
    ([1, 9], 5, [1, 9]),
    ([1, 9], 2**63 + 1, [1, 9]),
    ([1, 9], 2**64 - 1, [9, 1]),
    ([1, 4, 9], 2**64 - 1, [4, 4, 4]),
    ([7], 2**64 - 1, [7]),
])
def test_medfilt_huge_kernels_count_whole_reflection_periods_without_holding_the_window(row, k, want):
    assert pp.medfilt(np.array([row], np.float32), k).tolist() == [want]


def test_gate_copies_the_column_range_and_defaults_to_every_column():
    x = np.arange(20, dtype=np.float32).reshape(2, 10)
    assert np.array_equal(pp.gate(x, 2), x[:, 2:])
    full = pp.gate(x)
    assert np.array_equal(full, x) and not np.shares_memory(full, x)


def test_detrend_removes_lines_and_keeps_single_samples():
    assert_close(pp.detrend(np.array([[1, 3, 5, 7]], np.float32)), [[0, 0, 0, 0]])
    one = np.array([[4.5], [-2]], np.float32)
    assert np.array_equal(pp.detrend(one), one)


@pytest.mark.parametrize("window, want", [
    (3, [1, 2, 3, 4, 3]),
    (6, [1, 2, 3, 4, 5]),   # wider than the row: unchanged
    (0, [0, 0, 0, 0, 0]),
    (1, [1, 2, 3, 4, 5]),
    (2, [1.5, 2.5, 3.5, 4.5, 2.5]),
])
def test_moving_average_divides_by_the_full_window(window, want):
    assert_close(pp.moving_average(np.array([[1, 2, 3, 4, 5]], np.float32), window), [want])


@pytest.mark.parametrize("spike", [np.inf, np.nan, 1e20], ids=["inf", "nan", "huge"])
def test_moving_average_sample_only_reaches_the_windows_that_hold_it(spike):
    x = np.ones((1, 12), np.float32)
    x[0, 2] = spike
    # window 4 covers samples i - 1 .. i + 2: the spike at 2 is in windows 0..3 only
    assert pp.moving_average(x, 4)[0, 4:].tolist() == [1] * 6 + [0.75, 0.5]


def test_lp_starts_from_a_zero_state():
    b, _ = signal.butter(3, 10.0, fs=FS)
    y = pp.lp(np.full((1, 400), 2.0, np.float32), 10.0, FS)
    assert y[0, 0] == pytest.approx(2.0 * b[0], rel=1e-6)
    assert y[0, -1] == pytest.approx(2.0, rel=1e-5)


def test_envelope_of_a_pure_tone_is_flat():
    n = np.arange(64)
    assert_close(pp.envelope(np.cos(2 * np.pi * 5 * n / 64).astype(np.float32)[None]), np.ones((1, 64)))


EMPTY_ROWS = "preprocessing: empty signal rows"
X = np.ones((2, 10), np.float32)
E = np.ones((2, 0), np.float32)


@pytest.mark.parametrize("call, message", [
    (lambda: pp.lp(E, 1.0, 10.0), EMPTY_ROWS),
    (lambda: pp.bp(E, 1.0, 2.0, 10.0), EMPTY_ROWS),
    (lambda: pp.savgol(E), EMPTY_ROWS),
    (lambda: pp.medfilt(E), EMPTY_ROWS),
    (lambda: pp.envelope(E), EMPTY_ROWS),
    (lambda: pp.lp(E, -1.0, 10.0), EMPTY_ROWS),  # the row check comes before the design
    (lambda: pp.lp(X, 5.0, 10.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda: pp.lp(X, 0.0, 10.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda: pp.bp(X, 2.0, 2.0, 10.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda: pp.bp(X, 1.0, 5.0, 10.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda: pp.normalize(X, "MinMax"), "Unknown normalization mode: MinMax (choose from 'max', 'zscore' or 'minmax')"),
    (lambda: pp.normalize(E, "l2"), "Unknown normalization mode: l2 (choose from 'max', 'zscore' or 'minmax')"),
    (lambda: pp.savgol(X, 11, 2), "If mode is 'interp', window_length must be less than or equal to the size of x."),
    (lambda: pp.savgol(X, 5, 5), "polyorder must be less than window_length."),
    (lambda: pp.savgol(X, 0, 0), "polyorder must be less than window_length."),
    (lambda: pp.medfilt(X, 4), "kernel_size must be odd"),
    (lambda: pp.medfilt(E, 2), "kernel_size must be odd"),  # tested before the row length
    (lambda: pp.gate(X, 3, 3), "Invalid gate range [3:3] for signal length 10."),
    (lambda: pp.gate(X, 11), "Invalid gate range [11:10] for signal length 10."),
    (lambda: pp.gate(X, 2, 12), "Invalid gate range [2:12] for signal length 10."),
    (lambda: pp.gate(E), "Invalid gate range [0:0] for signal length 0."),
])
def test_invalid_arguments_raise_value_error_with_the_library_message(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


def test_singular_savgol_system_raises_runtime_error():
    # Powers of the abscissae overflow, which leaves a NaN pivot in the normal equations.
    with pytest.raises(RuntimeError, match=r"^solve_linear: singular system$"):
        pp.savgol(np.ones((1, 100), np.float32), 100, 99)


@pytest.mark.parametrize("fn", [pp.normalize, pp.detrend, lambda x: pp.moving_average(x, 3)])
def test_empty_rows_are_accepted_where_documented(fn):
    assert fn(E).shape == (2, 0)


@pytest.mark.parametrize("call", [
    lambda: pp.savgol(X, -5),
    lambda: pp.medfilt(X, -3),
    lambda: pp.gate(X, -1),
    lambda: pp.moving_average(X, 2.0),
    lambda: pp.lp(X, "1", 10.0),
    lambda: pp.lp(np.ones(10, np.float32), 1.0, 10.0),
    lambda: pp.normalize(X, b"max"),
])
def test_arguments_of_the_wrong_kind_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("convert", [
    lambda x: x.astype(np.float64),
    lambda x: np.asfortranarray(x),
    lambda x: np.repeat(x, 2, axis=1)[:, ::2],
], ids=["float64", "fortran-order", "strided"])
def test_other_dtypes_and_layouts_are_converted_and_results_are_float32(convert):
    x = np.random.default_rng(1).standard_normal((3, 40)).astype(np.float32)
    result = pp.detrend(convert(x))
    assert result.dtype == np.float32 and np.array_equal(result, pp.detrend(x))


def test_keyword_arguments_use_the_documented_names():
    x = np.arange(20, dtype=np.float32).reshape(2, 10)
    pp.lp(data=x, cutoff=1.0, fs=10.0)
    pp.bp(data=x, cutoff_low=1.0, cutoff_high=2.0, fs=10.0)
    pp.normalize(data=x, mode="max")
    pp.savgol(data=x, window_length=5, polyorder=2)
    pp.medfilt(data=x, kernel_size=3)
    pp.gate(data=x, start=1, end=4)
    pp.moving_average(data=x, window=3)
    pp.detrend(data=x)
    pp.envelope(data=x)


ARRAY = "numpy.typing.NDArray[numpy.float32]"
OUT = f"*, out: {ARRAY} | None = None"
SIGNATURES = {
    "lp": f"lp(data: {ARRAY}, cutoff: float, fs: float, {OUT}) -> {ARRAY}",
    "bp": f"bp(data: {ARRAY}, cutoff_low: float, cutoff_high: float, fs: float, {OUT}) -> {ARRAY}",
    "normalize": f"normalize(data: {ARRAY}, mode: str = 'minmax', {OUT}) -> {ARRAY}",
    "savgol": f"savgol(data: {ARRAY}, window_length: int = 5, polyorder: int = 2, {OUT}) -> {ARRAY}",
    "medfilt": f"medfilt(data: {ARRAY}, kernel_size: int = 3, {OUT}) -> {ARRAY}",
    "gate": f"gate(data: {ARRAY}, start: int = 0, end: int = 0, {OUT}) -> {ARRAY}",
    "detrend": f"detrend(data: {ARRAY}, {OUT}) -> {ARRAY}",
    "envelope": f"envelope(data: {ARRAY}, {OUT}) -> {ARRAY}",
    "moving_average": f"moving_average(data: {ARRAY}, window: int = 5, {OUT}) -> {ARRAY}",
}

DATA_PARAM = "Parameters\n----------\ndata : ndarray (float32)\n    Signals of shape (n_signals, scanlen).\n"


def out_param(where):
    return ("\nout : ndarray (float32), optional\n    C-contiguous array of the result's shape that receives the "
            f"result (which is then ``out`` itself); {where}.  Another dtype, shape or layout, a read-only array or "
            "an array overlapping ``data`` otherwise raises ``ValueError``.")


DOCS = {
    "gate": "Return a new array holding samples ``start..end`` of every signal (the input is unchanged).\n\n"
            + DATA_PARAM
            + "start : int, optional\n    First sample to keep.\n"
              "end : int, optional\n    Last sample to keep (exclusive); 0 means the full scan length."
            + out_param("it must not overlap ``data``"),
    "normalize": "Normalize each signal with 'max', 'zscore' or 'minmax'.\n\n" + DATA_PARAM
                 + "mode : str, optional\n    One of 'max' (divide each row by its own maximum magnitude), "
                   "'zscore' (each row to zero mean, unit variance) or 'minmax' (each row scaled to [0, 1]).  A row "
                   "whose divisor is 0 is only shifted." + out_param("it may be ``data`` itself"),
    "detrend": ("Remove a linear trend from every signal.\n\n" + DATA_PARAM[:-1]
                + out_param("it may be ``data`` itself")),
    "envelope": "Hilbert envelope of every signal.\n\n" + DATA_PARAM[:-1] + out_param("it must not overlap ``data``"),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_is_shown_as_documented(name):
    assert getattr(pp, name).__doc__.split("\n")[0] == SIGNATURES[name]


@pytest.mark.parametrize("name", DOCS)
def test_docstring_layout(name):
    assert getattr(pp, name).__doc__ == SIGNATURES[name] + "\n\n" + DOCS[name]


def test_submodule_docstring():
    assert pp.__doc__ == ("Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
                          "Every function returns a freshly computed float32 array of the same shape as ``data`` "
                          "(``gate``: of the kept columns), or writes it into the array passed as ``out`` and "
                          "returns that.")


# ---- outputs supplied by the caller ----------------------------------------------------------------------

# Each primitive with its arguments, and whether it may write over its own input.
WITH_OUT = {
    "lp": (lambda x, **o: pp.lp(x, 10.0, FS, **o), True),
    "bp": (lambda x, **o: pp.bp(x, 5.0, 20.0, FS, **o), True),
    "normalize": (lambda x, **o: pp.normalize(x, "zscore", **o), True),
    "savgol": (lambda x, **o: pp.savgol(x, 11, 3, **o), True),
    "medfilt-5": (lambda x, **o: pp.medfilt(x, 5, **o), True),
    "medfilt-9": (lambda x, **o: pp.medfilt(x, 9, **o), True),
    "detrend": (lambda x, **o: pp.detrend(x, **o), True),
    "moving_average": (lambda x, **o: pp.moving_average(x, 5, **o), True),
    "moving_average-long": (lambda x, **o: pp.moving_average(x, 300, **o), True),
    "envelope": (lambda x, **o: pp.envelope(x, **o), False),
    "gate": (lambda x, **o: pp.gate(x, 3, 100, **o), False),
}


@pytest.mark.parametrize("name", WITH_OUT)
def test_out_receives_the_result_and_may_be_the_input_where_allowed(name, data):
    call, in_place = WITH_OUT[name]
    expected = call(data)
    out = np.full(expected.shape, np.nan, np.float32)
    assert call(data, out=out) is out
    assert np.array_equal(out, expected, equal_nan=True)
    own = data.copy()
    if in_place:
        assert call(own, out=own) is own
        assert np.array_equal(own, expected, equal_nan=True)
    elif own.shape == expected.shape:
        with pytest.raises(ValueError, match="out cannot be the input"):
            call(own, out=own)
        assert np.array_equal(own, data)


def _bad_outputs(shape):
    rows, cols = shape
    return {
        "float64": (np.zeros(shape), "float32"),
        "shape": (np.zeros((rows, cols + 1), np.float32), r"shape \(%d, %d\), expected \(%d, %d\)"
                  % (rows, cols + 1, rows, cols)),
        "fortran-order": (np.zeros(shape, np.float32, order="F"), "C-contiguous"),
        "read-only": (np.zeros(shape, np.float32), "writable"),
        "one-dimensional": (np.zeros(rows * cols, np.float32), "2 dimensions"),
    }


@pytest.mark.parametrize("name", ["lp", "savgol", "envelope", "gate"])
@pytest.mark.parametrize("bad", ["float64", "shape", "fortran-order", "read-only", "one-dimensional"])
def test_unusable_outputs_are_refused_before_anything_is_written(name, bad, data):
    call, _ = WITH_OUT[name]
    out, message = _bad_outputs(call(data).shape)[bad]
    out.fill(7)
    if bad == "read-only":
        out.setflags(write=False)
    with pytest.raises(ValueError, match=message):
        call(data, out=out)
    assert np.all(out == 7)


def test_an_output_overlapping_the_input_without_being_it_is_refused():
    buffer = np.random.default_rng(2).standard_normal((6, 64)).astype(np.float32)
    with pytest.raises(ValueError, match="overlaps the input"):
        pp.detrend(buffer[1:], out=buffer[:-1])
    with pytest.raises(ValueError, match="overlaps the input"):
        pp.gate(buffer, 0, 32, out=buffer.reshape(-1)[:6 * 32].reshape(6, 32))
