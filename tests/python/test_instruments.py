"""Instruments' files: NDE files (4.x and 3.x) and raw binary exports read as scans, scans written as NDE,
and orvane.open choosing the reader from a file's content."""

import copy
import json
import pickle
import warnings
from pathlib import Path

import h5py
import numpy as np
import pytest

import orvane
from orvane import SAMHeader, SAMLabels, SAMScan, io

SCHEMAS = Path(__file__).resolve().parent / "nde_schemas"
AMPLITUDE = "/Public/Groups/0/Datasets/0-AScanAmplitude"
STATUS = "/Public/Groups/0/Datasets/1-AScanStatus"
AXIS_NAMES = {"U": "UCoordinate", "V": "VCoordinate", "T": "Ultrasound"}


def narrowed(values, low, high):
    """The int8 narrowing written out with numpy: the oracle of every read."""
    v = np.clip(np.asarray(values, dtype=np.float64), low, high)
    y = 127 * v / max(abs(low), abs(high)) if low < 0 else 127 * (v - low) / (high - low)
    return np.rint(y).astype(np.int8)


def dimensions(order, nu, nv, nt, *, u_res=0.001, v_res=0.001, t_res=1e-8, t_offset=0.0):
    described = {"U": {"axis": "UCoordinate", "offset": 0.0, "quantity": nu, "resolution": u_res},
                 "V": {"axis": "VCoordinate", "offset": 0.0, "quantity": nv, "resolution": v_res},
                 "T": {"axis": "Ultrasound", "offset": t_offset, "quantity": nt, "resolution": t_res}}
    return [described[a] for a in order]


def stored(grid, order):
    """grid[v, u, t] laid out in the file's axis order."""
    return np.transpose(grid, ["VUT".index(a) for a in order])


def write_setup(f, setup, version="4"):
    text = json.dumps(setup) if not isinstance(setup, str) else setup
    item = "Public/Setup" if version == "4" else "Domain/Setup"
    f.create_dataset(item, data=text, dtype=h5py.string_dtype("utf-8", len(text.encode()) or 1))


def write_nde(path, grid, *, order="UVT", low=-1.0, high=1.0, version="4", chunks=None, status=None,
              t_offset=0.0, amplitude_path=None):
    """An NDE file laid out as UT tools write one with h5py; grid is (nV, nU, nT)."""
    nv, nu, nt = grid.shape
    data = stored(grid, order)
    dims = dimensions(order, nu, nv, nt, t_offset=t_offset)
    if version == "4":
        apath = amplitude_path or AMPLITUDE
        datasets = [{"id": 0, "dataClass": "AScanAmplitude", "storageMode": "Paintbrush", "path": apath,
                     "dataValue": {"min": low, "max": high, "unitMin": -100.0, "unitMax": 100.0, "unit": "Percent"},
                     "dimensions": dims}]
        if status is not None:
            datasets.append({"id": 1, "dataClass": "AScanStatus", "storageMode": "Paintbrush", "path": STATUS,
                             "dataValue": {"hasData": 1, "saturated": 2, "noSynchro": 4, "unit": "Bitfield"},
                             "dimensions": [d for d in dims if d["axis"] != "Ultrasound"]})
        setup = {"version": "4.1.0", "scenario": "General Mapping",
                 "groups": [{"id": 0, "name": "GR-1", "datasets": datasets,
                             "processes": [{"id": 0, "ultrasonicConventional": {"velocity": 5890.0}}]}],
                 "probes": [{"id": 0, "model": "C109"}]}
    else:
        apath = amplitude_path or "/Domain/DataGroups/0/Datasets/0/Amplitude"
        status_path = "/Domain/DataGroups/0/Datasets/0/Status"
        ascan = {"velocity": 5890.0,
                 "amplitude": {"dimensions": dims, "path": apath,
                               "dataValue": {"unit": "Percent", "min": 0, "max": 100},
                               "dataSampling": {"min": low, "max": high}}}
        if status is not None:
            ascan["status"] = {"dimensions": [d for d in dims if d["axis"] != "Ultrasound"], "path": status_path,
                               "dataValue": {"unit": "Bitfield", "hasData": 1}}
        setup = {"version": "3.3.0", "scenario": "General Mapping",
                 "groups": [{"id": 0, "name": "GR-1", "dataset": {"storageMode": "Paintbrush", "ascan": ascan}}]}
    with h5py.File(path, "w") as f:
        write_setup(f, setup, version)
        f.create_dataset(apath, data=data, chunks=chunks)
        if status is not None:
            grid_order = [a for a in order if a != "T"]
            spatial = status if grid_order == ["V", "U"] else status.T
            f.create_dataset(STATUS if version == "4" else status_path, data=spatial)
    return path


def simulated_ascans():
    """5 x 1 x 3000 float A-scans in -1..1: two Gaussian-modulated 5 MHz echoes at 100 MHz sampling."""
    t = np.linspace(0, 30e-6, 3000)
    sigma = 1 / (2 * np.pi * 0.6 * 5e6)
    ascans = np.empty((5, 1, 3000))
    for i in range(5):
        ascan = np.zeros_like(t)
        for position, amplitude in zip([10e-6 + i * 0.1e-6, 20e-6 + i * 0.1e-6], [1, 0.7], strict=True):
            ascan += (amplitude * np.exp(-((t - position) ** 2) / (2 * sigma**2))
                      * np.sin(2 * np.pi * 5e6 * (t - position)))
        ascans[i, 0, :] = ascan
    return ascans


# ---- reading NDE ---------------------------------------------------------------------------------------------


def test_ut_example_file_reads_to_the_expected_header_and_int8_samples(tmp_path):
    ascans = simulated_ascans()
    grid = np.transpose(ascans, (1, 0, 2))  # (V, U, T)
    path = write_nde(tmp_path / "ut_ascans.nde", grid)
    scan = io.read_nde(path)
    h = scan.header
    assert (h.nlines, h.scanspline, h.scanlen) == (1, 5, 3000)
    assert h.samplerate == pytest.approx(100.0)
    assert h.tzero == 0
    assert h.resolution == pytest.approx(1000.0)  # 1 mm per pixel
    assert not scan.loaded  # lazy by default
    np.testing.assert_array_equal(scan.data, narrowed(ascans[:, 0, :], -1, 1))
    assert h.extra["nde_data_value"]["unitMax"] == 100.0
    assert h.extra["nde_dtype"] == "float64"
    assert h.extra["nde_probes"] == [{"id": 0, "model": "C109"}]
    assert h.extra["nde_group_setup"]["processes"][0]["ultrasonicConventional"]["velocity"] == 5890.0
    assert list(scan.labels) == [-1] * 5


@pytest.mark.parametrize("version", ["4", "3"])
@pytest.mark.parametrize("order", ["UVT", "VUT", "TVU", "UTV"])
@pytest.mark.parametrize("chunks", [None, True])
def test_rows_follow_u_along_lines_whatever_the_axis_order(tmp_path, version, order, chunks):
    rng = np.random.default_rng(3)
    grid = rng.integers(-3000, 3001, size=(4, 6, 50)).astype(np.int16)  # (nV, nU, nT)
    path = write_nde(tmp_path / "f.nde", grid, order=order, low=-2000, high=2000, version=version,
                     chunks=chunks, t_offset=2.5e-6)
    expected = narrowed(grid.reshape(24, 50), -2000, 2000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        eager = io.read_nde(path, mmap=False)
    assert eager.loaded
    assert (eager.nlines, eager.cols, eager.scanlen) == (4, 6, 50)
    assert eager.header.tzero == 2500
    np.testing.assert_array_equal(eager.data, expected)
    clipped = int(np.count_nonzero(np.abs(grid) > 2000))
    assert any(f"{clipped} samples" in str(w.message) for w in caught)
    lazy = io.read_nde(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_array_equal(lazy[np.array([23, 0, 7, 8])], expected[[23, 0, 7, 8]])
        np.testing.assert_array_equal(lazy.read_rows(5, 9), expected[5:14])  # part of a line, whole lines, part
        np.testing.assert_array_equal(lazy[1, 2], expected[1 * 6 + 2])
        assert not lazy.loaded  # rows were read without loading the scan
        np.testing.assert_array_equal(lazy.image("absmax"), eager.image("absmax"))


@pytest.mark.parametrize("low, high, values, expected", [
    (0, 32767, [0, 32767, 16383, 16384, -5, 40000], [0, 127, 63, 64, 0, 127]),  # rectified
    (0, 254, [1, 3, 5, 253], [0, 2, 2, 126]),  # exact ties round half to even
    (-1, 1, [-1.0, 1.0, 0.5, 1 / 254, 3 / 254, -2.0], [-127, 127, 64, 0, 2, -127]),  # signed
    (-0.5, 1.0, [-0.5, 1.0, -1.0], [-64, 127, -64]),  # signed, asymmetric: zero stays zero
    (-128, 127, [-128, 127, 5], [-128, 127, 5]),  # int8 over the full int8 range: as stored
])
def test_amplitudes_narrow_by_the_stored_range(tmp_path, low, high, values, expected):
    dtype = np.int8 if (low, high) == (-128, 127) else np.float64
    grid = np.asarray(values, dtype=dtype).reshape(1, 1, -1)
    scan = io.read_nde(write_nde(tmp_path / "f.nde", grid, low=low, high=high), mmap=False)
    assert list(scan.data[0]) == expected


@pytest.mark.parametrize("dtype, low, high", [
    (np.int16, -32767, 32767),  # the full int16 scale
    (np.int16, 0, 254),  # exact ties at every odd value
    (np.int16, -6, 6),  # ties (3 -> 63.5) with a step float cannot hold exactly; nearly everything clipped
    (np.int16, -1778, 1778),  # ties (889 -> 63.5) that float rounding misses
    (np.int16, -1000.5, 3000.25),  # bounds between integers
    (np.int16, 0, 1),  # a step too large for float rounding
    (np.uint16, 100, 60000),  # rectified with an offset
    (np.uint8, 10, 200),
    (np.int8, -100, 100),
])
def test_every_stored_integer_narrows_exactly(tmp_path, dtype, low, high):
    info = np.iinfo(dtype)
    values = np.arange(info.min, info.max + 1).astype(dtype)
    grid = values.reshape(1, 1, -1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scan = io.read_nde(write_nde(tmp_path / "f.nde", grid, low=low, high=high), mmap=False)
    np.testing.assert_array_equal(scan.data[0], narrowed(values, low, high))
    clipped = int(np.count_nonzero((values < low) | (values > high)))
    assert [str(w.message).split()[0] for w in caught if "clipped" in str(w.message)] == [str(clipped)]


def test_clipped_samples_are_counted_in_one_warning(tmp_path):
    grid = np.array([[[0.5, 2.0, -3.0, 0.1], [np.nan, 0.0, 0.0, 1.5]]])
    path = write_nde(tmp_path / "f.nde", grid)
    with pytest.warns(UserWarning, match=r"4 samples .* outside the stored range \[-1, 1\]"):
        scan = io.read_nde(path, mmap=False)
    assert list(scan.data[1]) == [0, 0, 0, 127]  # NaN becomes zero


def test_signals_without_data_stay_unlabeled_and_are_named(tmp_path):
    grid = np.zeros((2, 3, 4), dtype=np.int16)
    status = np.array([[1, 0, 1], [3, 1, 2]])  # (V, U): hasData clear at (0, 1) and (1, 2)
    for version in ("4", "3"):
        for order in ("UVT", "VUT"):
            scan = io.read_nde(write_nde(tmp_path / f"{version}{order}.nde", grid, order=order, low=0,
                                         high=100, version=version, status=status))
            assert scan.header.extra["nde_signals_without_data"] == [1, 5]
            assert list(scan.labels) == [-1] * 6


def test_contents_list_every_dataset_and_several_amplitudes_give_a_list(tmp_path):
    path = tmp_path / "two.nde"
    grid = np.arange(2 * 3 * 4, dtype=np.int16).reshape(2, 3, 4)
    dims = dimensions("UVT", 3, 2, 4)
    datasets = [{"id": k, "dataClass": "AScanAmplitude", "path": f"/Public/Groups/{g}/Datasets/0-AScanAmplitude",
                 "dataValue": {"min": 0, "max": 100, "unitMin": 0, "unitMax": 100, "unit": "Percent"},
                 "dimensions": dims} for k, g in ((0, 0), (0, 1))]
    setup = {"version": "4.1.0", "groups": [{"id": 0, "name": "A", "datasets": [datasets[0]]},
                                            {"id": 1, "name": "B", "datasets": [datasets[1]]}]}
    with h5py.File(path, "w") as f:
        write_setup(f, setup)
        f.create_dataset(datasets[0]["path"], data=stored(grid, "UVT"))
        f.create_dataset(datasets[1]["path"], data=stored(grid * 2, "UVT"))
    contents = io.nde_contents(path)
    assert [(c["group"], c["group_name"], c["data_class"], c["shape"]) for c in contents] == [
        (0, "A", "AScanAmplitude", [3, 2, 4]), (1, "B", "AScanAmplitude", [3, 2, 4])]
    scans = io.read_nde(path)
    assert isinstance(scans, list) and len(scans) == 2
    np.testing.assert_array_equal(io.read_nde(path, group="B").data, narrowed(grid.reshape(6, 4) * 2, 0, 100))
    np.testing.assert_array_equal(io.read_nde(path, group=0, dataset=0).data, narrowed(grid.reshape(6, 4), 0, 100))


def damaged_setups():
    """(name, change to the Setup, expected message) of Setups that must be refused."""
    def dataset(setup):
        return setup["groups"][0]["datasets"][0]

    def dims(setup, axis):
        return next(d for d in dataset(setup)["dimensions"] if d["axis"] == axis)

    return [
        ("not JSON", lambda s: "{not json", r"Setup \(/Public/Setup\) is not JSON"),
        ("no groups", lambda s: {"version": "4.1.0"}, r"has no 'groups'"),
        ("no dimensions", lambda s: dataset(s).pop("dimensions"), r"no 'dimensions'"),
        ("quantity off", lambda s: dims(s, "UCoordinate").update(quantity=4),
         r"quantities of '/Public/Groups/0/Datasets/0-AScanAmplitude' \(4, 2, 8\) "
         r"disagree with the dataset's shape \(3, 2, 8\)"),
        ("zero resolution", lambda s: dims(s, "Ultrasound").update(resolution=0),
         r"Ultrasound resolution must be positive"),
        ("negative resolution", lambda s: dims(s, "UCoordinate").update(resolution=-1e-3),
         r"UCoordinate resolution must be positive"),
        ("missing dataset", lambda s: dataset(s).update(path="/Public/Groups/0/Datasets/9-AScanAmplitude"),
         r"no dataset '/Public/Groups/0/Datasets/9-AScanAmplitude'"),
        ("min above max", lambda s: dataset(s)["dataValue"].update(min=5, max=5),
         r"min = 5, max = 5 must be finite with min < max"),
        ("no path", lambda s: dataset(s).pop("path"), r"dataset 0 of group 0: no 'path' in the Setup"),
        ("beam axis", lambda s: dims(s, "VCoordinate").update(axis="Beam"), r"unsupported axes"),
        ("independent storage", lambda s: dataset(s).update(storageMode="Independent"),
         r"storage mode 'Independent' is not supported"),
        ("only other classes", lambda s: dataset(s).update(dataClass="TfmValue"),
         r"no AScanAmplitude dataset .*TfmValue"),
    ]


@pytest.mark.parametrize("name, change, message", damaged_setups(), ids=[d[0] for d in damaged_setups()])
def test_damaged_setups_are_refused_naming_the_item(tmp_path, name, change, message):
    path = write_nde(tmp_path / "f.nde", np.zeros((2, 3, 8)), order="UVT")
    with h5py.File(path, "r+") as f:
        setup = json.loads(f["Public/Setup"][()].decode())
        del f["Public/Setup"]
        changed = change(setup)
        write_setup(f, changed if isinstance(changed, (str, dict)) and name in ("not JSON", "no groups") else setup)
    with pytest.raises(ValueError, match=message):
        io.read_nde(path)


@pytest.mark.parametrize("order, chunks, filters", [
    ("UVT", (3, 2, 30), {}),  # chunks of whole A-scans, partial at the U and V edges
    ("UVT", (3, 2, 30), {"compression": "gzip"}),
    ("VUT", (2, 4, 30), {"compression": "gzip", "compression_opts": 1}),
    ("TVU", (30, 1, 4), {"compression": "gzip"}),  # samples of an A-scan apart in the chunk
    ("VUT", (2, 4, 30), {"compression": "gzip", "shuffle": True}),  # another pipeline
    ("UVT", (7, 1, 10), {"compression": "gzip"}),  # A-scans cut across chunks
])
@pytest.mark.parametrize("unwritten", [False, True])
def test_chunked_amplitudes_read_whole_as_stored(tmp_path, order, chunks, filters, unwritten):
    rng = np.random.default_rng(5)
    grid = rng.integers(-3000, 3001, size=(5, 7, 30)).astype(np.int16)  # (nV, nU, nT)
    path = write_nde(tmp_path / "f.nde", grid, order=order, low=-2000, high=2000)
    with h5py.File(path, "r+") as f:
        del f[AMPLITUDE]
        d = f.create_dataset(AMPLITUDE, shape=stored(grid, order).shape, dtype=np.int16, chunks=chunks,
                             fillvalue=1500, **filters)
        if unwritten:  # lines 3 and 4 never written: their chunks hold no data and read as the fill value
            grid[3:] = 1500
            index = [slice(None)] * 3
            index[order.index("V")] = slice(0, 3)
            d[tuple(index)] = stored(grid, order)[tuple(index)]
        else:
            d[...] = stored(grid, order)
    expected = narrowed(grid.reshape(35, 30), -2000, 2000)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        eager = io.read_nde(path, mmap=False)
        lazy = io.read_nde(path)
        np.testing.assert_array_equal(lazy.read_rows(8, 20), expected[8:28])
    np.testing.assert_array_equal(eager.data, expected)
    clipped = int(np.count_nonzero(np.abs(grid) > 2000))
    assert f"{clipped} samples" in str(caught[0].message)


def test_a_damaged_deflated_chunk_is_a_read_error(tmp_path):
    grid = np.random.default_rng(6).integers(-2000, 2001, size=(4, 6, 30)).astype(np.int16)
    path = write_nde(tmp_path / "f.nde", grid, low=-2000, high=2000)
    with h5py.File(path, "r+") as f:
        del f[AMPLITUDE]
        f.create_dataset(AMPLITUDE, data=stored(grid, "UVT"), chunks=(3, 2, 30), compression="gzip")
        where = f[AMPLITUDE].id.get_chunk_info(1)
    with open(path, "r+b") as raw:
        raw.seek(where.byte_offset)
        raw.write(b"\xff" * where.size)
    with pytest.raises(RuntimeError, match=r"read_nde\("):
        io.read_nde(path, mmap=False)


@pytest.mark.parametrize("dtype, message", [("int64", "unsupported integer of 8 bytes"),
                                            ("complex64", "unsupported compound|cannot be read")])
def test_unsupported_sample_types_are_refused(tmp_path, dtype, message):
    grid = np.zeros((1, 2, 3), dtype=dtype)
    with pytest.raises(ValueError, match=message):
        io.read_nde(write_nde(tmp_path / "f.nde", grid, low=0, high=10))


def test_a_dataset_of_another_class_is_refused_when_named(tmp_path):
    path = write_nde(tmp_path / "f.nde", np.zeros((2, 3, 4), dtype=np.int16), low=0, high=10,
                     status=np.ones((2, 3), dtype=np.uint8))
    with pytest.raises(ValueError, match=r"dataset 1 is of class 'AScanStatus', not AScanAmplitude"):
        io.read_nde(path, dataset=1)
    with pytest.raises(ValueError, match=r"no group 7"):
        io.read_nde(path, group=7)


def test_lazy_nde_scan_closes_pickles_and_copies_as_a_loaded_scan(tmp_path):
    grid = np.random.default_rng(1).integers(0, 1000, size=(3, 4, 16)).astype(np.uint16)
    path = write_nde(tmp_path / "f.nde", grid, low=0, high=1000)
    expected = narrowed(grid.reshape(12, 16), 0, 1000)
    for clone in (lambda s: pickle.loads(pickle.dumps(s)), copy.copy, copy.deepcopy):
        twin = clone(io.read_nde(path))
        np.testing.assert_array_equal(twin.data, expected)
    scan = io.read_nde(path)
    scan.close()
    with pytest.raises(RuntimeError, match="closed before its signals were loaded"):
        scan.load()


# ---- writing NDE -----------------------------------------------------------------------------------------------


def labelled_scan(nlines=3, cols=4, scanlen=20):
    rng = np.random.default_rng(7)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=123.0, tzero=-37,
                       resolution=12.5, mode="C", cellid="cell 7", extra={"operator": "a", "gain_db": 12.0})
    labels = SAMLabels(rng.integers(-1, 3, size=nlines * cols).astype(np.int8), ["healthy", "void", "crack"])
    starts = rng.integers(-1, 5, size=nlines * cols).astype(np.int32)
    return SAMScan.from_data(data, header, starts=starts, samlabels=labels)


def test_written_nde_validates_against_the_schemas_and_reads_back_equal(tmp_path):
    jsonschema = pytest.importorskip("jsonschema")
    scan = labelled_scan()
    path = tmp_path / "out.nde"
    scan.to_nde(path)
    with h5py.File(path, "r") as f:
        setup = json.loads(f["Public/Setup"][()].decode())
        properties = json.loads(f["Properties"][()].decode())
        stored_samples = f[AMPLITUDE][()]
        assert f[AMPLITUDE].dtype == np.int8 and f[AMPLITUDE].shape == (3, 4, 20)
        assert (f[STATUS][()] == 1).all()
    for document, schema in ((setup, "Setup-Schema-4.3.0.json"), (properties, "Properties-Schema-4.3.0.json")):
        jsonschema.validate(document, json.loads((SCHEMAS / schema).read_text()))
    np.testing.assert_array_equal(stored_samples.reshape(12, 20), scan.data)
    for mmap in (True, False):
        back = io.read_nde(path, mmap=mmap)
        np.testing.assert_array_equal(back.data, scan.data)
        assert back.header == scan.header
        np.testing.assert_array_equal(back.labels, scan.labels)
        assert back.label_names == scan.label_names
        np.testing.assert_array_equal(back.starts, scan.starts)


def test_written_nde_reads_as_plain_nde_without_its_private_record(tmp_path):
    scan = labelled_scan()
    path = tmp_path / "out.nde"
    scan.to_nde(path)
    with h5py.File(path, "r+") as f:
        del f["Private"]
    back = io.read_nde(path)
    np.testing.assert_array_equal(back.data, scan.data)  # int8 over [-128, 127] is kept as stored
    assert (back.header.scanspline, back.header.nlines, back.header.tzero) == (4, 3, -37)
    assert back.header.samplerate == pytest.approx(123.0)
    assert back.header.resolution == pytest.approx(12.5)


def test_a_lazy_nde_scan_can_replace_its_own_file(tmp_path):
    path = tmp_path / "out.nde"
    scan = labelled_scan()
    scan.to_nde(path)
    lazy = io.read_nde(path)
    lazy.set_labels(np.zeros(12, dtype=np.int8), ["healthy"])
    lazy.to_nde(path)  # read whole before the new file is renamed over the old one
    back = io.read_nde(path, mmap=False)
    np.testing.assert_array_equal(back.data, scan.data)
    assert list(back.labels) == [0] * 12


# ---- raw exports -----------------------------------------------------------------------------------------------

RAW_CASES = [
    ("int8", None, lambda v: v.astype(np.int8)),
    ("uint8", None, lambda v: narrowed(v, 0, 255)),
    ("int16", None, lambda v: narrowed(v, -32767, 32767)),
    ("uint16", None, lambda v: narrowed(v, 0, 65535)),
    ("float32", None, lambda v: narrowed(v, -1, 1)),
    ("float32", 0.25, lambda v: narrowed(v, -0.25, 0.25)),
    ("int16", 1000, lambda v: narrowed(v, -1000, 1000)),
]


def raw_values(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == "float32":
        return rng.uniform(-1.2, 1.2, size=shape).astype(np.float32)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True).astype(dtype)


@pytest.mark.parametrize("dtype, full_scale, oracle", RAW_CASES)
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("byteorder", ["little", "big"])
@pytest.mark.parametrize("sidecar", [False, True])
def test_raw_files_read_as_scans(tmp_path, dtype, full_scale, oracle, order, byteorder, sidecar):
    shape = (3, 5, 40)
    values = raw_values(dtype, shape)
    path = tmp_path / "scan.bin"
    offset = 3  # an instrument's header before the samples; leaves them unaligned in memory
    stored_values = values.astype(np.dtype(dtype).newbyteorder("<" if byteorder == "little" else ">"))
    path.write_bytes(b"HDR" + stored_values.tobytes(order=order))
    settings = {"shape": list(shape), "dtype": dtype, "order": order, "offset": offset, "samplerate": 50.0,
                "tzero": 120, "resolution": 25.0, "byteorder": byteorder, "full_scale": full_scale}
    if sidecar:
        (tmp_path / "scan.bin.json").write_text(json.dumps({k: v for k, v in settings.items() if v is not None}))
        settings = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scan = io.read_raw(path, **{k: v for k, v in settings.items() if v is not None})
        assert not scan.loaded
        np.testing.assert_array_equal(scan[np.array([14, 2])], oracle(values.reshape(15, 40))[[14, 2]])
        np.testing.assert_array_equal(scan.data, oracle(values.reshape(15, 40)))
    h = scan.header
    assert (h.nlines, h.scanspline, h.scanlen, h.samplerate, h.tzero, h.resolution) == (3, 5, 40, 50.0, 120, 25.0)
    assert h.extra["raw_dtype"] == dtype


def test_raw_arguments_win_over_the_sidecar_and_bad_settings_are_named(tmp_path):
    path = tmp_path / "scan.raw"
    np.arange(2 * 3 * 4, dtype=np.int8).tofile(path)
    (tmp_path / "scan.raw.json").write_text(json.dumps({"shape": [2, 3, 4], "dtype": "int8", "samplerate": 10,
                                                        "resolution": 5}))
    assert io.read_raw(path, samplerate=20.0).header.samplerate == 20.0
    with pytest.raises(ValueError, match=r"need 48 bytes after the offset of 0, the file holds 24"):
        io.read_raw(path, dtype="int16")
    with pytest.raises(ValueError, match=r"need 24 bytes after the offset of 4, the file holds 20"):
        io.read_raw(path, offset=4)
    with pytest.raises(ValueError, match=r"dtype 'int32' is not supported"):
        io.read_raw(path, dtype="int32")
    with pytest.raises(ValueError, match=r"order must be 'C' or 'F'"):
        io.read_raw(path, order="K")
    with pytest.raises(ValueError, match=r"tzero must be an integer number of ns, not 1.5"):
        io.read_raw(path, tzero=1.5)
    (tmp_path / "scan.raw.json").write_text(json.dumps({"shape": [2, 3, 4], "dtyp": "int8"}))
    with pytest.raises(ValueError, match=r"unknown sidecar keys \['dtyp'\]"):
        io.read_raw(path)
    (tmp_path / "scan.raw.json").unlink()
    with pytest.raises(ValueError, match=r"read_raw needs 'shape'"):
        io.read_raw(path)


# ---- one door --------------------------------------------------------------------------------------------------


def test_open_chooses_the_reader_from_the_content(tmp_path):
    scan = labelled_scan()
    scan.to_h5sam(tmp_path / "a.h5sam")
    io.convert_h5sam_to_h5samd([tmp_path / "a.h5sam"], tmp_path / "d.h5samd")
    scan.to_nde(tmp_path / "a.h5sam.nde")  # the suffix alone would mislead
    raw = tmp_path / "r.h5sam"
    scan.data.tofile(raw)
    (tmp_path / "r.h5sam.json").write_text(json.dumps({"shape": [3, 4, 20], "dtype": "int8", "samplerate": 1,
                                                       "resolution": 1}))
    assert isinstance(orvane.open(tmp_path / "a.h5sam"), SAMScan)
    assert isinstance(orvane.open(tmp_path / "d.h5samd"), orvane.SAMDataset)
    for path in (tmp_path / "a.h5sam.nde", raw):
        opened = orvane.open(path)
        np.testing.assert_array_equal(opened.data, scan.data)
    (tmp_path / "plain.bin").write_bytes(b"12345")
    with pytest.raises(ValueError, match=r"cannot tell the format: not HDF5, and no sidecar plain.bin.json"):
        orvane.open(tmp_path / "plain.bin")
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["x"] = 1
    with pytest.raises(ValueError, match="neither an NDE file nor a .h5sam or .h5samd file"):
        orvane.open(tmp_path / "other.h5")


# ---- command line ------------------------------------------------------------------------------------------------


def run_cli(*args):
    import os
    import subprocess
    import sys

    import _orvane
    package = Path(__file__).resolve().parents[2] / "python"
    paths = [os.path.dirname(_orvane.__file__), str(package), os.environ.get("PYTHONPATH", "")]
    return subprocess.run([sys.executable, "-m", "orvane", *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)), timeout=300)


def test_command_line_pools_h5sam_nde_and_raw_files_with_their_provenance(tmp_path):
    scan = labelled_scan()
    scan.to_h5sam(tmp_path / "a.h5sam")
    grid = np.random.default_rng(5).uniform(-1, 1, size=(2, 3, 20))
    nde = write_nde(tmp_path / "b.nde", grid)
    raw = tmp_path / "c.bin"
    values = raw_values("uint16", (2, 2, 10))
    values.tofile(raw)
    (tmp_path / "c.bin.json").write_text(json.dumps({"shape": [2, 2, 10], "dtype": "uint16", "samplerate": 80,
                                                     "resolution": 10}))
    out = tmp_path / "pool.h5samd"
    run = run_cli("convert", tmp_path / "a.h5sam", nde, raw, "-o", out)
    assert run.returncode == 0, run.stderr
    pooled = orvane.SAMDataset.load(out)
    assert pooled.cube_shapes == [(3, 4), (2, 3), (2, 2)]
    X = np.asarray(pooled.X)
    np.testing.assert_array_equal(X[12:18, :20], narrowed(grid.reshape(6, 20), -1, 1))
    np.testing.assert_array_equal(X[18:22, :10], narrowed(values.reshape(4, 10), 0, 65535))
    with h5py.File(out, "r") as f:
        sources = [s.decode() if isinstance(s, bytes) else s for s in f["provenance/source"][()]]
    assert sources[1:] == [str(nde.resolve()), str(raw.resolve())]
    assert not any(p.name.startswith(".orvane-staged-") for p in tmp_path.iterdir())


def test_command_line_appends_nde_and_raw_files_with_their_provenance(tmp_path):
    labelled_scan().to_h5sam(tmp_path / "a.h5sam")
    nde = write_nde(tmp_path / "b.nde", np.random.default_rng(5).uniform(-1, 1, size=(2, 3, 20)))
    raw = tmp_path / "c.bin"
    raw_values("uint16", (2, 2, 10)).tofile(raw)
    (tmp_path / "c.bin.json").write_text(json.dumps({"shape": [2, 2, 10], "dtype": "uint16", "samplerate": 80,
                                                     "resolution": 10}))
    whole, grown = tmp_path / "whole.h5samd", tmp_path / "grown.h5samd"
    assert run_cli("convert", tmp_path / "a.h5sam", nde, raw, "-o", whole).returncode == 0
    assert run_cli("convert", tmp_path / "a.h5sam", "-o", grown).returncode == 0

    refused = run_cli("convert", "--append", grown, nde)  # unlabeled into a labeled dataset
    assert refused.returncode != 0 and str(nde.resolve()) in refused.stderr and ".orvane-staged-" not in refused.stderr
    run = run_cli("convert", "--append", grown, nde, raw, "--unsupervised")
    assert run.returncode == 0, run.stderr
    again = run_cli("convert", "--append", grown, nde, "--unsupervised")  # the same samples: a duplicate
    assert again.returncode == 0 and f"{nde.resolve()} is already in the dataset" in again.stderr

    appended, converted = orvane.SAMDataset.load(grown), orvane.SAMDataset.load(whole)
    assert appended.cube_shapes == converted.cube_shapes == [(3, 4), (2, 3), (2, 2)]
    np.testing.assert_array_equal(np.asarray(appended.X), np.asarray(converted.X))
    with h5py.File(grown, "r") as g, h5py.File(whole, "r") as w:
        for field in ("source", "digest"):
            assert list(g[f"provenance/{field}"][()]) == list(w[f"provenance/{field}"][()])
    assert not any(p.name.startswith(".orvane-staged-") for p in tmp_path.iterdir())


def test_command_line_describes_and_images_an_nde_file(tmp_path):
    grid = np.random.default_rng(2).uniform(-1, 1, size=(4, 5, 30))
    nde = write_nde(tmp_path / "b.nde", grid)
    run = run_cli("info", "--json", nde)
    assert run.returncode == 0, run.stderr
    (info,) = json.loads(run.stdout)
    assert (info["format"], info["grid"], info["scanlen"]) == ("nde", [4, 5], 30)
    run = run_cli("cscan", nde, "-o", tmp_path / "c.png")
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "c.png").stat().st_size > 0


def test_viewer_saves_labels_of_an_instrument_file_as_h5sam_beside_it(tmp_path):
    from orvane.view.state import FileChangedError, Viewer

    nde = write_nde(tmp_path / "b.nde", np.zeros((2, 3, 8), dtype=np.int16), low=0, high=100)
    before = nde.read_bytes()
    viewer = Viewer([nde])
    entry = viewer.entries["0"]
    entry.source.labels[:2] = 0
    viewer.save(entry)
    target = tmp_path / "b.nde.h5sam"
    assert nde.read_bytes() == before  # the instrument's file is never written
    assert list(SAMScan(target).labels) == [0, 0, -1, -1, -1, -1]
    entry.source.labels[5] = 0
    viewer.save(entry)  # the file this viewer wrote is replaced
    assert list(SAMScan(target).labels) == [0, 0, -1, -1, -1, 0]
    other = Viewer([nde])  # a second viewer does not overwrite a .h5sam file it did not write
    with pytest.raises(FileChangedError, match="exists already"):
        other.save(other.entries["0"])
