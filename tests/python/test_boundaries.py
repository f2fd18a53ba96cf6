"""What crosses into the module is checked where it enters: values never wrap,
lengths and ranges are refused where they are set, unknown choices are named,
time axes are the sample times, errors say what is wrong. Every refusal leaves
the object (or file) as it was."""

import os

import h5py
import numpy as np
import pytest

from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan, io, preprocessing, utils


def header(nlines=2, cols=3, scanlen=8, samplerate=100.0, tzero=0, **fields):
    return SAMHeader(cols, nlines, scanlen, samplerate, tzero, 5.0, **fields)


def scan(nlines=2, cols=3, scanlen=8, **kwargs):
    data = np.arange(nlines * cols * scanlen, dtype=np.int64).reshape(nlines * cols, scanlen) % 100 - 50
    return SAMScan.from_data(data.astype(np.int8), header(nlines, cols, scanlen, **kwargs))


def state(s):
    return s.data.tolist(), s.labels.tolist(), s.label_names, None if s.starts is None else s.starts.tolist()


def labelled_dataset():
    parts = []
    for _ in range(2):  # two equal cubes
        s = scan()
        s.set_labels(np.array([0, 1, 0, 1, 0, -1]), ["healthy", "void"])
        parts.append(s)
    return SAMDataset(parts)


def write_with_h5py(path, data, **items):
    with h5py.File(path, "w") as f:
        group = f.create_group("header")
        for key, value in dict(scanspline=3, nlines=2, scanlen=data.shape[1], samplerate=100.0, tzero=0).items():
            group.attrs[key] = value
        f["data"] = data
        for key, value in items.items():
            f[key] = value
    return str(path)


# ---- signals never wrap ---------------------------------------------------------------------------------------

SIGNAL_ENTRIES = {
    "from_data": lambda data, tmp: SAMScan.from_data(data, header(1, 1, 4)),
    "handler_from_data": lambda data, tmp: SAMScan.handler_from_data(data, header(1, 1, 4)),
    "write_h5sam": lambda data, tmp: io.write_h5sam(str(tmp / "s.h5sam"), data, header(1, 1, 4), SAMLabels()),
}


@pytest.mark.parametrize("entry", SIGNAL_ENTRIES)
@pytest.mark.parametrize("data, where", [
    (np.array([[300.0, -300.0, 0.7, 1.0]]), "data[0, 0] = 300"),
    (np.array([[1.0, 2.0, 0.5, 1.0]], np.float32), "data[0, 2] = 0.5"),
    (np.array([[1.0, np.nan, 0.0, 1.0]]), "data[0, 1] = nan"),
    (np.array([[200, -200, 127, 128]], np.int16), "data[0, 0] = 200"),
    (np.array([[0, 1, 127, 128]], np.int16), "data[0, 3] = 128"),
    (np.array([[0, 1, 255, 0]], np.uint8), "data[0, 2] = 255"),
    (np.array([[0], [1], [2], [-129]], np.int64).T, "data[0, 3] = -129"),  # strided
])
def test_signal_values_outside_int8_are_refused_with_their_position(tmp_path, entry, data, where):
    with pytest.raises(ValueError) as err:
        SIGNAL_ENTRIES[entry](data, tmp_path)
    assert str(err.value) == where + " is not an integer in the int8 range [-128, 127]"
    assert os.listdir(tmp_path) == []
    exact = SAMScan.from_data(np.array([[1.0, -128.0, 127.0, 0.0]]), header(1, 1, 4)).data
    assert exact.dtype == np.int8 and exact.tolist() == [[1, -128, 127, 0]]


# ---- lengths and ranges are checked where they are set ----------------------------------------------------------

LENGTH = "Length of {0} must match the number of scans (nlines * cols): {1} {0} for 6 signals."


def refuse_scan_change(change):
    s = scan()
    before = state(s)
    try:
        change(s)
    finally:
        assert state(s) == before


def refuse_dataset_change(change):
    ds = labelled_dataset()
    before = (ds.Z, ds.V, ds.train_indices.tolist(), ds.test_indices.tolist())
    try:
        change(ds)
    finally:
        assert (ds.Z, ds.V, ds.train_indices.tolist(), ds.test_indices.tolist()) == before


def loop(folder):
    """A folder holding two symbolic links that name each other."""
    os.symlink(folder / "b.h5sam", folder / "a.h5sam")
    os.symlink(folder / "a.h5sam", folder / "b.h5sam")
    return str(folder)


@pytest.mark.parametrize("call, error, message", [
    (lambda tmp: SAMScan.from_data(scan().data, header(), samlabels=SAMLabels([0, 1])), ValueError,
     LENGTH.format("labels", 2)),
    (lambda tmp: SAMScan.from_data(scan().data, header(), starts=[1, 2, 3]), ValueError, LENGTH.format("starts", 3)),
    (lambda tmp: refuse_scan_change(lambda s: setattr(s, "samlabels", SAMLabels([0, 1, 1, 0, 1, 1, 0]))), ValueError,
     LENGTH.format("labels", 7)),
    (lambda tmp: refuse_scan_change(lambda s: setattr(s, "starts", [0])), ValueError, LENGTH.format("starts", 1)),
    (lambda tmp: refuse_scan_change(lambda s: s.set_labels(np.array([0, 1]))), ValueError,
     LENGTH.format("labels", 2)),
    (lambda tmp: io.write_h5sam(str(tmp / "w.h5sam"), scan().data, header(), SAMLabels([0, 1])), ValueError,
     LENGTH.format("labels", 2)),
    (lambda tmp: io.write_h5sam(str(tmp / "w.h5sam"), scan().data, header(), SAMLabels(), [0] * 7), ValueError,
     LENGTH.format("starts", 7)),
    (lambda tmp: SAMScan(write_with_h5py(tmp / "l.h5sam", scan().data, labels=np.zeros(40, np.int8))), ValueError,
     LENGTH.format("labels", 40)),
    (lambda tmp: SAMScan(write_with_h5py(tmp / "s.h5sam", scan().data, starts=np.zeros(2, np.int32)), True),
     ValueError, LENGTH.format("starts", 2)),
    (lambda tmp: refuse_dataset_change(lambda ds: setattr(ds, "Z", np.zeros((3, 2), np.float32))), ValueError,
     "Z must have one row per sample: 3 rows for 12 samples."),
    (lambda tmp: refuse_dataset_change(lambda ds: setattr(ds, "V", np.zeros((13, 2), np.float32))), ValueError,
     "V must have one row per sample: 13 rows for 12 samples."),
    (lambda tmp: refuse_dataset_change(lambda ds: setattr(ds, "train_indices", [0, 100])), IndexError,
     "train_indices[1] = 100 is not a row of X: indices must lie in [0, 12)"),
    (lambda tmp: refuse_dataset_change(lambda ds: setattr(ds, "test_indices", np.array([-1]))), IndexError,
     "test_indices[0] = -1 is not a row of X: indices must lie in [0, 12)"),
    (lambda tmp: refuse_dataset_change(lambda ds: setattr(ds, "train_indices", np.zeros((2, 2), np.int64))),
     ValueError, "train_indices must be a 1-D array of row numbers, not 2-D."),
    (lambda tmp: SAMScan(os.path.join(loop(tmp), "a.h5sam")), RuntimeError, "too many levels of symbolic links"),
    (lambda tmp: SAMLabels([0, 300]), ValueError, "label value 300 is outside the int8 range [-128, 127]"),
    (lambda tmp: SAMLabels(np.array([0, -129], np.int64)), ValueError,
     "label value -129 is outside the int8 range [-128, 127]"),
    (lambda tmp: refuse_scan_change(lambda s: s.set_labels(np.array([0, 1, 0, 1, 0, 300]))), ValueError,
     "label value 300 is outside the int8 range [-128, 127]"),
    (lambda tmp: refuse_scan_change(lambda s: s.set_labels(np.array([0, 1, 0, 1, 0, 0.5]))), ValueError,
     "label value 0.5 is not an integer in the int8 range [-128, 127]"),
])
def test_lengths_and_ranges_are_refused_where_they_are_set(tmp_path, call, error, message):
    with pytest.raises(error) as err:
        call(tmp_path)
    assert str(err.value).endswith(message)
    assert not os.path.exists(tmp_path / "w.h5sam")


def test_dataset_file_whose_lists_do_not_match_X_is_refused_when_opened(tmp_path):
    ds = labelled_dataset()
    path = str(tmp_path / "d.h5samd")
    ds.save(path)
    for name, value, message in [("labels", np.zeros(5, np.int8), "'labels' holds 5 values for 12 rows of X"),
                                 ("Z", np.zeros((4, 2), np.float32),
                                  "Z must have one row per sample: 4 rows for 12 samples.")]:
        with h5py.File(path, "r+") as f:
            if name in f:
                del f[name]
            f[name] = value
        for mmap in (False, True):
            with pytest.raises(ValueError) as err:
                SAMDataset.load(path, mmap=mmap)
            assert str(err.value) == f"read_h5samd({path}): {message}"
        ds.save(path)


# ---- unknown choices are refused ----------------------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda s, ds: s._downsampled(2, "avg"), "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'."),
    (lambda s, ds: s.image("joules"), "Unsupported image type: joules (choose from 'max', 'absmax' or 'power', or "
     "the echo modes 'peak', 'polarity', 'tof', 'energy' and 'centroid')"),
    (lambda s, ds: ds._preprocess("smooth"), "Unknown preprocess strategy: smooth (choose from 'lp', 'bp', "
     "'normalize', 'savgol', 'medfilt', 'gate', 'detrend', 'envelope', 'moving_average')"),
    (lambda s, ds: ds._preprocess("normalize", mode="l2"),
     "Unknown normalization mode: l2 (choose from 'max', 'zscore' or 'minmax')"),
    (lambda s, ds: s.samlabels.to_binary("crack"), "Unknown label name: crack (known names: 'unlabeled', 'healthy', "
     "'void')"),
    (lambda s, ds: ds.to_binary("crack"), "Unknown label name: crack (known names: 'unlabeled', 'healthy', 'void')"),
    (lambda s, ds: s.samlabels._mask("crack"), "Unknown label name: crack (known names: 'unlabeled', 'healthy', "
     "'void')"),
])
def test_unknown_choices_are_refused_with_the_accepted_values(call, message):
    s, ds = scan(), labelled_dataset()
    s.set_labels(np.array([0, 1, 0, 1, 0, -1]), ["healthy", "void"])
    before, X = state(s), ds.X.copy()
    with pytest.raises(ValueError) as err:
        call(s, ds)
    assert str(err.value) == message
    assert state(s) == before and np.array_equal(ds.X, X)
    assert s.samlabels.name_to_value("crack") == -1  # name lookups keep answering -1


# ---- time axes are the sample times -----------------------------------------------------------------------------

def test_time_axes_are_the_sample_times():
    s = scan(scanlen=1000, samplerate=300.0, tzero=50)  # a period of 10/3 ns
    t = 50 + np.arange(1000) * 1000 / 300.0
    np.testing.assert_allclose(s.header.time(), t, rtol=0, atol=1e-9)
    np.testing.assert_allclose(s.timescale, t, rtol=0, atol=1e-9)
    np.testing.assert_allclose(s.header.time(600, 651), t[600:651], rtol=0, atol=1e-9)
    s.starts = [0, 5, -1, 0, 0, 0]
    np.testing.assert_allclose(s.time(1), 50 + np.arange(5, 1005) * 1000 / 300.0, rtol=0, atol=1e-9)
    assert utils.time_index(10.0, 2.0, 4).tolist() == [10.0, 12.0, 14.0, 16.0]


@pytest.mark.parametrize("i, j", [(600, 650), (700, 999), (1, 1), (333, 334)])
def test_selecting_two_times_of_the_axis_keeps_the_samples_between_them(i, j):
    s = scan(scanlen=1000, samplerate=300.0, tzero=50)
    t = s.time()
    window = s._time_range_select(t[i], t[j])
    np.testing.assert_array_equal(window.data, s.data[:, i:j + 1])
    assert window.header.tzero == round(t[i])


def test_time_range_outside_the_scan_gives_the_scans_range():
    s = scan(scanlen=10, tzero=1000)
    with pytest.raises(ValueError) as err:
        s._time_range_select(0.0, 500.0)
    assert str(err.value) == ("Invalid time range [0.000000, 500.000000] ns: the scan covers "
                              "[1000.000000, 1090.000000] ns")


# ---- docstrings describe what the code does -----------------------------------------------------------------------

@pytest.mark.parametrize("documented, present, absent", [
    (preprocessing.gate, "Return a new array", "in place"),
    (preprocessing.normalize, "divide each row by its own maximum magnitude", "global maximum"),
    (utils.spectral_energy_ratio, "energy at and above ``critical_freq`` to the energy below it", "total energy"),
    (SAMHeader.time, "Sample k lies at ``tzero + k * 1000 / samplerate`` ns", "Linearly spaced"),
    (preprocessing.lp, "causal third-order filter", None),
    (preprocessing.bp, "causal sixth-order filter", None),
    (SAMScan.psd, "periodic Hann window without detrending", None),
    (preprocessing.moving_average, "``i - (window - 1) // 2`` to ``i + window // 2``", None),
    (preprocessing.savgol, "An even ``window_length`` is accepted", None),
    (SAMScan._compute_stft, "absolute seconds", None),
    (SAMScan.power_spectrogram, "seconds counted from the first sample", None),
    (SAMScan._time_range_select, "``[t[i], t[j]]`` of the scan's own axis keeps samples i .. j", None),
])
def test_docstrings_state_the_behaviour(documented, present, absent):
    text = " ".join(documented.__doc__.split())
    assert present in text
    assert absent is None or absent not in text


# ---- errors say what is wrong -----------------------------------------------------------------------------------

def not_hdf5(path):
    path.write_bytes(b"plain text, not a file of the storage library" * 20)


def without(item):
    def make(path):
        write_with_h5py(path, scan().data)
        with h5py.File(path, "r+") as f:
            del f[item]
    return make


@pytest.mark.parametrize("make, name, detail", [
    (None, "missing.h5sam", "no such file"),
    (None, "no-folder/x.h5sam", "the folder {folder}/no-folder does not exist"),
    (lambda p: p.mkdir(), "folder.h5sam", "a folder, not a file"),
    (lambda p: os.mkfifo(p), "pipe.h5sam", "not a regular file"),
    (not_hdf5, "text.h5sam", "not an HDF5 file"),
    (without("header"), "nohead.h5sam", "no 'header' group: not a .h5sam file"),
    (without("data"), "nodata.h5sam", "no 'data' dataset: not a .h5sam file"),
])
def test_unreadable_files_are_explained(tmp_path, make, name, detail):
    path = tmp_path / name
    if make:
        make(path)
    for operation, call in [("read_h5sam", io.read_h5sam), ("read_h5sam_lazy", lambda p: SAMScan(p, True))]:
        with pytest.raises(RuntimeError) as err:
            call(str(path))
        assert str(err.value) == f"{operation}({path}): " + detail.format(folder=tmp_path)


@pytest.mark.parametrize("operation, write", [
    ("write_h5sam", lambda p: scan().to_h5sam(p + ".h5sam")),
    ("write_h5samd", lambda p: labelled_dataset().save(p + ".h5samd")),
])
def test_writing_into_a_missing_folder_is_explained(tmp_path, operation, write):
    target = str(tmp_path / "no-folder" / "out")
    with pytest.raises(RuntimeError) as err:
        write(target)
    assert str(err.value).endswith(f"): the folder {tmp_path}/no-folder does not exist")
    assert str(err.value).startswith(f"{operation}({target}")


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser may read any file")
def test_unreadable_permissions_are_explained(tmp_path):
    path = tmp_path / "locked.h5sam"
    scan().to_h5sam(str(path))
    os.chmod(path, 0)
    with pytest.raises(RuntimeError, match=r"\): permission denied: the file may not be read"):
        io.read_h5sam(str(path))


def test_dataset_given_to_a_scan_points_to_the_dataset_loader(tmp_path):
    with pytest.raises(ValueError, match=r"\(use SAMDataset\.load for \.h5samd files\)$"):
        SAMScan(str(tmp_path / "pool.h5samd"))


@pytest.mark.parametrize("change, message", [
    (lambda h: SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra={"nlines": 5}), "extra key 'nlines' is a header field; set the "
     "field itself"),
    (lambda h: setattr(h, "extra", {"tzero": 1}), "extra key 'tzero' is a header field; set the field itself"),
    (lambda h: setattr(h, "extra", {"version": 3}), "extra key 'version' is skipped when a file is read; use "
     "another name"),
    (lambda h: SAMHeader(1, 1, 1, 1.0, 0, 1.0, mode="max\0"), "mode must not contain a NUL byte"),
    (lambda h: setattr(h, "cellid", "a\0b"), "cellid must not contain a NUL byte"),
    (lambda h: setattr(h, "extra", {"a\0b": 1}), "extra keys must not contain a NUL byte"),
    (lambda h: setattr(h, "extra", {"note": "x\0"}), "extra['note'] must not contain a NUL byte"),
])
def test_header_values_that_would_not_read_back_are_refused_when_set(change, message):
    h = header(extra={"keep": 1})
    before = h.copy()
    with pytest.raises(ValueError) as err:
        change(h)
    assert str(err.value) == message
    assert h == before


def test_a_header_read_with_a_nul_byte_is_not_written_cut(tmp_path):
    path = write_with_h5py(tmp_path / "foreign.h5sam", scan().data)
    with h5py.File(path, "r+") as f:
        f["header"].attrs["cellid"] = np.bytes_(b"cell\0-7")
    s = SAMScan(path)
    assert s.header.cellid == "cell\0-7"
    with pytest.raises(ValueError, match="^cellid must not contain a NUL byte$"):
        s.to_h5sam(str(tmp_path / "copy.h5sam"))
    assert sorted(os.listdir(tmp_path)) == ["foreign.h5sam"]


# ---- smaller silent wrong results ---------------------------------------------------------------------------

@pytest.mark.parametrize("key, rows", [([1, 2], [1, 2]), (np.array([1, 2]), [1, 2]), ([5, -6, 0], [5, 0, 0]),
                                       (np.array([], np.int64), [])])
def test_a_list_of_indices_selects_those_rows(key, rows):
    s = scan()
    np.testing.assert_array_equal(s[key], s.data[rows])
    assert s[key].shape == (len(rows), 8)


@pytest.mark.parametrize("key, error", [([True, False], TypeError), ([6], IndexError)])
def test_other_index_lists_are_refused(key, error):
    with pytest.raises(error):
        scan()[key]


@pytest.mark.parametrize("items, where", [
    (dict(labels=np.array([0, 1, 300, 0, 0, 0], np.int16)), "labels[2] = 300 is not an integer in the int8 range"),
    (dict(labels=np.array([0, 1, 200, 0, 0, 0], np.uint8)), "labels[2] = 200 is not an integer in the int8 range"),
    (dict(labels=np.array([0, np.nan, 0, 0, 0, 0])), "labels[1] = nan is not an integer in the int8 range"),
    (dict(starts=np.array([0, 1e12, 0, 0, 0, 0])), "starts[1] = 1000000000000 is not an integer in the int32 range"),
    (dict(data=np.where(np.eye(6, 8) > 0, np.nan, 1.0)), "data[0, 0] = nan is not an integer in the int8 range"),
    (dict(data=np.full((6, 8), 200, np.int16)), "data[0, 0] = 200 is not an integer in the int8 range"),
])
def test_file_values_that_do_not_fit_are_refused_naming_the_dataset(tmp_path, items, where):
    data = items.pop("data", scan().data)
    path = write_with_h5py(tmp_path / "v.h5sam", data, **items)
    for call in (io.read_h5sam, SAMScan, lambda p: SAMScan(p, True).load()):
        with pytest.raises(ValueError) as err:
            call(path)
        assert where in str(err.value) and str(err.value).startswith("read_h5sam")
    with pytest.raises(ValueError, match=r"^read_h5sam"):  # rows read from a lazy scan: no position to name
        SAMScan(path, True)[[0, 1]]
    exact = write_with_h5py(tmp_path / "exact.h5sam", scan().data.astype(np.float32),
                            labels=np.array([0, 1, 2, -1, 0, 0], np.int64))
    got = io.read_h5sam(exact)
    assert got[0].tolist() == scan().data.tolist() and got[2].labels.tolist() == [0, 1, 2, -1, 0, 0]


@pytest.mark.parametrize("call, message", [
    (lambda s, ds: s.psd(1, 0), "welch_psd: nperseg must be at least 2"),
    (lambda s, ds: s._compute_stft(1, 0), "stft: nperseg must be at least 2"),
    (lambda s, ds: s.power_spectrogram(1, 0), "spectrogram_psd: nperseg must be at least 2"),
    (lambda s, ds: utils.fft_spec(np.zeros(0, np.float32)), "fft_spec: empty signal"),
    (lambda s, ds: ds._preprocess("medfilt", kernel_size=-1), "'kernel_size' must not be negative, got -1"),
    (lambda s, ds: ds._preprocess("moving_average", window=-1), "'window' must not be negative, got -1"),
    (lambda s, ds: ds._preprocess("gate", start=-2, end=4), "'start' must not be negative, got -2"),
])
def test_degenerate_arguments_are_refused(call, message):
    s, ds = scan(), labelled_dataset()
    X = ds.X.copy()
    with pytest.raises(ValueError) as err:
        call(s, ds)
    assert str(err.value) == message
    assert np.array_equal(ds.X, X)


def test_conversion_of_a_scan_whose_header_disagrees_with_its_data_writes_nothing(tmp_path):
    # (refused before this change too; kept as the guard of the conversion's check)
    liar = write_with_h5py(tmp_path / "liar.h5sam", np.zeros((12, 4), np.int8))  # the header says 2 x 3
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        io.convert_h5sam_to_h5samd([liar], str(tmp_path / "out.h5samd"))
    assert os.listdir(tmp_path) == ["liar.h5sam"]


@pytest.mark.parametrize("write", [
    lambda p: SAMScan().to_h5sam(p),
    lambda p: io.write_h5sam(p, np.zeros((0, 16), np.int8), SAMHeader(4, 0, 16, 1.0, 0, 1.0), SAMLabels()),
    lambda p: SAMScan.from_data(np.zeros((0, 16), np.int8), SAMHeader(4, 0, 16, 1.0, 0, 1.0)).to_h5sam(p),
])
def test_scans_without_signals_read_back(tmp_path, write):
    path = str(tmp_path / "empty.h5sam")
    write(path)
    for s in (SAMScan(path), SAMScan(path, mmap=True)):
        assert len(s) == 0 and s.labels.tolist() == []
    assert io.read_h5sam(path)[0].shape[0] == 0
    SAMDataset([SAMScan(path)]).save(str(tmp_path / "empty.h5samd"))
    assert SAMDataset.load(str(tmp_path / "empty.h5samd")).num_samples == 0
