"""orvane.dask: conversion on a cluster (and on local threads) and dask arrays over X."""

import copy
import os
import pickle
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

import _orvane
import orvane
import orvane.dask as odask

# Rows not a multiple of the chunk rows (1 MiB / (4 * 300) = 873), inputs that
# straddle chunk borders, label names in different orders, one input shorter.
INPUTS = [(30, 40, 300, ["healthy", "void", "crack"]), (7, 9, 260, ["healthy", "crack"]),
          (25, 41, 300, ["healthy", "delamination"])]


def write_inputs(folder: Path, labelled=True):
    rng = np.random.default_rng(7)
    paths = []
    for i, (nlines, cols, scanlen, names) in enumerate(INPUTS):
        header = _orvane.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=200.0, tzero=10 * i,
                                   resolution=20.0 + i)
        values = rng.integers(0, len(names), nlines * cols).astype(np.int8) if labelled or i != 1 else \
            np.full(nlines * cols, -1, np.int8)
        data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
        scan = _orvane.SAMScan.from_data(data, header, samlabels=_orvane.SAMLabels(values, names))
        path = folder / f"in{i}.h5sam"
        scan.to_h5sam(str(path))
        paths.append(str(path))
    return paths


def provenance_items(f):
    """The provenance datasets of a file but the conversion times."""
    items = {}
    f["provenance"].visititems(lambda name, item: items.setdefault(name, item) if name != "converted_at" else None)
    return items


def assert_same_file(expected: Path, got: Path):
    with h5py.File(expected, "r") as a, h5py.File(got, "r") as b:
        assert sorted(a) == sorted(b)
        pa, pb = provenance_items(a), provenance_items(b)
        assert sorted(pa) == sorted(pb)
        for name in pa:
            assert dict(pa[name].attrs) == dict(pb[name].attrs), name
            if isinstance(pa[name], h5py.Dataset):
                np.testing.assert_array_equal(pa[name][()], pb[name][()], err_msg=name)
        for name in a:
            if name == "provenance":
                continue
            x, y = a[name], b[name]
            assert (x.dtype, x.shape, x.chunks, x.compression, x.compression_opts) == \
                (y.dtype, y.shape, y.chunks, y.compression, y.compression_opts), name
            np.testing.assert_array_equal(x[()], y[()], err_msg=name)
        assert a["X"].chunks[0] < a["X"].shape[0]  # several chunks, so the ranges really split


def leftovers(folder: Path):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


@pytest.fixture
def shrink_tasks(monkeypatch):
    # A few chunks per task, so that tasks begin and end inside inputs.
    monkeypatch.setattr(odask, "_TASK_BYTES", 2 * 873 * 300 * 4)


@pytest.mark.parametrize("pad_value, unsupervised, labelled, files_per_task", [
    (0.0, None, True, 1),
    (-1.5, None, False, 2),   # one unlabeled input: unsupervised output, labels still merged
    (3.0, True, True, 5),
])
def test_threaded_conversion_writes_the_serial_file(tmp_path, shrink_tasks, pad_value, unsupervised, labelled,
                                                    files_per_task):
    paths = write_inputs(tmp_path, labelled)
    _orvane.io.convert_h5sam_to_h5samd(paths, str(tmp_path / "serial.h5samd"), pad_value, unsupervised)
    odask.convert(paths, tmp_path / "threads.h5samd", pad_value=pad_value, unsupervised=unsupervised,
                  files_per_task=files_per_task)
    assert_same_file(tmp_path / "serial.h5samd", tmp_path / "threads.h5samd")


@pytest.mark.skipif(os.environ.get("ORVANE_SANITIZER_RUN") == "1",
                    reason="worker processes do not start under the sanitizer's preloaded runtime")
def test_cluster_conversion_and_dask_array_match_the_serial_results(tmp_path, shrink_tasks, monkeypatch):
    distributed = pytest.importorskip("distributed")
    # Workers are new processes: they find the module where this process found it.
    roots = [str(Path(_orvane.__file__).parent), str(Path(orvane.__file__).parent.parent)]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(roots + [os.environ.get("PYTHONPATH", "")]))
    paths = write_inputs(tmp_path)
    serial = tmp_path / "serial.h5samd"
    _orvane.io.convert_h5sam_to_h5samd(paths, str(serial), 0.25)
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        odask.convert(paths, tmp_path / "cluster.h5samd", client=client, pad_value=0.25, files_per_task=2)
        assert_same_file(serial, tmp_path / "cluster.h5samd")

        X = odask.read_X(tmp_path / "cluster.h5samd")
        expected = _orvane.io.read_h5samd(str(serial)).X
        assert X.shape == expected.shape and X.dtype == np.float32
        assert all(rows % 873 == 0 for rows in X.chunks[0][:-1])  # whole chunks per block
        peaks = X.map_blocks(lambda block: np.abs(block).max(axis=1, keepdims=True), chunks=(X.chunks[0], (1,)))
        np.testing.assert_array_equal(peaks.compute(), np.abs(expected).max(axis=1, keepdims=True))
        # A failing task reaches the caller and leaves no file.
        os.remove(paths[2])
        with pytest.raises(RuntimeError, match="in2.h5sam"):
            odask.convert(paths, tmp_path / "failed.h5samd", client=client)
    assert not (tmp_path / "failed.h5samd").exists() and leftovers(tmp_path) == []


def test_read_X_selects_like_numpy(tmp_path, shrink_tasks):
    paths = write_inputs(tmp_path)
    target = tmp_path / "pool.h5samd"
    odask.convert(paths, target, pad_value=1.0)
    X = odask.read_X(str(target))
    expected = _orvane.io.read_h5samd(str(target)).X
    assert len(X.chunks[0]) > 1
    for key in [np.s_[:], np.s_[5:3000:7, 10:20], np.s_[[0, 2000, 1]], np.s_[-1], np.s_[10:10], np.s_[::-400, 5]]:
        np.testing.assert_array_equal(X[key].compute(scheduler="threads"), expected[key], err_msg=str(key))


def test_refused_and_failed_conversions_leave_the_target_as_it_was(tmp_path):
    paths = write_inputs(tmp_path)
    target = tmp_path / "pool.h5samd"
    target.write_bytes(b"old contents")
    with pytest.raises(ValueError, match="Output path must end with .h5samd"):
        odask.convert(paths, tmp_path / "pool.h5")
    with pytest.raises(ValueError, match="Input path must be a .h5sam file: x.h5"):
        odask.convert(paths + ["x.h5"], target)
    with pytest.raises(ValueError, match="files_per_task"):
        odask.convert(paths, target, files_per_task=0)
    Path(paths[1]).write_bytes(b"not an HDF5 file")
    with pytest.raises(RuntimeError, match=r"read_h5sam\(.*in1.h5sam\)"):
        odask.convert(paths, target)
    assert target.read_bytes() == b"old contents" and leftovers(tmp_path) == []
    assert not (tmp_path / "pool.h5").exists()


def test_planned_write_refuses_chunks_that_do_not_fit_the_plan(tmp_path):
    paths = write_inputs(tmp_path)
    target = str(tmp_path / "pool.h5samd")
    summaries = [_orvane.io.summarize_h5sam(p) for p in paths]
    plan = _orvane.io.plan_conversion(paths, target, summaries)
    assert (plan.total, plan.maxlen, plan.chunk_rows) == (1200 + 63 + 1025, 300, 873)
    runs = [_orvane.io.pack_conversion_chunks(plan, 0.0, 0, 1)]  # one chunk of three
    with pytest.raises(RuntimeError, match="packed chunks do not match"):
        _orvane.io.write_planned_h5samd(target, plan, runs)

    def interrupted():
        yield _orvane.io.pack_conversion_chunks(plan, 0.0, 0, 2)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _orvane.io.write_planned_h5samd(target, plan, interrupted())
    assert not os.path.exists(target) and leftovers(tmp_path) == []
    with pytest.raises(ValueError, match="chunk range out of bounds"):
        _orvane.io.pack_conversion_chunks(plan, 0.0, 2, 2)
    for name, value in [("maxlen", 100), ("first_rows", [0, 5, 10])]:  # rows would not fit; inputs overlap
        changed = copy.copy(plan)
        setattr(changed, name, value)
        with pytest.raises(ValueError, match="conversion plan is inconsistent"):
            _orvane.io.pack_conversion_chunks(changed, 0.0, 0, 1)


def test_summaries_and_plans_pickle_with_every_member(tmp_path):
    paths = write_inputs(tmp_path)
    summary = pickle.loads(pickle.dumps(_orvane.io.summarize_h5sam(paths[0])))
    assert (summary.signals, summary.scanlen, summary.shape) == (1200, 300, (30, 40))
    plan = _orvane.io.plan_conversion(paths, str(tmp_path / "pool.h5samd"), [summary] + [
        _orvane.io.summarize_h5sam(p) for p in paths[1:]])
    back = pickle.loads(pickle.dumps(plan))
    for name in ["inputs", "first_rows", "signals", "total", "maxlen", "chunk_rows", "chunk_count", "unsupervised",
                 "cube_shapes", "cube_resolutions", "scanlens"]:
        assert getattr(back, name) == getattr(plan, name), name
    assert back.labels.labels.tolist() == plan.labels.labels.tolist() and len(plan.layout().labels) == 0


def test_missing_dask_is_named_with_an_install_hint(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "dask.array", None)  # as if it were not installed
    with pytest.raises(ImportError, match=r"pip install 'orvane\[dask\]'"):
        odask.read_X(tmp_path / "pool.h5samd")
    with pytest.raises(ImportError, match=r"pip install 'orvane\[dask\]'"):
        odask.convert([str(tmp_path / "in.h5sam")], tmp_path / "pool.h5samd")
