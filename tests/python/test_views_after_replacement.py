"""numpy views taken before an object replaces its buffers stay readable.

A view keeps the exact buffer it points into alive, so after an in-place
transform, _assign, _load_file, set_labels, _preprocess or a Z reassignment
it still shows the values it showed before (labels rewritten in place by a
rotation, a mirror or a relabel show the new values). Run under the address
sanitizer these tests prove that no view reaches released memory.
"""

import gc

import numpy as np
import pytest

from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan


def make_scan(nlines=3, cols=4, scanlen=64, seed=0):
    rng = np.random.default_rng(seed)
    n = nlines * cols
    data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
    data[:, 5] = 127  # every signal crosses any gate threshold early
    labels = SAMLabels((np.arange(n) % 3).astype(np.int8), ["healthy", "crack", "void"])
    header = SAMHeader(cols, nlines, scanlen, 100.0, 0, 10.0)
    return SAMScan.from_data(data, header, list(range(n)), labels)


def churn():
    """Reuses freed memory, so that a view into a released buffer would show other values."""
    junk = [np.full(size, 0x5A, np.int8) for size in (48, 768, 4096, 65536) for _ in range(50)]
    junk += [make_scan(seed=k).data.copy() for k in range(20)]
    del junk
    gc.collect()


def rewrite(view):
    """Writes every element back unchanged: a write probe for the sanitizer."""
    view[...] = view.copy()


def saved_scan(path, **kwargs):
    make_scan(**kwargs).to_h5sam(str(path))
    return str(path)


# (replacement, what a labels view taken before it shows: the old values or the current ones)
SCAN_REPLACEMENTS = {
    "rotate": (lambda s, tmp: s._rotate(90), "current"),
    "mirror": (lambda s, tmp: s._mirror("y"), "current"),
    "rectangle_select_ip": (lambda s, tmp: s._rectangle_select_ip(0, 2, 1, 3), "old"),
    "time_range_select_ip": (lambda s, tmp: s._time_range_select_ip(0.0, 300.0), "old"),
    "zgate_ip": (lambda s, tmp: s._zgate_ip(0.5, 16), "old"),
    "downsample": (lambda s, tmp: s._downsample(2, "median"), "old"),
    "assign": (lambda s, tmp: s._assign(make_scan(2, 2, 16, seed=5)), "old"),
    "load_file": (lambda s, tmp: s._load_file(saved_scan(tmp / "other.h5sam", nlines=5, seed=6)), "old"),
    "set_labels": (lambda s, tmp: s.set_labels(np.full(len(s), 2, np.int8), ["healthy", "a", "b"]), "old"),
    "samlabels_setter": (lambda s, tmp: setattr(s, "samlabels", SAMLabels(np.ones(len(s), np.int8),
                                                                          ["healthy", "x"])), "old"),
}


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("operation", list(SCAN_REPLACEMENTS))
def test_scan_views_outlive_replaced_buffers(tmp_path, operation, lazy):
    replace, labels_after = SCAN_REPLACEMENTS[operation]
    scan = SAMScan(saved_scan(tmp_path / "scan.h5sam"), mmap=True) if lazy else make_scan()
    labels_view = scan.labels  # before loading, for a lazy scan
    samlabels_view = scan.samlabels.labels
    data_view, row_view, rows_view, grid_view = scan.data, scan[1], scan[2:5], scan[2, 3]
    old_data, old_labels = data_view.copy(), labels_view.copy()

    replace(scan, tmp_path)
    churn()

    np.testing.assert_array_equal(data_view, old_data)
    np.testing.assert_array_equal(row_view, old_data[1])
    np.testing.assert_array_equal(rows_view, old_data[2:5])
    np.testing.assert_array_equal(grid_view, old_data[2 * 4 + 3])
    expected = old_labels if labels_after == "old" else scan.labels
    np.testing.assert_array_equal(labels_view, expected)
    np.testing.assert_array_equal(samlabels_view, expected)
    for view in (data_view, row_view, labels_view, samlabels_view):
        rewrite(view)
    del scan
    churn()
    np.testing.assert_array_equal(data_view, old_data)
    np.testing.assert_array_equal(labels_view, expected)


def test_references_into_a_scan_follow_its_replacement_and_keep_it_alive(tmp_path):
    scan = make_scan()
    header, samlabels = scan.header, scan.samlabels
    scan._load_file(saved_scan(tmp_path / "other.h5sam", nlines=5, scanlen=32, seed=3))
    scan._assign(make_scan(2, 2, 16, seed=4))
    assert (header.nlines, header.scanlen) == (2, 16)
    np.testing.assert_array_equal(samlabels.labels, scan.labels)
    del scan
    churn()
    assert header.scanspline == 2 and len(samlabels) == 4
    rewrite(samlabels.labels)


@pytest.fixture
def dataset():
    ds = SAMDataset([make_scan(seed=1), make_scan(2, 3, 48, seed=2)], pad_value=0.5)
    ds.Z = np.arange(ds.num_samples * 3, dtype=np.float32).reshape(-1, 3)
    ds.V = np.ones((ds.num_samples, 2), np.float32)
    return ds


DATASET_REPLACEMENTS = {
    "preprocess_normalize": lambda d: d._preprocess("normalize", mode="zscore"),
    "preprocess_gate": lambda d: d._preprocess("gate", start=4, end=20),
    "preprocess_envelope": lambda d: d._preprocess("envelope"),
    "Z_reassigned": lambda d: setattr(d, "Z", np.zeros((d.num_samples, 7), np.float32)),
    "Z_removed": lambda d: setattr(d, "Z", None),
    "V_reassigned": lambda d: setattr(d, "V", np.full((d.num_samples, 2), 3.0, np.float32)),
    "relabel": lambda d: d._relabel({1: 2}),
    "deleted": lambda d: None,
}


@pytest.mark.parametrize("operation", list(DATASET_REPLACEMENTS))
def test_dataset_views_outlive_replaced_buffers(dataset, operation):
    X, Z, V, labels = dataset.X, dataset.Z, dataset.V, dataset.labels.labels
    old_X, old_Z, old_V, old_labels = X.copy(), Z.copy(), V.copy(), labels.copy()

    DATASET_REPLACEMENTS[operation](dataset)
    current_labels = dataset.labels.labels.copy()
    del dataset
    churn()

    np.testing.assert_array_equal(X, old_X)
    np.testing.assert_array_equal(Z, old_Z)
    np.testing.assert_array_equal(V, old_V)
    # Relabelling rewrites the label values in their own buffer.
    np.testing.assert_array_equal(labels, current_labels if operation == "relabel" else old_labels)
    for view in (X, Z, V, labels):
        rewrite(view)


def test_standalone_labels_views_see_in_place_rewrites():
    labels = SAMLabels(np.array([0, 3, 3, -1, 5], np.int8), ["healthy", "a", "b", "c", "d", "e"])
    view = labels.labels
    labels.clean_labels()
    np.testing.assert_array_equal(view, [0, 1, 1, -1, 2])
    labels.relabel({1: 2})
    churn()
    np.testing.assert_array_equal(view, labels.labels)
    del labels
    churn()
    rewrite(view)
