"""pickle, copy.copy and copy.deepcopy of every class, in every state."""

import copy
import pickle
import threading

import numpy as np
import pytest

import _orvane

EXTRA = {"operator": "lab-3", "gain_db": 24.5, "count": -7, "flag": True, "layers": ["water", "die"]}


def make_header(nlines=3, cols=4, scanlen=10):
    return _orvane.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=250.0, tzero=1234,
                             resolution=12.5, interpolated=True, quality=False, mode="echo", transducer_in="t-in",
                             transducer_through="t-thru", cellid="cell-9", downsample_factor=2, extra=EXTRA)


def make_scan():
    rng = np.random.default_rng(1)
    data = rng.integers(-128, 128, size=(12, 10), dtype=np.int8)
    labels = _orvane.SAMLabels(np.array([0, 1, 2, -1] * 3, np.int8), ["healthy", "void", "crack"])
    return _orvane.SAMScan.from_data(data, make_header(), starts=[-1, 0, 3] * 4, samlabels=labels)


def header_members(h):
    return (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution, h.interpolated, h.quality,
            h.mode, h.transducer_in, h.transducer_through, h.cellid, h.downsample_factor, h.extra)


def labels_members(lab):
    return (lab.labels.tolist(), lab.label_names)


def scan_members(s):
    # Read before anything that loads, so a lazy scan is seen as it is.
    members = (s.loaded, header_members(s.header), labels_members(s.samlabels),
               None if s.starts is None else s.starts.tolist(), s.path)
    return members + (s.data.tolist(),)


def dataset_members(d):
    optional = [None if m is None else m.tolist() for m in (d.Z, d.V)]
    return (d.X.tolist(), None if d.labels is None else labels_members(d.labels), d.cube_shapes,
            d.cube_resolutions, d.scanlens, d.pad_value, d.unsupervised, optional, d.train_indices.tolist(),
            d.test_indices.tolist(), d.shuffled)


def lazy_scan(tmp_path):
    make_scan().to_h5sam(str(tmp_path / "part.h5sam"))
    scan = _orvane.SAMScan(str(tmp_path / "part.h5sam"), mmap=True)
    scan.header.tzero = 99                      # edits made before pickling survive
    scan.samlabels.relabel({"void": "crack"})
    scan.starts = [5] * 12
    return scan


def edited_dataset(tmp_path):
    d = _orvane.SAMDataset([make_scan(), make_scan()], pad_value=0.5)
    d.Z = np.arange(48, dtype=np.float32).reshape(24, 2)
    d.V = np.ones((24, 1), np.float32)
    d.train_indices = [3, 1]
    d.test_indices = [0]
    d.shuffled = True
    return d


def unsupervised_loaded_dataset(tmp_path):
    d = _orvane.SAMDataset([make_scan()], unsupervised=True)
    d.save(str(tmp_path / "pool.h5samd"))
    return _orvane.SAMDataset.load(str(tmp_path / "pool.h5samd"))


def lazy_dataset(tmp_path):
    edited_dataset(tmp_path).save(str(tmp_path / "pool.h5samd"))
    d = _orvane.SAMDataset.load(str(tmp_path / "pool.h5samd"), mmap=True)
    d.Z = np.full((24, 1), 2.0, np.float32)  # in-memory members travel with the pickle
    d.train_indices = [5]
    return d


CASES = {
    "header": (lambda tmp: make_header(), header_members),
    "header-default": (lambda tmp: _orvane.SAMHeader(), header_members),
    "labels": (lambda tmp: make_scan().samlabels, labels_members),
    "labels-empty": (lambda tmp: _orvane.SAMLabels(), labels_members),
    "scan-loaded": (lambda tmp: make_scan(), scan_members),
    "scan-empty": (lambda tmp: _orvane.SAMScan(), scan_members),
    "scan-lazy": (lazy_scan, scan_members),
    "dataset": (edited_dataset, dataset_members),
    "dataset-unsupervised-loaded": (unsupervised_loaded_dataset, dataset_members),
    "dataset-lazy": (lazy_dataset, lambda d: (d.loaded, *dataset_members(d))),
}


ROUND_TRIPS = [*(pytest.param(p, id=f"protocol-{p}") for p in range(2, pickle.HIGHEST_PROTOCOL + 1)),
               "out-of-band", "copy", "deepcopy"]


def round_trip(obj, how):
    if how == "copy":
        return copy.copy(obj)
    if how == "deepcopy":
        return copy.deepcopy(obj)
    if how == "out-of-band":
        buffers = []
        blob = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        return pickle.loads(blob, buffers=buffers)
    return pickle.loads(pickle.dumps(obj, protocol=how))


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("case", CASES)
def test_round_trip_keeps_every_member_and_gives_an_independent_object(case, how, tmp_path):
    make, members = CASES[case]
    original = make(tmp_path)
    again = round_trip(original, how)
    assert type(again) is type(original) and again is not original
    if case in ("scan-lazy", "dataset-lazy"):
        assert not again.loaded  # still on disk: the file is opened again, not read
    assert members(again) == members(original)
    if case.startswith("labels") and len(original):
        again.labels[0] = 2
        assert original.labels[0] == 0


def test_views_taken_before_pickling_stay_with_the_original(tmp_path):
    scan = make_scan()
    dataset = edited_dataset(tmp_path)
    data_view, x_view, label_view = scan.data, dataset.X, scan.samlabels.labels
    data_view[0, 0] = 42            # written through the view: part of the pickled state
    x_view[1, 1] = 7.0
    label_view[1] = 2
    scan_copy = pickle.loads(pickle.dumps(scan, protocol=5))
    dataset_copy = pickle.loads(pickle.dumps(dataset, protocol=4))
    assert scan_copy.data[0, 0] == 42 and dataset_copy.X[1, 1] == 7.0 and scan_copy.labels[1] == 2
    scan_copy.data[0, 0] = 1
    dataset_copy.X[1, 1] = 1.0
    assert data_view[0, 0] == 42 and x_view[1, 1] == 7.0
    del scan, dataset               # the views keep the originals' buffers alive
    assert data_view[0, 0] == 42 and x_view[1, 1] == 7.0


def test_protocol_5_buffers_hold_the_state_of_the_moment_of_pickling():
    # Out-of-band buffers are read after the object's lock is released: they
    # hold a copy taken under it, so a later in-place change is not in them.
    scan = make_scan()
    dataset = _orvane.SAMDataset([scan])
    for obj, array in ((scan, scan.data), (dataset, dataset.X)):
        before = array.copy()
        buffers = []
        blob = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        assert not any(np.shares_memory(np.frombuffer(b.raw(), np.uint8), array) for b in buffers)
        array[...] = 0
        restored = pickle.loads(blob, buffers=buffers)
        np.testing.assert_array_equal(restored.data if obj is scan else restored.X, before)


def test_lazy_scan_whose_file_is_gone_fails_at_unpickling(tmp_path):
    scan = lazy_scan(tmp_path)
    blob = pickle.dumps(scan)
    (tmp_path / "part.h5sam").unlink()
    with pytest.raises(RuntimeError, match="part.h5sam"):
        pickle.loads(blob)


@pytest.mark.parametrize("state", [(), (1, 2), "text"])
def test_damaged_state_raises_instead_of_crashing(state):
    scan = _orvane.SAMScan.__new__(_orvane.SAMScan)
    with pytest.raises((ValueError, TypeError)):
        scan.__setstate__(state)


def test_truncated_buffer_is_refused():
    reduced = make_scan().__reduce_ex__(4)
    state = list(reduced[2])
    data, rows, cols = state[5]
    state[5] = (data[:-1], rows, cols)
    with pytest.raises(ValueError, match="invalid pickled state of SAMScan"):
        _orvane.SAMScan.__new__(_orvane.SAMScan).__setstate__(tuple(state))


def test_pickles_taken_while_another_thread_transforms_in_place_hold_one_state():
    # Row i of the signals holds its own label everywhere, so signals and labels
    # of one state always agree, whatever mirror or rotate did to the grid.
    labels = np.arange(40 * 30, dtype=np.int64) % 100
    data = np.repeat(labels.astype(np.int8)[:, None], 64, axis=1)
    header = _orvane.SAMHeader(30, 40, 64, 100.0, 0, 1.0)
    scan = _orvane.SAMScan.from_data(data, header, samlabels=_orvane.SAMLabels(labels.astype(np.int8), []))
    stop = threading.Event()

    def transform():
        while not stop.is_set():
            scan._mirror("x")
            scan._rotate(180)
            scan._rotate(90)

    worker = threading.Thread(target=transform)
    worker.start()
    try:
        for _ in range(300):
            buffers = []
            blob = pickle.dumps(scan, protocol=5, buffer_callback=buffers.append)
            restored = pickle.loads(blob, buffers=buffers)
            assert restored.data.shape == (restored.header.nlines * restored.header.scanspline, 64)
            np.testing.assert_array_equal(restored.data[:, 0], restored.labels)
    finally:
        stop.set()
        worker.join()
