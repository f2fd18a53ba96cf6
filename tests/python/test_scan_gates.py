"""Gate kernels of SAMScan: gated C-scans and per-row gate measurements against numpy."""

import math

import h5py
import numpy as np
import pytest

import _orvane
import hostile_files


def gated_scan(starts=None, seed=3):
    header = _orvane.SAMHeader(scanspline=5, nlines=4, scanlen=64, samplerate=250.0, tzero=1000,
                               resolution=10.0)
    data = np.random.default_rng(seed).integers(-128, 128, size=(20, 64), dtype=np.int8)
    data[7, 30] = -128
    return _orvane.SAMScan.from_data(data, header, starts=starts)


def oracle(scan, t0, t1, threshold):
    """Per signal: gate max, tof, centroid, energy and signed peak by numpy on the signal's own axis."""
    out = {"gate_max": [], "tof": [], "centroid": [], "energy": [], "peak": []}
    for i in range(len(scan)):
        axis = scan.time(i)
        x = scan[i].astype(np.float64)[(axis >= t0) & (axis <= t1)]
        t = axis[(axis >= t0) & (axis <= t1)]
        out["gate_max"].append(min(127.0, np.abs(x).max()) if x.size else 0.0)
        over = np.flatnonzero(np.abs(x) >= threshold)
        out["tof"].append(t[over[0]] if over.size else math.nan)
        power = np.abs(np.fft.rfft(x)) ** 2
        freqs = np.fft.rfftfreq(x.size, d=1.0 / scan.samplerate)
        out["centroid"].append(float((power * freqs).sum() / power.sum()) if power.sum() > 0 else 0.0)
        out["energy"].append(float((x ** 2).sum()))
        out["peak"].append(float(x[np.argmax(np.abs(x))]) if x.size else 0.0)  # argmax: the earliest
    return {k: np.array(v).reshape(scan.shape) for k, v in out.items()}


@pytest.mark.parametrize("starts", [None, [0, 3, -1, 9] * 5])
@pytest.mark.parametrize("gate", [(1040.0, 1180.0), (900.0, 1100.0), (None, None)])
def test_gate_images_match_numpy_on_each_signals_axis(starts, gate):
    scan = gated_scan(starts)
    t0, t1 = gate
    expected = oracle(scan, -math.inf if t0 is None else t0, math.inf if t1 is None else t1, 90)
    for mode, values in expected.items():
        image = scan._gate_image(mode, t0, t1, threshold=90)
        assert image.shape == scan.shape and image.dtype == np.float64
        # the centroid's transforms run in single precision
        np.testing.assert_allclose(image, values, rtol=1e-6 if mode == "centroid" else 1e-12, equal_nan=True,
                                   err_msg=mode)


def test_gate_stats_and_a_lazy_scan_that_stays_on_disk(tmp_path):
    path = tmp_path / "gates.h5sam"
    gated_scan([0, 3, -1, 9] * 5).to_h5sam(str(path))
    lazy = _orvane.SAMScan(str(path), mmap=True)
    stats = lazy._gate_stats(1040.0, 1180.0, threshold=90)
    assert not lazy.loaded
    np.testing.assert_array_equal(lazy._gate_image("tof", 1040.0, 1180.0, 90),
                                  gated_scan([0, 3, -1, 9] * 5)._gate_image("tof", 1040.0, 1180.0, 90))
    for i in range(len(lazy)):
        axis = lazy.time(i)
        inside = np.flatnonzero((axis >= 1040.0) & (axis <= 1180.0))
        x = lazy[i].astype(np.int64)
        k = inside[np.argmax(np.abs(x[inside]))]
        assert (stats["peak_index"][i], stats["peak_value"][i], stats["peak_abs"][i]) == (k, x[k], abs(x[k]))
        over = inside[np.abs(x[inside]) >= 90]
        assert stats["first_over"][i] == (over[0] if over.size else -1)
        assert stats["energy"][i] == (x[inside] ** 2).sum()


@pytest.mark.parametrize("call, message", [
    (lambda s: s._gate_image("gatemax"), "Unsupported gate mode: gatemax"),
    (lambda s: s._gate_image("tof", 1100.0, 1000.0), "must not exceed t1"),
    (lambda s: s._gate_image("tof", math.nan, 1000.0), "must be numbers"),
    (lambda s: s._gate_stats(threshold=math.nan), "threshold must be a number"),
])
def test_bad_gates_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call(gated_scan())


@pytest.mark.parametrize("chunked", [False, True], ids=["contiguous", "chunks-of-4-rows"])
def test_load_images_measure_the_signals_as_they_load(tmp_path, chunked):
    # h5py's layouts: contiguous (read in plain blocks), and 21 deflated chunks of 4 rows, the last one
    # partial, read over two rounds of the streamed reader.
    path = str(hostile_files.write_h5py_h5sam(tmp_path / "other.h5sam", chunked=chunked, nlines=9, cols=9,
                                              scanlen=48))
    eager = _orvane.SAMScan(path)
    lazy = _orvane.SAMScan(path, mmap=True)
    peak, energy = lazy._load_images()
    assert lazy.loaded
    np.testing.assert_array_equal(lazy.data, eager.data)
    np.testing.assert_array_equal(peak, eager.image("absmax").astype(np.float64))
    np.testing.assert_array_equal(energy, eager._gate_image("energy"))
    again = lazy._load_images()  # a loaded scan is measured in place
    np.testing.assert_array_equal(again[0], peak)


def test_load_images_leave_the_scan_on_disk_when_they_fail(tmp_path):
    path = str(tmp_path / "broken.h5sam")
    gated_scan().to_h5sam(path)
    with h5py.File(path, "r") as f:
        info = f["data"].id.get_chunk_info(0)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset)
        f.write(b"\xff" * info.size)
    scan = _orvane.SAMScan(path, mmap=True)
    with pytest.raises(RuntimeError, match=r"^read_h5sam_rows\("):
        scan._load_images()
    assert not scan.loaded
    scan.close()
    with pytest.raises(RuntimeError, match="closed before its signals were loaded"):
        scan._load_images()
