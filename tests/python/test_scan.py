import gc
import os

import h5py
import numpy as np
import pytest

from _orvane import SAMHeader, SAMLabels, SAMScan, io


def header(nlines=2, cols=3, scanlen=100, samplerate=100.0, tzero=0):
    return SAMHeader(cols, nlines, scanlen, samplerate, tzero, 5.0)


def signals(nlines=2, cols=3, scanlen=100, seed=1):
    return np.random.default_rng(seed).integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)


def make_scan(nlines=2, cols=3, scanlen=100, **kwargs):
    return SAMScan.from_data(signals(nlines, cols, scanlen), header(nlines, cols, scanlen), **kwargs)


@pytest.fixture
def scan_file(tmp_path):
    path = str(tmp_path / "scan.h5sam")
    data = signals()
    labels = SAMLabels(np.array([0, 1, 1, 0, -1, 2], np.int8), ["healthy", "crack", "void"])
    io.write_h5sam(path, data, header(), labels, [10, -1, 0, 3, 4, 5])
    return path, data


# ---- construction ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("shape, ok", [((6, 100), True), ((5, 100), False), ((6, 99), False), ((7, 100), False)])
def test_from_data_checks_the_shape_against_the_header(shape, ok):
    data = np.zeros(shape, np.int8)
    if ok:
        assert SAMScan.from_data(data, header()).data.shape == shape
    else:
        with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
            SAMScan.handler_from_data(data, header())


def test_negative_grid_never_matches_a_matrix():
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        SAMScan.from_data(np.zeros((6, 100), np.int8), SAMHeader(-3, -2, 100, 1.0, 0, 1.0))
    scan = make_scan()
    scan.header.nlines, scan.header.scanspline = -2, -3
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        scan.image("power")


def test_from_data_defaults_and_ownership():
    data = signals()
    scan = SAMScan.from_data(data, header())
    assert scan.labels.tolist() == [-1] * 6 and scan.label_names == ["healthy"]
    assert scan.starts is None and scan.path == "" and scan.loaded
    data[0, 0] = 99 if data[0, 0] != 99 else 98
    assert scan.data[0, 0] != data[0, 0]  # the scan copied its input


def test_empty_grid_without_labels_has_empty_labels():
    scan = SAMScan.from_data(np.zeros((0, 100), np.int8), header(0, 3))
    assert scan.labels.tolist() == [] and scan.label_names == ["healthy"]


@pytest.mark.parametrize("mmap", [False, True])
def test_from_file_eager_and_lazy(scan_file, mmap):
    path, data = scan_file
    for scan in (SAMScan(path, mmap), SAMScan.from_file(path, mmap=mmap)):
        assert scan.path == path and scan.loaded is not mmap
        assert scan.starts.tolist() == [10, -1, 0, 3, 4, 5]
        assert scan.label_names == ["healthy", "crack", "void"]
        np.testing.assert_array_equal(scan.data, data)
        assert scan.loaded


@pytest.mark.parametrize("name", ["scan.h5", "scan.h5samd", "scan", "scan\0.h5sam"])
def test_from_file_refuses_other_extensions(tmp_path, name):
    path = str(tmp_path / name)
    hint = " (use SAMDataset.load for .h5samd files)" if name.endswith(".h5samd") else ""
    with pytest.raises(ValueError) as err:
        SAMScan(path)
    assert str(err.value) == "File format not supported: " + path.split("\0")[0] + hint
    with pytest.raises(ValueError, match="^File format not supported: "):
        SAMScan()._load_file(path)


def test_lazy_scan_stays_on_disk_until_the_signals_are_needed(scan_file):
    path, data = scan_file
    scan = SAMScan(path, mmap=True)
    assert len(scan) == 6 and scan.shape == (2, 3) and scan.header.scanlen == 100
    assert scan.labels.tolist() == [0, 1, 1, 0, -1, 2] and scan.time(0)[0] == 100.0
    assert (scan.nlines, scan.rows, scan.cols, scan.scanlen, scan.samplerate) == (2, 2, 3, 100, 100.0)
    assert scan.samplespacing == 10.0 and scan.downsample_factor == 1 and len(scan.timescale) == 100
    assert not scan.loaded
    with pytest.raises(IndexError):
        scan[6]
    assert not scan.loaded
    # Single rows are read from the file's chunks; the scan stays lazy until the whole matrix is needed.
    np.testing.assert_array_equal(scan[4], data[4])
    np.testing.assert_array_equal(scan[1, 2], data[5])
    np.testing.assert_array_equal(scan.read_rows(1, 4), data[1:5])
    assert not scan.loaded
    np.testing.assert_array_equal(scan[0:2], data[0:2])
    assert scan.loaded


def test_copy_loads_the_source_and_is_independent(scan_file):
    path, data = scan_file
    source = SAMScan(path, mmap=True)
    copy = source.copy()
    assert source.loaded and copy.loaded and copy.path == path
    copy.data[0, 0] = ~copy.data[0, 0]
    copy.labels[0] = 2
    assert source.data[0, 0] == data[0, 0] and source.labels[0] == 0
    assert copy.starts.tolist() == source.starts.tolist()


# ---- views ----------------------------------------------------------------------------------------------------


def test_indexing_forms():
    scan = make_scan()
    data = scan.data.copy()
    np.testing.assert_array_equal(scan[-1], data[5])
    np.testing.assert_array_equal(scan[1, 2], data[5])
    np.testing.assert_array_equal(scan.scan(4), data[4])
    np.testing.assert_array_equal(scan.scan(1, 0), data[3])
    np.testing.assert_array_equal(scan[1:4], data[1:4])
    np.testing.assert_array_equal(scan[::-2], data[::-2])
    assert scan[4:2].shape == (0, 100) and scan[4:2].dtype == np.int8


@pytest.mark.parametrize("call", [
    lambda s: s[6], lambda s: s[-7], lambda s: s[-1, 0], lambda s: s[0, -1], lambda s: s[2, 0], lambda s: s[0, 3],
    lambda s: s.scan(6), lambda s: s.scan(0, 3), lambda s: s.scan(-1, 0),
])
def test_indices_outside_the_grid(call):
    with pytest.raises(IndexError, match="^scan index out of range$"):
        call(make_scan())


@pytest.mark.parametrize("call", [lambda s: s.scan(-1), lambda s: s.time(-1), lambda s: SAMScan("x.h5sam", 1)])
def test_negative_unsigned_indices_and_non_bool_flags_are_type_errors(call):
    with pytest.raises(TypeError):
        call(make_scan())


def test_unit_step_slices_are_views_other_steps_copies():
    scan = make_scan()
    original = scan.data.copy()
    scan[1:3][0, 0] = ~original[1, 0]
    scan[::2][1, 0] = ~original[2, 0]  # a copy: the scan keeps its value
    scan[3][0] = ~original[3, 0]
    scan[1, 1][1] = ~original[4, 1]
    scan.data[5, 5] = ~original[5, 5]
    expected = original.copy()
    for r, c in [(1, 0), (3, 0), (4, 1), (5, 5)]:
        expected[r, c] = ~original[r, c]
    np.testing.assert_array_equal(scan.data, expected)


def test_views_keep_the_scan_alive():
    scan = make_scan()
    data, row, labels, head = scan.data, scan[2], scan.labels, scan.header
    expected = data.copy()
    del scan
    gc.collect()
    np.testing.assert_array_equal(data, expected)
    np.testing.assert_array_equal(row, expected[2])
    assert labels.tolist() == [-1] * 6 and head.nlines == 2


def test_views_survive_replacement_of_the_buffers(scan_file):
    path, data = scan_file
    scan = make_scan(nlines=1, cols=2, scanlen=7)
    old_data, old_row, old_labels = scan.data, scan[1], scan.labels
    expected = old_data.copy()
    scan._load_file(path)
    np.testing.assert_array_equal(scan.data, data)
    scan._assign(make_scan(nlines=3, cols=1, scanlen=4))
    scan.set_labels(np.zeros(3, np.int8), ["healthy"])
    gc.collect()
    np.testing.assert_array_equal(old_data, expected)
    np.testing.assert_array_equal(old_row, expected[1])
    assert old_labels.tolist() == [-1, -1]
    assert scan.data.shape == (3, 4) and scan.path == "" and scan.labels.tolist() == [0, 0, 0]


def test_header_and_labels_properties_refer_into_the_scan():
    scan = make_scan()
    scan.header.tzero = 500
    scan.samlabels.labels[0] = 0
    assert scan.header.tzero == 500 and scan.labels[0] == 0
    replacement = SAMLabels([1] * 6, ["healthy", "x"])
    scan.samlabels = replacement
    replacement.labels[0] = 0
    assert scan.labels.tolist() == [1] * 6  # the setter copied
    scan.header = header(tzero=7)
    assert scan.header.tzero == 7


def test_starts_setter_accepts_sequences_and_any_int32_layout():
    scan = make_scan()
    scan.starts = (4, 5, 6, 7, 8, 9)
    assert scan.starts.tolist() == [4, 5, 6, 7, 8, 9] and scan.starts.dtype == np.int32
    grid = np.arange(12, dtype=np.int32).reshape(3, 4)
    scan.starts = grid[::-1, ::2]
    assert scan.starts.tolist() == [8, 10, 4, 6, 0, 2]
    scan.starts = None
    assert scan.starts is None
    with pytest.raises(TypeError):
        scan.starts = [2 ** 31]


# ---- derived data ---------------------------------------------------------------------------------------------


def test_time_axes(scan_file):
    path, _ = scan_file
    scan = SAMScan(path, mmap=True)
    full = scan.header.time()
    np.testing.assert_array_equal(scan.timescale, full)
    np.testing.assert_array_equal(scan.time(), full)
    np.testing.assert_array_equal(scan.time(0), scan.header.time(10, 110))
    np.testing.assert_array_equal(scan.time(1), full)  # start -1
    np.testing.assert_array_equal(scan.time(2), full)  # start 0
    with pytest.raises(IndexError):
        scan.time(6)
    scan.starts = None
    np.testing.assert_array_equal(scan.time(100), full)
    assert not scan.loaded
    scan.starts, scan.header.scanlen = [10] * 6, 2 ** 63 - 1  # start + scanlen would overflow
    with pytest.raises(ValueError):
        scan.time(0)


# serially, with a row shorter than the kernels' lanes, and in parallel
@pytest.mark.parametrize("nlines, cols, scanlen", [(2, 3, 300), (2, 3, 31), (64, 128, 300)])
def test_images_and_normalized_data_match_numpy(nlines, cols, scanlen):
    scan = make_scan(nlines, cols, scanlen=scanlen)
    data = scan.data.copy()
    data[0, :] = -128
    data[1, :] = 0
    data[2, :] = np.clip(data[2], -128, 100)
    data[2, 7] = -128
    scan.data[:] = data
    wide = data.astype(np.int64)
    max_image = scan.image("max")
    assert max_image.dtype == np.int8 and max_image.shape == (nlines, cols)
    np.testing.assert_array_equal(max_image.ravel(), data.max(axis=1))
    absmax = scan.image("absmax").ravel()
    np.testing.assert_array_equal(absmax, np.minimum(np.abs(wide).max(axis=1), 127))
    assert absmax[0] == 127 and absmax[1] == 0 and absmax[2] == 127
    power = scan.image("power")
    assert power.dtype == np.float32
    np.testing.assert_array_equal(power.ravel(), (wide ** 2).sum(axis=1).astype(np.float32))
    normalized = scan.normalized_data()
    assert normalized.dtype == np.float32 and normalized.shape == data.shape
    np.testing.assert_array_equal(normalized, data.astype(np.float32) / 128)
    assert normalized[0, 0] == -1.0


@pytest.mark.parametrize("mode, dtype", [("max", np.int8), ("absmax", np.int8), ("power", np.float32)])
def test_images_go_into_a_given_output(mode, dtype):
    scan = make_scan(4, 5, scanlen=64)
    out = np.full((4, 5), 9, dtype)
    assert scan.image(mode, out=out) is out
    np.testing.assert_array_equal(out, scan.image(mode))
    other = np.float32 if dtype == np.int8 else np.int8
    for bad, message in [(np.zeros((4, 5), other), "dtype"), (np.zeros((5, 4), dtype), r"shape \(5, 4\)"),
                         (np.zeros((4, 5), dtype, order="F"), "C-contiguous")]:
        with pytest.raises(ValueError, match=message):
            scan.image(mode, out=bad)
        assert not bad.any()
    with pytest.raises(ValueError, match="out applies to the 'max', 'absmax' and 'power' images"):
        scan.image("energy", out=np.zeros((4, 5), np.float32))
    signals_as_out = scan.data.reshape(-1)[:20].view(dtype if dtype == np.int8 else np.int8)
    if dtype == np.int8:
        with pytest.raises(ValueError, match="overlaps"):
            scan.image(mode, out=signals_as_out.reshape(4, 5))


def test_normalized_extremes():
    scan = SAMScan.from_data(np.array([[-128, 127, 0]], np.int8), header(1, 1, 3))
    assert scan.normalized_data().tolist() == [[-1.0, 0.9921875, 0.0]]


def test_images_of_scans_without_samples_are_zero():
    scan = SAMScan.from_data(np.zeros((6, 0), np.int8), header(scanlen=0))
    for mode in ["max", "absmax", "power"]:
        assert scan.image(mode).tolist() == [[0, 0, 0], [0, 0, 0]]


@pytest.mark.parametrize("mode", ["ABSMAX", "Max", "", "Energy"])
def test_unknown_image_modes(mode):
    with pytest.raises(ValueError) as err:
        make_scan().image(mode)
    assert str(err.value) == ("Unsupported image type: " + mode + " (choose from 'max', 'absmax' or 'power', or the "
                              "echo modes 'peak', 'polarity', 'tof', 'energy' and 'centroid')")


MISMATCH_CALLS = [
    lambda s: s.image("max"), lambda s: s.image("absmax"), lambda s: s.image("power"), lambda s: s.normalized_data(),
    lambda s: s[0], lambda s: s[0:2], lambda s: s[::2], lambda s: s[1, 2], lambda s: s.scan(0), lambda s: s.scan(1, 1),
    lambda s: s._load_images(),
]


@pytest.mark.parametrize("call", MISMATCH_CALLS)
@pytest.mark.parametrize("change", [("nlines", 5), ("scanspline", 4), ("scanlen", 101)])
def test_header_changed_after_construction_never_reads_outside_the_data(call, change):
    scan = make_scan()
    setattr(scan.header, *change)
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        call(scan)


@pytest.mark.parametrize("call", MISMATCH_CALLS)
def test_lazy_file_whose_header_disagrees_with_its_data(tmp_path, call):
    path = str(tmp_path / "liar.h5sam")
    io.write_h5sam(path, signals(), header(nlines=4, cols=4), SAMLabels())
    scan = SAMScan(path, mmap=True)
    assert len(scan) == 6 and scan.shape == (4, 4)
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        call(scan)
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        SAMScan(path)


def test_storage_error_while_loading_lazily_keeps_the_scan_on_disk(tmp_path):
    path = str(tmp_path / "broken.h5sam")
    io.write_h5sam(path, signals(), header(), SAMLabels())
    with h5py.File(path, "r") as f:
        info = f["data"].id.get_chunk_info(0)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset)
        f.write(b"\xff" * info.size)
    scan = SAMScan(path, mmap=True)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^read_h5sam_data\(" + path + r"\): \S"):
            scan.image("max")
        assert not scan.loaded and len(scan) == 6


# ---- labels, saving -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("values, names, message", [
    ([0, 1, 0], ["healthy", "a"],
     r"^Length of labels must match the number of scans \(nlines \* cols\): 3 labels for 6 signals\.$"),
    ([0, 0, 0, 0, 1, 2], ["healthy", "a"], r"^Length of label_names must be greater than the maximum label index\.$"),
    ([-2] * 6, ["healthy"], r"^Length of label_names must be greater than the maximum label index\.$"),
    ([0, 0, 0, 0, 1, 1], ["healthy", "healthy"], r"^Duplicate label name found: healthy$"),
])
def test_set_labels_checks_leave_the_labels_unchanged(values, names, message):
    scan = make_scan()
    with pytest.raises(ValueError, match=message):
        scan.set_labels(np.array(values), names)
    assert scan.labels.tolist() == [-1] * 6 and scan.label_names == ["healthy"]


def test_set_labels_installs_values_and_names():
    scan = make_scan()
    scan.set_labels(np.array([0, 5, 0, 5, 0, 5], np.float64))
    assert scan.labels.tolist() == [0, 5, 0, 5, 0, 5] and scan.label_names == []
    scan.set_labels(np.array([0, 1, 1, 0, 1, -1], np.int8), ["healthy", "crack"])
    assert scan.samlabels.label_name(1) == "crack"
    with pytest.raises(RuntimeError, match="^bad cast$"):
        scan.set_labels("not labels")


def test_to_h5sam_round_trip_and_extension_check(tmp_path):
    scan = make_scan(starts=[1, 2, 3, 4, 5, 6])
    scan.set_labels(np.array([0, 1, 0, 1, 0, 1], np.int8), ["healthy", "x"])
    target = str(tmp_path / "out.H5SAM")
    scan.to_h5sam(target)
    back = SAMScan(target)
    np.testing.assert_array_equal(back.data, scan.data)
    assert back.header == scan.header and back.header_hash() == scan.header_hash()
    assert back.labels.tolist() == scan.labels.tolist() and back.starts.tolist() == [1, 2, 3, 4, 5, 6]
    assert scan.path == ""
    for name in ["out.h5", "out\0.h5sam"]:
        with pytest.raises(ValueError, match=r"^Output path must end with \.h5sam$"):
            scan.to_h5sam(str(tmp_path / name))
    assert os.listdir(tmp_path) == ["out.H5SAM"]


def test_load_file_replaces_everything(scan_file):
    path, data = scan_file
    scan = make_scan(nlines=1, cols=1)
    scan._load_file(path)
    assert scan.path == path and scan.shape == (2, 3) and scan.starts is not None
    np.testing.assert_array_equal(scan.data, data)


def test_assign_copies_and_self_assign_is_harmless(scan_file):
    path, data = scan_file
    target = make_scan()
    source = SAMScan(path, mmap=True)
    target._assign(source)
    assert source.loaded and target.loaded and target.path == path
    target._assign(target)
    np.testing.assert_array_equal(target.data, data)


# ---- class surface --------------------------------------------------------------------------------------------


def test_members_are_registered_in_documented_order():
    documented = ["from_file", "from_data", "handler_from_data", "data", "header", "samlabels", "labels",
                  "label_names", "starts", "timescale", "downsample_factor", "path", "loaded", "load", "nlines", "rows",
                  "cols", "scanlen", "samplerate", "shape", "__len__", "__getitem__", "scan", "time",
                  "samplespacing", "header_hash", "image", "normalized_data", "set_labels", "to_h5sam", "copy",
                  "_assign", "_load_file"]
    order = [name for name in vars(SAMScan) if name in documented]
    assert order == documented


def test_docstrings_and_signature_overrides():
    assert SAMScan.__doc__.startswith("A single SAM acquisition: a rectangular grid of int8 A-scans together with "
                                      "its header, labels and optional per-scan start indices.")
    assert SAMScan.from_data.__doc__.startswith(
        "from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
        "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | "
        "None = None) -> SAMScan\n\nBuild a scan from an int8 signal array and a header.")
    assert SAMScan.image.__doc__.startswith(
        "image(self, mode: str, gate: tuple[float, float] | str | None = None, *, threshold: float = 0.2, "
        "length: int | None = None, pre: int = 0, out: numpy.typing.NDArray[numpy.float32] | "
        "numpy.typing.NDArray[numpy.int8] | None = None) -> numpy.typing.NDArray[numpy.float32] | "
        "numpy.typing.NDArray[numpy.int8]\n\n"
        "Reduce every A-scan to a single value")
    assert SAMScan.time.__doc__.startswith(
        "time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]")
    assert SAMScan.set_labels.__doc__.startswith(
        "set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: collections.abc.Sequence[str] = []) "
        "-> None\n\nSet the per-scan labels.")
    assert SAMScan.normalized_data.__doc__.endswith(
        "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).")
    assert SAMScan.timescale.__doc__ == (
        "Time axis in ns for the full scan length: ``tzero + k * 1000 / samplerate`` for sample k.")
    assert SAMScan.to_h5sam.__doc__.endswith("Write the scan (data, header, labels, starts) to a .h5sam file.")
    views = SAMScan.__getitem__.__nb_signature__ + SAMScan.scan.__nb_signature__
    assert [sig.rsplit(" -> ", 1)[1] for sig, _, _ in views] == ["numpy.ndarray[dtype=int8]"] * 5
    assert SAMScan.starts.fget.__nb_signature__[0][0] == "def (self) -> numpy.ndarray[dtype=int32] | None"
    assert SAMScan.starts.fset.__nb_signature__[0][0] == (
        "def starts(self, arg: collections.abc.Sequence[int] | numpy.ndarray[dtype=int32] | None, /) -> None")
