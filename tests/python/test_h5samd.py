"""The .h5samd file: saving and loading datasets, its layout, reading partial files and conversion."""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _orvane as o
from test_dataset import make_scan


def write_scan(path, *args, **kwargs):
    make_scan(*args, **kwargs).to_h5sam(str(path))
    return str(path)


@pytest.fixture
def supervised():
    scans = [make_scan(2, 3, 5, labels=[0, 1, 1, 0, 1, 0], seed=1),
             make_scan(1, 4, 3, labels=[1, 1, 0, 0], names=("healthy", "void"), seed=2)]
    return o.SAMDataset(scans, pad_value=0.5)


def assert_same_contents(a, b):
    np.testing.assert_array_equal(a.X, b.X)
    assert a.cube_shapes == b.cube_shapes
    assert a.cube_resolutions == b.cube_resolutions
    assert a.scanlens == b.scanlens
    assert a.unsupervised == b.unsupervised
    assert (a.labels is None) == (b.labels is None)
    if a.labels is not None:
        np.testing.assert_array_equal(a.labels.labels, b.labels.labels)
        assert a.labels.label_names == b.labels.label_names


def folder_listing(folder):
    return sorted(os.listdir(folder))


# ---- save and load ----------------------------------------------------------------------


def test_save_and_load_keep_the_stored_members_and_reset_the_rest(tmp_path, supervised):
    supervised.train_indices = [3, 1]
    supervised.test_indices = [0]
    supervised.shuffled = True
    supervised.Z = np.arange(20, dtype=np.float32).reshape(10, 2)
    supervised.V = np.ones((10, 3), np.float32)
    path = str(tmp_path / "d.h5samd")
    supervised.save(path)
    loaded = o.SAMDataset.load(path=path)

    assert_same_contents(loaded, supervised)
    np.testing.assert_array_equal(loaded.Z, supervised.Z)
    np.testing.assert_array_equal(loaded.V, supervised.V)
    assert loaded.pad_value == 0.0
    np.testing.assert_array_equal(loaded.train_indices, np.arange(10))
    assert loaded.test_indices.size == 0
    assert loaded.shuffled is False
    reread = o.io.read_h5samd(path)
    assert isinstance(reread, o.SAMDataset)
    assert_same_contents(reread, supervised)


def test_unsupervised_file_stores_unlabeled_rows_and_loads_without_labels(tmp_path):
    ds = o.SAMDataset([make_scan(2, 2, 4, labels=[0, 1, 0, 1])], unsupervised=True)
    path = str(tmp_path / "u.h5samd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["labels"][()], np.full(4, -1, np.int8))
        assert f["label_names"].shape == (0,)
        assert f["unsupervised"][()] == 1
    loaded = o.SAMDataset.load(path)
    assert loaded.unsupervised and loaded.labels is None


def test_zero_width_matrices_round_trip(tmp_path, supervised):
    supervised.Z = np.zeros((10, 0), np.float32)
    supervised.V = np.zeros((10, 0), np.float32)
    path = str(tmp_path / "e.h5samd")
    supervised.save(path)
    loaded = o.SAMDataset.load(path)
    assert loaded.Z.shape == (10, 0) and loaded.V.shape == (10, 0)
    assert loaded.num_features == 0


# A NUL byte ends the path the file system sees: "out\0.h5samd" would be "out".
@pytest.mark.parametrize("name", ["out.h5", "out.h5samd.bak", ".h5samd", "out\0.h5samd"])
def test_paths_without_the_extension_are_refused_before_any_file_exists(tmp_path, supervised, name):
    path = str(tmp_path / name)
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        supervised.save(path)
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        o.SAMDataset.load(path)
    assert folder_listing(tmp_path) == []


def test_suffix_letter_case_is_ignored_by_every_reader_and_writer(tmp_path, supervised, inputs):
    upper = str(tmp_path / "OUT.H5SAMD")
    supervised.save(upper)
    assert o.SAMDataset.load(upper).X.shape == supervised.X.shape
    renamed = [str(tmp_path / f"IN{i}.H5Sam") for i in range(len(inputs))]
    for source, target in zip(inputs, renamed, strict=True):
        os.replace(source, target)
    o.io.convert_h5sam_to_h5samd(renamed, str(tmp_path / "pool.h5SAMd"))
    assert [o.io.file_kind(p) for p in ["a.H5SAM", "a.h5samD", "a.h5", ".h5sam", "a.h5sam.bak"]] == [
        "h5sam", "h5samd", "", "", ""]


def test_reading_a_missing_file_names_the_operation_and_path(tmp_path):
    path = str(tmp_path / "missing.h5samd")
    with pytest.raises(RuntimeError, match=r"^read_h5samd\(" + path.replace(".", r"\.") + r"\): "):
        o.SAMDataset.load(path)


# ---- layout -------------------------------------------------------------------------------


def test_layout_types_shapes_and_chunks(tmp_path):
    ds = o.SAMDataset([make_scan(2, 5, 1000, labels=[0] * 10)])
    ds.Z = np.zeros((10, 300000), np.float32)
    ds.V = np.zeros((10, 1000), np.float32)
    path = str(tmp_path / "layout.h5samd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        assert list(f.attrs) == []
        for name, rows in [("X", 10), ("Z", 1), ("V", 10)]:
            assert f[name].dtype == np.float32
            assert f[name].chunks == (rows, f[name].shape[1])
            assert f[name].compression == "gzip" and f[name].compression_opts == 3
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (10,)
        assert f["cube_shapes"].dtype == np.int32 and f["cube_shapes"].shape == (1, 2)
        assert f["cube_shapes"].chunks is None
        np.testing.assert_array_equal(f["cube_shapes"][()], [[2, 5]])
        assert f["cube_resolutions"].dtype == np.float64 and f["scanlens"].dtype == np.int32
        assert f["unsupervised"].dtype == np.uint8 and f["unsupervised"].shape == ()
        assert f["label_names"].dtype.kind == "S"


# ---- reading partial and unusual files ------------------------------------------------------------


def write_file(path, **items):
    with h5py.File(path, "w") as f:
        for name, value in items.items():
            f[name] = value
    return str(path)


def test_every_item_but_X_is_optional(tmp_path):
    ds = o.SAMDataset.load(write_file(tmp_path / "bare.h5samd", X=np.zeros((0, 0), np.float32)))
    assert ds.X.shape == (0, 0) and ds.labels is None and not ds.unsupervised
    assert ds.cube_shapes == [] and ds.scanlens == [] and ds.Z is None
    path = write_file(tmp_path / "empty.h5samd")
    with pytest.raises(RuntimeError, match=r"\): no 'X' dataset: not a \.h5samd file$"):
        o.SAMDataset.load(path)


def test_supervised_file_without_labels_loads_without_labels(tmp_path):
    path = write_file(tmp_path / "s.h5samd", X=np.ones((4, 3), np.float32), unsupervised=np.uint8(0),
                      cube_shapes=np.array([[2, 2]], np.int32), cube_resolutions=np.array([1.0]))
    ds = o.SAMDataset.load(path)
    assert ds.unsupervised is False and ds.labels is None
    assert ds.scanlens == [3]  # the width of X per cube when absent
    with pytest.raises(RuntimeError, match="^This dataset is unsupervised. Labels are not available.$"):
        _ = ds.num_classes


def test_unsupervised_flag_is_read_from_its_first_element(tmp_path):
    path = write_file(tmp_path / "f.h5samd", X=np.ones((2, 2), np.float32), unsupervised=np.array([1, 0, 0], np.uint8),
                      labels=np.array([0, 1], np.int8), label_names=np.array([b"healthy", b"a"]))
    ds = o.SAMDataset.load(path)
    assert ds.unsupervised is True and ds.labels is None


@pytest.mark.parametrize(
    "items, message",
    [
        (dict(cube_shapes=np.array([2, 2], np.int32)), "'cube_shapes' dataset must be 2-D"),
        (dict(cube_shapes=np.zeros((2, 3), np.int32)), "'cube_shapes' dataset must be 2-D"),
        (dict(X=np.zeros((2, 2, 2), np.float32)), "expected a 2-D dataset"),
        (dict(Z=np.zeros(4, np.float32)), "expected a 2-D dataset"),
        (dict(labels=np.array([0, 1], np.int8), label_names=np.array([1, 2])), "expected a string dataset"),
    ],
)
def test_malformed_items_are_rejected(tmp_path, items, message):
    items = {"X": np.zeros((2, 2), np.float32), **items}
    with pytest.raises(RuntimeError) as err:
        o.SAMDataset.load(write_file(tmp_path / "bad.h5samd", **items))
    assert str(err.value) == message


@pytest.mark.parametrize(
    "items, message",
    [
        # Shapes announce 2 x 3 + 4 x 4 rows; the file holds 8.
        (dict(cube_shapes=np.array([[2, 3], [4, 4]], np.int32)),
         "'cube_shapes' describes more signals than the 8 rows of X"),
        (dict(cube_shapes=np.array([[2, 3]], np.int32)), "'cube_shapes' describes fewer signals than the 8 rows of X"),
        # 2**62 grid positions: refused before any per-signal record is built.
        (dict(cube_shapes=np.full((1, 2), 2**31 - 1, np.int32)),
         "'cube_shapes' describes more signals than the 8 rows of X"),
        (dict(cube_shapes=np.array([[-2, -4]], np.int32)), "'cube_shapes' holds a negative extent (-2, -4)"),
        (dict(cube_shapes=np.array([[2, 4]], np.int32), scanlens=np.array([3], np.int32)),
         "'scanlens' holds 3, outside [0, 2] (the width of X)"),
        (dict(unsupervised=np.uint8(2)), "'unsupervised' is 2, not 0 or 1"),
    ],
)
def test_cube_lists_that_do_not_describe_x_are_refused_on_open(tmp_path, items, message):
    path = write_file(tmp_path / "m.h5samd", X=np.ones((8, 2), np.float32), labels=np.zeros(8, np.int8), **items)
    for mmap in (False, True):
        with pytest.raises(ValueError) as err:
            o.SAMDataset.load(path, mmap=mmap)
        assert str(err.value).endswith(message)


def test_spatial_needs_a_resolution_per_cube(tmp_path):
    path = write_file(tmp_path / "r.h5samd", X=np.ones((5, 2), np.float32),
                      cube_shapes=np.array([[1, 2], [1, 3]], np.int32), cube_resolutions=np.array([1.0]))
    ds = o.SAMDataset.load(path)
    np.testing.assert_array_equal(ds.handler_ids, [0, 0, 1, 1, 1])
    with pytest.raises(RuntimeError, match="^Data mismatch: fewer cube resolutions than cube shapes.$"):
        _ = ds.spatial


def test_stored_values_of_other_types_are_converted(tmp_path):
    path = write_file(tmp_path / "t.h5samd", X=np.arange(6, dtype=np.float64).reshape(2, 3),
                      cube_shapes=np.array([[1, 2]], np.int64), scanlens=np.array([3], np.int16))
    ds = o.SAMDataset.load(path)
    assert ds.X.dtype == np.float32
    np.testing.assert_array_equal(ds.X, np.arange(6).reshape(2, 3))
    assert ds.cube_shapes == [(1, 2)] and ds.scanlens == [3]


# ---- conversion -------------------------------------------------------------------------------


@pytest.fixture
def inputs(tmp_path):
    a = write_scan(tmp_path / "a.h5sam", 2, 3, 100, labels=[0, 1, 1, 0, 1, 0], seed=1, resolution=5.0)
    b = write_scan(tmp_path / "b.h5sam", 1, 4, 120, labels=[1, 0, 0, 1], names=("healthy", "void"), seed=2)
    return a, b


def test_conversion_pads_to_the_longest_scan_and_equals_the_build(tmp_path, inputs):
    out = str(tmp_path / "out.h5samd")
    converted = o.SAMDataset.convert_from_paths(list(inputs), out, pad_value=0.25)
    assert converted.maxlen == 120 and converted.scanlens == [100, 120]
    np.testing.assert_array_equal(converted.X[:6, 100:], np.full((6, 20), 0.25, np.float32))
    built = o.SAMDataset([o.SAMScan(p) for p in inputs], pad_value=0.25)
    assert_same_contents(converted, built)
    assert_same_contents(converted, o.SAMDataset.load(out))
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (10, 120)  # all rows fit one 1 MiB chunk
        assert "Z" not in f and "V" not in f


def test_conversion_of_inputs_spanning_many_chunks_equals_the_build(tmp_path):
    # 131 rows of 2000 floats per chunk; row counts that split chunks unevenly.
    shapes = [(25, 44, 2000), (20, 35, 1500), (1, 37, 2000)]
    paths = [write_scan(tmp_path / f"s{i}.h5sam", *shape, labels=[i % 2] * (shape[0] * shape[1]), seed=i)
             for i, shape in enumerate(shapes)]
    out = str(tmp_path / "wide.h5samd")
    converted = o.SAMDataset.convert_from_paths(paths, out, pad_value=-0.5)
    built = o.SAMDataset([o.SAMScan(p) for p in paths], pad_value=-0.5)
    assert_same_contents(converted, built)
    with h5py.File(out, "r") as f:
        assert f["X"].chunks == (131, 2000)
        np.testing.assert_array_equal(f["X"][()], built.X)


def test_conversion_goes_through_io_with_defaults(tmp_path, inputs):
    out = str(tmp_path / "io.h5samd")
    assert o.io.convert_h5sam_to_h5samd(input_paths=inputs, output_path=out) is None
    ds = o.io.read_h5samd(out)
    assert ds.X[:6, 100:].tobytes() == bytes(6 * 20 * 4)
    assert not ds.unsupervised


def test_conversion_with_an_unlabeled_input_is_unsupervised_but_keeps_merged_labels(tmp_path, inputs):
    c = write_scan(tmp_path / "c.h5sam", 1, 2, 50, seed=3)
    out = str(tmp_path / "u.h5samd")
    with pytest.warns(UserWarning, match=f"^Inputs without labels: {c}; the dataset is unsupervised and the other "
                                         "inputs' labels are dropped"):
        ds = o.SAMDataset.convert_from_paths([*inputs, c], out)
    assert ds.unsupervised and ds.labels is None
    merged = o.merge_labels([o.SAMScan(p).samlabels for p in (*inputs, c)])
    with h5py.File(out, "r") as f:
        np.testing.assert_array_equal(f["labels"][()], merged.labels)
        assert [n.decode() for n in f["label_names"][()]] == merged.label_names
        assert f["unsupervised"][()] == 1


def test_supervised_conversion_rejects_an_unlabeled_input_before_writing(tmp_path, inputs):
    c = write_scan(tmp_path / "c.h5sam", 1, 2, 50, seed=3)
    out = tmp_path / "s.h5samd"
    with pytest.raises(ValueError) as err:
        o.io.convert_h5sam_to_h5samd([inputs[0], c, inputs[1]], str(out), unsupervised=False)
    assert str(err.value).startswith("Cube 1 is unlabeled but dataset is supervised.")
    assert not out.exists()


@pytest.mark.parametrize(
    "make_args, message",
    [
        (lambda d: ([], str(d / "x.h5")), "Output path must end with .h5samd"),
        (lambda d: ([], str(d / "x.h5samd")), "At least one input path is required."),
        (lambda d: ([str(d / "missing.h5sam"), str(d / "scan.h5")], str(d / "x.h5samd")),
         "Input path must be a .h5sam file: {d}/scan.h5"),
        (lambda d: ([str(d / "a.h5samd")], str(d / "x.h5samd")), "Input path must be a .h5sam file: {d}/a.h5samd"),
        (lambda d: ([str(d / "a.h5sam")], str(d / "x\0.h5samd")), "Output path must end with .h5samd"),
        # The message names the file the system would open.
        (lambda d: ([str(d / "a\0.h5sam")], str(d / "x.h5samd")), "Input path must be a .h5sam file: {d}/a"),
    ],
)
def test_conversion_arguments_are_checked_before_any_input_is_read(tmp_path, make_args, message):
    input_paths, output_path = make_args(tmp_path)
    with pytest.raises(ValueError) as err:
        o.io.convert_h5sam_to_h5samd(input_paths, output_path)
    assert str(err.value) == message.format(d=tmp_path)
    assert folder_listing(tmp_path) == []


def test_conversion_reports_input_errors_with_their_reader(tmp_path, inputs):
    missing = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + missing.replace(".", r"\.") + r"\): "):
        o.io.convert_h5sam_to_h5samd([inputs[0], missing], str(tmp_path / "x.h5samd"))
    assert not (tmp_path / "x.h5samd").exists()


# ---- failed writes -------------------------------------------------------------------------------

# Runs `body` in a child process in which writes beyond 64 KiB fail (EFBIG) and
# prints the exception raised. The child leaves through os._exit: HDF5's own
# at-exit cleanup trips over a file that could not be flushed.
FAILING_WRITE = """
import os, resource, signal, sys
import numpy as np
import _orvane as o
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
try:
    {body}
    print("no error")
except Exception as error:
    print(type(error).__name__, error)
sys.stdout.flush()
sys.exit(0)  # a normal exit: the storage library shuts down with the process
"""


def run_failing_write(body, **paths):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = FAILING_WRITE.format(body=body.format(**{k: repr(str(v)) for k, v in paths.items()}))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_failed_save_leaves_the_existing_file_untouched(tmp_path, supervised):
    path = tmp_path / "keep.h5samd"
    supervised.save(str(path))
    good = path.read_bytes()
    out = run_failing_write(
        "ds = o.SAMDataset([o.SAMScan.from_data(np.zeros((64, 4), np.int8), o.SAMHeader(1, 64, 4, 100.0, 0, 1.0))],"
        " unsupervised=True); ds.Z = np.random.default_rng(7).standard_normal((64, 2048)).astype(np.float32);"
        " ds.save({path})",
        path=path)
    assert out == f"RuntimeError write_h5samd({path}): file too large"
    assert path.read_bytes() == good
    assert folder_listing(tmp_path) == ["keep.h5samd"]
    assert_same_contents(o.SAMDataset.load(str(path)), supervised)


def test_failed_conversion_leaves_the_existing_output_untouched(tmp_path, supervised):
    big = write_scan(tmp_path / "big.h5sam", 16, 16, 2048, labels=[0] * 256, seed=9)
    out_path = tmp_path / "out.h5samd"
    supervised.save(str(out_path))
    good = out_path.read_bytes()
    out = run_failing_write("o.io.convert_h5sam_to_h5samd([{big}], {out})", big=big, out=out_path)
    assert out == f"RuntimeError convert_h5sam_to_h5samd({out_path}): file too large"
    assert out_path.read_bytes() == good
    assert folder_listing(tmp_path) == ["big.h5sam", "out.h5samd"]


def test_replacing_a_directory_fails_without_leaving_a_temporary_file(tmp_path, supervised):
    target = tmp_path / "dir.h5samd"
    target.mkdir()
    with pytest.raises(RuntimeError, match=r"^write_h5samd\("):
        supervised.save(str(target))
    assert target.is_dir() and folder_listing(tmp_path) == ["dir.h5samd"]
