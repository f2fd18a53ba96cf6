"""SAMDataset: building from scans, provenance, preprocessing, cube access, labels and views."""

import gc

import numpy as np
import pytest

import _orvane as o

UNSUPERVISED_MESSAGE = "This dataset is unsupervised. Labels are not available."


def make_scan(nlines, cols, scanlen, labels=None, names=("healthy", "crack"), resolution=10.0, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = o.SAMHeader(cols, nlines, scanlen, 100.0, 0, resolution)
    samlabels = None if labels is None else o.SAMLabels(np.asarray(labels, dtype=np.int8), list(names))
    return o.SAMScan.from_data(data, header, samlabels=samlabels)


@pytest.fixture
def three_cubes():
    """Cubes of 2x3, 1x2 and 2x2 signals, all labeled, scan lengths 6, 4 and 6."""
    scans = [
        make_scan(2, 3, 6, labels=[0, 1, 1, 0, 0, 1], seed=1),
        make_scan(1, 2, 4, labels=[1, 0], names=("healthy", "void"), seed=2),
        make_scan(2, 2, 6, labels=[0, 0, 1, -1], seed=3),
    ]
    return scans, o.SAMDataset(scans, pad_value=-1.5)


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


# ---- build ---------------------------------------------------------------------------


@pytest.mark.parametrize("pad", [0.5, 0.0, -0.0])
def test_build_pads_shorter_scans_and_keeps_sample_values(pad):
    short = make_scan(1, 2, 3, labels=[0, 1], seed=4)
    long = make_scan(1, 2, 5, labels=[1, 0], seed=5)
    short.data[0, :3] = [-128, 127, 0]
    ds = o.SAMDataset([short, long], pad_value=pad)

    assert ds.X.dtype == np.float32 and ds.X.shape == (4, 5)
    assert ds.maxlen == 5 and ds.num_samples == 4
    assert ds.scanlens == [3, 5]
    np.testing.assert_array_equal(ds.X[0, :3], [-128.0, 127.0, 0.0])
    np.testing.assert_array_equal(ds.X[:2, :3], short.data.astype(np.float32))
    np.testing.assert_array_equal(ds.X[2:], long.data.astype(np.float32))
    # The padded tail carries exactly the pad value, sign of zero included.
    np.testing.assert_array_equal(bits(ds.X[:2, 3:]), bits(np.full((2, 2), pad, np.float32)))
    assert ds.pad_value == pad


def test_build_records_cube_lists_and_resets_indices():
    scans = [make_scan(2, 3, 4, labels=[0] * 6, resolution=10.0), make_scan(4, 1, 2, labels=[1] * 4, resolution=2.5)]
    ds = o.SAMDataset(scans)
    assert ds.cube_shapes == [(2, 3), (4, 1)]
    assert ds.cube_resolutions == [10.0, 2.5]
    assert ds.cube_counts == {0: 6, 1: 4}
    np.testing.assert_array_equal(ds.train_indices, np.arange(10))
    assert ds.train_indices.dtype == np.int64
    assert ds.test_indices.size == 0
    assert ds.shuffled is False
    assert ds.Z is None and ds.V is None and ds.num_features is None


@pytest.mark.parametrize(
    "unsupervised, second_labeled, expect_unsupervised",
    [
        (None, True, False),
        (None, False, True),
        (False, True, False),
        (True, True, True),
        (True, False, True),
    ],
)
def test_supervision_is_decided_from_the_argument_and_the_cubes(unsupervised, second_labeled, expect_unsupervised):
    second = make_scan(1, 2, 4, labels=[1, 0] if second_labeled else None)
    ds = o.SAMDataset([make_scan(1, 3, 4, labels=[0, 1, 0]), second], unsupervised=unsupervised)
    assert ds.unsupervised is expect_unsupervised
    assert (ds.labels is None) is expect_unsupervised


def test_supervised_build_rejects_an_unlabeled_cube():
    scans = [make_scan(1, 3, 4, labels=[0, 1, 0]), make_scan(1, 2, 4), make_scan(1, 1, 4)]
    with pytest.raises(ValueError) as err:
        o.SAMDataset(scans, unsupervised=False)
    assert str(err.value) == (
        "Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels."
    )


@pytest.mark.parametrize(
    "handlers, unsupervised, message",
    [
        ([], None, "SAMDataset must be initialized with at least one SAMHandler."),
    ],
)
def test_build_rejects_missing_scans_and_signals(handlers, unsupervised, message):
    with pytest.raises(ValueError) as err:
        o.SAMDataset(handlers, unsupervised=unsupervised)
    assert str(err.value) == message


@pytest.mark.parametrize("bad", [1, "yes"])
def test_unsupervised_accepts_only_bool_or_none(bad):
    with pytest.raises(TypeError):
        o.SAMDataset([make_scan(1, 1, 2)], unsupervised=bad)


def test_labels_are_merged_by_name_in_cube_order(three_cubes):
    scans, ds = three_cubes
    expected = o.merge_labels([s.samlabels for s in scans])
    assert ds.dataset_label_names == expected.label_names
    np.testing.assert_array_equal(ds.labels.labels, expected.labels)
    # Rows of the "void" cube carry the merged value of "void".
    void = ds.labels.name_to_value("void")
    np.testing.assert_array_equal(ds.labels.labels[6:8], [void, 0])


def test_single_cube_labels_are_a_copy_of_the_scan_labels():
    scan = make_scan(1, 3, 4, labels=[0, 2, 1], names=("healthy", "a", "b"))
    ds = o.SAMDataset([scan])
    np.testing.assert_array_equal(ds.labels.labels, [0, 2, 1])
    assert ds.dataset_label_names == ["healthy", "a", "b"]
    ds.labels.labels[0] = 1
    assert scan.labels[0] == 0


def test_build_copies_the_scans_and_loads_lazy_ones(tmp_path):
    path = str(tmp_path / "a.h5sam")
    make_scan(2, 2, 5, labels=[0, 1, 0, 1]).to_h5sam(path)
    lazy = o.SAMScan(path, mmap=True)
    eager = make_scan(1, 2, 5, labels=[0, 1])
    ds = o.SAMDataset([lazy, eager])
    assert lazy.loaded
    np.testing.assert_array_equal(ds.X[:4], lazy.data.astype(np.float32))
    before = ds.X[4, 0]
    eager.data[0, 0] = 99 if before != 99 else 98
    assert ds.X[4, 0] == before


def test_scan_whose_header_no_longer_matches_its_signals_is_rejected():
    scan = make_scan(2, 2, 5, labels=[0, 1, 0, 1])
    scan.header = o.SAMHeader(3, 2, 5, 100.0, 0, 10.0)  # 6 signals announced, 4 stored
    with pytest.raises(ValueError, match="^Data mismatch with header.$"):
        o.SAMDataset([scan])


# ---- provenance ------------------------------------------------------------------------


def test_spatial_records_give_cube_ids_and_positions_in_mm():
    ds = o.SAMDataset([make_scan(2, 3, 2, labels=[0] * 6, resolution=10.0), make_scan(4, 1, 2, labels=[0] * 4)])
    sp = ds.spatial
    assert isinstance(sp, np.recarray)
    assert sp.dtype.names == ("idx", "x", "y")
    assert sp.idx.dtype == np.int32 and sp.x.dtype == np.float32 and sp.y.dtype == np.float32
    np.testing.assert_array_equal(sp.x[:6], np.float32([0, 0.01, 0.02, 0, 0.01, 0.02]))
    np.testing.assert_array_equal(sp.y[:6], np.float32([0, 0, 0, 0.01, 0.01, 0.01]))
    np.testing.assert_array_equal(sp.idx, [0] * 6 + [1] * 4)
    np.testing.assert_array_equal(ds.handler_ids, sp.idx)
    assert ds.handler_ids.dtype == np.int32
    np.testing.assert_array_equal(sp.y[6:], np.float32([0, 0.01, 0.02, 0.03]))


def test_copy_is_deep(three_cubes):
    _, ds = three_cubes
    ds.Z = np.ones((ds.num_samples, 2), np.float32)
    ds.train_indices = [4, 2]
    ds.shuffled = True
    dup = ds.copy()
    dup.X[0, 0] = 123.0
    dup.Z[0, 0] = 5.0
    dup.labels.labels[0] = 1
    dup.train_indices = [0]
    assert ds.X[0, 0] != 123.0 and ds.Z[0, 0] == 1.0 and ds.labels.labels[0] == 0
    np.testing.assert_array_equal(ds.train_indices, [4, 2])
    assert dup.shuffled is True and dup.pad_value == ds.pad_value


# ---- preprocessing ---------------------------------------------------------------------------

PRIMITIVE_CASES = [
    ("lp", dict(cutoff=5e6, fs=100e6), lambda p, x: p.lp(x, 5e6, 100e6)),
    ("bp", dict(cutoff_low=2e6, cutoff_high=20e6, fs=100e6), lambda p, x: p.bp(x, 2e6, 20e6, 100e6)),
    ("normalize", dict(mode="zscore"), lambda p, x: p.normalize(x, "zscore")),
    ("normalize", dict(), lambda p, x: p.normalize(x, "minmax")),
    ("savgol", dict(window_length=5, polyorder=3), lambda p, x: p.savgol(x, 5, 3)),
    ("medfilt", dict(kernel_size=5), lambda p, x: p.medfilt(x, 5)),
    ("gate", dict(start=1, end=4), lambda p, x: p.gate(x, 1, 4)),
    ("detrend", dict(), lambda p, x: p.detrend(x)),
    ("envelope", dict(), lambda p, x: p.envelope(x)),
    ("moving_average", dict(window=3), lambda p, x: p.moving_average(x, 3)),
]


@pytest.mark.parametrize("strategy, params, reference", PRIMITIVE_CASES)
def test_preprocess_replaces_X_by_the_named_primitive(three_cubes, strategy, params, reference):
    _, ds = three_cubes
    before = ds.X.copy()
    ds._preprocess(strategy, **params)
    expected = reference(o.preprocessing, before)
    assert ds.X.dtype == np.float32
    np.testing.assert_array_equal(ds.X, expected)


@pytest.mark.parametrize(
    "strategy, params, error, message",
    [
        ("lp", dict(), ValueError, "'cutoff' and 'fs' are required for 'lp'."),
        ("lp", dict(cutoff=-1.0, fs=100.0), ValueError, "'cutoff' and 'fs' are required for 'lp'."),
        ("bp", dict(cutoff_low=1.0, cutoff_high=2.0), ValueError,
         "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."),
        # A NaN passes the positivity test and reaches the filter design.
        ("lp", dict(cutoff=float("nan"), fs=100.0), ValueError, "butter_lowpass: cutoff must be in (0, fs/2)"),
        ("Normalize", dict(), ValueError,
             "Unknown preprocess strategy: Normalize (choose from 'lp', 'bp', 'normalize', 'savgol', 'medfilt', "
             "'gate', 'detrend', 'envelope', 'moving_average')"),
        ("normalize", dict(mode="MAX"), ValueError,
             "Unknown normalization mode: MAX (choose from 'max', 'zscore' or 'minmax')"),
        ("medfilt", dict(kernel_size=4), ValueError, "kernel_size must be odd"),
        ("gate", dict(start=3, end=3), ValueError, "Invalid gate range [3:3] for signal length 6."),
        ("savgol", dict(window_length=7), ValueError,
         "If mode is 'interp', window_length must be less than or equal to the size of x."),
    ],
)
def test_failed_preprocess_reports_the_error_and_keeps_X(three_cubes, strategy, params, error, message):
    _, ds = three_cubes
    view = ds.X
    before = view.copy()
    with pytest.raises(error) as err:
        ds._preprocess(strategy, **params)
    assert str(err.value) == message
    np.testing.assert_array_equal(ds.X, before)
    assert np.shares_memory(ds.X, view)


def test_gate_changes_the_width_but_not_the_scan_lengths(three_cubes):
    _, ds = three_cubes
    ds._preprocess("gate", start=2, end=5)
    assert ds.maxlen == 3
    assert ds.get_cube_X(0).shape == (2, 3, 3)
    assert ds.scanlens == [6, 4, 6]


def test_view_taken_before_preprocess_keeps_the_old_values(three_cubes):
    _, ds = three_cubes
    old = ds.X
    before = old.copy()
    ds._preprocess("normalize", mode="max")
    assert not np.shares_memory(old, ds.X)
    np.testing.assert_array_equal(old, before)
    old[0, 0] = 42.0  # still owned memory, and no longer the dataset's
    assert ds.X[0, 0] != 42.0


def test_chained_preprocessing_reuses_only_buffers_that_no_array_views(three_cubes):
    _, ds = three_cubes
    steps = [("detrend", dict(), lambda x: o.preprocessing.detrend(x)),
             ("moving_average", dict(window=3), lambda x: o.preprocessing.moving_average(x, 3)),
             ("normalize", dict(mode="max"), lambda x: o.preprocessing.normalize(x, "max")),
             ("envelope", dict(), lambda x: o.preprocessing.envelope(x))]
    held = ds.X  # a view of the buffer the second step would otherwise reuse
    snapshot = held.copy()
    expected = snapshot
    for strategy, params, reference in steps:
        ds._preprocess(strategy, **params)
        expected = reference(expected)
        np.testing.assert_array_equal(ds.X, expected)
    np.testing.assert_array_equal(held, snapshot)


# ---- cube extraction ------------------------------------------------------------------------


def test_cube_blocks_follow_the_grid(three_cubes):
    scans, ds = three_cubes
    ds.Z = np.arange(ds.num_samples * 3, dtype=np.float32).reshape(-1, 3)
    ds.V = -np.arange(ds.num_samples * 2, dtype=np.float32).reshape(-1, 2)
    offsets = [0, 6, 8]
    for idx, (scan, offset) in enumerate(zip(scans, offsets, strict=True)):
        nlines, cols = scan.shape
        n = nlines * cols
        np.testing.assert_array_equal(ds.get_cube_X(idx), ds.X[offset:offset + n].reshape(nlines, cols, -1))
        np.testing.assert_array_equal(ds.get_cube_Z(idx), ds.Z[offset:offset + n].reshape(nlines, cols, 3))
        np.testing.assert_array_equal(ds.get_cube_V(idx), ds.V[offset:offset + n].reshape(nlines, cols, 2))
        labels = ds.get_cube_labels(idx)
        assert labels.dtype == np.int8 and labels.shape == (nlines, cols)
        np.testing.assert_array_equal(labels.ravel(), ds.labels.labels[offset:offset + n])
    block = ds.get_cube_X(1)
    block[...] = 0
    assert ds.X[6].any()  # blocks are copies


@pytest.mark.parametrize(
    "call, setup, error, message",
    [
        (lambda ds: ds.get_cube_X(3), None, IndexError, "cube index out of range"),
        (lambda ds: ds.get_cube_X(-1), None, IndexError, "cube index out of range"),
        (lambda ds: ds.get_cube_Z(5), None, RuntimeError, "Z has not been built yet."),
        (lambda ds: ds.get_cube_V(0), None, RuntimeError, "V has not been set."),
        (lambda ds: ds.get_cube_Z(3), "Z", IndexError, "cube index out of range"),
        (lambda ds: ds.get_cube_labels(7), None, IndexError, "cube index out of range"),
    ],
)
def test_cube_access_errors_come_in_order(three_cubes, call, setup, error, message):
    _, ds = three_cubes
    if setup == "Z":
        ds.Z = np.zeros((ds.num_samples, 2), np.float32)
    with pytest.raises(error) as err:
        call(ds)
    assert str(err.value) == message


def test_cube_getters_take_the_id_positionally(three_cubes):
    _, ds = three_cubes
    with pytest.raises(TypeError):
        ds.get_cube_X(idx=0)
    with pytest.raises(TypeError):
        ds.get_cube_X(2**31)
    assert ds.get_cube_X(0).shape == (2, 3, 6)


# ---- labels ---------------------------------------------------------------------------------

LABEL_OPERATIONS = [
    lambda ds: ds.num_classes,
    lambda ds: ds.dataset_label_names,
    lambda ds: ds.class_distribution(),
    lambda ds: ds.to_binary(1),
    lambda ds: ds.to_one_hot(),
    lambda ds: ds._relabel({1: 2}),
    lambda ds: ds.get_cube_labels(0),
    lambda ds: ds.get_cube_labels(99),  # the missing labels are reported before the id
]


@pytest.mark.parametrize("operation", LABEL_OPERATIONS)
def test_label_operations_need_labels(operation):
    ds = o.SAMDataset([make_scan(1, 2, 3, labels=[0, 1])], unsupervised=True)
    assert ds.labels is None
    with pytest.raises(RuntimeError) as err:
        operation(ds)
    assert str(err.value) == UNSUPERVISED_MESSAGE


def test_label_pass_throughs_match_the_merged_labels(three_cubes):
    _, ds = three_cubes
    merged = ds.labels
    assert ds.num_classes == merged.num_classes
    assert ds.class_distribution() == merged.class_distribution()
    np.testing.assert_array_equal(ds.to_binary("crack"), merged.to_binary("crack"))
    np.testing.assert_array_equal(ds.to_one_hot(), merged.to_one_hot())
    assert ds.to_one_hot().dtype == np.float32 and ds.to_binary(positive_label=1).dtype == np.int8


def test_relabel_changes_the_labels_seen_through_the_reference(three_cubes):
    _, ds = three_cubes
    labels = ds.labels
    expected = labels.copy()
    expected.relabel({"crack": 0})
    ds._relabel({"crack": 0})
    np.testing.assert_array_equal(labels.labels, expected.labels)
    assert labels.label_names == expected.label_names
    np.testing.assert_array_equal(ds.get_cube_labels(0).ravel(), expected.labels[:6])


@pytest.mark.parametrize(
    "mapping, error, message",
    [
        ({"nonexistent": 1}, IndexError, "Label name not found: nonexistent"),
        ({1.5: 2}, RuntimeError, "bad cast"),
        ({1: None}, RuntimeError, "bad cast"),
    ],
)
def test_relabel_errors(three_cubes, mapping, error, message):
    _, ds = three_cubes
    with pytest.raises(error) as err:
        ds._relabel(mapping)
    assert str(err.value) == message


def test_relabel_requires_a_dict(three_cubes):
    _, ds = three_cubes
    with pytest.raises(TypeError):
        ds._relabel([(1, 2)])
    with pytest.raises(TypeError):
        ds._relabel(mapping={1: 2})


# ---- setters and views -----------------------------------------------------------------------


def test_feature_matrices_are_copied_converted_and_removable(three_cubes):
    _, ds = three_cubes
    source = np.asfortranarray(np.arange(2 * ds.num_samples, dtype=np.float64).reshape(-1, 2))
    ds.Z = source
    assert ds.num_features == 2 and ds.Z.dtype == np.float32 and ds.Z.shape == (ds.num_samples, 2)
    source[0, 0] = 50
    assert ds.Z[0, 0] == 0
    readonly = np.ones((ds.num_samples, 4), np.float32)
    readonly.setflags(write=False)
    ds.V = readonly
    np.testing.assert_array_equal(ds.V, readonly)
    ds.Z = None
    ds.V = None
    assert ds.Z is None and ds.V is None and ds.num_features is None


def test_index_setters_store_lists_and_arrays_unchanged(three_cubes):
    _, ds = three_cubes
    ds.train_indices = [5, 5, 11]
    np.testing.assert_array_equal(ds.train_indices, [5, 5, 11])
    ds.train_indices[0] = 0  # a fresh copy: not persisted
    np.testing.assert_array_equal(ds.train_indices, [5, 5, 11])
    ds.test_indices = np.arange(6, dtype=np.int64)[::-2]  # a strided view
    np.testing.assert_array_equal(ds.test_indices, [5, 3, 1])
    ds.test_indices = (1, 2)
    np.testing.assert_array_equal(ds.test_indices, [1, 2])


def test_shuffled_accepts_only_bools(three_cubes):
    _, ds = three_cubes
    with pytest.raises(TypeError):
        ds.shuffled = 1
    ds.shuffled = True
    assert ds.shuffled is True


def test_views_alias_the_dataset_and_keep_it_alive(three_cubes):
    _, ds = three_cubes
    ds.X[0, 0] = 7.0
    assert ds.get_cube_X(0)[0, 0, 0] == 7.0
    ds.Z = np.zeros((ds.num_samples, 2), np.float32)
    ds.Z[1, 1] = 3.0
    assert ds.get_cube_Z(0)[0, 1, 1] == 3.0
    x, labels = ds.X, ds.labels
    expected = x.copy()
    del ds
    gc.collect()
    np.testing.assert_array_equal(x, expected)
    assert len(labels) == 12
