"""Files larger than memory: row reads of lazy scans, lazy datasets, read_rows, the batch loader,
save_features and transform, checked against the eager paths and against h5py on the same file."""

import json
import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
import scipy.signal

import _orvane as o

# Rows of 3000 float32 samples: 87 rows per 1 MiB chunk, so a small file already has many chunks.
CUBES = [(20, 30, 3000), (15, 22, 2400), (9, 10, 2800)]
NAMES = ("healthy", "void", "crack")


def make_cube(nlines, cols, scanlen, seed, labelled=True):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, (nlines * cols, scanlen), dtype=np.int8)
    header = o.SAMHeader(cols, nlines, scanlen, 200.0, 0, 10.0)
    labels = (o.SAMLabels(rng.integers(0, 3, nlines * cols, dtype=np.int8), list(NAMES)) if labelled
              else o.SAMLabels.create_unlabeled(nlines * cols))
    return o.SAMScan.from_data(data, header, samlabels=labels)


@pytest.fixture(scope="module")
def dataset_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pool")
    paths = []
    for i, shape in enumerate(CUBES):
        paths.append(str(folder / f"cube{i}.h5sam"))
        make_cube(*shape, seed=i).to_h5sam(paths[-1])
    out = str(folder / "pool.h5samd")
    o.io.convert_h5sam_to_h5samd(paths, out, pad_value=0.5)
    with h5py.File(out, "r") as f:
        X, labels = f["X"][()], f["labels"][()]
    assert X.shape == (1020, 3000) and len(range(0, 1020, 87)) == 12  # 12 chunks, the last one partial
    return out, X, labels


@pytest.fixture
def lazy(dataset_file):
    return o.SAMDataset.load(dataset_file[0], mmap=True)


@pytest.fixture
def both(dataset_file):
    """A loaded and a lazy dataset of the same file."""
    return o.SAMDataset.load(dataset_file[0]), o.SAMDataset.load(dataset_file[0], mmap=True)


# ---- lazy scans ---------------------------------------------------------------------------------------------


def test_lazy_scan_rows_are_read_from_the_file_without_loading(tmp_path):
    path = str(tmp_path / "s.h5sam")
    scan = make_cube(20, 30, 3000, seed=7)
    data = scan.data.copy()
    scan.to_h5sam(path)
    lazy = o.SAMScan(path, mmap=True)
    np.testing.assert_array_equal(lazy[599], data[599])
    np.testing.assert_array_equal(lazy[-1], data[-1])
    np.testing.assert_array_equal(lazy[13, 29], data[13 * 30 + 29])
    np.testing.assert_array_equal(lazy.read_rows(300, 250), data[300:550])  # across a chunk boundary
    assert lazy.read_rows(600, 0).shape == (0, 3000)
    assert not lazy.loaded
    row = lazy[5]
    row[:] = 0  # a copy: neither the file nor a later read changes
    np.testing.assert_array_equal(lazy[5], data[5])
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(lazy.read_rows(0, 600), f["data"][()])
    for bad in (lambda: lazy[600], lambda: lazy[20, 0], lambda: lazy.read_rows(599, 2), lambda: lazy.read_rows(601, 0)):
        with pytest.raises(IndexError, match="scan index out of range"):
            bad()
    assert not lazy.loaded
    # The same reads on the loaded scan.
    np.testing.assert_array_equal(scan.read_rows(300, 250), data[300:550])


@pytest.mark.parametrize("axis, index, rows", [
    ("line", 0, lambda data: data[0:30]),
    ("line", 19, lambda data: data[570:600]),
    ("col", 0, lambda data: data[0::30]),
    ("col", 29, lambda data: data[29::30]),
])
def test_grid_sections_are_the_signals_of_one_line_or_column(tmp_path, axis, index, rows):
    path = str(tmp_path / "s.h5sam")
    scan = make_cube(20, 30, 300, seed=3)
    scan.to_h5sam(path)
    lazy = o.SAMScan(path, mmap=True)
    for source in (scan, lazy):
        np.testing.assert_array_equal(source._grid_section(axis, index), rows(scan.data))
    assert not lazy.loaded


def test_a_grid_line_is_read_from_its_own_chunks_only(tmp_path):
    path = str(tmp_path / "s.h5sam")
    scan = make_cube(40, 50, 3000, seed=4)  # chunks of a few hundred signals
    scan.to_h5sam(path)
    with h5py.File(path, "r") as f:
        chunk_rows = f["data"].chunks[0]
        last = f["data"].id.get_num_chunks() - 1
        info = f["data"].id.get_chunk_info(last)
    with open(path, "r+b") as f:  # the last chunk becomes garbage
        f.seek(info.byte_offset)
        f.write(b"\xff" * info.size)
    lazy = o.SAMScan(path, mmap=True)
    first_damaged_line = last * chunk_rows // 50
    np.testing.assert_array_equal(lazy._grid_section("line", 0), scan.data[:50])
    assert first_damaged_line > 0
    with pytest.raises(RuntimeError, match="read_h5sam_rows"):
        lazy._grid_section("line", 39)
    with pytest.raises(RuntimeError, match="read_h5sam_rows"):
        lazy._grid_section("col", 0)  # every column crosses the damaged chunk


@pytest.mark.parametrize("axis, index, error, message", [
    ("line", 20, IndexError, r"^line 20 lies outside the grid \(0 to 19\)$"),
    ("col", -1, IndexError, r"^col -1 lies outside the grid \(0 to 29\)$"),
    ("row", 0, ValueError, r"^axis must be 'line' or 'col', got 'row'$"),
])
def test_grid_sections_refuse_what_is_not_a_line_or_column_of_the_grid(tmp_path, axis, index, error, message):
    scan = make_cube(20, 30, 50, seed=3)
    with pytest.raises(error, match=message):
        scan._grid_section(axis, index)


# ---- lazy datasets --------------------------------------------------------------------------------------------


def test_lazy_dataset_reads_everything_but_X(dataset_file, both):
    path, X, _ = dataset_file
    eager, lazy = both
    assert eager.loaded and not lazy.loaded
    assert (lazy.num_samples, lazy.maxlen) == X.shape
    assert lazy.cube_shapes == eager.cube_shapes and lazy.scanlens == eager.scanlens
    assert lazy.cube_resolutions == eager.cube_resolutions
    np.testing.assert_array_equal(lazy.labels.labels, eager.labels.labels)
    np.testing.assert_array_equal(lazy.train_indices, np.arange(len(X)))
    np.testing.assert_array_equal(lazy.handler_ids, eager.handler_ids)
    assert lazy.class_distribution() == eager.class_distribution()
    assert not lazy.loaded
    view = lazy.X
    assert lazy.loaded
    np.testing.assert_array_equal(view, X)
    del lazy
    np.testing.assert_array_equal(view, X)  # the view keeps the loaded buffer alive


@pytest.mark.parametrize("first_use", ["X", "get_cube_X", "_preprocess", "copy", "save"])
def test_first_use_of_X_loads_it(dataset_file, tmp_path, first_use):
    d = o.SAMDataset.load(dataset_file[0], mmap=True)
    uses = {"X": lambda: d.X, "get_cube_X": lambda: d.get_cube_X(1), "_preprocess": lambda: d._preprocess("detrend"),
            "copy": d.copy, "save": lambda: d.save(str(tmp_path / "saved.h5samd"))}
    result = uses[first_use]()
    assert d.loaded
    if first_use == "copy":
        assert result.loaded
        np.testing.assert_array_equal(result.X, dataset_file[1])
    if first_use == "save":
        np.testing.assert_array_equal(o.SAMDataset.load(str(tmp_path / "saved.h5samd")).X, dataset_file[1])


@pytest.mark.parametrize("name, error", [("missing.h5samd", RuntimeError), ("pool.h5", ValueError)])
def test_lazy_load_refuses_what_the_eager_load_refuses(tmp_path, name, error):
    for load in (o.SAMDataset.load, o.io.read_h5samd):
        with pytest.raises(error) as lazy_error:
            load(str(tmp_path / name), mmap=True)
        with pytest.raises(error) as eager_error:
            load(str(tmp_path / name))
        assert str(lazy_error.value) == str(eager_error.value)


def test_a_lazy_dataset_pickles_as_its_path(dataset_file):
    import pickle
    lazy = o.SAMDataset.load(dataset_file[0], mmap=True)
    again = pickle.loads(pickle.dumps(lazy))
    assert not again.loaded and not lazy.loaded and again.num_samples == 1020
    np.testing.assert_array_equal(again.X, dataset_file[1])


def test_convert_from_paths_with_mmap_returns_a_lazy_dataset(tmp_path):
    paths = []
    for i, shape in enumerate(CUBES[:2]):
        paths.append(str(tmp_path / f"c{i}.h5sam"))
        make_cube(*shape, seed=10 + i).to_h5sam(paths[-1])
    out = str(tmp_path / "c.h5samd")
    lazy = o.SAMDataset.convert_from_paths(paths, out, mmap=True)
    assert not lazy.loaded and lazy.num_samples == 20 * 30 + 15 * 22
    np.testing.assert_array_equal(lazy.X, o.SAMDataset.convert_from_paths(paths, out).X)


def test_a_storage_error_while_loading_leaves_the_dataset_lazy(tmp_path, dataset_file):
    path = str(tmp_path / "cut.h5samd")
    with open(dataset_file[0], "rb") as f:
        content = f.read()
    with open(path, "wb") as f:
        f.write(content)
    lazy = o.SAMDataset.load(path, mmap=True)
    with open(path, "r+b") as f:  # the open file loses most of its chunks
        f.truncate(len(content) // 3)
    with pytest.raises(RuntimeError, match=r"^read_h5samd\(" + path + r"\): "):
        _ = lazy.X
    assert not lazy.loaded and lazy.num_samples == 1020


@pytest.mark.parametrize("layout", [
    dict(),                                                     # contiguous
    dict(chunks=(50, 100), compression="gzip"),                 # chunks that cut rows
    dict(chunks=(40, 700), dtype=np.float64, compression="gzip"),  # another element type
    dict(chunks=(40, 700)),                                     # whole rows, unfiltered
    dict(chunks=(40, 700), compression="gzip", shuffle=True),   # two filters
    dict(chunks=(40, 700), compression="gzip", partial=True),   # chunks never written
], ids=["contiguous", "cut-rows", "float64", "unfiltered", "shuffle-gzip", "unwritten-chunks"])
def test_lazy_reads_of_files_from_other_writers(tmp_path, layout):
    path = str(tmp_path / "other.h5samd")
    X = np.random.default_rng(0).normal(size=(333, 700)).astype(np.float32)
    partial = layout.pop("partial", False)
    with h5py.File(path, "w") as f:
        dataset = f.create_dataset("X", shape=X.shape, dtype=layout.pop("dtype", np.float32), **layout)
        if partial:
            X[40:200] = 0  # chunks 1 to 4 are never written: they read as the fill value
            dataset[:40], dataset[200:] = X[:40], X[200:]
        else:
            dataset[...] = X
    lazy = o.SAMDataset.load(path, mmap=True)
    idx = np.random.default_rng(1).integers(0, 333, 200)
    np.testing.assert_array_equal(lazy.read_rows(idx), X[idx])
    for x, _, i in lazy.batches(64, seed=0):
        np.testing.assert_array_equal(x, X[i])
    lazy.transform(["kurtosis", "flatness"], batch_size=100)
    assert not lazy.loaded
    eager = o.SAMDataset.load(path)
    eager.transform(["kurtosis", "flatness"], batch_size=100)
    np.testing.assert_array_equal(lazy.Z, eager.Z)
    np.testing.assert_array_equal(lazy.X, X)


def test_a_damaged_chunk_is_a_runtime_error_in_every_reader(tmp_path, dataset_file):
    path = str(tmp_path / "damaged.h5samd")
    with open(dataset_file[0], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with h5py.File(path, "r") as f:
        chunk = f["X"].id.get_chunk_info(3)  # rows 261 .. 347
    with open(path, "r+b") as f:
        f.seek(chunk.byte_offset + chunk.size // 2)
        f.write(bytes(range(256)) * 4)
    lazy = o.SAMDataset.load(path, mmap=True)
    message = r"^read_h5samd\(" + path + r"\): "
    np.testing.assert_array_equal(lazy.read_rows([0, 1019]), dataset_file[1][[0, 1019]])
    for call in (lambda: lazy.read_rows([300]), lambda: lazy.transform(["kurtosis"]),
                 lambda: list(lazy.batches(100, seed=4))):
        with pytest.raises(RuntimeError, match=message):
            call()
    iterator = lazy.batches(1020, shuffle=False)
    with pytest.raises(RuntimeError, match=message):
        next(iterator)
    assert list(iterator) == [] and lazy.Z is None and not lazy.loaded


# ---- read_rows ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("indices", [
    np.array([5, 1019, 0, 5, 87, 86, 600, 5]),   # any order, repeats, chunk edges, the partial last chunk
    np.arange(1020)[::-1],
    np.array([], dtype=np.int64),
    [3, 2, 1],                                   # a list
    np.array([7, 700], dtype=np.int32),          # another integer type
], ids=["mixed", "all-reversed", "empty", "list", "int32"])
def test_read_rows_equal_h5py_on_loaded_and_lazy_datasets(dataset_file, both, indices):
    X = dataset_file[1]
    expected = X[np.asarray(indices, dtype=np.int64)]
    for d in both:
        rows = d.read_rows(indices)
        assert rows.dtype == np.float32 and rows.shape == (len(expected), X.shape[1])
        np.testing.assert_array_equal(rows, expected)
    assert not both[1].loaded


def test_read_rows_never_alias_the_dataset(both):
    for d in both:
        rows = d.read_rows([4, 4])
        rows[0, 0] = 1e9
        assert rows[1, 0] != 1e9 and d.read_rows([4])[0, 0] != 1e9
    assert both[0].X[4, 0] != 1e9


@pytest.mark.parametrize("indices, error, message", [
    ([3, 1020, -1], IndexError, r"^index 1020 is out of range for 1020 rows$"),
    ([-1, 2000], IndexError, r"^index -1 is out of range for 1020 rows$"),
    ([[1, 2]], ValueError, r"^indices must be a 1-D array of row numbers, not 2-D\.$"),
    (3, ValueError, r"^indices must be a 1-D array of row numbers, not 0-D\.$"),
    ([0.5, 1.0], TypeError, r"^indices must hold integers\.$"),
    (np.ones(1019, bool), IndexError, r"^indices: a boolean mask must have one element per row: 1020 rows, 1019 "),
])
def test_read_rows_refuses_bad_indices(both, indices, error, message):
    for d in both:
        with pytest.raises(error, match=message):
            d.read_rows(indices)
        with pytest.raises(error, match=message):
            d.batches(10, indices=indices)


def test_a_boolean_mask_selects_its_rows_in_read_rows_and_batches(both, dataset_file):
    X = dataset_file[1]
    mask = np.zeros(1020, bool)
    mask[[3, 90, 91, 1019]] = True
    for d in both:
        np.testing.assert_array_equal(d.read_rows(mask), X[mask])
        idx = np.concatenate([i for _, _, i in d.batches(3, indices=mask, seed=1)])
        np.testing.assert_array_equal(np.sort(idx), np.flatnonzero(mask))
        assert d.read_rows(np.zeros(1020, bool)).shape == (0, 3000)


# ---- batches --------------------------------------------------------------------------------------------------


def epoch(d, batch_size=100, **kwargs):
    return list(d.batches(batch_size, **kwargs))


@pytest.mark.parametrize("kwargs", [dict(shuffle=True, seed=1), dict(shuffle=True, seed=2, shuffle_chunks=1),
                                    dict(shuffle=False), dict(shuffle=True, seed=3, drop_last=True)])
def test_an_epoch_yields_every_requested_row_once_in_full_batches(dataset_file, lazy, kwargs):
    X, labels = dataset_file[1], dataset_file[2]
    batches = epoch(lazy, **kwargs)
    sizes = [len(idx) for _, _, idx in batches]
    if kwargs.get("drop_last"):
        assert sizes == [100] * 10
    else:
        assert sizes == [100] * 10 + [20]
    seen = np.concatenate([idx for _, _, idx in batches])
    if not kwargs.get("drop_last"):
        np.testing.assert_array_equal(np.sort(seen), np.arange(1020))
    if not kwargs["shuffle"]:
        np.testing.assert_array_equal(seen, np.arange(1020))
    for x, y, idx in batches:
        assert x.dtype == np.float32 and y.dtype == np.int8 and idx.dtype == np.int64
        np.testing.assert_array_equal(x, X[idx])
        np.testing.assert_array_equal(y, labels[idx])
    assert not lazy.loaded


def test_same_seed_same_batches_on_loaded_and_lazy_datasets(both):
    eager, lazy = both
    first = epoch(lazy, seed=11)
    for again in (epoch(lazy, seed=11), epoch(eager, seed=11)):
        for (x1, y1, i1), (x2, y2, i2) in zip(first, again, strict=True):
            np.testing.assert_array_equal(i1, i2)
            np.testing.assert_array_equal(x1, x2)
            np.testing.assert_array_equal(y1, y2)
    other = np.concatenate([idx for _, _, idx in epoch(lazy, seed=12)])
    assert not np.array_equal(other, np.concatenate([idx for _, _, idx in first]))


def test_shuffling_mixes_rows_within_groups_of_chunks(lazy):
    # One chunk per group: the rows of each chunk come together, in a random order.
    idx = np.concatenate([i for _, _, i in epoch(lazy, batch_size=100, seed=5, shuffle_chunks=1)])
    chunks = idx // 87
    runs = [chunks[0]] + [c for prev, c in zip(chunks, chunks[1:], strict=False) if c != prev]
    assert sorted(runs) == list(range(12)) and runs != sorted(runs)  # each chunk once, chunks in a random order
    assert not np.array_equal(idx[:87], np.sort(idx[:87]))


def test_batches_over_given_indices_and_train_indices(dataset_file, lazy):
    X = dataset_file[1]
    chosen = np.array([1000, 3, 3, 500, 86, 87])
    batches = epoch(lazy, batch_size=4, indices=chosen, shuffle=False)
    np.testing.assert_array_equal(np.concatenate([i for _, _, i in batches]), chosen)
    np.testing.assert_array_equal(batches[1][0], X[[86, 87]])
    lazy.train_indices = [7, 9, 11]
    assert sorted(np.concatenate([i for _, _, i in epoch(lazy, seed=0)])) == [7, 9, 11]
    iterator = lazy.batches(2, drop_last=True)
    assert len(iterator) == 1 and iter(iterator) is iterator
    assert len(list(iterator)) == 1 and list(iterator) == []


def test_batches_of_an_unsupervised_dataset_have_no_labels(tmp_path):
    path = str(tmp_path / "u.h5samd")
    o.SAMDataset([make_cube(4, 5, 300, seed=3, labelled=False)]).save(path)
    for d in (o.SAMDataset.load(path), o.SAMDataset.load(path, mmap=True)):
        (x, y, idx), = epoch(d, batch_size=20, seed=0)
        assert y is None and sorted(idx) == list(range(20))


def test_batches_hold_their_own_data(dataset_file, both):
    X = dataset_file[1]
    for d in both:
        iterator = d.batches(500, shuffle=False)
        first = next(iterator)
        d._preprocess("normalize")  # replaces X (loads the lazy one)
        x, _, idx = next(iterator)
        np.testing.assert_array_equal(first[0], X[:500])
        np.testing.assert_array_equal(x, X[idx])
        del d
        assert len(next(iterator)[2]) == 20


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.batches(0), ValueError, r"^batch_size must be at least 1\.$"),
    (lambda d: d.batches(4, shuffle_chunks=0), ValueError, r"^shuffle_chunks must be at least 1\.$"),
    (lambda d: d.batches(4, indices=[[1]]), ValueError, r"1-D"),
    (lambda d: d.batches(4, indices=[2, 1020]), IndexError, r"^index 1020 is out of range for 1020 rows$"),
])
def test_batches_refuse_bad_arguments(lazy, call, error, message):
    with pytest.raises(error, match=message):
        call(lazy)


# ---- save_features --------------------------------------------------------------------------------------------


def stored_items(path):
    """The datasets of the root group (the provenance group is checked where it is tested)."""
    with h5py.File(path, "r") as f:
        return {name: (f[name][()], f[name].chunks, f[name].compression) for name in f
                if isinstance(f[name], h5py.Dataset)}


def test_save_features_replaces_Z_and_V_and_keeps_everything_else(tmp_path, dataset_file):
    path = str(tmp_path / "f.h5samd")
    with open(dataset_file[0], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    before = stored_items(path)
    lazy = o.SAMDataset.load(path, mmap=True)
    lazy.Z = np.arange(1020 * 3, dtype=np.float32).reshape(1020, 3)
    lazy.V = np.ones((1020, 2), np.float32)
    lazy.save_features(path)
    assert not lazy.loaded
    after = stored_items(path)
    assert set(after) == set(before) | {"Z", "V"}
    for name, (value, chunks, compression) in before.items():
        np.testing.assert_array_equal(after[name][0], value)
        assert after[name][1:] == (chunks, compression)
    np.testing.assert_array_equal(after["Z"][0], lazy.Z)
    assert after["Z"][1:] == ((1020, 3), "gzip")
    reloaded = o.SAMDataset.load(path)
    np.testing.assert_array_equal(reloaded.V, lazy.V)
    lazy.V = None
    lazy.save_features(path)
    assert set(stored_items(path)) == set(before) | {"Z"}
    np.testing.assert_array_equal(lazy.X, before["X"][0])  # the lazy handle still reads the same rows


@pytest.mark.parametrize("target, error, message", [
    ("f.h5", ValueError, r"^Path must end with \.h5samd$"),
    ("missing.h5samd", RuntimeError, r"^save_features\(.*missing\.h5samd\): no such file$"),
    ("other.h5samd", ValueError, r"^save_features\(.*other\.h5samd\): X of the file has 20 rows, the dataset 1020$"),
    ("scan.h5samd", RuntimeError, r"^save_features\(.*scan\.h5samd\): the file holds no X$"),
    ("text.h5samd", RuntimeError, r"^save_features\(.*text\.h5samd\): "),
])
def test_save_features_refusals_change_nothing_on_disk(tmp_path, dataset_file, target, error, message):
    with open(dataset_file[0], "rb") as src:
        (tmp_path / "f.h5samd").write_bytes(src.read())
    o.SAMDataset([make_cube(4, 5, 30, seed=1)]).save(str(tmp_path / "other.h5samd"))
    make_cube(4, 5, 30, seed=1).to_h5sam(str(tmp_path / "scan.h5sam"))
    os.rename(tmp_path / "scan.h5sam", tmp_path / "scan.h5samd")
    (tmp_path / "text.h5samd").write_text("not a dataset")
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    d = o.SAMDataset.load(dataset_file[0], mmap=True)
    d.Z = np.zeros((1020, 1), np.float32)
    with pytest.raises(error, match=message):
        d.save_features(str(tmp_path / target))
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before


# ---- transform ------------------------------------------------------------------------------------------------


def test_transform_matches_welch_and_the_utils_features(dataset_file, both):
    X = dataset_file[1]
    eager, lazy = both
    lazy.transform(batch_size=300, fs=200.0, nperseg=128)
    eager.transform(batch_size=1000, fs=200.0, nperseg=128)
    assert not lazy.loaded and lazy.Z.shape == (1020, 5) and lazy.Z.dtype == np.float32
    np.testing.assert_array_equal(lazy.Z, eager.Z)  # batch size and laziness change nothing
    rows = X[::50]
    freqs, psd = scipy.signal.welch(rows, 200.0, window="hann", nperseg=128, noverlap=64, detrend=False)
    freqs, psd = freqs.astype(np.float32), psd.astype(np.float32)
    expected = np.stack([o.utils.spectral_centroid(freqs, psd), o.utils.spectral_entropy(psd, 2.0),
                         o.utils.spectral_flatness(psd), o.utils.spectral_energy_ratio(freqs, psd, 50.0),
                         o.utils.kurt(rows)], axis=1)
    np.testing.assert_allclose(lazy.Z[::50], expected, rtol=2e-4)


def test_transform_with_chosen_features_and_defaults(both):
    eager, _ = both
    eager.transform(["kurtosis", "centroid"], entropy_base=None)
    assert eager.Z.shape == (1020, 2) and eager.num_features == 2
    centroid = eager.Z[:, 1]
    assert np.all((centroid > 0) & (centroid < 0.5))  # cycles per sample without fs
    eager.transform("flatness")
    assert eager.Z.shape == (1020, 1)


@pytest.mark.parametrize("kwargs, message", [
    (dict(features=["centroid", "spin"]), r"^Unknown feature 'spin'; accepted: 'centroid', 'entropy', 'flatness', "
                                           r"'energy_ratio', 'kurtosis', 'peak', 'polarity', 'tof', 'energy'\.$"),
    (dict(features=["entropy", "entropy"]), r"^Feature 'entropy' is requested twice\.$"),
    (dict(window=3), r"^Unknown keyword 'window' for transform; accepted: 'features', 'batch_size', 'fs', "),
    (dict(features=["kurtosis"], fs=100.0), r"^'fs' is used only by the spectral features"),
    (dict(features=["centroid"], critical_freq=0.1), r"^'critical_freq' is used only by 'energy_ratio'"),
    (dict(features=["flatness"], entropy_base=10.0), r"^'entropy_base' is used only by 'entropy'"),
    (dict(batch_size=0), r"^batch_size must be at least 1\.$"),
    (dict(fs=-1.0), r"^fs must be a positive finite number\.$"),
    (dict(nperseg=5000), r"^nperseg must be between 1 and maxlen \(3000\)\.$"),
    (dict(nperseg=64, noverlap=64), r"^noverlap must be less than nperseg\.$"),
    (dict(nperseg=-1), r"^nperseg must be a non-negative integer, got -1$"),
    (dict(noverlap=2**70), r"^noverlap must be a non-negative integer, got 1180591620717411303424$"),
    (dict(features=[]), r"^features is empty: name at least one feature, or pass None for all$"),
    (dict(nperseg="64"), r"^nperseg must be an int, not '64'$"),
    (dict(fs="fast"), r"^fs must be a number, not 'fast'$"),
    (dict(features=["energy_ratio"], critical_freq=100.0),
     r"^critical_freq=100 is outside \(0, 0\.5\), the band up to the Nyquist frequency of fs=1 \(fs not given: "
     r"cycles per sample\)\.$"),
    (dict(critical_freq=0.0), r"^critical_freq=0 is outside \(0, 0\.5\)"),
    (dict(fs=500.0, critical_freq=250.0), r"^critical_freq=250 is outside \(0, 250\), the band up to the Nyquist "
                                          r"frequency of fs=500\.$"),
    (dict(fs=500.0, critical_freq=-1.0), r"^critical_freq=-1 is outside \(0, 250\)"),
    (dict(gate="surface"), r"^gate='surface' needs length \(samples per window\)\.$"),
])
def test_transform_refusals_leave_Z_unchanged(lazy, kwargs, message):
    lazy.Z = np.ones((1020, 1), np.float32)
    with pytest.raises((ValueError, TypeError), match=message):
        lazy.transform(**kwargs)
    np.testing.assert_array_equal(lazy.Z, np.ones((1020, 1), np.float32))


def test_features_of_a_lazy_dataset_stored_without_loading_X(tmp_path, dataset_file):
    path = str(tmp_path / "cli.h5samd")
    with open(dataset_file[0], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    d = o.SAMDataset.load(path, mmap=True)
    d.transform()
    d.save_features(path)
    assert not d.loaded
    np.testing.assert_array_equal(o.SAMDataset.load(path, mmap=True).Z, d.Z)


# ---- memory bound ---------------------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    import _orvane as o

    def hwm_kb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    path = sys.argv[1]
    d = o.SAMDataset.load(path, mmap=True)
    rows = d.read_rows(np.arange(4))  # first use of every code path before the mark
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = hwm_kb()
    total, seen = 0, 0
    for x, y, idx in d.batches(256, seed=0):
        total += len(idx)
        seen += int(idx.sum())
    epoch_kb = hwm_kb() - start
    picked = d.read_rows(np.random.default_rng(0).integers(0, d.num_samples, 4096))
    d.transform(batch_size=1024)
    d.save_features(path)
    print(json.dumps(dict(rows=total, seen=seen, loaded=d.loaded, epoch_mb=epoch_kb / 1024,
                          peak_mb=(hwm_kb() - start) / 1024, picked_mb=picked.nbytes / 2**20)))
""")


@pytest.mark.skipif(os.environ.get("ORVANE_SANITIZER_RUN") == "1",
                    reason="the sanitizers' allocator holds freed memory, so resident size says nothing here")
def test_an_epoch_over_a_file_far_larger_than_the_memory_it_may_use(tmp_path):
    # X of 240 MB (60000 rows x 1000 samples); the loader, read_rows, transform and save_features together
    # may grow the resident size by 64 MB at most.
    inputs = []
    t = np.arange(1000, dtype=np.float32)
    for i in range(4):
        rng = np.random.default_rng(i)
        centre = rng.uniform(200, 800, size=(15000, 1)).astype(np.float32)
        signals = np.rint(90 * np.sin(0.35 * t) * np.exp(-(((t - centre) / 40.0) ** 2))).astype(np.int8)
        header = o.SAMHeader(150, 100, 1000, 200.0, 0, 10.0)
        inputs.append(str(tmp_path / f"in{i}.h5sam"))
        o.SAMScan.from_data(signals, header).to_h5sam(inputs[-1])
    path = str(tmp_path / "big.h5samd")
    o.io.convert_h5sam_to_h5samd(inputs, path)
    for p in inputs:
        os.remove(p)
    with h5py.File(path, "r") as f:
        assert f["X"].shape == (60000, 1000)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["rows"] == 60000 and result["seen"] == 60000 * 59999 // 2 and not result["loaded"]
    assert result["epoch_mb"] < 40, result
    assert result["peak_mb"] < 64, result


CONVERSION_CHILD = textwrap.dedent("""
    import json, sys
    import _orvane as o

    def hwm_kb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    out, inputs = sys.argv[1], sys.argv[2:]
    o.io.convert_h5sam_to_h5samd(inputs[:1], out)  # first use of every code path before the mark
    # The peak of this process alone: the resource module's ru_maxrss of a
    # child started by a large process begins at that parent's peak.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = hwm_kb()
    o.io.convert_h5sam_to_h5samd(inputs, out)
    print(json.dumps(dict(peak_mb=(hwm_kb() - start) / 1024)))
""")


@pytest.mark.skipif(os.environ.get("ORVANE_SANITIZER_RUN") == "1",
                    reason="the sanitizers' allocator holds freed memory, so resident size says nothing here")
def test_a_conversion_holds_about_two_inputs_whatever_ran_before(tmp_path):
    # 8 inputs of 4000 x 1000 int8 signals (X of 128 MB): the conversion holds two inputs' signals and a
    # slab of padded rows at a time, in a child of a process that has just peaked far above that.
    inputs = []
    for i in range(8):
        signals = np.random.default_rng(i).integers(-20, 20, (4000, 1000), dtype=np.int8)
        inputs.append(str(tmp_path / f"in{i}.h5sam"))
        o.SAMScan.from_data(signals, o.SAMHeader(40, 100, 1000, 200.0, 0, 10.0)).to_h5sam(inputs[-1])
    np.ones(300 * 2**20 // 8)[:] = 1.0  # this process peaks at +300 MB
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CONVERSION_CHILD, str(tmp_path / "out.h5samd"), *inputs],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["peak_mb"] < 48, done.stdout
