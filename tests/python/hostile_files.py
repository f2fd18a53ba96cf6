"""Malformed .h5sam / .h5samd files and a crash-isolating runner for them.

The generator writes files with h5py: named cases (wrong dtypes and ranks,
missing objects, odd attributes, disagreeing shapes, huge declared extents,
truncations, flipped bytes) and seeded random mutants of valid files.

``exercise_file`` pushes one file through every reader and the operations
that follow (images, views, transforms, dataset build, cube extraction,
saving). Each step must either work or raise one of the exceptions the
module documents; anything else propagates.

Run as a script (``python hostile_files.py [--readers-only] <scratch>
<file>...``) it exercises files one by one (with --readers-only: the readers
alone) and reports each on stdout, so that a parent process can tell which
file crashed or hung the interpreter.
"""

import json
import os
import random
import shutil
import sys
import time
import traceback

import h5py
import numpy as np

import _orvane as o

# The exceptions a reader or an operation may raise on bad input.
ALLOWED = (ValueError, IndexError, RuntimeError, MemoryError, OverflowError)

MARK = "@@hostile"

HEADER_FIELDS = ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
                 "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]

BIG = 2**40
LARGE_BYTES = 2**26


# ---- valid seeds ---------------------------------------------------------------------

def _header(nlines=3, cols=4, scanlen=32, **extra):
    h = o.SAMHeader()
    h.nlines, h.scanspline, h.scanlen = nlines, cols, scanlen
    h.samplerate, h.tzero, h.resolution = 100.0, 50, 20.0
    h.mode, h.cellid = "pulse-echo", "cell-7"
    for key, value in extra.items():
        setattr(h, key, value)
    return h


def write_valid_h5sam(path, nlines=3, cols=4, scanlen=32, starts=True, seed=0):
    """A .h5sam file as the library writes it: three labelled classes, starts."""
    rng = np.random.default_rng(seed)
    n = nlines * cols
    data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
    labels = o.SAMLabels(np.arange(n, dtype=np.int8) % 3, ["healthy", "crack", "void"])
    st = list(rng.integers(-1, scanlen // 2, size=n)) if starts else None
    o.io.write_h5sam(str(path), data, _header(nlines, cols, scanlen), labels, st)
    return path


def write_valid_h5samd(path, seed=0):
    """A .h5samd file of two cubes of different lengths, with Z and V."""
    folder = os.path.dirname(str(path))
    a = write_valid_h5sam(os.path.join(folder, f".seed_a_{seed}.h5sam"), 2, 3, 24, seed=seed)
    b = write_valid_h5sam(os.path.join(folder, f".seed_b_{seed}.h5sam"), 3, 2, 32, seed=seed + 1)
    ds = o.SAMDataset([o.SAMScan(str(a)), o.SAMScan(str(b))], pad_value=0.5)
    ds.Z = np.arange(ds.num_samples * 3, dtype=np.float32).reshape(ds.num_samples, 3)
    ds.V = np.ones((ds.num_samples, 2), np.float32)
    ds.save(str(path))
    os.remove(a)
    os.remove(b)
    return path


def _h5py_strings(values, variable):
    """Strings as h5py stores them by default: variable-length UTF-8 (str) or fixed-length bytes."""
    if variable:
        return np.array(values, dtype=h5py.string_dtype())
    return np.array([v.encode() for v in values])


def _h5py_header(header, nlines, cols, scanlen, variable_strings):
    """The header attributes of a .h5sam "header" group, as h5py writes them (compact)."""
    for name, value in [("scanspline", np.int64(cols)), ("nlines", np.int64(nlines)), ("scanlen", np.int64(scanlen)),
                        ("samplerate", 100.0), ("tzero", np.int64(50)), ("resolution", 20.0),
                        ("interpolated", np.uint8(0)), ("quality", np.uint8(1)), ("downsample_factor", np.int64(1))]:
        header.attrs[name] = value
    for name, text in [("mode", "pulse-echo"), ("cellid", "cell-7"), ("transducer_in", "T1"), ("operator", "lab")]:
        header.attrs[name] = text if variable_strings else np.bytes_(text.encode())


# How this library stores a string list: fixed-length, one deflated chunk per string.
CHUNKED_STRINGS = dict(chunks=(1,), compression="gzip")


def _h5py_string_dataset(group, name, values, variable, chunked_strings):
    group.create_dataset(name, data=_h5py_strings(values, variable), **(CHUNKED_STRINGS if chunked_strings else {}))


def write_h5py_h5sam(path, chunked=False, variable_strings=False, nlines=3, cols=4, scanlen=32, seed=0,
                     chunked_strings=False):
    """A .h5sam file written by another tool with h5py's defaults: header
    attributes in the object header (compact), data contiguous or chunked
    and deflated, strings fixed- or variable-length, and with
    chunked_strings the label names stored as this library stores them."""
    rng = np.random.default_rng(seed)
    n = nlines * cols
    with h5py.File(path, "w") as f:
        _h5py_header(f.create_group("header"), nlines, cols, scanlen, variable_strings)
        data = rng.integers(-128, 128, size=(n, scanlen), dtype=np.int8)
        options = dict(chunks=(4, scanlen), compression="gzip") if chunked else {}
        f.create_dataset("data", data=data, **options)
        f.create_dataset("labels", data=(np.arange(n) % 3).astype(np.int8), **({"chunks": True} if chunked else {}))
        _h5py_string_dataset(f, "label_names", ["healthy", "crack", "void"], variable_strings, chunked_strings)
        f.create_dataset("starts", data=rng.integers(-1, scanlen // 2, size=n).astype(np.int32))
    return path


def _h5py_provenance(f, cubes, variable_strings):
    """A provenance group of every cube, its string lists stored as this library stores them."""
    group = f.create_group("provenance")
    for item, text in [("source", "/data/scan.h5sam"), ("digest", "ab" * 32), ("library_version", "0.1.0"),
                       ("converted_at", "2026-01-01T00:00:00Z")]:
        _h5py_string_dataset(group, item, [text] * len(cubes), variable_strings, True)
    headers, names = group.create_group("headers"), group.create_group("label_names")
    for i, (nlines, cols, scanlen) in enumerate(cubes):
        _h5py_header(headers.create_group(str(i)), nlines, cols, scanlen, variable_strings)
        _h5py_string_dataset(names, str(i), ["healthy", "crack", "void"], variable_strings, True)


def write_h5py_h5samd(path, chunked=False, variable_strings=False, seed=0, chunked_strings=False):
    """A .h5samd file written with h5py's defaults (see write_h5py_h5sam);
    with chunked_strings its label names and a provenance group of string
    lists are stored as this library stores them."""
    rng = np.random.default_rng(seed)
    rows, maxlen = 12, 32
    with h5py.File(path, "w") as f:
        options = dict(chunks=(4, maxlen), compression="gzip") if chunked else {}
        f.create_dataset("X", data=rng.standard_normal((rows, maxlen)).astype(np.float32), **options)
        f.create_dataset("labels", data=(np.arange(rows) % 3).astype(np.int8))
        _h5py_string_dataset(f, "label_names", ["healthy", "crack", "void"], variable_strings, chunked_strings)
        if chunked_strings:
            _h5py_provenance(f, [(2, 3, 24), (3, 2, 32)], variable_strings)
        f.create_dataset("cube_shapes", data=np.array([[2, 3], [3, 2]], np.int32))
        f.create_dataset("cube_resolutions", data=np.array([10.0, 20.0]))
        f.create_dataset("scanlens", data=np.array([24, 32], np.int32))
        f.create_dataset("unsupervised", data=np.uint8(0))
        f.create_dataset("Z", data=np.arange(rows * 3, dtype=np.float32).reshape(rows, 3),
                         **(dict(chunks=(4, 3), compression="gzip") if chunked else {}))
    return path


def _nde_setup(order, shape, low, high, amplitude, status):
    """A 4.x Setup of one amplitude dataset (axes in `order`, a string of U, V and T) and its status."""
    axes = {"U": "UCoordinate", "V": "VCoordinate", "T": "Ultrasound"}
    resolution = {"U": 0.001, "V": 0.002, "T": 1e-8}
    dims = [{"axis": axes[a], "offset": 0.0, "quantity": n, "resolution": resolution[a]}
            for a, n in zip(order, shape, strict=True)]
    return {"version": "4.1.0", "scenario": "General Mapping", "groups": [{"id": 0, "name": "GR-1", "datasets": [
        {"id": 0, "dataClass": "AScanAmplitude", "storageMode": "Paintbrush", "path": amplitude, "dimensions": dims,
         "dataValue": {"min": low, "max": high, "unitMin": -100.0, "unitMax": 100.0, "unit": "Percent"}},
        {"id": 1, "dataClass": "AScanStatus", "storageMode": "Paintbrush", "path": status,
         "dimensions": [d for d in dims if d["axis"] != "Ultrasound"],
         "dataValue": {"hasData": 1, "saturated": 2, "noSynchro": 4, "unit": "Bitfield"}}]}]}


def write_h5py_nde(path, chunked=False, order="UVT", seed=0):
    """A 4.x NDE file of 4 x 3 int16 A-scans of 32 samples as an instrument's writer lays one out."""
    rng = np.random.default_rng(seed)
    sizes = {"U": 4, "V": 3, "T": 32}
    shape = tuple(sizes[a] for a in order)
    amplitude, status = "/Public/Groups/0/Datasets/0-AScanAmplitude", "/Public/Groups/0/Datasets/1-AScanStatus"
    setup = json.dumps(_nde_setup(order, shape, -16384, 16384, amplitude, status))
    with h5py.File(path, "w") as f:
        f.create_dataset("Public/Setup", data=setup, dtype=h5py.string_dtype("utf-8", len(setup)))
        data = rng.integers(-20000, 20000, size=shape).astype(np.int16)
        f.create_dataset(amplitude, data=data, chunks=(1,) + shape[1:] if chunked else None)
        status_shape = tuple(sizes[a] for a in order if a != "T")
        f.create_dataset(status, data=np.ones(status_shape, dtype=np.uint8))
    return path


def write_own_nde(path, seed=0):
    """An NDE file written by this library (labels and header in its private group)."""
    write_valid_h5sam(path + ".h5sam", seed=seed)
    scan = o.SAMScan(path + ".h5sam")
    os.remove(path + ".h5sam")
    _instruments().to_nde(scan, path)
    return path


def _instruments():
    """The package's readers of instruments' files (the package folder is found beside the tests)."""
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")
    if package not in sys.path:
        sys.path.insert(0, package)
    from orvane import instruments

    return instruments


# Small valid files of each format that byte sweeps start from: this
# library's own (dense, checksummed header attributes; chunked data) and
# h5py-written ones (compact attributes; contiguous and chunked data; fixed-
# and variable-length strings, contiguous or in chunks as this library stores
# them, where most of their metadata lies in the bytes a sweep flips most).
SWEEP_BASES = {
    ".h5sam": {"own": write_valid_h5sam,
               "h5py_contiguous_fixed": lambda p: write_h5py_h5sam(p),
               "h5py_chunked_vlen": lambda p: write_h5py_h5sam(p, chunked=True, variable_strings=True),
               "h5py_contiguous_vlen": lambda p: write_h5py_h5sam(p, variable_strings=True),
               "h5py_chunked_fixed": lambda p: write_h5py_h5sam(p, chunked=True),
               "h5py_chunked_strings": lambda p: write_h5py_h5sam(p, chunked=True, chunked_strings=True)},
    ".h5samd": {"own": write_valid_h5samd,
                "h5py_contiguous_fixed": lambda p: write_h5py_h5samd(p),
                "h5py_chunked_vlen": lambda p: write_h5py_h5samd(p, chunked=True, variable_strings=True),
                "h5py_chunked_strings": lambda p: write_h5py_h5samd(p, chunked=True, chunked_strings=True)},
    ".nde": {"own": write_own_nde,
             "h5py_contiguous": lambda p: write_h5py_nde(p),
             "h5py_chunked_vut": lambda p: write_h5py_nde(p, chunked=True, order="VUT"),
             "h5py_chunked_tuv": lambda p: write_h5py_nde(p, chunked=True, order="TUV")},
}


# ---- edits with h5py -----------------------------------------------------------------

def _replace(f, name, value=None, **kwargs):
    if name in f:
        del f[name]
    if value is None and not kwargs:
        return
    if value is not None:
        f.create_dataset(name, data=value, **kwargs)
    else:
        f.create_dataset(name, **kwargs)


def _set_attr(f, name, value):
    group = f["header"]
    if name in group.attrs:
        del group.attrs[name]
    group.attrs[name] = value


def _huge(name, shape, dtype, chunks):
    """A dataset declaring a huge extent while storing (almost) nothing."""
    return lambda f: _replace(f, name, shape=shape, dtype=dtype, chunks=chunks)


def _corrupt_first_chunk(name, make_bytes):
    """Replaces the stored bytes of chunk (0, 0) of a chunked dataset."""
    def edit(f):
        dataset = f[name]
        info = dataset.id.get_chunk_info(0)
        raw = make_bytes(info.size)
        dataset.id.write_direct_chunk(info.chunk_offset, raw, filter_mask=0)
    return edit


def _vlen_ints():
    value = np.empty(2, dtype=h5py.vlen_dtype(np.int32))
    value[0], value[1] = np.arange(3, dtype=np.int32), np.arange(0, dtype=np.int32)
    return value


def _dangling_soft_link(name):
    def edit(f):
        del f[name]
        f[name] = h5py.SoftLink("/nowhere")
    return edit


def _self_referring_virtual(name):
    """A virtual dataset whose only source is itself."""
    def edit(f):
        shape, dtype = f[name].shape, f[name].dtype
        del f[name]
        layout = h5py.VirtualLayout(shape, dtype)
        layout[...] = h5py.VirtualSource(".", name, shape)
        f.create_virtual_dataset(name, layout, fillvalue=0)
    return edit


def _h5sam_edits():
    """Named edits of a valid .h5sam file (name -> edit(h5py.File))."""
    enum_bool = h5py.enum_dtype({"f": 0, "t": 1}, basetype="i1")
    edits = {
        # data
        "data_float64": lambda f: _replace(f, "data", f["data"][()].astype(np.float64) * 1e6),
        "data_int64_big": lambda f: _replace(f, "data", np.full(f["data"].shape, 2**40, np.int64)),
        "data_strings": lambda f: _replace(f, "data", np.full(f["data"].shape, b"ab")),
        "data_1d": lambda f: _replace(f, "data", np.zeros(12, np.int8)),
        "data_3d": lambda f: _replace(f, "data", np.zeros((3, 4, 32), np.int8)),
        "data_scalar": lambda f: _replace(f, "data", np.int8(3)),
        "data_empty_rows": lambda f: _replace(f, "data", np.zeros((0, 32), np.int8)),
        "data_empty_cols": lambda f: _replace(f, "data", np.zeros((12, 0), np.int8)),
        "data_missing": lambda f: _replace(f, "data"),
        "data_is_group": lambda f: (_replace(f, "data"), f.create_group("data")),
        "data_dangling_link": _dangling_soft_link("data"),
        "data_virtual_self": _self_referring_virtual("data"),
        "data_compound": lambda f: _replace(f, "data", np.zeros((12, 32), dtype=[("a", "i1"), ("b", "f4")])),
        "data_odd_chunks_shuffle": lambda f: _replace(f, "data", f["data"][()], chunks=(5, 3), shuffle=True,
                                                      compression="gzip", fletcher32=True),
        "data_lzf": lambda f: _replace(f, "data", f["data"][()], chunks=(4, 32), compression="lzf"),
        "data_big_endian_int16": lambda f: _replace(f, "data", f["data"][()].astype(">i2")),
        "data_chunk_garbage": _corrupt_first_chunk("data", lambda n: bytes(range(256)) * (n // 256 + 1)),
        "data_chunk_short": _corrupt_first_chunk("data", lambda n: b"\x78\x9c\x03\x00"),
        "data_chunk_empty_stream": _corrupt_first_chunk("data", lambda n: b"x"),
        "data_unwritten_chunks": lambda f: _replace(f, "data", shape=(12, 32), dtype="i1", chunks=(4, 32)),
        "data_many_empty_signals": lambda f: _replace(f, "data", shape=(BIG, 0), dtype="i1"),
        # huge declared extents
        "data_huge_rows": _huge("data", (BIG, 2**20), "i1", (1, 2**20)),
        "data_huge_elements": _huge("data", (2**62, 4), "i1", (1, 4)),
        "data_huge_grid_columns": _huge("data", (12, 2**40), "i1", (1, 2**20)),
        "labels_huge": _huge("labels", (BIG,), "i1", (65536,)),
        "starts_huge": _huge("starts", (BIG,), "i4", (65536,)),
        "label_names_huge": _huge("label_names", (BIG,), "S16", (1,)),
        "label_names_huge_bytes": _huge("label_names", (2**62,), "S64", (1,)),
        # labels and names
        "labels_float": lambda f: _replace(f, "labels", np.full(12, 1.5e3)),
        "labels_2d": lambda f: _replace(f, "labels", np.zeros((3, 4), np.int8)),
        "labels_strings": lambda f: _replace(f, "labels", np.array([b"a"] * 12)),
        "labels_longer": lambda f: _replace(f, "labels", np.zeros(40, np.int8)),
        "labels_shorter": lambda f: _replace(f, "labels", np.zeros(5, np.int8)),
        "labels_empty": lambda f: _replace(f, "labels", np.zeros(0, np.int8)),
        "labels_below_minus_one": lambda f: _replace(f, "labels", np.full(12, -100, np.int8)),
        "labels_max": lambda f: _replace(f, "labels", np.full(12, 127, np.int8)),
        "labels_scalar": lambda f: _replace(f, "labels", np.int8(1)),
        "label_names_ints": lambda f: _replace(f, "label_names", np.arange(3)),
        "label_names_float_2d": lambda f: _replace(f, "label_names", np.zeros((2, 2))),
        "label_names_vlen": lambda f: _replace(f, "label_names", np.array(["healthy", "x", "y"], dtype=object),
                                               dtype=h5py.string_dtype()),
        "label_names_2d": lambda f: _replace(f, "label_names", np.array([[b"healthy", b"a"], [b"b", b"c"]])),
        "label_names_too_few": lambda f: _replace(f, "label_names", np.array([b"healthy"])),
        "label_names_duplicates": lambda f: _replace(f, "label_names", np.array([b"healthy", b"a", b"a"])),
        "label_names_not_healthy": lambda f: _replace(f, "label_names", np.array([b"sick", b"a", b"b"])),
        "label_names_bad_utf8": lambda f: _replace(f, "label_names", np.array([b"healthy", b"\xff\xfe", b"\xc3"])),
        "label_names_embedded_nul": lambda f: _replace(f, "label_names", np.array([b"healthy", b"a\x00b", b"c"])),
        "label_names_missing": lambda f: _replace(f, "label_names"),
        "labels_missing": lambda f: _replace(f, "labels"),
        # starts
        "starts_float": lambda f: _replace(f, "starts", np.full(12, 3.7)),
        "starts_2d": lambda f: _replace(f, "starts", np.zeros((3, 4), np.int32)),
        "starts_shorter": lambda f: _replace(f, "starts", np.zeros(3, np.int32)),
        "starts_longer": lambda f: _replace(f, "starts", np.zeros(50, np.int32)),
        "starts_extreme": lambda f: _replace(f, "starts", np.array([2**31 - 1, -2**31] * 6, np.int32)),
        "starts_int64_overflowing": lambda f: _replace(f, "starts", np.full(12, 2**40, np.int64)),
        "starts_strings": lambda f: _replace(f, "starts", np.array([b"1"] * 12)),
        # header
        "header_missing": lambda f: f.__delitem__("header"),
        "header_is_dataset": lambda f: (f.__delitem__("header"), f.create_dataset("header", data=np.zeros(3))),
        "header_empty": lambda f: (f.__delitem__("header"), f.create_group("header")),
        "header_grid_disagrees": lambda f: _set_attr(f, "nlines", np.int64(5)),
        "header_scanlen_disagrees": lambda f: _set_attr(f, "scanlen", np.int64(31)),
        "header_negative_grid": lambda f: (_set_attr(f, "nlines", np.int64(-3)),
                                           _set_attr(f, "scanspline", np.int64(-4))),
        "header_zero_grid": lambda f: (_set_attr(f, "nlines", np.int64(0)), _set_attr(f, "scanspline", np.int64(0))),
        "header_grid_overflows": lambda f: (_set_attr(f, "nlines", np.int64(2**62)),
                                            _set_attr(f, "scanspline", np.int64(4))),
        "header_grid_wraps_to_rows": lambda f: (_set_attr(f, "nlines", np.int64(2**62 + 3)),
                                                _set_attr(f, "scanspline", np.int64(4))),
        "header_scanlen_huge": lambda f: _set_attr(f, "scanlen", np.int64(2**62)),
        "header_scanlen_negative": lambda f: _set_attr(f, "scanlen", np.int64(-32)),
        "header_arrays": lambda f: [_set_attr(f, k, np.arange(3, dtype=np.int64)) for k in HEADER_FIELDS],
        "header_2d_arrays": lambda f: [_set_attr(f, k, np.ones((2, 3))) for k in HEADER_FIELDS],
        "header_empty_arrays": lambda f: [_set_attr(f, k, np.zeros(0)) for k in HEADER_FIELDS],
        "header_null_attrs": lambda f: [_set_attr(f, k, h5py.Empty("i8")) for k in HEADER_FIELDS],
        "header_strings_everywhere": lambda f: [_set_attr(f, k, "12") for k in HEADER_FIELDS],
        "header_string_arrays": lambda f: [_set_attr(f, k, np.array([b"ab", b"cd"])) for k in HEADER_FIELDS],
        "header_vlen_string_arrays": lambda f: [_set_attr(f, k, np.array(["ab", "cd"], dtype=h5py.string_dtype()))
                                                for k in HEADER_FIELDS],
        "header_floats_everywhere": lambda f: [_set_attr(f, k, 1e300) for k in HEADER_FIELDS],
        "header_nan_inf": lambda f: [_set_attr(f, k, v) for k, v in
                                     [("samplerate", np.nan), ("resolution", np.inf), ("tzero", -np.inf),
                                      ("scanspline", np.nan)]],
        "header_samplerate_zero": lambda f: _set_attr(f, "samplerate", 0.0),
        "header_samplerate_negative": lambda f: _set_attr(f, "samplerate", -100.0),
        "header_samplerate_tiny": lambda f: _set_attr(f, "samplerate", 1e-300),
        "header_tzero_extreme": lambda f: _set_attr(f, "tzero", np.int64(-2**63)),
        "header_downsample_extreme": lambda f: _set_attr(f, "downsample_factor", np.int64(2**63 - 1)),
        "header_compound": lambda f: [_set_attr(f, k, np.array((1, 2.0), dtype=[("a", "i4"), ("b", "f8")]))
                                      for k in HEADER_FIELDS],
        "header_enum_bool": lambda f: [_set_attr(f, k, np.array(1, dtype=enum_bool)) for k in HEADER_FIELDS],
        "header_opaque": lambda f: [_set_attr(f, k, np.void(b"\x01\x02\x03")) for k in HEADER_FIELDS],
        "header_vlen_ints": lambda f: _set_attr(f, "nlines", _vlen_ints()),
        "header_reference": lambda f: _set_attr(f, "cellid", f["data"].ref),
        "header_uint64_max": lambda f: _set_attr(f, "nlines", np.uint64(2**64 - 1)),
        "header_long_string": lambda f: _set_attr(f, "cellid", "x" * 1_000_000),
        "header_fixed_string_no_nul": lambda f: _set_attr(f, "mode", np.bytes_(b"abcdef")),
        "header_many_extra": lambda f: [_set_attr(f, f"extra_{i}", i) for i in range(2000)],
        "header_extra_names_odd": lambda f: [_set_attr(f, name, 1)
                                             for name in [" ", "\u00e9t\u00e9", "a.b", "x" * 500]],
        # links and structure
        "root_only": lambda f: [f.__delitem__(k) for k in list(f.keys())],
        "external_link_data": lambda f: (f.__delitem__("data"),
                                         f.__setitem__("data", h5py.ExternalLink("missing.h5", "/data"))),
    }
    return edits


def _h5samd_edits():
    """Named edits of a valid .h5samd file."""
    return {
        "X_1d": lambda f: _replace(f, "X", np.zeros(10, np.float32)),
        "X_3d": lambda f: _replace(f, "X", np.zeros((2, 3, 4), np.float32)),
        "X_int8": lambda f: _replace(f, "X", np.ones((12, 32), np.int8)),
        "X_strings": lambda f: _replace(f, "X", np.full((12, 32), b"x")),
        "X_missing": lambda f: _replace(f, "X"),
        "X_fewer_rows": lambda f: _replace(f, "X", np.zeros((3, 32), np.float32)),
        "X_huge": _huge("X", (BIG, 2**18), "f4", (1, 2**18)),
        "X_huge_bytes_wrap": _huge("X", (2**31, 2**31), "f4", (1, 1024)),
        "X_chunk_garbage": _corrupt_first_chunk("X", lambda n: os.urandom(max(1, n))),
        "labels_longer": lambda f: _replace(f, "labels", np.zeros(100, np.int8)),
        "labels_shorter": lambda f: _replace(f, "labels", np.zeros(3, np.int8)),
        "labels_float_2d": lambda f: _replace(f, "labels", np.ones((4, 3))),
        "labels_huge": _huge("labels", (BIG,), "i1", (65536,)),
        "labels_invalid_values": lambda f: _replace(f, "labels", np.full(12, -7, np.int8)),
        "label_names_ints": lambda f: _replace(f, "label_names", np.arange(4)),
        "label_names_too_few": lambda f: _replace(f, "label_names", np.array([b"healthy"])),
        "cube_shapes_1d": lambda f: _replace(f, "cube_shapes", np.array([2, 3], np.int32)),
        "cube_shapes_3d": lambda f: _replace(f, "cube_shapes", np.ones((2, 2, 2), np.int32)),
        "cube_shapes_three_columns": lambda f: _replace(f, "cube_shapes", np.ones((2, 3), np.int32)),
        "cube_shapes_one_column": lambda f: _replace(f, "cube_shapes", np.ones((2, 1), np.int32)),
        "cube_shapes_negative": lambda f: _replace(f, "cube_shapes", np.array([[-2, 3], [3, -2]], np.int32)),
        "cube_shapes_large": lambda f: _replace(f, "cube_shapes", np.full((2, 2), 100_000, np.int32)),
        "cube_shapes_huge": lambda f: _replace(f, "cube_shapes", np.full((2, 2), 2**31 - 1, np.int32)),
        "cube_shapes_sum_overflows": lambda f: _replace(f, "cube_shapes",
                                                        np.array([[2**31 - 1, 2**31 - 1]] * 3, np.int32)),
        "cube_shapes_mixed_sign_huge": lambda f: _replace(f, "cube_shapes",
                                                          np.array([[-2**31, 2**31 - 1], [2, 3]], np.int32)),
        "cube_shapes_int64": lambda f: _replace(f, "cube_shapes", np.full((2, 2), 2**40, np.int64)),
        "cube_shapes_many": lambda f: _replace(f, "cube_shapes", np.ones((5000, 2), np.int32)),
        "cube_shapes_huge_declared": _huge("cube_shapes", (BIG, 2), "i4", (65536, 2)),
        "cube_shapes_missing": lambda f: _replace(f, "cube_shapes"),
        "cube_resolutions_fewer": lambda f: _replace(f, "cube_resolutions", np.ones(1)),
        "cube_resolutions_strings": lambda f: _replace(f, "cube_resolutions", np.array([b"a", b"b"])),
        "cube_resolutions_nan": lambda f: _replace(f, "cube_resolutions", np.array([np.nan, np.inf])),
        "scanlens_missing": lambda f: _replace(f, "scanlens"),
        "scanlens_negative": lambda f: _replace(f, "scanlens", np.array([-5, 2**31 - 1], np.int32)),
        "scanlens_huge": _huge("scanlens", (BIG,), "i4", (65536,)),
        "unsupervised_2d": lambda f: _replace(f, "unsupervised", np.ones((2, 2), np.uint8)),
        "unsupervised_string": lambda f: _replace(f, "unsupervised", np.bytes_(b"yes")),
        "unsupervised_empty": lambda f: _replace(f, "unsupervised", np.zeros(0, np.uint8)),
        "unsupervised_float_nan": lambda f: _replace(f, "unsupervised", np.float64(np.nan)),
        "unsupervised_missing": lambda f: _replace(f, "unsupervised"),
        "Z_1d": lambda f: _replace(f, "Z", np.zeros(5, np.float32)),
        "Z_fewer_rows": lambda f: _replace(f, "Z", np.zeros((2, 3), np.float32)),
        "Z_huge": _huge("Z", (BIG, 2**18), "f4", (1, 2**18)),
        "V_strings": lambda f: _replace(f, "V", np.full((12, 2), b"v")),
        "V_fewer_rows": lambda f: _replace(f, "V", np.zeros((1, 2), np.float32)),
        "everything_missing": lambda f: [f.__delitem__(k) for k in list(f.keys())],
        "X_dangling_link": _dangling_soft_link("X"),
        "X_virtual_self": _self_referring_virtual("X"),
        "labels_virtual_self": _self_referring_virtual("labels"),
    }


def _edited_copy(seed, target, edit):
    shutil.copyfile(seed, target)
    with h5py.File(target, "r+") as f:
        edit(f)
    return target


def _raw_variants(seed, folder, stem, extension):
    """Not-HDF5 files, truncations at many offsets and files with flipped bytes."""
    raw = open(seed, "rb").read()
    out = {}

    def put(name, content):
        path = os.path.join(folder, f"{stem}_{name}{extension}")
        with open(path, "wb") as fh:
            fh.write(content)
        out[f"{stem}_{name}"] = path

    put("empty_file", b"")
    put("text_file", b"not an hdf5 file\n" * 10)
    put("signature_only", raw[:8])
    for offset in sorted({1, 8, 40, 96, 200, 512, 800, len(raw) // 3, len(raw) // 2, len(raw) - 700,
                          len(raw) - 100, len(raw) - 1}):
        if 0 < offset < len(raw):
            put(f"truncated_at_{offset}", raw[:offset])
    rng = random.Random(stem)
    for k in range(8):
        data = bytearray(raw)
        for _ in range(4):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        put(f"flipped_{k}", bytes(data))
    return out


def _damaged_heap_variants(seed, folder):
    """Files whose global heap (where variable-length strings such as the
    header's "mode" live) is damaged: an object claiming more bytes than its
    collection holds, and a collection without its signature."""
    raw = open(seed, "rb").read()
    heap = raw.index(b"GCOL")
    text = raw.index(b"pulse-echo", heap)  # the "mode" string; its size field is the 8 bytes before it
    out = {}
    for name, damaged in [
        ("heap_object_oversized", raw[:text - 8] + (2**31).to_bytes(8, "little") + raw[text:]),
        ("heap_object_past_collection", raw[:text - 8] + (4096).to_bytes(8, "little") + raw[text:]),
        ("heap_signature_damaged", raw[:heap] + b"GCOX" + raw[heap + 4:]),
    ]:
        path = os.path.join(folder, f"h5sam_{name}.h5sam")
        with open(path, "wb") as fh:
            fh.write(damaged)
        out[f"h5sam_{name}"] = path
    return out


def make_named_cases(folder):
    """Every named hostile case, as {name: path}."""
    os.makedirs(folder, exist_ok=True)
    sam_seed = write_valid_h5sam(os.path.join(folder, "seed.h5sam"))
    samd_seed = write_valid_h5samd(os.path.join(folder, "seed.h5samd"))
    cases = {}
    for name, edit in _h5sam_edits().items():
        cases[f"h5sam_{name}"] = _edited_copy(sam_seed, os.path.join(folder, f"h5sam_{name}.h5sam"), edit)
    for name, edit in _h5samd_edits().items():
        cases[f"h5samd_{name}"] = _edited_copy(samd_seed, os.path.join(folder, f"h5samd_{name}.h5samd"), edit)
    cases.update(_raw_variants(sam_seed, folder, "h5sam_raw", ".h5sam"))
    cases.update(_raw_variants(samd_seed, folder, "h5samd_raw", ".h5samd"))
    cases.update(_damaged_heap_variants(sam_seed, folder))
    directory = os.path.join(folder, "h5sam_directory.h5sam")
    os.makedirs(directory, exist_ok=True)
    cases["h5sam_directory"] = directory
    return cases


# ---- seeded mutations ------------------------------------------------------------------

def _random_value(rng):
    """An attribute or dataset value of a random kind."""
    choice = rng.randrange(14)
    if choice == 0:
        return np.int64(rng.choice([0, -1, 1, 2**31, -2**63, 2**63 - 1, 2**62, rng.randrange(-1000, 1000)]))
    if choice == 1:
        return rng.choice([0.0, -0.0, 1e308, -1e308, float("nan"), float("inf"), 5e-324, rng.uniform(-1e6, 1e6)])
    if choice == 2:
        return rng.choice(["", "x" * rng.randrange(300), "\u00e9\u00e8", "12", "nan"])
    if choice == 3:
        return np.bytes_(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))))
    if choice == 4:
        return np.arange(rng.randrange(0, 6), dtype=rng.choice([np.int8, np.int64, np.float32, np.uint16]))
    if choice == 5:
        return np.zeros((rng.randrange(0, 4), rng.randrange(0, 4)), dtype=rng.choice([np.int8, np.float64]))
    if choice == 6:
        return np.uint64(rng.choice([0, 2**64 - 1, 2**63]))
    if choice == 7:
        return np.int8(rng.randrange(-128, 128))
    if choice == 8:
        return np.array([b"healthy", b"a", b"b"][: rng.randrange(0, 4)] or [b""])
    if choice == 9:
        return np.full(rng.randrange(0, 60), rng.randrange(-128, 128), np.int8)
    if choice == 10:
        return np.full((rng.randrange(0, 20), rng.randrange(0, 40)), rng.randrange(-5, 5), np.int32)
    if choice == 11:
        return np.bool_(rng.random() < 0.5)
    if choice == 12:
        return np.array((1, 2.5), dtype=[("a", "i4"), ("b", "f8")])
    return h5py.Empty(rng.choice(["i8", "f8"]))


def _dataset_names(f):
    names = []
    f.visit(names.append)
    return names


def _mutate_structure(path, rng):
    with h5py.File(path, "r+") as f:
        for _ in range(rng.randrange(1, 4)):
            names = _dataset_names(f)
            kind = rng.randrange(5)
            if kind == 0 and "header" in f and isinstance(f["header"], h5py.Group):
                attrs = f["header"].attrs
                name = rng.choice(list(attrs.keys()) + HEADER_FIELDS + ["extra"])
                if name in attrs:
                    del attrs[name]
                value = _random_value(rng)
                try:
                    attrs[name] = value
                except (TypeError, ValueError):
                    pass
            elif kind == 1 and names:
                del f[rng.choice(names)]
            elif kind == 2 and names:
                name = rng.choice(names)
                if isinstance(f.get(name), h5py.Group):
                    continue
                del f[name]
                value = _random_value(rng)
                if isinstance(value, h5py.Empty):
                    f.create_dataset(name, data=value)
                else:
                    f.create_dataset(name, data=np.asarray(value))
            elif kind == 3 and names:
                name = rng.choice(names)
                if isinstance(f.get(name), h5py.Group):
                    continue
                del f[name]
                rank = rng.randrange(1, 3)
                shape = tuple(rng.choice([0, 1, 7, 60, 2**40]) for _ in range(rank))
                chunks = tuple(max(1, min(s, 64)) for s in shape)
                if all(s > 0 for s in shape):
                    f.create_dataset(name, shape=shape, dtype=rng.choice(["i1", "f4", "i4", "S8"]), chunks=chunks)
                else:
                    f.create_dataset(name, shape=shape, dtype="i1")
            elif kind == 4 and names:
                name = rng.choice(names)
                dataset = f.get(name)
                if isinstance(dataset, h5py.Dataset) and dataset.shape and 0 < dataset.size <= 2**20:
                    values = dataset[()]
                    del f[name]
                    f.create_dataset(name, data=values.astype(rng.choice([np.float64, np.int16, np.uint8])))


def _mutate_bytes(path, rng):
    raw = bytearray(open(path, "rb").read())
    if rng.random() < 0.3:
        raw = raw[: rng.randrange(1, len(raw))]
    else:
        for _ in range(rng.randrange(1, 12)):
            # Half of the flips go to the first 4 KiB, where most metadata lives.
            limit = len(raw) if rng.random() < 0.5 else min(len(raw), 4096)
            raw[rng.randrange(limit)] ^= 1 << rng.randrange(8)
    with open(path, "wb") as fh:
        fh.write(bytes(raw))


def make_byte_variants(folder, count, seed, extension, bases=None):
    """`count` seeded variants of the small valid files of the format
    (".h5sam" or ".h5samd"; SWEEP_BASES, or the named `bases` of them) with
    flipped bytes or truncated, taken from the bases in turn, as {name: path}."""
    os.makedirs(folder, exist_ok=True)
    writers = SWEEP_BASES[extension]
    chosen = list(bases) if bases else list(writers)
    sources = []
    for base in chosen:
        source = os.path.join(folder, f"seed_{base}{extension}")
        writers[base](source)
        sources.append((base, source))
    rng = random.Random(f"{seed}{extension}")
    cases = {}
    for k in range(count):
        base, source = sources[k % len(sources)]
        name = f"bytes_{seed}_{k}_{base}{extension}"
        target = os.path.join(folder, name)
        shutil.copyfile(source, target)
        _mutate_bytes(target, rng)
        cases[name] = target
    return cases


def make_mutants(folder, count, seed):
    """`count` seeded random variants of valid files, as {name: path}."""
    os.makedirs(folder, exist_ok=True)
    seeds = [write_valid_h5sam(os.path.join(folder, "seed_a.h5sam")),
             write_valid_h5sam(os.path.join(folder, "seed_b.h5sam"), 5, 3, 100, starts=False, seed=3),
             write_valid_h5samd(os.path.join(folder, "seed_c.h5samd"))]
    rng = random.Random(seed)
    cases = {}
    for k in range(count):
        source = rng.choice(seeds)
        name = f"mutant_{seed}_{k}"
        target = os.path.join(folder, name + os.path.splitext(source)[1])
        shutil.copyfile(source, target)
        how = rng.randrange(3)
        if how in (0, 2):
            try:
                _mutate_structure(target, rng)
            except (OSError, KeyError, TypeError, ValueError, RuntimeError):
                shutil.copyfile(source, target)  # h5py could not apply this edit; keep the seed
        if how in (1, 2):
            _mutate_bytes(target, rng)
        cases[name] = target
    return cases


# ---- exercising one file -------------------------------------------------------------------

class _Log:
    def __init__(self):
        self.outcomes = {}

    def attempt(self, label, fn):
        try:
            value = fn()
        except ALLOWED as error:
            self.outcomes[label] = type(error).__name__
            return None
        self.outcomes[label] = "ok"
        return value


def _exercise_labels(log, labels, prefix):
    if labels is None:
        return
    for name, fn in [("len", lambda: len(labels)), ("num_classes", lambda: labels.num_classes),
                     ("max", labels.max_label), ("verify", labels.verify_integrity),
                     ("distribution", labels.class_distribution), ("unique", lambda: labels.unique_labels),
                     ("dict", labels.to_dict), ("name0", lambda: labels.label_name(0)),
                     ("clean", lambda: labels.copy().clean_labels())]:
        log.attempt(f"{prefix}.labels.{name}", fn)


def _large(*arrays):
    """Whether copying these arrays costs more than a crash test should spend:
    a declared extent of gigabytes is read once, not copied again and again."""
    return sum(a.nbytes for a in arrays if a is not None) > LARGE_BYTES


def _exercise_dataset(log, ds, scratch, prefix):
    if ds is None:
        return
    for name, fn in [("X", lambda: ds.X.sum()), ("Z", lambda: ds.Z), ("V", lambda: ds.V),
                     ("shapes", lambda: ds.cube_shapes), ("resolutions", lambda: ds.cube_resolutions),
                     ("scanlens", lambda: ds.scanlens), ("spatial", lambda: ds.spatial),
                     ("handler_ids", lambda: ds.handler_ids), ("counts", lambda: ds.cube_counts),
                     ("num_classes", lambda: ds.num_classes), ("names", lambda: ds.dataset_label_names),
                     ("distribution", ds.class_distribution), ("binary", lambda: ds.to_binary(1)),
                     ("one_hot", ds.to_one_hot), ("train", lambda: ds.train_indices),
                     ("relabel", lambda: ds._relabel({1: 2}))]:
        log.attempt(f"{prefix}.{name}", fn)
    _exercise_labels(log, ds.labels, prefix)
    shapes = log.attempt(f"{prefix}.cube_count", lambda: len(ds.cube_shapes)) or 0
    for cube in sorted({0, 1, min(shapes, 3) - 1, shapes, -1}):
        for getter in ("get_cube_X", "get_cube_Z", "get_cube_V", "get_cube_labels"):
            log.attempt(f"{prefix}.{getter}({cube})", lambda: getattr(ds, getter)(cube))  # noqa: B023 (called within this iteration)
    if _large(ds.X, ds.Z, ds.V):
        log.outcomes[f"{prefix}.copies"] = "skipped: large"
        return
    copy = log.attempt(f"{prefix}.copy", ds.copy)
    if copy is not None:
        log.attempt(f"{prefix}.preprocess", lambda: copy._preprocess("normalize", mode="max"))
        log.attempt(f"{prefix}.preprocess_gate", lambda: copy._preprocess("gate", start=1, end=4))
        del copy
    out = os.path.join(scratch, "saved.h5samd")
    log.attempt(f"{prefix}.save", lambda: ds.save(out))
    if log.outcomes[f"{prefix}.save"] == "ok":
        log.attempt(f"{prefix}.reload", lambda: o.SAMDataset.load(out).X.shape)
        os.remove(out)


def _exercise_scan(log, scan, scratch, prefix):
    if scan is None:
        return
    n = log.attempt(f"{prefix}.len", lambda: len(scan)) or 0
    for name, fn in [("shape", lambda: scan.shape), ("header", lambda: scan.header.to_json()),
                     ("json", lambda: scan.header.json_str()), ("extra", lambda: scan.header.extra),
                     ("hash", scan.header_hash),
                     ("starts", lambda: scan.starts), ("labels_view", lambda: scan.labels),
                     ("timescale", lambda: scan.timescale), ("time0", lambda: scan.time(0)),
                     ("time_last", lambda: scan.time(max(n - 1, 0))), ("spacing", lambda: scan.samplespacing)]:
        log.attempt(f"{prefix}.{name}", fn)
    _exercise_labels(log, scan.samlabels, prefix)
    for name, fn in [("data", lambda: scan.data.sum()), ("first", lambda: scan[0]), ("last", lambda: scan[-1]),
                     ("slice", lambda: scan[0:3]), ("step_slice", lambda: scan[::2]),
                     ("grid_item", lambda: scan[0, 0]), ("scan_index", lambda: scan.scan(n)),
                     ("scan_grid", lambda: scan.scan(2, 3)), ("max", lambda: scan.image("max")),
                     ("absmax", lambda: scan.image("absmax")), ("power", lambda: scan.image("power")),
                     ("normalized", scan.normalized_data)]:
        log.attempt(f"{prefix}.{name}", fn)
    if log.outcomes[f"{prefix}.data"] == "ok" and _large(scan.data):
        log.outcomes[f"{prefix}.copies"] = "skipped: large"
        return
    transforms = [("rotated90", lambda s: s._rotated(90)), ("rotated180", lambda s: s._rotated(180)),
                  ("mirrored_x", lambda s: s._mirrored("x")), ("mirrored_y", lambda s: s._mirrored("y")),
                  ("rectangle", lambda s: s._rectangle_select(0, 2, 1, 3)),
                  ("zgate", lambda s: s._zgate_copy(0.3, 8)), ("time_range", lambda s: s._time_range_select(0, 200)),
                  ("stft", lambda s: s._compute_stft(8, 4)), ("psd", lambda s: s.psd(8, 4)),
                  ("spectrogram", lambda s: s.power_spectrogram(8, 4))]
    transforms += [(f"down_{mode}", lambda s, m=mode: s._downsampled(2, m))
                   for mode in ("decimate", "mean", "median", "sample")]
    for name, fn in transforms:
        log.attempt(f"{prefix}.{name}", lambda: fn(scan))  # noqa: B023 (called within this iteration)
    copy = log.attempt(f"{prefix}.copy", scan.copy)
    if copy is not None:
        for name, fn in [("rotate", lambda: copy._rotate(270)), ("mirror", lambda: copy._mirror("y")),
                         ("zgate_ip", lambda: copy._zgate_ip(0.1, 4)), ("downsample", lambda: copy._downsample(2)),
                         ("set_labels", lambda: copy.set_labels(np.zeros(len(copy), np.int8), ["healthy"]))]:
            log.attempt(f"{prefix}.ip.{name}", fn)
    out = os.path.join(scratch, "saved.h5sam")
    log.attempt(f"{prefix}.to_h5sam", lambda: scan.to_h5sam(out))
    if os.path.exists(out):
        log.attempt(f"{prefix}.reread", lambda: o.io.read_h5sam(out))
        os.remove(out)
    ds = log.attempt(f"{prefix}.dataset", lambda: o.SAMDataset([scan], pad_value=1.0))
    _exercise_dataset(log, ds, scratch, prefix + ".dataset")


def _exercise_h5sam(log, path, scratch, valid_partner):
    contents = log.attempt("read_h5sam", lambda: o.io.read_h5sam(path))
    if contents is not None:
        data, header, labels, starts = contents
        log.attempt("read_h5sam.shape", lambda: (data.shape, data.dtype, None if starts is None else starts.shape))
        _exercise_labels(log, labels, "read_h5sam")
        scan = log.attempt("from_data", lambda: o.SAMScan.from_data(data, header, starts, labels))
        _exercise_scan(log, scan, scratch, "from_data")
    _exercise_scan(log, log.attempt("eager", lambda: o.SAMScan(path)), scratch, "eager")
    lazy = log.attempt("lazy", lambda: o.SAMScan(path, mmap=True))
    if lazy is not None:
        log.attempt("lazy.load", lazy.load)
    _exercise_scan(log, lazy, scratch, "lazy")
    lazy_reload = log.attempt("lazy2", lambda: o.SAMScan.from_file(path, mmap=True))
    if lazy_reload is not None:
        log.attempt("lazy2.copy", lazy_reload.copy)  # loads through the copy
        log.attempt("lazy2.load_file", lambda: lazy_reload._load_file(path))
        log.attempt("lazy2.assign", lambda: lazy_reload._assign(o.SAMScan(valid_partner)))
    out = os.path.join(scratch, "converted.h5samd")
    log.attempt("convert", lambda: o.io.convert_h5sam_to_h5samd([path], out))
    if os.path.exists(out):
        _exercise_dataset(log, log.attempt("convert.load", lambda: o.io.read_h5samd(out)), scratch, "convert")
        os.remove(out)
    ds = log.attempt("convert_from_paths",
                     lambda: o.SAMDataset.convert_from_paths([valid_partner, path], out, 2.0, True))
    _exercise_dataset(log, ds, scratch, "convert_from_paths")
    if os.path.exists(out):
        os.remove(out)


def _read_nde(log, path):
    """The readers of an NDE file: its contents, eager and lazy reads, a few rows, the one door."""
    instruments = _instruments()
    log.attempt("nde_contents", lambda: instruments.nde_contents(path))
    log.attempt("read_nde", lambda: instruments.read_nde(path, mmap=False))
    lazy = log.attempt("read_nde.lazy", lambda: instruments.read_nde(path))
    if isinstance(lazy, o.SAMScan):
        log.attempt("read_nde.rows", lambda: lazy[np.array([0, len(lazy) - 1])])
        log.attempt("read_nde.load", lazy.load)
    log.attempt("open", lambda: instruments.open(path))
    return lazy if isinstance(lazy, o.SAMScan) and lazy.loaded else None


def exercise_file(path, scratch, valid_partner):
    """Every reader and the operations after it; returns {step: outcome}."""
    log = _Log()
    if path.endswith(".nde"):
        _exercise_scan(log, _read_nde(log, path), scratch, "read_nde")
        return log.outcomes
    if path.endswith(".h5samd"):
        _exercise_dataset(log, log.attempt("load", lambda: o.SAMDataset.load(path)), scratch, "load")
        _exercise_dataset(log, log.attempt("read_h5samd", lambda: o.io.read_h5samd(path)), scratch, "read_h5samd")
    else:
        _exercise_h5sam(log, path, scratch, valid_partner)
    return log.outcomes


def read_file_only(path, scratch):
    """The readers alone (a quick pass for large sweeps): every reader of the
    file's format, a lazy load and, for .h5sam, the conversion."""
    log = _Log()
    if path.endswith(".nde"):
        _read_nde(log, path)
        return log.outcomes
    if path.endswith(".h5samd"):
        log.attempt("load", lambda: o.SAMDataset.load(path))
        log.attempt("read_h5samd", lambda: o.io.read_h5samd(path))
        return log.outcomes
    log.attempt("read_h5sam", lambda: o.io.read_h5sam(path))
    log.attempt("eager", lambda: o.SAMScan(path))
    lazy = log.attempt("lazy", lambda: o.SAMScan(path, mmap=True))
    if lazy is not None:
        log.attempt("lazy.load", lazy.load)
    out = os.path.join(scratch, "converted.h5samd")
    log.attempt("convert", lambda: o.io.convert_h5sam_to_h5samd([path], out))
    if os.path.exists(out):
        os.remove(out)
    return log.outcomes


def main(argv):
    readers_only = argv[1] == "--readers-only"
    if readers_only:
        argv = argv[1:]
    scratch = argv[1]
    os.makedirs(scratch, exist_ok=True)
    partner = write_valid_h5sam(os.path.join(scratch, "partner.h5sam"), 2, 2, 16)
    for path in argv[2:]:
        print(MARK, "START", json.dumps(path), flush=True)
        began = time.monotonic()
        try:
            if readers_only:
                outcomes = read_file_only(path, scratch)
            else:
                outcomes = exercise_file(path, scratch, partner)
        except BaseException:  # an exception of a kind no reader may raise
            print(MARK, "BAD", json.dumps({"path": path, "error": traceback.format_exc()}), flush=True)
            continue
        print(MARK, "DONE", json.dumps({"path": path, "outcomes": outcomes, "seconds": time.monotonic() - began}),
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
