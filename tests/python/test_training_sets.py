"""What a training job takes from a dataset: splits kept in its file, folds by acquisition, class weights,
statistics of the training rows only and named feature columns."""

import pickle

import h5py
import numpy as np
import pytest

import _orvane as o


def labeled_scan(nlines, cols, width, labels, seed, names=("healthy", "crack")):
    rng = np.random.default_rng(seed)
    data = rng.integers(-100, 100, size=(nlines * cols, width), dtype=np.int8)
    header = o.SAMHeader(cols, nlines, width, 100.0, 0, 10.0)
    return o.SAMScan.from_data(data, header, samlabels=o.SAMLabels(np.asarray(labels, np.int8), list(names)))


def pooled(sizes, width=32, seed=0):
    """Cubes of 4 columns and `sizes` lines; cube k holds class 1 in a share that grows with k."""
    scans = []
    for k, n in enumerate(sizes):
        labels = (np.arange(n * 4) % (k + 2) == 0).astype(np.int8)
        scans.append(labeled_scan(n, 4, width, labels, seed + k))
    return o.SAMDataset(scans)


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "pool.h5samd"
    pooled([3, 5, 4, 6, 2]).save(str(path))
    return path


# ---- splits kept in the file ---------------------------------------------------------


def test_saved_split_round_trips_and_load_still_resets_the_indices(saved, tmp_path):
    ds = o.SAMDataset.load(str(saved))
    assert ds.saved_split() is None
    train, test = ds.split(0.4, seed=3)
    out = tmp_path / "split.h5samd"
    ds.save(str(out))
    back = o.SAMDataset.load(str(out))
    np.testing.assert_array_equal(back.train_indices, np.arange(back.num_samples))
    assert len(back.test_indices) == 0
    kept_train, kept_test = back.saved_split()
    np.testing.assert_array_equal(kept_train, train)
    np.testing.assert_array_equal(kept_test, test)
    restored = o.SAMDataset.load(str(out), restore_split=True)
    np.testing.assert_array_equal(restored.train_indices, train)
    np.testing.assert_array_equal(restored.test_indices, test)
    # Saved again without a new split, the stored one is kept; pickles carry it.
    again = tmp_path / "again.h5samd"
    back.save(str(again))
    np.testing.assert_array_equal(o.SAMDataset.load(str(again)).saved_split()[1], test)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(back)).saved_split()[1], test)


def test_save_features_stores_the_split_and_keeps_a_stored_one(saved):
    ds = o.SAMDataset.load(str(saved))
    ds.transform(["kurtosis"])
    ds.save_features(str(saved))
    assert o.SAMDataset.load(str(saved)).saved_split() is None
    _, test = ds.split(0.4, seed=1)
    ds.save_features(str(saved))
    np.testing.assert_array_equal(o.SAMDataset.load(str(saved)).saved_split()[1], test)
    fresh = o.SAMDataset.load(str(saved))
    fresh.save_features(str(saved))
    np.testing.assert_array_equal(o.SAMDataset.load(str(saved)).saved_split()[1], test)


def test_restore_split_without_a_stored_split_names_the_file(saved):
    with pytest.raises(ValueError, match="keeps no split"):
        o.SAMDataset.load(str(saved), restore_split=True)


def test_append_keeps_the_split_and_says_the_new_cubes_are_on_neither_side(saved, tmp_path):
    ds = o.SAMDataset.load(str(saved))
    train, test = ds.split(0.4, seed=2)
    ds.save(str(saved))
    extra = tmp_path / "extra.h5sam"
    labeled_scan(2, 4, 32, np.zeros(8, np.int8), 99).to_h5sam(str(extra))
    grown = o.SAMDataset.load(str(saved))
    with pytest.warns(UserWarning, match="appended cube is in neither"):
        assert grown.append([str(extra)]) == 1
    kept_train, kept_test = grown.saved_split()
    np.testing.assert_array_equal(kept_train, train)
    np.testing.assert_array_equal(kept_test, test)
    assert grown.num_samples == ds.num_samples + 8


def test_stored_split_naming_a_row_outside_x_is_refused(saved):
    with h5py.File(saved, "a") as f:
        f["split/train"] = np.array([0, 1], np.int64)
        f["split/test"] = np.array([10**6], np.int64)
    with pytest.raises(ValueError, match="split/test"):
        o.SAMDataset.load(str(saved))


def test_files_without_the_new_items_read_as_before(saved):
    with h5py.File(saved, "r") as f:
        assert "split" not in f and "Z_names" not in f
    ds = o.SAMDataset.load(str(saved))
    assert ds.saved_split() is None and ds.Z_names == []


# ---- folds by acquisition ------------------------------------------------------------


@pytest.mark.parametrize("stratify", [False, True])
@pytest.mark.parametrize("n_splits", [2, 3, 5])
def test_group_kfold_puts_each_cube_in_one_test_fold_and_repeats_with_its_seed(n_splits, stratify):
    ds = pooled([3, 5, 4, 6, 2, 7, 1])
    groups = ds.groups
    folds = ds.group_kfold(n_splits, stratify=stratify, seed=4)
    assert len(folds) == n_splits
    seen = np.zeros(ds.num_samples, int)
    for train, test in folds:
        assert len(test) > 0
        assert not set(groups[train]) & set(groups[test])
        np.testing.assert_array_equal(np.sort(np.concatenate([train, test])), np.arange(ds.num_samples))
        seen[test] += 1
    assert (seen == 1).all()
    again = ds.group_kfold(n_splits, stratify=stratify, seed=4)
    for (a, b), (c, d) in zip(folds, again, strict=True):
        np.testing.assert_array_equal(a, c)
        np.testing.assert_array_equal(b, d)


def test_group_kfold_seed_changes_the_folds_of_equal_cubes():
    ds = pooled([4] * 8)
    tests = {tuple(np.unique(ds.groups[ds.group_kfold(4, seed=s)[0][1]])) for s in range(8)}
    assert len(tests) > 1


def test_group_kfold_stratified_spreads_classes_better_than_by_size():
    # Cubes of one class each: by size alone a fold may miss a class, stratified every fold holds both.
    scans = [labeled_scan(4, 4, 16, np.full(16, k % 2, np.int8), k) for k in range(8)]
    ds = o.SAMDataset(scans)
    for seed in range(4):
        for _, test in ds.group_kfold(4, stratify=True, seed=seed):
            assert set(ds.labels.labels[test]) == {0, 1}


@pytest.mark.parametrize("n_splits, message", [(1, "between 2 and the 5 cubes"), (6, "between 2 and the 5 cubes")])
def test_group_kfold_refuses_impossible_fold_counts(n_splits, message):
    with pytest.raises(ValueError, match=message):
        pooled([3, 5, 4, 6, 2]).group_kfold(n_splits)


def test_group_kfold_stratified_needs_labels():
    scan = labeled_scan(2, 4, 16, np.zeros(8, np.int8), 0)
    ds = o.SAMDataset([scan, labeled_scan(2, 4, 16, np.ones(8, np.int8), 1)], unsupervised=True)
    with pytest.raises(ValueError, match="needs labels"):
        ds.group_kfold(2, stratify=True)


# ---- class counts and weights --------------------------------------------------------


def test_class_counts_and_balanced_weights_match_scikit_learn():
    from sklearn.utils.class_weight import compute_class_weight

    ds = pooled([3, 5, 4, 6, 2])
    y = ds.labels.labels.astype(int)
    np.testing.assert_array_equal(ds.class_counts(), np.bincount(y, minlength=2))
    rows = np.flatnonzero(ds.groups < 3)
    np.testing.assert_array_equal(ds.class_counts(rows), np.bincount(y[rows], minlength=2))
    expected = compute_class_weight("balanced", classes=np.array([0, 1]), y=y[rows])
    np.testing.assert_allclose(ds.class_weights(rows), expected)


def test_class_weights_skip_unlabeled_rows_and_give_absent_classes_zero():
    labels = np.array([0, 0, 0, -1, 2, 2, 0, -1], np.int8)
    ds = o.SAMDataset([labeled_scan(2, 4, 16, labels, 0, ("healthy", "b", "c"))])
    np.testing.assert_array_equal(ds.class_counts(), [4, 0, 2])
    np.testing.assert_allclose(ds.class_weights(), [6 / (2 * 4), 0.0, 6 / (2 * 2)])
    with pytest.raises(ValueError, match="Unknown class weight kind 'inverse'"):
        ds.class_weights(kind="inverse")
    with pytest.raises(IndexError):
        ds.class_counts([100])


# ---- statistics of the training rows -------------------------------------------------


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("batch_size", [1, 7, 4096])
def test_stats_per_feature_and_per_sample_match_numpy_on_the_rows_given(saved, lazy, batch_size):
    ds = o.SAMDataset.load(str(saved), mmap=lazy)
    rows = np.array([5, 0, 17, 30, 31, 8, 64, 2])
    X = o.SAMDataset.load(str(saved)).X[rows].astype(np.float64)
    feature = ds.stats(rows, per="feature", batch_size=batch_size)
    for name, fn in [("mean", np.mean), ("std", np.std), ("min", np.min), ("max", np.max)]:
        np.testing.assert_allclose(feature[name], fn(X, axis=0), rtol=1e-10, atol=1e-9)
    assert feature["count"] == len(rows)
    sample = ds.stats(rows, per="sample", batch_size=batch_size)
    np.testing.assert_allclose(sample["mean"], X.mean(axis=1), rtol=1e-10)
    np.testing.assert_allclose(sample["std"], X.std(axis=1), rtol=1e-10)
    assert not ds.loaded if lazy else ds.loaded


def test_stats_keep_the_variance_of_rows_with_a_large_offset():
    scan = labeled_scan(2, 4, 8, np.zeros(8, np.int8), 0)
    ds = o.SAMDataset([scan])
    ds.preprocess("normalize", mode="zscore")
    ds_rows = ds.X.astype(np.float64)
    stats = ds.stats(np.arange(8), batch_size=3)
    np.testing.assert_allclose(stats["std"], ds_rows.std(axis=0), rtol=1e-9, atol=1e-12)


def test_stats_default_to_the_training_rows_and_refuse_bad_requests():
    ds = pooled([3, 5, 4])
    train, _ = ds.split(0.3, seed=0)
    np.testing.assert_allclose(ds.stats()["mean"], ds.X[train].astype(np.float64).mean(axis=0))
    with pytest.raises(ValueError, match="per must be 'feature'"):
        ds.stats(train, per="row")
    with pytest.raises(ValueError, match="at least one row"):
        ds.stats(np.array([], np.int64))


# ---- named feature columns -----------------------------------------------------------


def test_transform_names_the_columns_of_z_and_the_file_keeps_them(saved):
    ds = o.SAMDataset.load(str(saved))
    ds.transform(["tof", "peak", "kurtosis"], gate=(0.0, 200.0), fs=100.0)
    assert ds.Z_names == ["tof", "peak", "kurtosis"]
    assert ds.Z_names == o.SAMDataset.feature_names(["tof", "peak", "kurtosis"], gate=(0.0, 200.0), fs=100.0)
    ds.transform(gate=(0.0, 200.0), fs=100.0)
    assert ds.Z_names == o.SAMDataset.feature_names(gate=(0.0, 200.0), fs=100.0)
    assert len(ds.Z_names) == ds.Z.shape[1]
    ds.save_features(str(saved))
    back = o.SAMDataset.load(str(saved))
    assert back.Z_names == ds.Z_names
    assert pickle.loads(pickle.dumps(back)).Z_names == ds.Z_names


def test_setting_z_drops_its_names_and_names_must_fit_its_columns():
    ds = pooled([2, 2])
    ds.transform(["kurtosis", "flatness"])
    ds.Z = np.zeros((ds.num_samples, 3), np.float32)
    assert ds.Z_names == []
    with pytest.raises(ValueError, match="2 names for the 3 columns"):
        ds.Z_names = ["a", "b"]
    ds.Z_names = ["a", "b", "c"]
    assert ds.Z_names == ["a", "b", "c"]
    ds.Z = None
    with pytest.raises(ValueError, match="Z is None"):
        ds.Z_names = ["a"]


def test_names_of_a_z_replaced_by_an_older_writer_are_dropped(saved):
    ds = o.SAMDataset.load(str(saved))
    ds.transform(["kurtosis", "flatness"])
    ds.save_features(str(saved))
    with h5py.File(saved, "a") as f:
        del f["Z"]
        f["Z"] = np.zeros((ds.num_samples, 5), np.float32)
    assert o.SAMDataset.load(str(saved)).Z_names == []


# ---- export --------------------------------------------------------------------------


@pytest.mark.parametrize("lazy", [False, True])
def test_to_zarr_round_trips_rows_labels_groups_features_and_provenance(saved, tmp_path, lazy):
    import zarr

    import orvane  # noqa: F401 (the import installs SAMDataset.to_zarr)

    ds = o.SAMDataset.load(str(saved), mmap=lazy)
    ds.transform(["kurtosis", "flatness"])
    train, test = ds.split(0.4, seed=5)
    store = tmp_path / "pool.zarr"
    ds.to_zarr(store)
    assert not ds.loaded if lazy else ds.loaded
    root = zarr.open_group(str(store), mode="r")
    reference = o.SAMDataset.load(str(saved))
    np.testing.assert_array_equal(root["X"][:], reference.X)
    assert root["X"].chunks == (ds.chunk_rows, ds.maxlen)
    np.testing.assert_array_equal(root["labels"][:], reference.labels.labels)
    np.testing.assert_array_equal(root["groups"][:], reference.groups)
    np.testing.assert_array_equal(root["Z"][:], ds.Z)
    np.testing.assert_array_equal(root["train_indices"][:], train)
    np.testing.assert_array_equal(root["test_indices"][:], test)
    attrs = root.attrs.asdict()
    assert attrs["Z_names"] == ["kurtosis", "flatness"]
    assert attrs["label_names"] == reference.dataset_label_names
    assert attrs["cube_shapes"] == [list(s) for s in reference.cube_shapes]
    assert attrs["cube_headers"][0]["samplerate"] == reference.cube_headers[0].samplerate
    assert attrs["cube_sources"] == reference.cube_sources
    assert attrs["orvane_version"] == o.__version__


def test_to_zarr_refuses_an_existing_store_unless_asked_and_a_failure_leaves_the_old_one(saved, tmp_path,
                                                                                         monkeypatch):
    import zarr

    import orvane._zarr

    ds = o.SAMDataset.load(str(saved))
    store = tmp_path / "pool.zarr"
    ds.to_zarr(store)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        ds.to_zarr(store)

    def interrupted(array, dataset, step):
        array[:1] = 0.0
        raise KeyboardInterrupt

    monkeypatch.setattr(orvane._zarr, "_write_rows", interrupted)
    with pytest.raises(KeyboardInterrupt):
        ds.to_zarr(store, overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pool.h5samd", "pool.zarr"]
    np.testing.assert_array_equal(zarr.open_group(str(store), mode="r")["X"][:], ds.X)
    monkeypatch.undo()
    ds.preprocess("normalize", mode="max")
    ds.to_zarr(store, overwrite=True)
    np.testing.assert_array_equal(zarr.open_group(str(store), mode="r")["X"][:], ds.X)


# ---- scikit-learn: statistics fitted on the training rows, echo features -----------------


def test_standardize_is_fitted_on_the_rows_it_is_given_only():
    from sklearn.preprocessing import StandardScaler

    from orvane.sklearn import Preprocess

    rng = np.random.default_rng(0)
    train = rng.normal(5.0, 3.0, size=(50, 16)).astype(np.float32)
    train[:, 3] = 7.0  # no spread: only centred
    test = rng.normal(-4.0, 1.0, size=(20, 16)).astype(np.float32)
    ours = Preprocess("standardize").fit(train)
    theirs = StandardScaler().fit(train.astype(np.float64))
    np.testing.assert_allclose(ours.transform(test), theirs.transform(test.astype(np.float64)), rtol=1e-5, atol=1e-5)
    assert ours.transform(test).dtype == np.float32
    ds = pooled([3, 5, 4])
    rows, _ = ds.split(0.3, seed=1)
    fitted = Preprocess("standardize").fit(ds.X[rows])
    np.testing.assert_allclose(fitted.mean_, ds.stats(rows)["mean"], rtol=1e-9)
    with pytest.raises(ValueError, match="takes no keywords"):
        Preprocess("standardize", window=3).fit(train)


def test_echo_features_transformer_matches_transform_and_names_its_columns():
    from sklearn.base import clone

    from orvane.sklearn import EchoFeatures

    ds = pooled([3, 5])
    X = np.ascontiguousarray(ds.X)
    gate = ("surface", -20.0, 60.0)
    est = clone(EchoFeatures(gate=gate, features=["peak", "tof", "energy"], fs=100.0, threshold=0.3)).fit(X)
    expected = o.SAMDataset.features_of(X, ["peak", "tof", "energy"], gate=gate, fs=100.0, threshold=0.3)
    np.testing.assert_array_equal(est.transform(X), expected)
    assert est.get_feature_names_out().tolist() == ["peak", "tof", "energy"]
    default = EchoFeatures(gate=(0.0, 200.0), fs=100.0).fit(X)
    assert default.get_feature_names_out().tolist() == o.SAMDataset.feature_names(gate=(0.0, 200.0), fs=100.0)
    assert default.transform(X).shape == (len(X), 9)
    with pytest.raises(ValueError, match="needs fs"):
        EchoFeatures(gate=(0.0, 200.0)).fit(X)
