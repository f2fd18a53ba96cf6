"""Growing a pooled dataset: per-cube provenance and appending acquisitions to a .h5samd file."""

import hashlib
import os
import pickle
import signal
import subprocess
import sys
import time
import warnings

import h5py
import numpy as np
import pytest

import _orvane as o


def write_scan(path, nlines, cols, scanlen, labels, names=("healthy", "crack"), seed=0, samplerate=100.0, **extra):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    # One time axis for every input (another one is pooled with a warning); the resolution differs.
    header = o.SAMHeader(cols, nlines, scanlen, samplerate, 70, 10.0 + seed, extra=extra or None)
    scan = o.SAMScan.from_data(data, header, samlabels=o.SAMLabels(np.asarray(labels, np.int8), list(names)))
    scan.to_h5sam(str(path))
    return str(path)


@pytest.fixture
def inputs(tmp_path):
    """Four acquisitions: two of scan length 1000 (different label spaces), one unlabeled, one longer."""
    return {
        "a": write_scan(tmp_path / "a.h5sam", 30, 8, 1000, np.arange(240) % 2, seed=1, operator="kim"),
        "b": write_scan(tmp_path / "b.h5sam", 20, 8, 1000, np.arange(160) % 3, ("healthy", "void", "crack"), seed=2),
        "c": write_scan(tmp_path / "c.h5sam", 2, 4, 1000, [-1] * 8, seed=3),
        "long": write_scan(tmp_path / "long.h5sam", 3, 8, 1300, np.arange(24) % 2, ("healthy", "Crack"), seed=4),
    }


def file_view(path):
    """Everything a reader sees in a dataset file, provenance included (times aside)."""
    ds = o.SAMDataset.load(str(path))
    sources = [None if s is None else (s["path"], s["digest"], s["library_version"]) for s in ds.cube_sources]
    labels = None if ds.labels is None else (ds.labels.labels.tolist(), ds.dataset_label_names)
    return ds.X, labels, ds.cube_shapes, ds.cube_resolutions, ds.scanlens, ds.unsupervised, sources, ds.cube_headers


def assert_same_dataset(path, reference):
    got, want = file_view(path), file_view(reference)
    np.testing.assert_array_equal(got[0], want[0])
    assert got[1:] == want[1:]


# ---- provenance ----------------------------------------------------------------------------


def test_conversion_records_each_cubes_origin_and_gives_the_source_scans_back(inputs, tmp_path):
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["b"], inputs["long"]], str(out), pad_value=0.5)
    for mmap in (False, True):
        ds = o.SAMDataset.load(str(out), mmap=mmap)
        assert ds.cube_ids.dtype == np.int32 and np.bincount(ds.cube_ids).tolist() == [240, 160, 24]
        for i, name in enumerate(["a", "b", "long"]):
            source = o.SAMScan(inputs[name])
            assert ds.cube_headers[i] == source.header
            assert ds.cube_sources[i]["path"] == inputs[name]
            assert ds.cube_sources[i]["digest"] == expected_digest(source)
            back = ds.get_cube_scan(i)
            np.testing.assert_array_equal(back.data, source.data)  # padding removed
            assert back.header == source.header
            assert back.samlabels.labels.tolist() == source.samlabels.labels.tolist()
            assert back.samlabels.label_names == source.samlabels.label_names  # the source's own label space
        assert not ds.loaded or not mmap
    with h5py.File(out, "r") as f:  # plain HDF5 items beside the format's own
        group = f["provenance"]
        assert [s.decode() for s in group["source"][()]] == [inputs["a"], inputs["b"], inputs["long"]]
        assert group["headers/0"].attrs["operator"] == "kim" and group["headers/2"].attrs["scanlen"] == 1300
        assert [s.decode() for s in group["label_names/1"][()]] == ["healthy", "void", "crack"]
        assert group["library_version"][0].decode() == o.__version__
        assert group["converted_at"][0].decode().endswith("Z")
        assert f["pad_value"][()] == np.float32(0.5)


FIELDS = ["scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated", "quality", "mode",
          "transducer_in", "transducer_through", "cellid", "downsample_factor"]


def expected_digest(scan):
    """SHA-256 of the signal bytes, then each header field and extra entry as name, NUL, type tag and value."""
    h = hashlib.sha256(np.ascontiguousarray(scan.data).tobytes())
    entries = [(name, getattr(scan.header, name)) for name in FIELDS] + sorted(scan.header.extra.items())
    for name, value in entries:
        h.update(name.encode() + b"\0")
        if isinstance(value, bool):
            h.update(bytes([2, value]))
        elif isinstance(value, int):
            h.update(bytes([0]) + np.int64(value).tobytes())
        elif isinstance(value, float):
            h.update(bytes([1]) + np.float64(value).tobytes())
        else:
            h.update(bytes([3]) + np.uint64(len(value.encode())).tobytes() + value.encode())
    return h.hexdigest()


def test_digest_covers_the_signals_and_the_header(inputs, tmp_path):
    scan = o.SAMScan(inputs["a"])
    copies = []
    for change in [lambda s: None, lambda s: setattr(s.header, "tzero", 99),
                   lambda s: s.data.__setitem__((3, 4), s.data[3, 4] ^ 1)]:
        changed = o.SAMScan(inputs["a"])
        change(changed)
        copies.append(changed)
    digests = [d["digest"] for d in o.SAMDataset([scan, *copies]).cube_sources]
    assert digests[0] == digests[1] and len(set(digests)) == 3
    assert digests == [expected_digest(s) for s in [scan, *copies]]
    out = tmp_path / "one.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(out))
    assert o.SAMDataset.load(str(out)).cube_sources[0]["digest"] == digests[0]  # same digest from file or memory


def test_file_without_provenance_loads_as_before(inputs, tmp_path):
    out = tmp_path / "old.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["b"]], str(out))
    with h5py.File(out, "a") as f:
        del f["provenance"], f["pad_value"]
    ds = o.SAMDataset.load(str(out))
    assert ds.cube_headers == [None, None] and ds.cube_sources == [None, None]
    assert ds.cube_ids.tolist() == [0] * 240 + [1] * 160
    back = ds.get_cube_scan(1)  # a header made of what the dataset knows
    assert (back.header.nlines, back.header.scanspline, back.header.scanlen) == (20, 8, 1000)
    assert back.header.resolution == 12.0 and back.samlabels.label_names == ds.dataset_label_names
    np.testing.assert_array_equal(back.data, o.SAMScan(inputs["b"]).data)


def test_get_cube_scan_refuses_rows_that_are_no_longer_samples(inputs):
    ds = o.SAMDataset([o.SAMScan(inputs["a"]), o.SAMScan(inputs["b"])])
    with pytest.raises(IndexError, match="cube index out of range"):
        ds.get_cube_scan(2)
    ds.preprocess("normalize")
    with pytest.raises(ValueError, match=r"is not an integer in the int8 range .* \(X no longer holds"):
        ds.get_cube_scan(0)


def test_save_and_save_features_keep_the_provenance(inputs, tmp_path):
    ds = o.SAMDataset([o.SAMScan(inputs["a"]), o.SAMScan(inputs["long"])])
    out = tmp_path / "saved.h5samd"
    ds.save(str(out))
    loaded = o.SAMDataset.load(str(out), mmap=True)
    assert loaded.cube_sources == ds.cube_sources and loaded.cube_headers == ds.cube_headers
    loaded.transform(["kurtosis"])
    loaded.save_features(str(out))
    assert o.SAMDataset.load(str(out)).cube_sources == ds.cube_sources


def test_pickled_dataset_keeps_its_origin(inputs, tmp_path):
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(out))
    for mmap in (False, True):
        again = pickle.loads(pickle.dumps(o.SAMDataset.load(str(out), mmap=mmap), protocol=5))
        assert again.cube_sources == o.SAMDataset.load(str(out)).cube_sources
        assert again.cube_headers[0] == o.SAMScan(inputs["a"]).header
    assert again.append([inputs["b"]]) == 1 and again.num_samples == 400  # still knows its file


# ---- append --------------------------------------------------------------------------------


@pytest.mark.parametrize("first, added", [
    (["a"], ["b", "c"]),          # fits the width: stored chunks copied as they are
    (["a", "b"], ["long"]),       # a longer scan: every row re-padded
    (["long"], ["a"]),            # a shorter scan padded to the stored width
])
def test_append_equals_converting_everything_at_once(inputs, tmp_path, first, added):
    grown, whole = tmp_path / "grown.h5samd", tmp_path / "whole.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs[k] for k in first], str(grown), pad_value=-2.0)
    ds = o.SAMDataset.load(str(grown), mmap=True)
    steps = []
    # An unlabeled input ("c") joins a labeled dataset only when the labels are dropped, as converting does.
    unsupervised = True if "c" in added else None
    assert ds.append([inputs[k] for k in added], progress=lambda done, total: steps.append((done, total)),
                     unsupervised=unsupervised) == len(added)
    assert steps == [(k + 1, len(added)) for k in range(len(added))] * 2  # inputs read, then written
    assert not ds.loaded and ds.num_samples == sum(c[0] * c[1] for c in ds.cube_shapes)
    o.io.convert_h5sam_to_h5samd([inputs[k] for k in first + added], str(whole), pad_value=-2.0,
                                 unsupervised=unsupervised)
    assert_same_dataset(grown, whole)
    np.testing.assert_array_equal(ds.read_rows(np.arange(ds.num_samples)), o.SAMDataset.load(str(whole)).X)


def test_append_copies_stored_chunks_without_inflating_them(inputs, tmp_path):
    grown = tmp_path / "grown.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["b"]], str(grown))
    with h5py.File(grown, "r") as f:
        chunk_rows = f["X"].chunks[0]
        stored = [f["X"].id.read_direct_chunk((k * chunk_rows, 0)) for k in range(400 // chunk_rows)]
    o.SAMDataset.load(str(grown)).append([inputs["c"]], unsupervised=True)
    with h5py.File(grown, "r") as f:
        assert f["X"].chunks[0] == chunk_rows
        assert [f["X"].id.read_direct_chunk((k * chunk_rows, 0)) for k in range(len(stored))] == stored


def test_append_drops_features_and_refuses_datasets_not_from_a_file(inputs, tmp_path):
    out = tmp_path / "pool.h5samd"
    ds = o.SAMDataset([o.SAMScan(inputs["a"])])
    with pytest.raises(ValueError, match="not loaded from a .h5samd file"):
        ds.append([inputs["b"]])
    ds.Z = np.ones((ds.num_samples, 2), np.float32)
    ds.save(str(out))
    loaded = o.SAMDataset.load(str(out))
    loaded.append([inputs["b"]])
    assert loaded.Z is None and o.SAMDataset.load(str(out)).Z is None
    assert loaded.train_indices.size == 400 and loaded.cube_sources[0]["path"] == inputs["a"]


@pytest.mark.parametrize("mmap", [False, True])
def test_append_after_a_change_of_folder_grows_the_file_it_was_loaded_from(inputs, tmp_path, monkeypatch, mmap):
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(tmp_path / "pool.h5samd"))
    other = tmp_path / "other"
    other.mkdir()
    o.io.convert_h5sam_to_h5samd([inputs["c"]], str(other / "pool.h5samd"))
    untouched = (other / "pool.h5samd").read_bytes()
    monkeypatch.chdir(tmp_path)
    ds = o.SAMDataset.load("pool.h5samd", mmap=mmap)
    monkeypatch.chdir(other)
    assert ds.append([inputs["b"]]) == 1
    assert (other / "pool.h5samd").read_bytes() == untouched
    assert ds.cube_shapes == [(30, 8), (20, 8)] and ds.num_samples == 400
    assert o.SAMDataset.load(str(tmp_path / "pool.h5samd")).cube_shapes == [(30, 8), (20, 8)]


def test_a_cube_rebuilt_from_a_dataset_is_not_the_file_its_provenance_names(inputs, tmp_path):
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(tmp_path / "pool.h5samd"))
    for mmap in (False, True):
        back = o.SAMDataset.load(str(tmp_path / "pool.h5samd"), mmap=mmap).get_cube_scan(0)
        assert back.path == inputs["a"] and back.source_file is None


@pytest.mark.parametrize("unsupervised", [False, None])
def test_a_labeled_dataset_refuses_an_unlabeled_input_unless_the_labels_are_dropped(inputs, tmp_path, unsupervised):
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(out))
    before = out.read_bytes()
    ds = o.SAMDataset.load(str(out))
    with pytest.raises(ValueError) as error:
        ds.append([inputs["b"], inputs["c"]], unsupervised=unsupervised)
    assert str(error.value) == ("Cube 2 is unlabeled but dataset is supervised. Either set unsupervised=true or "
                                f"ensure all cubes have labels. Unlabeled input: {inputs['c']}")
    assert out.read_bytes() == before and ds.num_samples == 240 and ds.labels is not None
    ds.append([inputs["c"]], unsupervised=True)
    assert ds.unsupervised and ds.labels is None


def test_an_unsupervised_dataset_grows_by_the_conversion_rule(inputs, tmp_path):
    out = tmp_path / "pool.h5samd"
    with pytest.warns(UserWarning, match=f"^Inputs without labels: {inputs['c']}; the dataset is unsupervised"):
        o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["c"]], str(out))
    ds = o.SAMDataset.load(str(out))
    ds.append([inputs["b"]])
    assert ds.unsupervised and ds.labels is None and len(ds.cube_shapes) == 3


def test_duplicates_are_skipped_refused_or_kept(inputs, tmp_path):
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(out))
    ds = o.SAMDataset.load(str(out))
    before = out.read_bytes()
    with pytest.warns(UserWarning, match=r"a\.h5sam is already in the dataset \(cube 0, same SHA-256 digest\)"):
        assert ds.append([inputs["a"]]) == 0
    assert out.read_bytes() == before  # nothing to add: the file is not rewritten
    with pytest.raises(ValueError, match=r"a\.h5sam duplicates cube 0 of the dataset \(SHA-256 [0-9a-f]{64}\)"):
        ds.append([inputs["b"], inputs["a"]], duplicates="error")
    assert out.read_bytes() == before
    with pytest.warns(UserWarning, match=r"b\.h5sam is already in the dataset \(cube 1"):
        assert ds.append([inputs["b"], inputs["b"]]) == 1  # a repeat within one call
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ds.append([inputs["a"]], duplicates="keep") == 1
    assert [s["path"] for s in ds.cube_sources] == [inputs["a"], inputs["b"], inputs["a"]]
    with pytest.raises(ValueError, match="duplicates must be 'skip', 'error' or 'keep', not 'ignore'"):
        ds.append([inputs["c"]], duplicates="ignore")


@pytest.mark.parametrize("pool", ["build", "convert", "append"])
def test_pooling_scans_of_another_sampling_rate_warns_naming_the_rates_or_is_refused_when_strict(
        inputs, tmp_path, pool):
    fast = write_scan(tmp_path / "fast.h5sam", 2, 4, 1000, np.arange(8) % 2, seed=5, samplerate=500.0)
    out = tmp_path / "pool.h5samd"
    if pool == "append":
        o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["b"]], str(out))
    before = out.read_bytes() if out.exists() else None

    def run(strict):
        if pool == "build":
            return o.SAMDataset([o.SAMScan(inputs["a"]), o.SAMScan(inputs["b"]), o.SAMScan(fast)], strict=strict)
        if pool == "convert":
            o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["b"], fast], str(out), strict=strict)
        else:
            o.SAMDataset.load(str(out)).append([fast], strict=strict)
        return o.SAMDataset.load(str(out))

    message = (r"^The cubes are sampled at different rates, so a column of X is not one time for every row: "
               rf"100 MHz \(cube 0, {inputs['a']}, and 1 more\), 500 MHz \(cube 2, {fast}\)\. Each cube's rate "
               r"and tzero stay in cube_headers\.")
    with pytest.raises(ValueError, match=message):
        run(strict=True)
    assert (out.read_bytes() if out.exists() else None) == before  # nothing written
    with pytest.warns(UserWarning, match=message + r" Pass strict=True to refuse such a pool\.$"):
        pooled = run(strict=False)
    assert [h.samplerate for h in pooled.cube_headers] == [100.0, 100.0, 500.0]
    assert [h.tzero for h in pooled.cube_headers] == [70, 70, 70]


APPENDER = r"""
import sys, time
import _orvane as o
ds = o.SAMDataset.load(sys.argv[1], mmap=True)
print("ready", flush=True)
began = time.monotonic()
ds.append(sys.argv[2:])
print("done", time.monotonic() - began, flush=True)
"""


def test_killed_append_leaves_the_previous_file_valid(inputs, tmp_path):
    big = write_scan(tmp_path / "big.h5sam", 400, 50, 1000, np.arange(20000) % 2, seed=9)
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(out))
    before = out.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(o.__file__), os.environ.get("PYTHONPATH", "")]))
    for delay in (0.0, 0.1, 0.2, 0.4):
        child = subprocess.Popen([sys.executable, "-c", APPENDER, str(out), big], stdout=subprocess.PIPE, text=True,
                                 env=env)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.communicate()
        # The previous file untouched, or (killed after the rename) the whole new one.
        if out.read_bytes() != before:
            assert o.SAMDataset.load(str(out)).num_samples == 20240
            out.write_bytes(before)
        assert o.SAMDataset.load(str(out)).num_samples == 240
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".h5samd") and name != "pool.h5samd"]


@pytest.mark.parametrize("positions", [(255, 256), (128, 383), (2, 300)])
def test_get_cube_scan_never_wraps_a_source_name_position_into_another_label(inputs, tmp_path, positions):
    # A provenance whose label list puts the cube's classes past position 127
    # cannot give their values in its own label space: the cube keeps the
    # dataset's (and a name that fits keeps its source value).
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["b"]], str(out))  # healthy, void, crack
    names = ["healthy"] + [f"filler-{k}" for k in range(1, 400)]
    names[positions[0]], names[positions[1]] = "void", "crack"
    with h5py.File(out, "a") as f:
        del f["provenance/label_names/0"]
        f["provenance/label_names/0"] = np.array([n.encode() for n in names])
    for mmap in (False, True):
        ds = o.SAMDataset.load(str(out), mmap=mmap)
        back = ds.get_cube_scan(0).samlabels
        got = [back.label_names[v] if v >= 0 else "unlabeled" for v in back.labels.tolist()]
        want = [ds.dataset_label_names[v] for v in ds.labels.labels.tolist()]
        assert got == want


@pytest.mark.parametrize("mmap", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("passage", [lambda ds: ds, lambda ds: pickle.loads(pickle.dumps(ds)), lambda ds: ds.copy()],
                         ids=["loaded", "pickled", "copied"])
def test_a_loaded_dataset_saved_again_records_what_its_rows_are_padded_with(inputs, tmp_path, mmap, passage):
    first = tmp_path / "first.h5samd"
    o.SAMDataset([o.SAMScan(inputs["a"]), o.SAMScan(inputs["long"])], pad_value=0.5).save(str(first))
    loaded = o.SAMDataset.load(str(first), mmap=mmap)
    assert loaded.pad_value == 0.0  # a loaded dataset reads 0
    again = tmp_path / "again.h5samd"
    passage(loaded).save(str(again))
    with h5py.File(again, "r") as f:
        assert f["pad_value"][()] == np.float32(0.5)
        assert (f["X"][:240, 1000:] == 0.5).all()  # the rows it describes
    o.SAMDataset.load(str(again)).append([inputs["b"]])
    with h5py.File(again, "r") as f:
        assert f["pad_value"][()] == np.float32(0.5) and (f["X"][-160:, 1000:] == 0.5).all()


def _provenance_as_a_dataset(f):
    del f["provenance"]
    f["provenance"] = np.arange(3)


def _integer_digests(f):
    del f["provenance/digest"]
    f["provenance/digest"] = np.arange(2)


def _source_label_names_not_utf8(f):
    del f["provenance/label_names/1"]
    f["provenance/label_names/1"] = np.array([b"healthy", b"v\xffid"])


def _header_as_a_dataset(f):
    del f["provenance/headers/0"]
    f["provenance/headers/0"] = np.arange(3)


@pytest.mark.parametrize("damage, item", [
    (_provenance_as_a_dataset, "provenance: 'provenance' is not a group"),
    (_integer_digests, "provenance/digest: expected a string dataset"),
    (_source_label_names_not_utf8, "provenance/label_names/1: '1'[1] is not UTF-8 text"),
    (_header_as_a_dataset, "provenance/headers/0: '0' is not a group"),
])
def test_a_damaged_provenance_leaves_the_dataset_readable_and_only_the_duplicate_check_refused(
        inputs, tmp_path, capsys, damage, item):
    from orvane import cli

    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"], inputs["b"]], str(out))
    whole = o.SAMDataset.load(str(out))
    with h5py.File(out, "a") as f:
        damage(f)
    for mmap in (False, True):
        with pytest.warns(UserWarning, match="the provenance cannot be read and is left out") as caught:
            ds = o.SAMDataset.load(str(out), mmap=mmap)
        assert any(item in str(w.message) for w in caught), [str(w.message) for w in caught]
        assert ds.cube_sources == [None, None] and ds.cube_headers == [None, None]
        np.testing.assert_array_equal(ds.X, whole.X)
        assert ds.labels.labels.tolist() == whole.labels.labels.tolist()
        assert ds.get_cube_scan(1).data.shape == (160, 1000)
    with pytest.warns(UserWarning):
        assert cli.main(["info", str(out)]) == 0
    before = out.read_bytes()
    for duplicates in ("skip", "error"):
        with pytest.warns(UserWarning), pytest.raises(RuntimeError, match="cannot be checked for duplicates"):
            o.SAMDataset.load(str(out)).append([inputs["c"]], duplicates=duplicates)
    assert out.read_bytes() == before
    with pytest.warns(UserWarning):
        grown = o.SAMDataset.load(str(out))
        assert grown.append([inputs["c"]], duplicates="keep", unsupervised=True) == 1
    assert grown.num_samples == 408 and grown.cube_sources[:2] == [None, None]
    assert grown.cube_sources[2]["path"] == inputs["c"]


def _label_names_not_utf8(path):
    with h5py.File(path, "a") as f:
        del f["label_names"]
        f["label_names"] = np.array([b"healthy", b"cr\xe9ck"])  # Latin-1, not UTF-8


@pytest.mark.parametrize("read", [
    lambda p: o.SAMDataset.load(p), lambda p: o.SAMDataset.load(p, mmap=True), lambda p: o.io.read_h5samd(p),
])
def test_label_names_that_are_not_utf8_are_refused_when_the_file_is_read(inputs, tmp_path, read):
    out = str(tmp_path / "pool.h5samd")
    o.io.convert_h5sam_to_h5samd([inputs["a"]], out)
    _label_names_not_utf8(out)
    with pytest.raises(RuntimeError, match=r"'label_names'\[1\] is not UTF-8 text"):
        read(out)


@pytest.mark.parametrize("read", [lambda p: o.SAMScan(p), lambda p: o.SAMScan(p, mmap=True).load(),
                                  lambda p: o.io.read_h5sam(p)])
def test_scan_label_names_that_are_not_utf8_are_refused_when_the_file_is_read(inputs, read):
    _label_names_not_utf8(inputs["a"])
    with pytest.raises(RuntimeError, match=r"'label_names'\[1\] is not UTF-8 text"):
        read(inputs["a"])


def test_a_pad_value_that_is_no_number_is_named_and_refused_only_by_append(inputs, tmp_path):
    out = tmp_path / "pool.h5samd"
    o.io.convert_h5sam_to_h5samd([inputs["a"]], str(out), pad_value=0.5)
    with h5py.File(out, "a") as f:
        del f["pad_value"]
        f["pad_value"] = "0.5"
    with pytest.warns(UserWarning, match="'pad_value' must hold a number, not a string; it is left out"):
        ds = o.SAMDataset.load(str(out))
    with pytest.warns(UserWarning), pytest.raises(RuntimeError, match="'pad_value' must hold a number, not a string"):
        ds.append([inputs["long"]])


@pytest.mark.parametrize("test_size", [2**70, -2**70, 2**64])
def test_split_sizes_beyond_64_bits_are_value_errors(inputs, test_size):
    ds = o.SAMDataset([o.SAMScan(inputs["a"]), o.SAMScan(inputs["b"])])
    with pytest.raises(ValueError, match=f"test_size={test_size} does not fit a 64-bit count"):
        ds.split(test_size)
