"""The surface gate of the public zgate, per-gate echo features and the scale-free
flatness of transform, each checked against a plain numpy computation."""

import math

import numpy as np
import pytest

from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan


def echo_scan(scanlen=700, echoes=(325, 690, 4, 100), starts=None, samplerate=500.0, tzero=2000):
    """One A-scan per entry of `echoes`: noise below the threshold and a
    four-sample echo (leading half-cycle first) at that sample, cut off where
    it passes the end; None gives a row without an echo."""
    rng = np.random.default_rng(len(echoes))
    data = rng.integers(-10, 11, size=(len(echoes), scanlen), dtype=np.int8)
    for row, at in enumerate(echoes):
        if at is not None:
            pulse = np.array([60, -110, 80, -30], np.int8)[: scanlen - at]
            data[row, at:at + pulse.size] = pulse
    header = SAMHeader(scanspline=len(echoes), nlines=1, scanlen=scanlen, samplerate=samplerate, tzero=tzero,
                       resolution=10.0)
    labels = SAMLabels(np.arange(len(echoes), dtype=np.int8) % 2, ["healthy", "void"])
    return SAMScan.from_data(data, header, starts=starts, samlabels=labels)


def surface_gate_reference(data, threshold, length, pre, overflow, previous=None):
    level = math.ceil(threshold * 127)
    out = np.zeros((data.shape[0], length), np.int8)
    starts = np.full(data.shape[0], -1, np.int64)
    for i, row in enumerate(data):
        hits = np.flatnonzero(np.abs(row.astype(np.int64)) >= level)
        if hits.size == 0 or (previous is not None and previous[i] == -1):
            continue
        start = max(hits[0] - pre, 0)
        if overflow == "shift":
            start = min(start, row.size - length)
        padded = np.concatenate([np.zeros(length, np.int8), row, np.zeros(length, np.int8)])
        out[i] = padded[start + length:start + 2 * length]
        starts[i] = start + (0 if previous is None else previous[i])
    return out, starts


# ---- zgate ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("overflow", ["pad", "shift"])
@pytest.mark.parametrize("pre", [0, 3, 12])
@pytest.mark.parametrize("previous", [None, [5, -1, 7, 0, 2]])
def test_zgate_keeps_every_window_at_its_echo_and_reports_each_start(overflow, pre, previous):
    scan = echo_scan(echoes=(325, 690, 4, None, 100), starts=previous)
    gated = scan.zgate(0.4, 320, pre=pre, overflow=overflow)
    data, starts = surface_gate_reference(scan.data, 0.4, 320, pre, overflow, previous)
    np.testing.assert_array_equal(gated.data, data)
    assert gated.starts is not None and gated.starts.tolist() == starts.tolist()
    assert gated.header.tzero == scan.header.tzero and gated.scanlen == 320
    assert gated.labels.tolist() == scan.labels.tolist()


def test_zgate_opens_the_window_before_the_echo_so_its_leading_half_cycle_stays():
    # 0.7 * 127 is first reached by the -110 that follows the leading +60
    scan = echo_scan(echoes=(325,))
    assert scan.zgate(0.7, 32).data[0, :3].tolist() == [-110, 80, -30]
    gated = scan.zgate(0.7, 32, pre=2)
    assert gated.data[0, 1:5].tolist() == [60, -110, 80, -30] and gated.starts.tolist() == [324]


def test_zgate_where_every_row_gates_alike_still_reports_starts_not_tzero():
    scan = echo_scan(echoes=(325, 325, 325))
    gated = scan.zgate(0.4, 320)
    assert gated.starts.tolist() == [325] * 3 and gated.header.tzero == scan.header.tzero
    old = scan._zgate_copy(0.4, 320)  # the entry point keeps its own rule
    assert old.starts is None and old.header.tzero == scan.header.tzero + 325 * 2


def test_zgate_in_place_equals_the_copy():
    scan = echo_scan()
    expected = scan.zgate(0.4, 100, pre=5)
    assert scan.zgate(0.4, 100, pre=5, inplace=True) is None
    np.testing.assert_array_equal(scan.data, expected.data)
    assert scan.starts.tolist() == expected.starts.tolist()


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(pre=-1), ValueError, r"^zgate: pre must not be negative, got -1\.$"),
    (dict(overflow="wrap"), ValueError, r"^zgate: overflow must be 'pad' or 'shift', got 'wrap'\.$"),
    (dict(length=701), ValueError, r"^Zgate length cannot be greater than scan length\.$"),
    (dict(threshold=1.5), ValueError, r"^Threshold must be between 0\.0 and 1\.0\.$"),
    (dict(length=0), ValueError, r"^Length must be a positive integer\.$"),
])
def test_zgate_refusals_leave_the_scan_unchanged(kwargs, error, message):
    scan = echo_scan()
    before = scan.data.copy()
    arguments = dict(threshold=0.4, length=100) | kwargs
    with pytest.raises(error, match=message):
        scan.zgate(**arguments, inplace=True)
    np.testing.assert_array_equal(scan.data, before)
    assert scan.starts is None


# ---- flatness -------------------------------------------------------------------------------------------------


def dataset_of(rows):
    rows = np.asarray(rows, np.float32)
    header = SAMHeader(scanspline=rows.shape[0], nlines=1, scanlen=rows.shape[1], samplerate=1.0,
                       tzero=0, resolution=1.0)
    data = np.zeros(rows.shape, np.int8)
    dataset = SAMDataset([SAMScan.from_data(data, header)])
    dataset.X[...] = rows  # a writable view
    return dataset


def test_transform_flatness_is_the_scale_free_ratio_of_means_in_zero_one():
    rng = np.random.default_rng(3)
    rows = rng.normal(size=(40, 256)).astype(np.float32)
    rows[0] = 0.0  # silent: flatness 0
    rows[1] = np.where(np.arange(256) % 2, 1.0, -1.0)  # all power in one bin: nearly 0
    values = {}
    for fs, scale in [(1.0, 1.0), (1000.0, 1.0), (1e9, 1.0), (1.0, 1e-6)]:
        dataset = dataset_of(rows * scale)
        dataset.transform("flatness", fs=fs, nperseg=64)
        values[fs, scale] = dataset.Z[:, 0].astype(np.float64)
    reference = values[1.0, 1.0]
    for key, flatness in values.items():
        np.testing.assert_allclose(flatness, reference, rtol=1e-5, atol=1e-9, err_msg=str(key))
    assert reference[0] == 0.0 and reference[1] < 1e-3
    assert np.all((reference >= 0.0) & (reference <= 1.0))
    # numpy's ratio of the geometric to the arithmetic mean of the same Welch PSD
    import scipy.signal
    _, psd = scipy.signal.welch(rows[2:], 1.0, window="hann", nperseg=64, noverlap=32, detrend=False)
    psd = psd.astype(np.float32).astype(np.float64)
    expected = np.exp(np.mean(np.log(psd), axis=1)) / np.mean(psd, axis=1)
    np.testing.assert_allclose(reference[2:], expected, rtol=1e-4)


def test_utils_flatness_keeps_its_absolute_constant():
    from _orvane import utils
    row = np.array([[1, 2, 3, 1e-6]], np.float32)
    assert utils.spectral_flatness(row)[0] == pytest.approx(0.0330, abs=1e-4)
    assert utils.spectral_flatness(row * np.float32(1e-12))[0] > 1.0


# ---- per-gate features ----------------------------------------------------------------------------------------


def gate_reference(scan, windows):
    """peak, polarity, tof (ns), energy and centroid (MHz) of each row's samples [a, b), numpy only."""
    rows = []
    period = 1000.0 / scan.header.samplerate
    for i, (a, b, offset) in enumerate(windows):
        x = scan.data[i, a:b].astype(np.int64)
        if x.size == 0 or not x.any():
            rows.append([0, 0, np.nan, 0, 0])
            continue
        k = int(np.argmax(np.abs(x)))
        power = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
        freqs = np.fft.rfftfreq(x.size, d=period * 1e-3)  # MHz
        centroid = (power * freqs).sum() / power.sum() if power.sum() > 0 else 0.0
        rows.append([abs(x[k]), np.sign(x[k]), scan.header.tzero + (offset + a + k) * period, (x ** 2).sum(),
                     centroid])
    return np.array(rows, np.float64)


@pytest.mark.parametrize("starts", [None, [0, 3, -1, 10, 2]])
@pytest.mark.parametrize("t0, t1", [(2600.0, 2700.0), (3300.0, 3500.0), (0.0, 1e9), (9000.0, 9100.0)])
def test_time_gate_features_match_numpy(starts, t0, t1):
    scan = echo_scan(echoes=(325, 690, 4, None, 100), starts=starts)
    got = scan.echo_features((t0, t1))
    windows = []
    for i in range(5):
        offset = starts[i] if starts and starts[i] > 0 else 0
        times = scan.header.tzero + (offset + np.arange(700)) * 2.0
        inside = np.flatnonzero((times >= t0) & (times <= t1))
        windows.append((inside[0], inside[-1] + 1, offset) if inside.size else (0, 0, offset))
    np.testing.assert_allclose(got, gate_reference(scan, windows), rtol=1e-5, equal_nan=True)
    assert SAMScan.echo_feature_names() == ["peak", "polarity", "tof", "energy", "centroid"]
    image = scan.image("tof", (t0, t1))
    assert image.shape == (1, 5) and image.dtype == np.float32
    np.testing.assert_array_equal(image[0], got[:, 2])


@pytest.mark.parametrize("pre", [0, 6])
def test_surface_gate_features_follow_each_echo(pre):
    scan = echo_scan(echoes=(325, 690, 4, None, 100))
    got = scan.echo_features("surface", ["tof", "polarity", "peak"], threshold=0.7, length=64, pre=pre)
    gated = scan.zgate(0.7, 64, pre=pre)
    # the -110 of each echo: one sample after the echo's start, the crossing of 0.7 * 127
    expected_tof = [scan.header.tzero + (at + 1) * 2.0 if at is not None and at + 1 < 700 else np.nan
                    for at in (325, 690, 4, None, 100)]
    np.testing.assert_allclose(got[:, 0], expected_tof)
    assert got[:, 1].tolist() == [-1, -1, -1, 0, -1] and got[:, 2].tolist() == [110, 110, 110, 0, 110]
    image = scan.image("tof", "surface", threshold=0.7, length=64, pre=pre)
    np.testing.assert_array_equal(image[0], got[:, 0])
    assert gated.starts.tolist()[3] == -1


def test_gate_feature_refusals():
    scan = echo_scan()
    for call, error, message in [
        (lambda: scan.echo_features((0, 1), ["peak", "spin"]), ValueError, "^Unknown echo feature 'spin'; accepted: "),
        (lambda: scan.echo_features("front"), ValueError, "gate must be"),
        (lambda: scan.echo_features("surface"), TypeError, "needs length"),
        (lambda: scan.echo_features((0, 1), length=5), TypeError, "apply to gate='surface' only"),
        (lambda: scan.echo_features((5, 1)), ValueError, "must not exceed t1"),
        (lambda: scan.image("max", (0, 1)), ValueError, "^Image mode 'max' takes no gate"),
        (lambda: scan.image("spin"), ValueError, "^Unsupported image type: spin"),
    ]:
        with pytest.raises(error, match=message):
            call()


# ---- transform with a gate ------------------------------------------------------------------------------------


def echo_dataset(starts_of_echoes=(325, 690, 4, None, 100)):
    scan = echo_scan(echoes=starts_of_echoes)
    return SAMDataset([scan]), scan.data.astype(np.float64)


TZERO = 2000.0  # the echo scan's time origin (ns): each cube's rows are timed on their own axis


def window_reference(rows, windows, period_ns, fs, nperseg, tzero=TZERO):
    """peak, polarity, tof, energy, centroid (Welch, MHz), kurtosis of each row's window, numpy/scipy only.
    A window may begin before its row (negative begin): zeros there, as past the row's end."""
    import scipy.signal
    import scipy.stats
    out = []
    for x, (begin, width) in zip(rows, windows, strict=True):
        w = np.zeros(width)
        if begin is not None:
            lead = max(-begin, 0)
            part = x[begin + lead:begin + width]
            w[lead:lead + part.size] = part
        k = int(np.argmax(np.abs(w)))
        empty = begin is None or not w.any()
        freqs, psd = scipy.signal.welch(w, fs, window="hann", nperseg=nperseg, detrend=False)
        centroid = (psd * freqs).sum() / psd.sum() if psd.sum() > 0 else 0.0
        out.append([0 if empty else abs(w[k]), 0 if empty else np.sign(w[k]),
                    np.nan if empty else tzero + (begin + k) * period_ns, (w ** 2).sum(), centroid,
                    scipy.stats.kurtosis(w, fisher=False)])
    return np.array(out)


NAMES = ["peak", "polarity", "tof", "energy", "centroid", "kurtosis"]


@pytest.mark.parametrize("t0, t1", [(640.0, 700.0), (1300.0, 1398.0), (0.0, 5000.0)])
def test_transform_time_gate_matches_numpy(t0, t1):
    dataset, rows = echo_dataset()
    dataset.transform(NAMES, fs=500.0, gate=(TZERO + t0, TZERO + t1), nperseg=16)
    k = np.arange(rows.shape[1])
    inside = np.flatnonzero((k * 2.0 >= t0) & (k * 2.0 <= t1))
    expected = window_reference(rows, [(inside[0], inside.size)] * len(rows), 2.0, 500.0, 16)
    np.testing.assert_allclose(dataset.Z, expected, rtol=2e-4, atol=1e-6, equal_nan=True)


@pytest.mark.parametrize("pre", [0, 6])
def test_transform_surface_gate_matches_numpy_with_echoes_near_both_ends(pre):
    dataset, rows = echo_dataset()
    dataset.transform(NAMES, fs=500.0, gate="surface", threshold=0.7, length=64, pre=pre, nperseg=64)
    windows = []
    for x in rows:
        hits = np.flatnonzero(np.abs(x) >= np.ceil(0.7 * 127))
        windows.append((max(hits[0] - pre, 0) if hits.size else None, 64))
    expected = window_reference(rows, windows, 2.0, 500.0, 64)
    np.testing.assert_allclose(dataset.Z, expected, rtol=2e-4, atol=1e-6, equal_nan=True)
    # the -110 one sample after each echo's start, on the scan's axis
    assert dataset.Z[:, 2].tolist()[:3] == [TZERO + 652.0, TZERO + 1382.0, TZERO + 10.0]


def test_transform_with_a_gate_leads_with_the_echo_features_and_refuses_what_it_cannot_place():
    dataset, _ = echo_dataset()
    dataset.transform(fs=500.0, gate=(2600.0, 2700.0))
    assert dataset.Z.shape == (5, 9)
    for kwargs, message in [
        (dict(gate="surface", fs=500.0), r"^gate='surface' needs length"),
        (dict(gate="front", fs=500.0), r"^gate must be \(t0, t1\) in ns or 'surface'"),
        (dict(gate=(5000.0, 6000.0), fs=500.0), r"holds no sample: the rows cover \[2000.000000, 3398"),
        (dict(gate=(700.0, 600.0), fs=500.0), r"t0 must not exceed t1"),
        (dict(length=5, fs=500.0), r"^'length' is used only by gate='surface'"),
        (dict(gate=(2600.0, 2620.0), fs=500.0, nperseg=64), r"nperseg must be between 1 and the gate's width \(11"),
        (dict(gate=("surface", 10.0, 0.0)), r"holds no sample"),
        (dict(gate=("surface", 0.0, 10.0), length=5), r"^'length' is used only by gate='surface'"),
    ]:
        with pytest.raises(ValueError, match=message):
            dataset.transform(**kwargs)
    assert dataset.Z.shape == (5, 9)


# ---- each cube on its own time axis; gates after the surface ----------------------------------------------


def test_rows_without_a_known_axis_still_need_fs():
    rows = echo_scan().data.astype(np.float32)
    for kwargs, message in [
        (dict(features=["peak"], gate=(600.0, 700.0)), r"^A gate in ns needs fs \(MHz\)"),
        (dict(features=["tof"]), r"^'tof' needs fs \(MHz\)"),
        (dict(features=["peak"], gate=("surface", -10.0, 10.0)), r"^A gate in ns after the surface needs fs"),
    ]:
        with pytest.raises(ValueError, match=message):
            SAMDataset.features_of(rows, **kwargs)


def two_axis_dataset():
    """Two cubes of the same echoes on different axes: 500 MHz from 2000 ns, and 250 MHz from 100 ns."""
    fast = echo_scan(echoes=(325, 690, 4, None, 100), samplerate=500.0, tzero=2000)
    slow = echo_scan(scanlen=400, echoes=(300, 20, None, 380, 150), samplerate=250.0, tzero=100)
    return SAMDataset([fast, slow]), [fast, slow]


ECHO = ["peak", "polarity", "tof", "energy"]


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("gate", [(2600.0, 3000.0), (100.0, 3398.0), ("surface", -4.0, 6.0), ("surface", 0.0, 40.0)])
def test_each_cube_is_gated_on_its_own_axis_as_its_scan_is(tmp_path, lazy, gate):
    dataset, scans = two_axis_dataset()
    if lazy:
        dataset.save(str(tmp_path / "two.h5samd"))
        dataset = SAMDataset.load(str(tmp_path / "two.h5samd"), mmap=True)
    if isinstance(gate[0], float) and gate[0] > 2000.0:
        # no sample of the slow cube lies there: its refusal names it
        with pytest.raises(ValueError, match=r"^cube 1: gate \[2600.000000, 3000.000000\] ns holds no sample"):
            dataset.transform(ECHO, gate=gate)
        return
    dataset.transform(ECHO, gate=gate, batch_size=3)
    expected = np.concatenate([scan.echo_features(gate, ECHO) for scan in scans])
    np.testing.assert_allclose(dataset.Z, expected, rtol=1e-6, equal_nan=True)
    assert dataset.Z_names == ECHO


def test_gate_after_the_surface_matches_numpy_on_both_sides_of_the_echo():
    dataset, rows = echo_dataset()
    # 2 ns per sample: [-8, 20] ns is 4 samples before the crossing to 10 after (15 samples)
    dataset.transform(NAMES, gate=("surface", -8.0, 20.0), threshold=0.4, nperseg=15, fs=500.0)
    windows = []
    for x in rows:
        hits = np.flatnonzero(np.abs(x) >= np.ceil(0.4 * 127))
        windows.append((hits[0] - 4 if hits.size else None, 15))
    expected = window_reference(rows, windows, 2.0, 500.0, 15)
    np.testing.assert_allclose(dataset.Z, expected, rtol=2e-4, atol=1e-6, equal_nan=True)


def test_scan_gate_after_the_surface_reaches_before_the_first_sample_with_zeros():
    scan = echo_scan(echoes=(2, 300, None), samplerate=500.0, tzero=50)
    out = scan.echo_features(("surface", -10.0, 4.0), ["peak", "tof", "energy"], threshold=0.4)
    data = scan.data.astype(np.int64)
    for i, row in enumerate(data):
        hits = np.flatnonzero(np.abs(row) >= 51)
        if not hits.size:
            assert out[i, 0] == 0 and np.isnan(out[i, 1]) and out[i, 2] == 0
            continue
        lo, hi = hits[0] - 5, hits[0] + 2
        window = np.array([row[k] if 0 <= k < row.size else 0 for k in range(lo, hi + 1)])
        k = int(np.argmax(np.abs(window)))
        assert out[i, 0] == abs(window[k])
        assert out[i, 1] == pytest.approx(50 + (lo + k) * 2.0)
        assert out[i, 2] == (window ** 2).sum()


@pytest.mark.parametrize("gate, message", [
    (("surface", 3.0, 1.0), r"holds no sample"),
    (("surface", 0.5, 1.5), r"holds no sample"),  # between two samples at 2 ns
    (("surface", 0.0, float("inf")), r"must be finite"),
    (("surface", 0.0, 1e12), r"spans 500000000001 samples .* more than the 700 of each signal"),
    (("surface", -2.0, 1398.0), r"spans 701 samples"),
    (("surface", -1e300, 1e300), r"spans too many samples"),
])
def test_gate_after_the_surface_refuses_what_holds_no_sample(gate, message):
    scan = echo_scan()
    dataset = SAMDataset([scan])
    with pytest.raises(ValueError, match=message):
        scan.echo_features(gate, ["peak"])
    with pytest.raises(ValueError, match=message):
        dataset.transform(["peak"], gate=gate)
    with pytest.raises(TypeError, match="numbers of ns"):
        dataset.transform(["peak"], gate=("surface", "a", 1.0))


def test_cubes_of_a_file_without_headers_keep_counting_from_the_first_sample(tmp_path):
    import h5py

    dataset, rows = echo_dataset()
    path = tmp_path / "old.h5samd"
    dataset.save(str(path))
    with h5py.File(path, "a") as f:
        del f["provenance"]  # as written before each cube's header was kept
    old = SAMDataset.load(str(path))
    assert old.cube_headers == [None]
    with pytest.raises(ValueError, match=r"^A gate in ns needs fs \(MHz\)"):
        old.transform(["peak"], gate=(640.0, 700.0))
    old.transform(NAMES, fs=500.0, gate=(640.0, 700.0), nperseg=16)
    k = np.arange(rows.shape[1])
    inside = np.flatnonzero((k * 2.0 >= 640.0) & (k * 2.0 <= 700.0))
    expected = window_reference(rows, [(inside[0], inside.size)] * len(rows), 2.0, 500.0, 16, tzero=0.0)
    np.testing.assert_allclose(old.Z, expected, rtol=2e-4, atol=1e-6, equal_nan=True)
