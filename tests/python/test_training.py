"""Training on a pooled dataset: splits by acquisition, the scikit-learn transformers and the PyTorch datasets."""

import multiprocessing
import os

import numpy as np
import pytest

import _orvane as o

WIDTH = 4096  # 64 rows per 1 MiB chunk of X, so a file of 6 cubes has 6 chunks


def labeled_scan(nlines, cols, width, classes, seed):
    """A scan whose rows of class 1 carry a fast oscillation and class 0 a slow one."""
    rng = np.random.default_rng(seed)
    labels = rng.choice(classes, size=nlines * cols).astype(np.int8)
    t = np.arange(width)
    period = np.where(labels[:, None] == 1, 4, 32)
    data = np.round(60 * np.sin(2 * np.pi * t / period) + rng.normal(0, 5, (nlines * cols, width)))
    header = o.SAMHeader(cols, nlines, width, 100.0, 0, 10.0)
    return o.SAMScan.from_data(data.astype(np.int8), header,
                               samlabels=o.SAMLabels(labels, ["healthy", "crack"]))


def pooled(sizes, width=64, classes=(0, 1)):
    return o.SAMDataset([labeled_scan(n, 4, width, classes, seed) for seed, n in enumerate(sizes)])


@pytest.fixture(scope="module")
def pool_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("pool") / "pool.h5samd"
    pooled([16] * 6, width=WIDTH).save(str(path))
    return path


# ---- splits ----------------------------------------------------------------------------


@pytest.mark.parametrize("by", ["cube", "row"])
@pytest.mark.parametrize("stratify", [False, True])
def test_split_covers_every_row_once_and_repeats_with_its_seed(by, stratify):
    ds = pooled([2, 3, 1, 2, 4, 2, 3, 1])
    train, test = ds.split(0.25, by=by, stratify=stratify, seed=7)
    assert np.array_equal(np.sort(np.concatenate([train, test])), np.arange(ds.num_samples))
    assert np.array_equal(ds.train_indices, train) and np.array_equal(ds.test_indices, test) and ds.shuffled
    again = ds.split(0.25, by=by, stratify=stratify, seed=7)
    assert all(np.array_equal(a, b) for a, b in zip(again, (train, test), strict=True))
    others = [ds.split(0.25, by=by, stratify=stratify, seed=s)[1] for s in range(1, 6)]
    assert any(not np.array_equal(t, test) for t in others)
    if by == "cube":
        ids = ds.cube_ids
        assert not set(ids[train]) & set(ids[test])  # no acquisition on both sides
        assert len(set(ids[test])) == 2  # ceil(0.25 * 8 cubes)
    else:
        assert test.size == int(np.ceil(0.25 * ds.num_samples))


def test_split_by_row_stratified_keeps_class_shares_within_one_row():
    ds = pooled([8, 8, 8], classes=(0, 0, 0, 1))
    y = ds.labels.labels
    _, test = ds.split(0.3, by="row", stratify=True, seed=3)
    for label in (0, 1):
        share = np.count_nonzero(y == label) * test.size / y.size
        assert abs(np.count_nonzero(y[test] == label) - share) <= 1


def test_split_by_cube_stratified_picks_cubes_nearer_the_class_shares():
    # Cubes of only class 0, only class 1 and a mix: a stratified test side of two
    # cubes must hold both classes, which a plain draw of two often misses.
    scans = [labeled_scan(4, 4, 16, (c,), seed) for seed, c in enumerate([0, 0, 0, 1, 1, 1])]
    ds = o.SAMDataset(scans)
    y = ds.labels.labels
    for seed in range(10):
        _, test = ds.split(2, stratify=True, seed=seed)
        assert set(y[test]) == {0, 1}


def test_split_by_cube_stratified_lets_the_seed_choose_among_splits_that_keep_the_shares():
    # Cubes of 20 rows with 2 .. 13 rows of class 1: no two alike, so no tie decides.
    scans = []
    for ones in range(2, 14):
        scan = labeled_scan(5, 4, 16, (0,), ones)
        scan.samlabels = o.SAMLabels(np.repeat(np.int8([1, 0]), [ones, 20 - ones]), ["healthy", "crack"])
        scans.append(scan)
    ds = o.SAMDataset(scans)
    y = ds.labels.labels
    assert np.count_nonzero(y == 1) == sum(range(2, 14))
    share = np.count_nonzero(y == 1) / y.size
    tests = set()
    for seed in range(8):
        _, test = ds.split(3, stratify=True, seed=seed)
        tests.add(tuple(np.unique(ds.cube_ids[test])))
        assert abs(np.count_nonzero(y[test] == 1) / test.size - share) <= 0.1
    assert len(tests) >= 4


def test_split_counts_and_groups():
    ds = pooled([1, 2, 3])
    assert ds.groups.dtype == np.int32 and np.array_equal(ds.groups, ds.cube_ids)
    assert np.array_equal(ds.cube_ids, ds.handler_ids)
    _, test = ds.split(1, seed=0)
    assert len(set(ds.cube_ids[test])) == 1
    _, test = ds.split(5, by="row")
    assert test.size == 5


@pytest.mark.parametrize("kwargs, message", [
    ({"test_size": 0.0}, "test_size must be a fraction in (0, 1) or a count of cubes."),
    ({"test_size": 1.0}, "test_size must be a fraction in (0, 1) or a count of cubes."),
    ({"test_size": 3}, "test_size=3 leaves a side without cubes: there are 3 cubes."),
    ({"test_size": 0, "by": "row"}, "test_size=0 leaves a side without rows: there are 24 rows."),
    ({"by": "scan"}, "by must be 'cube' or 'row', not 'scan'."),
])
def test_split_refuses_impossible_requests_and_keeps_the_indices(kwargs, message):
    ds = pooled([2, 2, 2])
    with pytest.raises(ValueError) as error:
        ds.split(**kwargs)
    assert str(error.value) == message
    assert ds.train_indices.size == ds.num_samples and ds.test_indices.size == 0


def test_split_refuses_one_cube_and_stratify_without_labels(tmp_path):
    with pytest.raises(ValueError, match=r"at least two cubes \(one on each side\); the dataset has only 1"):
        pooled([3]).split()
    unlabeled = o.SAMDataset([labeled_scan(2, 2, 8, (0,), 0), labeled_scan(2, 2, 8, (0,), 1)], unsupervised=True)
    with pytest.raises(ValueError, match="stratify=True needs labels"):
        unlabeled.split(stratify=True)
    with pytest.raises(TypeError):
        unlabeled.split(True)


# ---- scikit-learn ------------------------------------------------------------------------

sklearn = pytest.importorskip("sklearn")


def test_transformers_are_clonable_float32_and_match_the_library():
    from sklearn.base import clone

    from orvane.sklearn import Preprocess, SpectralFeatures

    X = pooled([4, 4]).X.astype(np.float64)  # converted to float32 on the way in
    pre = Preprocess("bp", cutoff_low=5e6, cutoff_high=20e6, fs=100e6)
    out = pre.fit_transform(X)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, o.preprocessing.bp(X.astype(np.float32), 5e6, 20e6, 100e6))
    twin = clone(pre)
    assert twin.get_params() == pre.get_params() and twin is not pre
    twin.set_params(strategy="gate", start=8, end=24, cutoff_low=None, cutoff_high=None, fs=None)
    assert twin.fit_transform(X).shape == (X.shape[0], 16)
    assert list(twin.get_feature_names_out()) == [f"x{i}" for i in range(8, 24)]

    features = SpectralFeatures(["centroid", "kurtosis"], nperseg=32)
    Z = features.fit_transform(X)
    assert Z.dtype == np.float32 and Z.shape == (X.shape[0], 2)
    np.testing.assert_array_equal(Z, o.SAMDataset.features_of(X.astype(np.float32), ["centroid", "kurtosis"],
                                                              nperseg=32))
    assert list(features.get_feature_names_out()) == ["centroid", "kurtosis"]
    default = SpectralFeatures().fit(X)
    assert list(default.get_feature_names_out()) == ["centroid", "entropy", "flatness", "energy_ratio", "kurtosis"]
    frame = default.set_output(transform="pandas").transform(X)
    assert list(frame.columns) == list(default.get_feature_names_out())
    np.testing.assert_array_equal(frame.to_numpy(), o.SAMDataset.features_of(X.astype(np.float32)))


@pytest.mark.parametrize("estimator, message", [
    (lambda m: m.Preprocess("smooth"), "Unknown preprocess strategy: 'smooth'"),
    (lambda m: m.Preprocess("lp", window=3), "Strategy 'lp' does not take all of"),
    (lambda m: m.Preprocess("lp", window=3), "window is not among its keywords \\(cutoff, fs\\)"),
    (lambda m: m.Preprocess("bp"), "^Strategy 'bp' needs cutoff_low, cutoff_high, fs; missing: cutoff_low, "
                                   "cutoff_high, fs\\.$"),
    (lambda m: m.Preprocess("bp", cutoff_low=1e6, fs=1e8), "missing: cutoff_high\\.$"),
    (lambda m: m.SpectralFeatures("energy_ratio", critical_freq=0.9), "critical_freq=0.9 is outside \\(0, 0.5\\)"),
    (lambda m: m.SpectralFeatures("loudness"), "Unknown feature 'loudness'"),
    (lambda m: m.SpectralFeatures("kurtosis", nperseg=8), "'nperseg' is used only by"),
])
def test_transformers_refuse_bad_parameters_at_fit(estimator, message):
    import orvane.sklearn

    with pytest.raises(ValueError, match=message):
        estimator(orvane.sklearn).fit(np.zeros((3, 64), np.float32))


def test_pipeline_with_group_k_fold_keeps_cubes_apart():
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GroupKFold, cross_val_score
    from sklearn.pipeline import make_pipeline

    from orvane.sklearn import Preprocess, SpectralFeatures

    ds = pooled([4] * 6, width=128)
    pipe = make_pipeline(Preprocess("normalize", mode="zscore"), SpectralFeatures(["centroid", "flatness"]),
                         LogisticRegression())
    cv = GroupKFold(n_splits=3)
    for train, test in cv.split(ds.X, groups=ds.groups):
        assert not set(ds.groups[train]) & set(ds.groups[test])
    scores = cross_val_score(pipe, ds.X, ds.labels.labels, groups=ds.groups, cv=cv)
    assert scores.min() > 0.9  # the classes differ in frequency, which the centroid sees


# ---- PyTorch ---------------------------------------------------------------------------------

torch = pytest.importorskip("torch")


def test_map_style_dataset_reads_rows_and_labels(pool_file):
    from torch.utils.data import DataLoader

    from orvane.torch import SAMTorchDataset

    ds = o.SAMDataset.load(str(pool_file))
    rows = np.array([5, 300, 17])
    torch_ds = SAMTorchDataset(pool_file, indices=rows, transform=lambda x: x * 2)
    assert len(torch_ds) == 3
    x, y = torch_ds[1]
    assert x.dtype == torch.float32 and y.dtype == torch.int64
    np.testing.assert_array_equal(x.numpy(), 2 * ds.X[300])
    assert int(y) == ds.labels.labels[300]
    x, _ = torch_ds[-1]
    np.testing.assert_array_equal(x.numpy(), 2 * ds.X[17])
    with pytest.raises(IndexError):
        torch_ds[3]
    X, y = next(iter(DataLoader(torch_ds, batch_size=3)))
    np.testing.assert_array_equal(X.numpy(), 2 * ds.X[rows])
    np.testing.assert_array_equal(y.numpy(), ds.labels.labels[rows])


def test_datasets_for_workers_reopen_the_file_they_were_given_after_a_change_of_folder(pool_file, tmp_path,
                                                                                       monkeypatch):
    import pickle

    from orvane.torch import SAMTorchDataset

    monkeypatch.chdir(pool_file.parent)
    torch_ds = SAMTorchDataset(pool_file.name)
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    pooled([4] * 2, width=WIDTH).save(str(decoy / pool_file.name))
    monkeypatch.chdir(decoy)
    in_worker = pickle.loads(pickle.dumps(torch_ds))  # as a spawned worker gets it
    np.testing.assert_array_equal(in_worker[50][0].numpy(), o.SAMDataset.load(str(pool_file)).X[50])


def epoch_of(loader):
    xs, ys, idx = [], [], []
    for X, y, i in loader:
        xs.append(X.numpy())
        ys.append(y.numpy())
        idx.append(i.numpy())
    return np.concatenate(xs), np.concatenate(ys), np.concatenate(idx)


@pytest.mark.parametrize("workers, context", [(0, None), (2, "fork"), (2, "spawn")])
def test_iterable_dataset_visits_every_row_once_per_epoch(pool_file, workers, context):
    from torch.utils.data import DataLoader

    from orvane.torch import SAMIterableDataset, SAMTorchDataset

    reference = o.SAMDataset.load(str(pool_file))
    wanted = np.arange(0, reference.num_samples, 3)
    ds = SAMIterableDataset(pool_file, 16, indices=wanted, seed=5)
    options = {} if context is None else {"multiprocessing_context": multiprocessing.get_context(context)}
    loader = DataLoader(ds, batch_size=None, num_workers=workers, **options)
    X, y, idx = epoch_of(loader)
    assert X.dtype == np.float32 and y.dtype == np.int64 and idx.dtype == np.int64
    assert np.array_equal(np.sort(idx), wanted)
    assert not np.array_equal(idx, wanted)  # shuffled
    np.testing.assert_array_equal(X, reference.X[idx])
    np.testing.assert_array_equal(y, reference.labels.labels[idx])
    if workers:
        # Each worker decompresses only its own chunks.
        chunks = [set(ds.worker_rows(w, workers) // 64) for w in range(workers)]
        assert chunks[0] and chunks[1] and not chunks[0] & chunks[1]
    assert np.array_equal(epoch_of(loader)[2], idx)  # same seed, same epoch
    ds.set_epoch(1)
    assert not np.array_equal(epoch_of(loader)[2], idx)
    if workers == 0:
        mapped = DataLoader(SAMTorchDataset(pool_file), batch_size=64, shuffle=True, num_workers=2,
                            multiprocessing_context=multiprocessing.get_context("spawn"))
        assert sum(len(b[0]) for b in mapped) == reference.num_samples


@pytest.fixture(scope="module")
def partly_labeled_file(tmp_path_factory):
    """Three cubes, class 1 rare, some rows unlabeled (-1)."""
    path = tmp_path_factory.mktemp("partly") / "partly.h5samd"
    scans = [labeled_scan(16, 4, WIDTH, (0, 0, 0, 0, 0, -1, 1), seed) for seed in range(3)]
    o.SAMDataset(scans).save(str(path))
    return path


@pytest.mark.parametrize("kind", ["map", "iterable"])
def test_torch_datasets_select_rows_as_read_rows_does(pool_file, kind):
    from orvane.torch import SAMIterableDataset, SAMTorchDataset

    reference = o.SAMDataset.load(str(pool_file))
    make = (lambda **kw: SAMTorchDataset(pool_file, **kw)) if kind == "map" else \
        (lambda **kw: SAMIterableDataset(pool_file, 8, shuffle=False, **kw))
    mask = np.zeros(reference.num_samples, bool)
    mask[[2, 70, 71, 300]] = True
    ds = make(indices=mask)
    if kind == "map":
        assert len(ds) == 4
        X = np.stack([ds[k][0].numpy() for k in range(4)])
        np.testing.assert_array_equal(X, reference.X[mask])
    else:
        idx = np.concatenate([i.numpy() for _, _, i in ds])
        np.testing.assert_array_equal(np.sort(idx), np.flatnonzero(mask))
    for bad, error in [([0.5, 1.7], TypeError), ([0, reference.num_samples], IndexError), ([-1], IndexError),
                       (mask[:-1], IndexError), ([[0, 1]], ValueError)]:
        with pytest.raises(error):
            make(indices=bad)


def test_unlabeled_rows_get_the_ignore_index_and_items_can_carry_their_row(partly_labeled_file):
    from orvane.torch import SAMIterableDataset, SAMTorchDataset

    labels = o.SAMDataset.load(str(partly_labeled_file)).labels.labels
    unlabeled = np.flatnonzero(labels == -1)
    assert unlabeled.size and (labels != -1).any()
    ds = SAMTorchDataset(partly_labeled_file, return_index=True)
    x, y, row = ds[int(unlabeled[0])]
    assert int(y) == -100 and int(row) == unlabeled[0] and row.dtype == torch.int64
    ds = SAMTorchDataset(partly_labeled_file, indices=unlabeled[:3], ignore_index=255)
    assert [int(ds[k][1]) for k in range(3)] == [255] * 3 and len(ds[0]) == 2
    y = np.concatenate([b[1].numpy() for b in SAMIterableDataset(partly_labeled_file, 32)])
    assert y.dtype == np.int64 and np.count_nonzero(y == -100) == unlabeled.size
    with pytest.raises(TypeError, match="ignore_index must be an int"):
        SAMTorchDataset(partly_labeled_file, ignore_index=-1.5)


def test_iterable_dataset_options_drop_last_transform_and_shuffle_chunks(pool_file):
    from orvane.torch import SAMIterableDataset

    reference = o.SAMDataset.load(str(pool_file))
    ds = SAMIterableDataset(pool_file, 50, drop_last=True, transform=lambda X: X + 1, shuffle_chunks=2, seed=3)
    batches = list(ds)
    assert all(len(X) == 50 for X, _, _ in batches)
    assert sum(len(X) for X, _, _ in batches) == reference.num_samples // 50 * 50
    X, _, idx = batches[0]
    np.testing.assert_array_equal(X.numpy(), reference.X[idx.numpy()] + 1)
    for value, error in [(True, TypeError), (0, ValueError), (1.5, TypeError)]:
        with pytest.raises(error, match="shuffle_chunks"):
            SAMIterableDataset(pool_file, 8, shuffle_chunks=value)
    # Pickled outside a worker's start (e.g. saved), the dataset carries its epoch but shares nothing.
    import pickle

    ds = SAMIterableDataset(pool_file, 8)
    ds.epoch = 3
    copy = pickle.loads(pickle.dumps(ds))
    copy.set_epoch(5)
    assert (ds.epoch, copy.epoch) == (3, 5)


def test_balanced_epochs_draw_every_class_at_the_same_rate(partly_labeled_file):
    from orvane.torch import SAMIterableDataset

    labels = o.SAMDataset.load(str(partly_labeled_file)).labels.labels
    labeled = np.count_nonzero(labels != -1)
    assert np.count_nonzero(labels == 1) * 3 < np.count_nonzero(labels == 0)  # class 1 is rare
    ds = SAMIterableDataset(partly_labeled_file, 16, balanced=True, seed=4)
    epochs = []
    for epoch in range(2):
        ds.set_epoch(epoch)
        y = np.concatenate([b[1].numpy() for b in ds])
        idx = np.concatenate([b[2].numpy() for b in ds])
        np.testing.assert_array_equal(labels[idx], y)
        assert np.count_nonzero(y == 0) == np.count_nonzero(y == 1) == labeled // 2
        assert not (y == -100).any()
        epochs.append(np.sort(idx))
    assert not np.array_equal(*epochs)  # each epoch draws anew
    again = SAMIterableDataset(partly_labeled_file, 16, balanced=True, seed=4)
    again.set_epoch(1)
    np.testing.assert_array_equal(np.sort(np.concatenate([b[2].numpy() for b in again])), epochs[1])
    unlabeled = np.flatnonzero(labels == -1)
    with pytest.raises(ValueError, match="balanced=True needs labeled rows"):
        SAMIterableDataset(partly_labeled_file, 16, indices=unlabeled, balanced=True)


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_set_epoch_reaches_persistent_workers(pool_file, context):
    from torch.utils.data import DataLoader

    from orvane.torch import SAMIterableDataset

    ds = SAMIterableDataset(pool_file, 16, seed=2)
    loader = DataLoader(ds, batch_size=None, num_workers=2, persistent_workers=True,
                        multiprocessing_context=multiprocessing.get_context(context))
    orders = []
    for epoch in range(3):
        ds.set_epoch(epoch)
        orders.append(epoch_of(loader)[2])
    assert all(np.array_equal(np.sort(order), np.arange(ds._file.indices.size)) for order in orders)
    assert not np.array_equal(orders[0], orders[1]) and not np.array_equal(orders[1], orders[2])
    # The same epochs in fresh workers give the same orders.
    fresh = DataLoader(ds, batch_size=None, num_workers=2,
                       multiprocessing_context=multiprocessing.get_context(context))
    ds.set_epoch(1)
    np.testing.assert_array_equal(epoch_of(fresh)[2], orders[1])


def test_spawned_workers_exit_without_leaking_bound_objects(pool_file, tmp_path):
    import subprocess
    import sys
    import textwrap

    script = tmp_path / "spawned.py"
    script.write_text(textwrap.dedent(f"""
        import multiprocessing
        from torch.utils.data import DataLoader
        from orvane.torch import SAMIterableDataset, SAMTorchDataset
        if __name__ == "__main__":
            spawn = multiprocessing.get_context("spawn")
            for ds, size in [(SAMIterableDataset({str(pool_file)!r}, 64), None),
                             (SAMTorchDataset({str(pool_file)!r}), 64)]:
                for _ in DataLoader(ds, batch_size=size, num_workers=2, multiprocessing_context=spawn):
                    pass
    """))
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"  # this looks for the module's own report
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr
    assert "nanobind: leaked" not in result.stderr, result.stderr
