"""The public surface beside the entry points: public transforms, path-like
arguments, reprs, closing scans, the dataset as a sequence, conversion
progress, the version and the xarray integration."""

import json
import os
import sys
import threading
import tomllib
from pathlib import Path

import numpy as np
import pytest

import _orvane
import orvane
from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan, io

REPO = Path(__file__).resolve().parents[2]


def make_scan(nlines=4, cols=6, scanlen=80, starts=None, names=("healthy", "void", "crack"), tzero=1000):
    rng = np.random.default_rng(nlines * 100 + cols)
    data = rng.integers(-20, 21, size=(nlines * cols, scanlen), dtype=np.int8)
    data[:, 30] = 100  # a strong echo for zgate
    header = SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=200.0, tzero=tzero,
                       resolution=25.0, mode="echo", extra={"operator": "x"})
    values = np.zeros(nlines * cols, np.int8)
    values[:5] = [1, 1, 1, 2, -1][:values.size]
    return SAMScan.from_data(data, header, starts=starts, samlabels=SAMLabels(values, list(names)))


def same_scan(a, b):
    assert a.header == b.header
    assert np.array_equal(a.data, b.data)
    assert a.labels.tolist() == b.labels.tolist() and a.label_names == b.label_names
    assert (a.starts is None) == (b.starts is None)
    if a.starts is not None:
        assert a.starts.tolist() == b.starts.tolist()


# ---- SAMScan public transforms -------------------------------------------------------------------------------

TRANSFORMS = [
    # public name, arguments, copy entry point, in-place entry point
    ("crop", (1, 3, 2, 5), "_rectangle_select", "_rectangle_select_ip"),
    ("rotate", (90,), "_rotated", "_rotate"),
    ("rotate", (-90,), "_rotated", "_rotate"),
    ("mirror", ("y",), "_mirrored", "_mirror"),
    ("mirror", ("X",), "_mirrored", "_mirror"),
    ("time_window", (1050.0, 1200.0), "_time_range_select", "_time_range_select_ip"),
    ("downsample", (2, "mean"), "_downsampled", "_downsample"),
    ("downsample", (4,), "_downsampled", "_downsample"),
]


@pytest.mark.parametrize("starts", [None, list(range(24))])
@pytest.mark.parametrize("name, args, copy_form, inplace_form", TRANSFORMS)
def test_public_transform_equals_its_entry_point_in_both_forms(name, args, copy_form, inplace_form, starts):
    scan = make_scan(starts=starts)
    before = scan.copy()
    result = getattr(scan, name)(*args)
    same_scan(result, getattr(scan, copy_form)(*args))
    same_scan(scan, before)  # the copy form leaves the source as it was

    private = scan.copy()
    getattr(private, inplace_form)(*args)
    assert getattr(scan, name)(*args, inplace=True) is None
    same_scan(scan, private)


def test_public_transforms_take_documented_defaults_and_keywords():
    scan = make_scan(scanlen=2500)
    same_scan(scan.downsample(factor=2), scan._downsampled(2, "decimate"))
    same_scan(scan.crop(line_start=0, line_end=2, col_start=0, col_end=3), scan._rectangle_select(0, 2, 0, 3))
    same_scan(scan.time_window(start_time=1000.0, end_time=1100.0), scan._time_range_select(1000.0, 1100.0))


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.downsample(2, "Mean"), ValueError,
     r"^Invalid mode\. Choose from 'decimate', 'mean', 'median', or 'sample'\.$"),
    (lambda s: s.downsample(2, "linear", inplace=True), ValueError, "Choose from 'decimate'"),
    (lambda s: s.mirror("xy"), ValueError, r"^orientation must be 'x' or 'y'$"),
    (lambda s: s.rotate(45, inplace=True), ValueError, "degrees"),
    (lambda s: s.zgate(0.5, 200), ValueError, "Zgate length"),
    (lambda s: s.rotate(90, inplace=1), TypeError, "incompatible function arguments"),
    (lambda s: s.rotate(90, True), TypeError, "incompatible function arguments"),  # inplace is keyword-only
    (lambda s: s.downsample(-2), TypeError, "incompatible function arguments"),
])
def test_public_transforms_refuse_what_the_entry_points_accept_and_leave_the_scan_unchanged(call, error, message):
    scan = make_scan()
    before = scan.copy()
    with pytest.raises(error, match=message):
        call(scan)
    same_scan(scan, before)


def test_stft_equals_the_entry_point():
    scan = make_scan()
    public, private = scan.stft(32, 16), scan._compute_stft(32, 16)
    assert len(public) == 3
    for a, b in zip(public, private, strict=True):
        assert a.dtype == b.dtype and np.array_equal(a, b)


def test_stft_defaults_are_256_and_128():
    scan = make_scan(scanlen=512)
    freqs, times, zxx = scan.stft()
    assert freqs.shape == (129,) and zxx.shape == (24, 129, times.size)
    assert np.array_equal(times, scan._compute_stft(256, 128)[1])


def test_public_methods_have_numpy_style_docstrings_with_units():
    for name in ("zgate", "crop", "rotate", "mirror", "time_window", "downsample", "stft"):
        doc = getattr(SAMScan, name).__doc__
        assert "Parameters\n----------" in doc, name
    assert "ns" in SAMScan.time_window.__doc__ and "MHz" in SAMScan.downsample.__doc__
    assert "Hz" in SAMScan.stft.__doc__
    assert "Parameters\n----------" in SAMDataset.preprocess.__doc__


# ---- SAMDataset preprocess and relabel -----------------------------------------------------------------------


@pytest.fixture()
def dataset():
    return SAMDataset([make_scan(), make_scan(3, 5, 60)])


@pytest.mark.parametrize("strategy, params", [
    ("lp", dict(cutoff=20e6, fs=200e6)),
    ("bp", dict(cutoff_low=10e6, cutoff_high=50e6, fs=200e6)),
    ("normalize", {}),
    ("normalize", dict(mode="zscore")),
    ("savgol", dict(window_length=7, polyorder=3)),
    ("medfilt", dict(kernel_size=5)),
    ("gate", dict(start=10, end=50)),
    ("detrend", {}),
    ("envelope", {}),
    ("moving_average", dict(window=3)),
])
def test_preprocess_equals_the_entry_point(dataset, strategy, params):
    private = dataset.copy()
    private._preprocess(strategy, **params)
    dataset.preprocess(strategy, **params)
    assert np.array_equal(dataset.X, private.X)


@pytest.mark.parametrize("strategy, params, message", [
    ("smooth", {}, r"^Unknown preprocess strategy: 'smooth'\. Choose from 'lp', 'bp', 'normalize', 'savgol', "
                   r"'medfilt', 'gate', 'detrend', 'envelope' or 'moving_average'\.$"),
    ("lp", dict(cutoff=20e6, fs=200e6, mode="max"), r"^Strategy 'lp' does not use 'mode'; its parameters are "
                                                    r"'cutoff' and 'fs'\.$"),
    ("savgol", dict(window=5), r"^Strategy 'savgol' does not use 'window'; its parameters are 'window_length' "
                               r"and 'polyorder'\.$"),
    ("detrend", dict(cutof=1.0), r"^Strategy 'detrend' does not use 'cutof'; it takes no parameters\.$"),
    ("normalize", dict(mode="MAX"), r"^Unknown normalization mode: 'MAX'\. Choose from 'max', 'zscore' or "
                                    r"'minmax'\.$"),
    ("lp", dict(cutoff=20e6), "fs"),  # the strategy's own check
])
def test_preprocess_refuses_unknown_or_unused_keywords_and_leaves_X(dataset, strategy, params, message):
    before = dataset.X.copy()
    with pytest.raises(ValueError, match=message):
        dataset.preprocess(strategy, **params)
    assert np.array_equal(dataset.X, before)


def test_the_entry_point_still_ignores_unused_parameters(dataset):
    dataset._preprocess("detrend", cutoff=5.0, mode="anything")


def test_relabel_equals_the_entry_point_and_names_unknown_labels_with_key_error(dataset):
    private = dataset.copy()
    private._relabel({"void": "crack", 0: 3})
    dataset.relabel({"void": "crack", 0: 3})
    assert dataset.labels.labels.tolist() == private.labels.labels.tolist()
    assert dataset.dataset_label_names == private.dataset_label_names
    with pytest.raises(KeyError, match="Label name not found: nothing"):
        dataset.relabel({"nothing": 1})
    with pytest.raises(TypeError, match="int or str"):
        dataset.relabel({1.5: 1})
    with pytest.raises(TypeError):
        dataset.relabel([(1, 2)])


# ---- paths ---------------------------------------------------------------------------------------------------


def path_calls(tmp: Path):
    """Every path argument of the module, as (name, call taking a path-like factory)."""
    scan = make_scan()
    scan.to_h5sam(str(tmp / "in.h5sam"))
    SAMDataset([scan]).save(str(tmp / "in.h5samd"))
    data, header, labels, _ = io.read_h5sam(str(tmp / "in.h5sam"))
    return [
        ("SAMScan(path)", lambda p: SAMScan(p("in.h5sam"))),
        ("SAMScan(path, mmap=True)", lambda p: SAMScan(p("in.h5sam"), mmap=True).data),
        ("SAMScan.from_file", lambda p: SAMScan.from_file(p("in.h5sam"), mmap=True)),
        ("SAMScan.to_h5sam", lambda p: scan.to_h5sam(p("out.h5sam"))),
        ("SAMScan._load_file", lambda p: scan.copy()._load_file(p("in.h5sam"))),
        ("SAMScan.path setter", lambda p: setattr(scan.copy(), "path", p("somewhere.h5sam"))),
        ("SAMDataset.load", lambda p: SAMDataset.load(p("in.h5samd"))),
        ("SAMDataset.save", lambda p: SAMDataset([scan]).save(p("out.h5samd"))),
        ("SAMDataset.convert_from_paths", lambda p: SAMDataset.convert_from_paths([p("in.h5sam")],
                                                                                 p("conv.h5samd"))),
        ("io.read_h5sam", lambda p: io.read_h5sam(p("in.h5sam"))),
        ("io.write_h5sam", lambda p: io.write_h5sam(p("out.h5sam"), data, header, labels)),
        ("io.read_h5samd", lambda p: io.read_h5samd(p("in.h5samd"))),
        ("io.convert_h5sam_to_h5samd", lambda p: io.convert_h5sam_to_h5samd([p("in.h5sam")], p("conv.h5samd"))),
        ("io.storage_layout", lambda p: io.storage_layout(p("in.h5sam"))),
    ]


class FsPath:
    """A minimal os.PathLike that is not a pathlib.Path."""

    def __init__(self, path):
        self.path = path if isinstance(path, bytes) else str(path)

    def __fspath__(self):
        return self.path


def test_every_path_argument_accepts_str_pathlib_and_any_path_like(tmp_path):
    kinds = {"str": str, "Path": Path, "PathLike": FsPath}
    for _name, call in path_calls(tmp_path):
        for make in kinds.values():
            call(lambda leaf, make=make: make(tmp_path / leaf))  # no TypeError: every kind is accepted
        with pytest.raises(TypeError):
            call(lambda leaf: os.fsencode(tmp_path / leaf))  # bytes stay refused
    assert SAMScan(tmp_path / "in.h5sam").path == str(tmp_path / "in.h5sam")  # path properties stay str


def test_every_path_parameter_is_declared_path_like():
    """Catches a path argument added later with a plain str type."""
    functions = [getattr(io, n) for n in dir(io) if not n.startswith("__")]
    for cls in (SAMScan, SAMDataset, SAMHeader, SAMLabels):
        functions += [getattr(cls, n) for n in dir(cls) if not n.startswith("__")]
    checked = 0
    for function in functions:
        for signature, *_ in getattr(function, "__nb_signature__", ()):
            for part in signature.split(", "):
                name = part.split("(")[-1].split(":")[0].strip()
                if name in ("path", "output_path", "input_paths") or name.endswith("_path"):
                    assert "os.PathLike" in part, signature
                    checked += 1
    assert checked >= 8


def test_a_path_like_that_yields_bytes_is_refused(tmp_path):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        SAMScan(FsPath(b"x.h5sam"))


# ---- reprs ---------------------------------------------------------------------------------------------------


def test_reprs_show_grid_sampling_state_and_label_counts(tmp_path):
    scan = make_scan()
    assert repr(scan.header) == ("<SAMHeader 4 x 6 grid, scanlen 80, 200 MHz, tzero 1000 ns, 25 um/pixel, "
                                 "mode 'echo'>")
    assert repr(scan.samlabels) == "<SAMLabels 24 labels: crack 1, healthy 19, unlabeled 1, void 3>"
    assert repr(scan) == ("<SAMScan 4 x 6 grid, scanlen 80, 200 MHz, loaded; labels: crack 1, healthy 19, "
                          "unlabeled 1, void 3>")
    path = tmp_path / "it's.h5sam"
    scan.to_h5sam(path)
    lazy = SAMScan(path, mmap=True)
    assert repr(lazy).startswith("<SAMScan 4 x 6 grid, scanlen 80, 200 MHz, lazy; labels: crack 1")
    assert repr(lazy).endswith(f"; path {str(path)!r}>")
    lazy.close()
    assert ", closed; " in repr(lazy)

    dataset = SAMDataset([scan, make_scan(3, 5, 60)])
    assert repr(dataset) == ("<SAMDataset 39 rows x 80 samples, 2 cubes, supervised; labels: crack 2, healthy 29, "
                             "unlabeled 2, void 6>")
    dataset.Z = np.zeros((39, 5), np.float32)
    assert repr(dataset).endswith("; Z 39 x 5>")
    unsupervised = SAMDataset([scan], unsupervised=True)
    assert repr(unsupervised) == "<SAMDataset 24 rows x 80 samples, 1 cube, unsupervised>"


def test_repr_stays_short_with_many_classes():
    labels = SAMLabels(np.arange(100, dtype=np.int8), ["healthy"] + [f"class_{i}" for i in range(1, 100)])
    text = repr(labels)
    assert len(text) < 120 and text.endswith("(+96 more)>")


# ---- close and the context manager ---------------------------------------------------------------------------


def open_descriptors(path):
    fds = Path("/proc/self/fd")
    found = 0
    for fd in fds.iterdir():
        try:
            if os.readlink(fd) == str(path):
                found += 1
        except OSError:
            pass
    return found


@pytest.mark.skipif(not Path("/proc/self/fd").is_dir(), reason="needs /proc")
def test_close_releases_the_file_and_later_use_raises(tmp_path):
    path = tmp_path / "scan.h5sam"
    make_scan().to_h5sam(path)
    scan = SAMScan(path, mmap=True)
    assert open_descriptors(path) >= 1
    scan.close()
    assert open_descriptors(path) == 0
    path.unlink()  # removed and replaced on disk
    make_scan(2, 3).to_h5sam(path)
    assert SAMScan(path).shape == (2, 3)
    with pytest.raises(RuntimeError, match=r"^The scan was closed before its signals were loaded \(.*scan\.h5sam\)"):
        _ = scan.data
    with pytest.raises(RuntimeError, match="closed"):
        scan.image("absmax")
    with pytest.raises(RuntimeError, match="closed"):
        scan.copy()
    assert scan.shape == (4, 6) and len(scan) == 24 and not scan.loaded  # what was read stays readable
    assert scan.samlabels.class_distribution()["void"] == 3
    scan.close()  # twice is fine


def test_with_block_closes_a_lazy_scan_and_a_loaded_scan_stays_usable(tmp_path):
    path = tmp_path / "scan.h5sam"
    make_scan().to_h5sam(path)
    with SAMScan(path, mmap=True) as scan:
        assert isinstance(scan, SAMScan) and not scan.loaded
    with pytest.raises(RuntimeError, match="closed"):
        _ = scan.data
    with SAMScan(path, mmap=True) as loaded:
        loaded.load()
    assert loaded.data.shape == (24, 80)  # nothing to release: still usable
    with pytest.raises(ZeroDivisionError):  # exceptions pass through the block
        with SAMScan(path, mmap=True) as scan:
            raise ZeroDivisionError
    with pytest.raises(RuntimeError, match="closed"):
        _ = scan.data


# ---- the dataset as a sequence -------------------------------------------------------------------------------


def test_dataset_is_a_sequence_of_row_label_pairs(dataset):
    n = dataset.num_samples
    assert len(dataset) == n == 39
    x, y = dataset[0]
    assert x.dtype == np.float32 and x.shape == (dataset.maxlen,) and np.array_equal(x, dataset.X[0])
    assert type(y) is int and y == 1
    x, y = dataset[-1]
    assert np.array_equal(x, dataset.X[n - 1]) and y == dataset.labels[n - 1]
    assert dataset[-n][1] == dataset[0][1]
    for index in (n, -n - 1, 10**12):
        with pytest.raises(IndexError, match="dataset index out of range"):
            dataset[index]
    x[:] = 7  # a new array: the dataset is unchanged
    assert dataset.X[n - 1, 0] != 7
    assert [y for _, y in dataset] == dataset.labels.labels.tolist()  # iteration stops at the end


def test_lazy_dataset_reads_one_row_per_item_without_loading_X(dataset, tmp_path):
    dataset.save(tmp_path / "d.h5samd")
    lazy = SAMDataset.load(tmp_path / "d.h5samd", mmap=True)
    assert len(lazy) == 39 and not lazy.loaded
    assert repr(lazy).startswith("<SAMDataset 39 rows x 80 samples, 2 cubes, lazy, supervised")
    for index in (0, 17, -1):
        x, y = lazy[index]
        expected_x, expected_y = dataset[index]
        assert np.array_equal(x, expected_x) and y == expected_y
    with pytest.raises(IndexError, match="dataset index out of range"):
        lazy[39]
    assert not lazy.loaded


def test_unsupervised_dataset_yields_none_labels():
    dataset = SAMDataset([make_scan()], unsupervised=True)
    assert dataset[3][1] is None
    assert all(y is None for _, y in dataset)


def test_a_torch_data_loader_takes_the_dataset_as_it_is(dataset):
    torch = pytest.importorskip("torch")
    batches = list(torch.utils.data.DataLoader(dataset, batch_size=16))
    assert [b[0].shape[0] for b in batches] == [16, 16, 7]


# ---- conversion progress -------------------------------------------------------------------------------------


@pytest.fixture()
def inputs(tmp_path):
    paths = []
    for k, shape in enumerate([(2, 3), (3, 3), (2, 2)]):
        path = tmp_path / f"in{k}.h5sam"
        make_scan(*shape).to_h5sam(path)
        paths.append(path)
    return paths


@pytest.mark.parametrize("convert", [io.convert_h5sam_to_h5samd, SAMDataset.convert_from_paths])
def test_progress_is_called_after_each_input_of_each_pass(inputs, tmp_path, convert):
    calls = []
    convert(inputs, tmp_path / "out.h5samd", progress=lambda done, total: calls.append((done, total)))
    assert calls == [(1, 3), (2, 3), (3, 3)] * 2
    assert io.read_h5samd(tmp_path / "out.h5samd").num_samples == 6 + 9 + 4


class Stop(Exception):
    pass


@pytest.mark.parametrize("stop_at", [1, 3, 4, 6])  # each pass, first and last input
def test_an_exception_in_progress_stops_the_conversion_and_leaves_no_file(inputs, tmp_path, stop_at):
    out = tmp_path / "out.h5samd"
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == stop_at:
            raise Stop("enough")

    before = sorted(os.listdir(tmp_path))
    with pytest.raises(Stop, match="enough"):
        io.convert_h5sam_to_h5samd(inputs, out, progress=progress)
    assert len(calls) == stop_at
    assert sorted(os.listdir(tmp_path)) == before  # no output, no temporary file


def test_an_exception_in_progress_leaves_an_existing_output_as_it_was(inputs, tmp_path):
    out = tmp_path / "out.h5samd"
    io.convert_h5sam_to_h5samd(inputs[:1], out)
    content = out.read_bytes()

    def progress(done, total):
        raise Stop()

    with pytest.raises(Stop):
        SAMDataset.convert_from_paths(inputs, out, progress=progress)
    assert out.read_bytes() == content


def test_progress_must_be_callable_and_is_keyword_only(inputs, tmp_path):
    with pytest.raises(TypeError, match="progress must be a callable or None"):
        io.convert_h5sam_to_h5samd(inputs, tmp_path / "out.h5samd", progress=3)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        io.convert_h5sam_to_h5samd(inputs, tmp_path / "out.h5samd", 0.0, None, print)
    assert not (tmp_path / "out.h5samd").exists()


# ---- version and package -------------------------------------------------------------------------------------


def test_version_has_one_source():
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    assert _orvane.__version__ == orvane.__version__ == project["version"]
    assert project["scripts"]["orvane"] == "orvane.cli:main"


def test_package_re_exports_the_module():
    assert orvane.SAMScan is SAMScan and orvane.io is io and orvane.utils is _orvane.utils
    assert set(orvane.__all__) >= {"SAMDataset", "SAMHeader", "SAMLabels", "SAMScan", "to_xarray", "__version__"}


# ---- xarray --------------------------------------------------------------------------------------------------


def test_scan_as_data_array_shares_memory_and_carries_coordinates():
    pytest.importorskip("xarray")
    scan = make_scan(starts=list(range(24)))
    array = orvane.to_xarray(scan)
    assert array.dims == ("line", "column", "time") and array.shape == (4, 6, 80)
    assert np.shares_memory(array.values, scan.data)
    array[1, 2, 3] = 55
    assert scan.data[1 * 6 + 2, 3] == 55  # writes reach the scan
    assert np.allclose(array["line"], np.arange(4) * 25.0) and array["line"].attrs["units"] == "um"
    assert np.allclose(array["column"], np.arange(6) * 25.0)
    assert np.allclose(array["time"], 1000 + np.arange(80) * 5.0) and array["time"].attrs["units"] == "ns"
    assert array["label"].dims == ("line", "column")
    assert array["label"].values.ravel().tolist() == scan.labels.tolist()
    assert array["start"].values.ravel().tolist() == list(range(24))
    assert array.attrs["samplerate"] == 200.0 and array.attrs["tzero"] == 1000 and array.attrs["mode"] == "echo"
    assert array.attrs["operator"] == "x" and json.loads(array.attrs["label_names"]) == ["healthy", "void", "crack"]
    del scan
    assert array[1, 2, 3] == 55  # the array keeps the scan's buffer alive


def test_scan_as_data_array_during_a_concurrent_rotation_describes_one_state():
    pytest.importorskip("xarray")
    scan = make_scan()
    stop = threading.Event()

    def rotate():
        while not stop.is_set():
            scan._rotate(90)

    worker = threading.Thread(target=rotate)
    worker.start()
    try:
        for _ in range(200):
            array = orvane.to_xarray(scan)
            assert array.shape[:2] == array["label"].shape
    finally:
        stop.set()
        worker.join()


@pytest.mark.parametrize("samplerate", [0.0, -5.0, float("nan")])
def test_a_time_axis_needs_a_positive_finite_sampling_rate(samplerate):
    pytest.importorskip("xarray")
    scan = make_scan()
    scan.header.samplerate = samplerate
    message = "^samplerate must be a positive finite number \\(MHz\\) for a time axis, got "
    for call in (lambda: scan.header.time(0, 4), lambda: scan.timescale, lambda: orvane.to_xarray(scan)):
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("engine", ["h5netcdf", "scipy"])
def test_data_array_round_trips_through_netcdf(tmp_path, engine):
    xarray = pytest.importorskip("xarray")
    pytest.importorskip(engine)
    scan = make_scan(names=("healthy", "void ", "crack"))
    scan.header.extra = {"flag": True, "gains": [1, 2], "big": 2**40}
    gated = scan.zgate(0.7, 40, pre=3)
    array = orvane.to_xarray(gated)
    path = tmp_path / f"scan.{engine}.nc"
    array.to_netcdf(path, engine=engine)
    back = xarray.open_dataarray(path, engine=engine)
    np.testing.assert_array_equal(back.values, gated.data.reshape(4, 6, 40))
    assert back.dtype == np.int8 and back["start"].dtype == np.int32
    assert back["start"].values.ravel().tolist() == gated.starts.tolist()
    for i in (0, 7, 23):  # each A-scan's axis, as time(i) gives it
        line, col = divmod(i, 6)
        np.testing.assert_allclose(back["time"].values + float(back["start_time"][line, col]), gated.time(i))
    assert back["label"].attrs["flag_meanings"] == "unlabeled healthy void crack"
    assert back["label"].attrs["flag_values"].tolist() == [-1, 0, 1, 2]
    assert all("units" in back[name].attrs and "long_name" in back[name].attrs for name in back.coords)
    assert back.attrs["units"] == "1" and back.attrs["flag"] == 1 and json.loads(back.attrs["gains"]) == [1, 2]
    cube = orvane.to_xarray(SAMDataset([scan, make_scan(3, 5, 60)]), cube=1)
    cube.to_netcdf(tmp_path / f"cube.{engine}.nc", engine=engine)
    np.testing.assert_array_equal(xarray.open_dataarray(tmp_path / f"cube.{engine}.nc", engine=engine).values,
                                  cube.values)


def test_lazy_scan_is_loaded_for_xarray(tmp_path):
    pytest.importorskip("xarray")
    make_scan().to_h5sam(tmp_path / "s.h5sam")
    with SAMScan(tmp_path / "s.h5sam", mmap=True) as scan:
        array = orvane.to_xarray(scan)
        assert scan.loaded and np.shares_memory(array.values, scan.data)


def test_dataset_cube_as_data_array_shares_X():
    pytest.importorskip("xarray")
    first, second = make_scan(), make_scan(3, 5, 60)
    second.header.resolution = 10.0
    dataset = SAMDataset([first, second], pad_value=-1.0)
    array = orvane.to_xarray(dataset, cube=1)
    assert array.dims == ("line", "column", "time") and array.shape == (3, 5, 80)
    assert np.shares_memory(array.values, dataset.X)
    assert np.array_equal(array.values, dataset.get_cube_X(1))
    assert np.allclose(array["column"], np.arange(5) * 10.0)
    assert array["time"].values.tolist() == list(range(80)) and array["time"].attrs["long_name"] == "sample index"
    assert array["label"].values.tolist() == dataset.get_cube_labels(1).tolist()
    assert array.attrs["scanlen"] == 60 and array.attrs["pad_value"] == -1.0 and array.attrs["cube"] == 1
    for cube in (2, -1):
        with pytest.raises(IndexError, match="cube index out of range"):
            orvane.to_xarray(dataset, cube=cube)
    with pytest.raises(TypeError, match="cube="):
        orvane.to_xarray(dataset)
    unsupervised = orvane.to_xarray(SAMDataset([first], unsupervised=True), cube=0)
    assert "label" not in unsupervised.coords


def test_cube_of_a_lazy_dataset_reads_only_its_rows(tmp_path):
    pytest.importorskip("xarray")
    path = str(tmp_path / "pool.h5samd")
    dataset = SAMDataset([make_scan(), make_scan(3, 5, 60), make_scan()], pad_value=-1.0)
    dataset.save(path)
    lazy = SAMDataset.load(path, mmap=True)
    for cube in range(3):
        array = orvane.to_xarray(lazy, cube=cube)
        assert np.array_equal(array.values, dataset.get_cube_X(cube))
        assert array["label"].values.tolist() == dataset.get_cube_labels(cube).tolist()
    assert not lazy.loaded  # X stayed on disk


def test_to_xarray_without_xarray_names_the_package_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "xarray", None)
    with pytest.raises(ImportError, match=r"pip install xarray"):
        orvane.to_xarray(make_scan())
