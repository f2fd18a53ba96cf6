import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

from _orvane import SAMHeader, SAMLabels, SAMScan, io

FIELD_ORDER = ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality", "resolution",
               "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]


def make_header(nlines=2, cols=3, scanlen=50, **extra):
    return SAMHeader(cols, nlines, scanlen, 250.0, 1200, 7.5, True, False, "echo", "in-t", "thru-t", "cell-9", 4,
                     extra or None)


def make_parts(nlines=2, cols=3, scanlen=50, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    labels = SAMLabels(rng.integers(-1, 3, size=nlines * cols).astype(np.int8), ["healthy", "crack", "void"])
    return data, make_header(nlines, cols, scanlen), labels


@pytest.fixture
def written(tmp_path):
    path = str(tmp_path / "scan.h5sam")
    data, header, labels = make_parts()
    io.write_h5sam(path, data, header, labels, [3, -1, 0, 7, 2, 1])
    return path, data, header, labels


# ---- round trips ----------------------------------------------------------------------------------------------


def test_round_trip_keeps_every_part(written):
    path, data, header, labels = written
    got_data, got_header, got_labels, starts = io.read_h5sam(path)
    assert got_data.dtype == np.int8 and got_data.flags.c_contiguous and got_data.flags.writeable
    np.testing.assert_array_equal(got_data, data)
    assert got_header == header
    np.testing.assert_array_equal(got_labels.labels, labels.labels)
    assert got_labels.label_names == ["healthy", "crack", "void"]
    assert starts.dtype == np.int32 and starts.tolist() == [3, -1, 0, 7, 2, 1]


@pytest.mark.parametrize("starts, expected",
                         [(None, None), ([], []), (np.arange(5, 11, dtype=np.int32), [5, 6, 7, 8, 9, 10])])
def test_starts_absent_empty_or_present(tmp_path, starts, expected):
    path = str(tmp_path / "s.h5sam")
    data, header, labels = make_parts()
    io.write_h5sam(path, data, header, labels, starts)
    got = io.read_h5sam(path)[3]
    assert (got is None) if expected is None else got.tolist() == expected
    with h5py.File(path) as f:
        assert ("starts" in f) == (expected is not None)


def test_extra_values_of_every_tag_round_trip_with_bool_as_int(tmp_path):
    path = str(tmp_path / "x.h5sam")
    data, _, labels = make_parts()
    header = make_header(i=-(2 ** 40), f=2.5, b=True, s="välue", j='{"a": 1}')
    io.write_h5sam(path, data, header, labels)
    extra = io.read_h5sam(path)[1].extra
    assert extra == {"b": 1, "f": 2.5, "i": -(2 ** 40), "j": {"a": 1}, "s": "välue"}
    assert type(extra["b"]) is int


@pytest.mark.parametrize("shape", [(0, 50), (6, 0), (0, 0)])
def test_matrices_without_elements_round_trip(tmp_path, shape):
    path = str(tmp_path / "e.h5sam")
    io.write_h5sam(path, np.zeros(shape, np.int8), SAMHeader(), SAMLabels())
    assert io.read_h5sam(path)[0].shape == shape


def test_write_converts_other_dtypes_and_layouts(tmp_path):
    path = str(tmp_path / "c.h5sam")
    data, header, labels = make_parts()
    io.write_h5sam(path, np.asfortranarray(data.astype(np.float64)), header, labels)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


def test_start_outside_32_bits_is_a_type_error(tmp_path):
    data, header, labels = make_parts()
    with pytest.raises(TypeError):
        io.write_h5sam(str(tmp_path / "t.h5sam"), data, header, labels, [2 ** 31])
    assert os.listdir(tmp_path) == []


# ---- layout ---------------------------------------------------------------------------------------------------


def test_header_attributes_types_and_order(tmp_path):
    path = str(tmp_path / "h.h5sam")
    data, _, labels = make_parts()
    io.write_h5sam(path, data, make_header(zz=1, aa="t", mm=0.5, bb=False), labels)
    with h5py.File(path) as f:
        attrs = f["header"].attrs
        assert list(attrs) == FIELD_ORDER + ["aa", "bb", "mm", "zz"]
        kinds = {name: attrs.get_id(name).dtype for name in attrs}
        for name in ["scanspline", "nlines", "scanlen", "tzero", "downsample_factor", "zz"]:
            assert kinds[name] == np.dtype("<i8")
        for name in ["samplerate", "resolution", "mm"]:
            assert kinds[name] == np.dtype("<f8")
        for name in ["interpolated", "quality", "bb"]:
            assert kinds[name] == np.dtype("u1")
        for name in ["mode", "transducer_in", "transducer_through", "cellid", "aa"]:
            info = h5py.check_string_dtype(kinds[name])
            assert info.encoding == "utf-8" and info.length is None
            assert attrs.get_id(name).shape == ()
        assert attrs["interpolated"] == 1 and attrs["quality"] == 0 and attrs["cellid"] == "cell-9"


@pytest.mark.parametrize("rows, cols, chunk_rows", [(6, 50, 6), (2500, 1000, 1048), (3, 1048577, 1), (1, 1, 1)])
def test_data_chunks_hold_whole_rows_up_to_one_mebibyte(tmp_path, rows, cols, chunk_rows):
    path = str(tmp_path / "c.h5sam")
    data = (np.arange(rows * cols, dtype=np.int64).reshape(rows, cols) % 251 - 120).astype(np.int8)
    io.write_h5sam(path, data, SAMHeader(), SAMLabels())
    with h5py.File(path) as f:
        d = f["data"]
        assert d.dtype == np.int8 and d.shape == (rows, cols)
        assert d.chunks == (chunk_rows, cols)
        assert d.compression == "gzip" and d.compression_opts == 3
        np.testing.assert_array_equal(d[()], data)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


@pytest.mark.parametrize("layout", [
    dict(chunks=(7, 30), compression="gzip"), dict(chunks=(7, 30), compression="gzip", shuffle=True),
    dict(chunks=(7, 30)), dict(chunks=(4, 10), compression="gzip"), dict(), dict(chunks=(7, 30), dtype=np.int16),
    dict(chunks=(7, 30), compression="gzip", sparse=True),
])
def test_data_of_any_storage_layout_reads_back(tmp_path, layout):
    path = str(tmp_path / "layout.h5sam")
    data = np.random.default_rng(3).integers(-128, 128, size=(20, 30), dtype=np.int8)
    sparse = layout.pop("sparse", False)
    with h5py.File(path, "w") as f:
        f.create_group("header")
        d = f.create_dataset("data", shape=data.shape, dtype=layout.pop("dtype", np.int8), **layout)
        if sparse:
            data[7:14] = 0  # the second chunk is never written
            d[:7], d[14:] = data[:7], data[14:]
        else:
            d[()] = data
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


@pytest.mark.parametrize("rows, cols", [(3000, 16), (5, 70000)])
def test_one_row_per_chunk_reads_back(tmp_path, rows, cols):
    # Small chunks go through the storage library's own read, large ones are
    # inflated in parallel; both look each chunk up once.
    path = str(tmp_path / "rows.h5sam")
    data = np.random.default_rng(4).integers(-128, 128, size=(rows, cols), dtype=np.int8)
    with h5py.File(path, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=data, chunks=(1, cols), compression="gzip")
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


def test_label_and_start_datasets(tmp_path):
    path = str(tmp_path / "l.h5sam")
    n = 70000
    labels = SAMLabels(np.zeros(n, np.int8), ["healthy", "a", "much-longer-name"])
    io.write_h5sam(path, np.zeros((n, 1), np.int8), SAMHeader(), labels, np.arange(n, dtype=np.int32))
    with h5py.File(path) as f:
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (65536,)
        assert f["labels"].compression_opts == 3
        assert f["starts"].dtype == np.dtype("<i4") and f["starts"].chunks == (65536,)
        names = f["label_names"]
        assert names.dtype == np.dtype("S16") and names.chunks == (1,) and names.compression_opts == 3
        assert names[()].tolist() == [b"healthy", b"a", b"much-longer-name"]
    assert io.read_h5sam(path)[2].label_names == ["healthy", "a", "much-longer-name"]


def test_empty_vectors_are_stored_contiguous(tmp_path):
    path = str(tmp_path / "v.h5sam")
    labels = SAMLabels([0], ["healthy"])
    io.write_h5sam(path, np.zeros((1, 4), np.int8), SAMHeader(), labels, [])
    with h5py.File(path, "a") as f:
        assert f["starts"].shape == (0,) and f["starts"].chunks is None
        del f["labels"], f["label_names"]
        f.create_dataset("labels", shape=(0,), dtype=np.int8)
        f.create_dataset("label_names", shape=(0,), dtype="S1")
    labels = io.read_h5sam(path)[2]
    assert labels.labels.tolist() == [-1] and labels.label_names == ["healthy"]


# ---- files from other writers ---------------------------------------------------------------------------------


@pytest.mark.parametrize("level", [1, 3, 9])
def test_deflated_chunks_of_other_writers_read_back(tmp_path, level):
    # Chunks written raw as another writer might: zlib streams of any level,
    # the last one followed by stray bytes (ignored, as HDF5's own filter
    # ignores them).
    import zlib
    path = str(tmp_path / "foreign.h5sam")
    rng = np.random.default_rng(level)
    data = rng.integers(-128, 128, size=(21, 300), dtype=np.int8)
    data[:7] //= 16
    with h5py.File(path, "w") as f:
        f.create_group("header")
        d = f.create_dataset("data", shape=data.shape, dtype=np.int8, chunks=(7, 300), compression="gzip")
        for k in range(3):
            stream = zlib.compress(data[7 * k:7 * (k + 1)].tobytes(), level)
            d.id.write_direct_chunk((7 * k, 0), stream + (b"\0\1" if k == 2 else b""))
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)
    with h5py.File(path) as f:
        np.testing.assert_array_equal(f["data"][()], data)


def test_incompressible_signals_round_trip_and_read_with_h5py(tmp_path):
    path = str(tmp_path / "noise.h5sam")
    data = np.random.default_rng(5).integers(-128, 128, size=(64, 4096), dtype=np.int8)
    io.write_h5sam(path, data, SAMHeader(), SAMLabels([0] * 64, ["healthy"]))
    with h5py.File(path) as f:
        assert f["data"].compression == "gzip" and f["data"].compression_opts == 3
        np.testing.assert_array_equal(f["data"][()], data)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


def write_foreign(path, data, header_attrs, **datasets):
    with h5py.File(path, "w") as f:
        group = f.create_group("header")
        for name, value in header_attrs.items():
            group.attrs[name] = value
        f["data"] = data
        for name, value in datasets.items():
            f[name] = value


def test_foreign_integer_widths_and_attribute_kinds(tmp_path):
    path = str(tmp_path / "f.h5sam")
    attrs = {
        "scanspline": np.int32(2), "nlines": np.uint16(3), "scanlen": 4.9, "tzero": np.float32(-7.8),
        "samplerate": np.int16(80), "resolution": "text", "interpolated": 0.7, "quality": np.bool_(False),
        "mode": np.bytes_(b"through\0\0"), "cellid": 12, "transducer_in": np.array([b"fixed"]),
        "downsample_factor": np.array([3, 9]), "version": 2, "bytes_p_sample": 1, "headerlen": 512,
        "flag": np.bool_(True), "width": np.uint8(200), "empty": np.zeros(0), "note": np.bytes_(b"ab\0c\0"),
    }
    data = np.arange(24, dtype=np.int16).reshape(6, 4) - 12
    write_foreign(path, data, attrs, labels=np.array([[0, 1, 1], [0, -1, 1]], np.int64),
                  label_names=np.array(["healthy", "bubble"], dtype=h5py.string_dtype()), starts=np.arange(6.0))
    got_data, header, labels, starts = io.read_h5sam(path)
    np.testing.assert_array_equal(got_data, data.astype(np.int8))
    assert (header.scanspline, header.nlines, header.scanlen, header.tzero) == (2, 3, 4, -7)
    assert (header.samplerate, header.resolution) == (80.0, 0.0)
    assert header.interpolated is False and header.quality is False
    assert (header.mode, header.cellid, header.transducer_in) == ("through", "", "fixed")
    assert header.downsample_factor == 3
    assert header.extra == {"flag": 1, "width": 200, "note": "ab\0c"}
    assert labels.labels.tolist() == [0, 1, 1, 0, -1, 1] and labels.label_names == ["healthy", "bubble"]
    assert starts.tolist() == [0, 1, 2, 3, 4, 5]


def _stored_elsewhere(f, folder, kind):
    """Replaces 'data' (or 'labels') by an item whose elements are not in the file."""
    secret = os.path.join(folder, "secret.bin")
    with open(secret, "wb") as out:
        out.write(bytes(range(256)) * 4)
    name = "labels" if kind == "labels in external storage" else "data"
    shape, dtype = f[name].shape, f[name].dtype
    del f[name]
    if kind.endswith("external storage"):
        f.create_dataset(name, shape=shape, dtype=dtype, external=[(secret, 0, h5py.h5f.UNLIMITED)])
    elif kind == "virtual dataset of a missing file":
        layout = h5py.VirtualLayout(shape, dtype)
        layout[...] = h5py.VirtualSource("missing.h5", name, shape)
        f.create_virtual_dataset(name, layout, fillvalue=7)
    elif kind == "external link":
        other = os.path.join(folder, "other.h5")
        with h5py.File(other, "w") as g:
            g[name] = np.ones(shape, dtype)
        f[name] = h5py.ExternalLink(other, "/" + name)
    else:  # a soft link
        f["elsewhere"] = np.ones(shape, dtype)
        f[name] = h5py.SoftLink("/elsewhere")
    return name


@pytest.mark.parametrize("kind", ["data in external storage", "labels in external storage",
                                  "virtual dataset of a missing file", "external link", "soft link"])
def test_items_not_stored_in_the_file_itself_are_refused_by_name(written, kind):
    path = written[0]
    folder = os.path.dirname(path)
    with h5py.File(path, "r+") as f:
        name = _stored_elsewhere(f, folder, kind)
    pattern = r"\): '" + name + "' "
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + re.escape(path) + pattern):
        io.read_h5sam(path)
    with pytest.raises(RuntimeError, match=pattern):
        SAMScan(path, mmap=True)
    out = os.path.join(folder, "out.h5samd")
    with pytest.raises(RuntimeError, match=pattern):
        io.convert_h5sam_to_h5samd([path], out)
    assert not os.path.exists(out)


INT32_TYPE_MESSAGE = b"\x10\x08\x00\x00\x04\x00\x00\x00\x00\x00\x20\x00"  # little-endian, 4 bytes, 32 bits


@pytest.mark.parametrize("declared_size", [0x00000104, 0x01000004])
def test_element_type_of_a_damaged_size_is_refused_before_reading(tmp_path, declared_size):
    # A damaged file declares megabytes or gigabytes for each 4-byte start;
    # reading it would have the storage library allocate and zero all that.
    path = str(tmp_path / "damaged.h5sam")
    data, header, labels = make_parts()
    io.write_h5sam(path, data, header, labels, np.arange(6, dtype=np.int32))
    raw = open(path, "rb").read()
    assert raw.count(INT32_TYPE_MESSAGE) == 1  # the type of "starts"
    damaged = INT32_TYPE_MESSAGE[:4] + declared_size.to_bytes(4, "little") + INT32_TYPE_MESSAGE[8:]
    open(path, "wb").write(raw.replace(INT32_TYPE_MESSAGE, damaged))
    with pytest.raises(RuntimeError,
                       match=r"^read_h5sam\(" + re.escape(path) + r"\): 'starts' has a damaged element type"):
        io.read_h5sam(path)


def test_extent_beyond_its_maximum_is_refused_before_reading(tmp_path):
    # A damaged dataspace declares 16 million samples per signal where the
    # dataset's maximum is 50: the storage library would read 100 MB of fill.
    path = str(tmp_path / "damaged.h5sam")
    data, header, labels = make_parts()
    io.write_h5sam(path, data, header, labels)
    extent = (6).to_bytes(8, "little") + (50).to_bytes(8, "little")
    raw = open(path, "rb").read()
    assert raw.count(extent + extent) == 1  # the dimensions and maximum dimensions of "data"
    damaged = (6).to_bytes(8, "little") + (2**24 + 50).to_bytes(8, "little") + extent
    open(path, "wb").write(raw.replace(extent + extent, damaged))
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + re.escape(path) + r"\): 'data' has a damaged extent"):
        io.read_h5sam(path)


def test_foreign_attribute_types_are_skipped_and_the_rest_read(written):
    path, data, header, _ = written
    with h5py.File(path, "r+") as f:
        attrs = f["header"].attrs
        attrs["compound"] = np.array((1, 2.5), dtype=[("a", "i4"), ("b", "f8")])
        attrs["opaque"] = np.void(b"\x01\x02\x03")
        attrs["reference"] = f["data"].ref
        attrs.create("array", np.arange(6, dtype="i4").reshape(2, 3), dtype=np.dtype(("i4", (3,))))
        sequences = np.empty(2, dtype=h5py.vlen_dtype(np.int32))
        sequences[0], sequences[1] = np.arange(3, dtype=np.int32), np.arange(1, dtype=np.int32)
        attrs["sequence"] = sequences
        attrs["kept"] = 5
    got_data, got_header, _, _ = io.read_h5sam(path)
    np.testing.assert_array_equal(got_data, data)
    assert got_header.extra == {"kept": 5}
    assert (got_header.nlines, got_header.scanspline, got_header.scanlen) == (header.nlines, header.scanspline,
                                                                              header.scanlen)


def test_missing_labels_read_as_unlabeled(tmp_path):
    path = str(tmp_path / "m.h5sam")
    write_foreign(path, np.zeros((5, 2), np.int8), {"scanlen": 2},
                  label_names=np.array([b"healthy", b"x"]))
    labels = io.read_h5sam(path)[2]
    assert labels.labels.tolist() == [-1] * 5 and labels.label_names == ["healthy"]


def test_label_names_must_be_strings(tmp_path):
    path = str(tmp_path / "n.h5sam")
    write_foreign(path, np.zeros((2, 2), np.int8), {}, labels=np.zeros(2, np.int8), label_names=np.zeros(2))
    with pytest.raises(RuntimeError, match="^expected a string dataset$"):
        io.read_h5sam(path)


def test_three_dimensional_data_is_refused(tmp_path):
    path = str(tmp_path / "d3.h5sam")
    write_foreign(path, np.zeros((2, 3, 4), np.int8), {})
    for read in (io.read_h5sam, SAMScan, lambda p: SAMScan(p, mmap=True)):
        with pytest.raises(RuntimeError, match="^'data' dataset must be 2-D$"):
            read(path)


# ---- errors ---------------------------------------------------------------------------------------------------


# A NUL byte ends the path HDF5 and the file system see: "scan\0.h5sam" names "scan".
@pytest.mark.parametrize("name", ["scan.h5samd", "scan.h5", "scan", "scan.h5sam.bak", "scan\0.h5sam"])
def test_wrong_extension_is_refused_before_touching_the_file(tmp_path, name):
    path = str(tmp_path / name)
    data, header, labels = make_parts()
    message = "^Unsupported file extension for path: " + path.split("\0")[0] + "$"  # texts end at a NUL
    with pytest.raises(ValueError, match=message):
        io.write_h5sam(path, data, header, labels)
    with pytest.raises(ValueError, match=message):
        io.read_h5sam(path)
    assert os.listdir(tmp_path) == []


def test_extension_letter_case_is_ignored(tmp_path):
    path = str(tmp_path / "UPPER.H5SAM")
    data, header, labels = make_parts()
    io.write_h5sam(path, data, header, labels)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)


@pytest.mark.parametrize("damage", ["missing file", "no header group", "no data"])
def test_storage_errors_carry_operation_and_path(tmp_path, damage):
    path = str(tmp_path / "bad.h5sam")
    if damage != "missing file":
        with h5py.File(path, "w") as f:
            if damage == "no data":
                f.create_group("header")
            else:
                f["data"] = np.zeros((1, 1), np.int8)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(" + path + r"\): \S"):
        io.read_h5sam(path)


def test_extra_key_equal_to_a_field_name_is_refused_before_anything_is_written(written):
    path, data, _, labels = written
    before = open(path, "rb").read()
    with pytest.raises(ValueError, match="^extra key 'nlines' is a header field; set the field itself$"):
        io.write_h5sam(path, data[::-1].copy(), SAMHeader(3, 2, 50, 1.0, 0, 1.0, extra={"nlines": 5}), labels)
    assert open(path, "rb").read() == before
    assert os.listdir(os.path.dirname(path)) == ["scan.h5sam"]


def test_write_into_missing_folder_reports_the_target(tmp_path):
    path = str(tmp_path / "no-such-dir" / "s.h5sam")
    data, header, labels = make_parts()
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + path + r"\): "):
        io.write_h5sam(path, data, header, labels)


def test_replacing_a_file_keeps_its_permissions(written):
    path, data, header, labels = written
    os.chmod(path, 0o640)
    io.write_h5sam(path, data[::-1].copy(), header, labels)
    assert os.stat(path).st_mode & 0o777 == 0o640
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data[::-1])


def test_writing_through_a_symlink_replaces_the_linked_file(written):
    path, data, header, labels = written
    link = os.path.join(os.path.dirname(path), "link.h5sam")
    os.symlink(path, link)
    io.write_h5sam(link, data[:0], header, SAMLabels())
    assert os.path.islink(link) and io.read_h5sam(path)[0].shape == (0, 50)


def _special_target(folder, kind):
    """A write target that is not a regular file, and what must stay of it."""
    path = os.path.join(folder, "special.h5sam")
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device node behind a symlink":
        device = os.path.join(folder, "null-device")
        try:
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("creating a device node needs the superuser")
        os.symlink(device, path)
    elif kind == "folder behind a symlink":
        os.mkdir(os.path.join(folder, "sub"))
        os.symlink("sub", path)
    else:  # a loop of links
        os.symlink("loop-b.h5sam", path)
        os.symlink("special.h5sam", os.path.join(folder, "loop-b.h5sam"))
    return path


def _snapshot(folder):
    return sorted((name, os.lstat(os.path.join(folder, name)).st_mode) for name in os.listdir(folder))


@pytest.mark.parametrize("kind", ["fifo", "device node behind a symlink", "folder behind a symlink", "loop"])
def test_write_to_a_target_that_is_not_a_regular_file_is_refused(tmp_path, kind):
    folder = str(tmp_path / "out")
    os.mkdir(folder)
    path = _special_target(folder, kind)
    before = _snapshot(folder)
    data, header, labels = make_parts()
    detail = "too many levels of symbolic links" if kind == "loop" else "not a regular file: "
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + re.escape(path) + r"\): " + detail):
        io.write_h5sam(path, data, header, labels)
    with pytest.raises(RuntimeError, match=r"^write_h5sam\("):
        SAMScan.from_data(data, header, None, labels).to_h5sam(path)
    assert _snapshot(folder) == before  # nothing created, replaced or removed


@pytest.mark.parametrize("read", ["io.read_h5sam(p)", "SAMScan(p)", "SAMScan(p, mmap=True)",
                                  "io.convert_h5sam_to_h5samd([p], p + 'd')", "io.read_h5samd(p + 'd')"])
def test_reading_a_fifo_is_refused_instead_of_waiting_for_a_writer(tmp_path, read):
    path = str(tmp_path / "pipe.h5sam")
    os.mkfifo(path)
    os.mkfifo(path + "d")
    program = f"from _orvane import *\np = {path!r}\ntry:\n    {read}\nexcept RuntimeError as e:\n    print(e)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60, env=env)
    assert done.stdout.strip().endswith("): not a regular file"), done.stderr


def test_dangling_symlink_is_written_through(tmp_path):
    link = str(tmp_path / "link.h5sam")
    os.symlink("sub/target.h5sam", link)
    os.mkdir(tmp_path / "sub")
    data, header, labels = make_parts()
    io.write_h5sam(link, data, header, labels)
    assert os.path.islink(link) and os.path.isfile(tmp_path / "sub" / "target.h5sam")
    np.testing.assert_array_equal(io.read_h5sam(link)[0], data)


def _temporary_name(target, pid):
    host = re.sub(r"[^A-Za-z0-9-]", "", socket.gethostname())[:32] or "host"
    return f".{target}.{host}.{pid}.0123456789abcdef.tmp"


def test_write_removes_temporary_files_of_dead_writers_only(tmp_path):
    dead = subprocess.Popen(["true"])
    dead.wait()
    live = subprocess.Popen(["sleep", "60"])
    try:
        names = {"dead": _temporary_name("scan.h5sam", dead.pid), "live": _temporary_name("scan.h5sam", live.pid),
                 "other host": ".scan.h5sam.elsewhere.1.0123456789abcdef.tmp", "foreign": ".notes.tmp"}
        for name in names.values():
            (tmp_path / name).write_bytes(b"partial")
        data, header, labels = make_parts()
        io.write_h5sam(str(tmp_path / "scan.h5sam"), data, header, labels)
        left = set(os.listdir(tmp_path))
    finally:
        live.kill()
        live.wait()
    assert left == {"scan.h5sam"} | {names[k] for k in ("live", "other host", "foreign")}


def test_folder_without_room_for_a_temporary_file_is_named(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    path = str(folder / "scan.h5sam")
    data, header, labels = make_parts()
    io.write_h5sam(path, data, header, labels)
    if os.geteuid() == 0:  # the superuser ignores permissions, not an immutable folder
        if subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode != 0:
            pytest.skip("cannot make a folder read-only for the superuser here")
        undo = ["chattr", "-i", str(folder)]
    else:
        os.chmod(folder, 0o555)
        undo = ["chmod", "755", str(folder)]
    try:
        with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + re.escape(path) + r"\): cannot create a "
                           r"temporary file in " + re.escape(str(folder)) +
                           r": (permission denied|operation not permitted)$"):
            io.write_h5sam(path, data[::-1].copy(), header, labels)
    finally:
        subprocess.run(undo, check=True)
    np.testing.assert_array_equal(io.read_h5sam(path)[0], data)
    assert os.listdir(folder) == ["scan.h5sam"]


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser may write any file")
def test_read_only_file_is_not_replaced(written):
    path, data, header, labels = written
    os.chmod(path, 0o444)
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + path + r"\): "):
        io.write_h5sam(path, data[:0], header, SAMLabels())
    assert io.read_h5sam(path)[0].shape == data.shape


def test_signatures_and_docstrings():
    assert io.read_h5sam.__doc__.startswith(
        "read_h5sam(path: str | os.PathLike[str]) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
        "numpy.typing.NDArray[numpy.int32] | None]\n\nRead a .h5sam file.")
    assert "(data, header, labels, starts) : tuple" in io.read_h5sam.__doc__
    assert io.write_h5sam.__doc__ == (
        "write_h5sam(path: str | os.PathLike[str], data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
        "samlabels: SAMLabels, "
        "starts: collections.abc.Sequence[int] | None = None) -> None\n\n"
        "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.\n\n"
        "``data`` may also hold integers or floats that are all integers in [-128, 127]; labels and starts must be "
        "empty or hold one entry per signal (ValueError before anything is written).")


REPLACER = r"""
import os, sys, time
target, sources, seconds = sys.argv[1], sys.argv[2:4], float(sys.argv[4])
end = time.monotonic() + seconds
k = 0
while time.monotonic() < end:
    temporary = f"{target}.{k % 2}.tmp"
    with open(sources[k % 2], "rb") as source, open(temporary, "wb") as out:
        out.write(source.read())
    os.replace(temporary, target)
    k += 1
"""


def _h5py_scan_with_header(path, cellid, extra):
    """A .h5sam file as h5py writes it (compact header attributes,
    variable-length strings): attribute names and string values are read
    from the file's own bytes."""
    with h5py.File(path, "w") as f:
        header = f.create_group("header")
        for name, value in [("scanspline", 4), ("nlines", 3), ("scanlen", 32), ("samplerate", 100.0), ("tzero", 50),
                            ("resolution", 20.0)]:
            header.attrs[name] = value
        header.attrs["mode"] = "pulse-echo"
        header.attrs["cellid"] = cellid
        header.attrs[extra] = extra * 3
        f.create_dataset("data", data=np.zeros((12, 32), np.int8))
    return path


def _two_scans(tmp_path):
    """Two .h5sam files whose headers differ in attribute names and string
    lengths, and readers that describe what they read."""
    sources = [_h5py_scan_with_header(str(tmp_path / "a.h5sam"), "cell-a" * 7, "only_in_a"),
               _h5py_scan_with_header(str(tmp_path / "b.h5sam"), "b", "in_b_alone_and_longer")]
    readers = [lambda p: io.read_h5sam(p)[1].json_str(), lambda p: SAMScan(p, mmap=True).header.json_str()]
    return sources, readers


def _two_datasets(tmp_path):
    """Two .h5samd files of different scans, with the provenance this
    library writes (header attributes as variable-length strings)."""
    from _orvane import SAMDataset

    scans = [_h5py_scan_with_header(str(tmp_path / f"{name}.h5sam"), cellid, extra)
             for name, cellid, extra in [("a", "cell-a" * 7, "only_in_a"), ("b", "b", "in_b_alone_and_longer")]]
    sources = [str(tmp_path / "a.h5samd"), str(tmp_path / "b.h5samd")]
    io.convert_h5sam_to_h5samd(scans[:1], sources[0])
    io.convert_h5sam_to_h5samd(scans, sources[1])
    readers = [lambda p: str([h.json_str() for h in SAMDataset.load(p).cube_headers]),
               lambda p: str(SAMDataset.load(p, mmap=True).cube_sources)]
    return sources, readers


@pytest.mark.parametrize("make", [_two_scans, _two_datasets], ids=["scan", "dataset"])
def test_a_file_replaced_while_it_is_read_is_read_whole_from_one_file(tmp_path, make):
    # Another process keeps replacing the file atomically by one of two
    # others: every read returns what one file holds, never parts of both
    # and never a damage error.
    sources, readers = make(tmp_path)
    expected = [{read(source) for source in sources} for read in readers]
    assert all(len(e) == 2 for e in expected)
    target = str(tmp_path / ("target" + os.path.splitext(sources[0])[1]))
    shutil.copyfile(sources[0], target)
    replacer = subprocess.Popen([sys.executable, "-c", REPLACER, target, *sources, "60"])
    try:
        seen, began = set(), time.monotonic()
        while time.monotonic() - began < 4 or len(seen) < 2:
            assert time.monotonic() - began < 50
            for read, allowed in zip(readers, expected, strict=True):
                got = read(target)
                assert got in allowed, got
                seen.add(got)
    finally:
        replacer.kill()
        replacer.wait()
