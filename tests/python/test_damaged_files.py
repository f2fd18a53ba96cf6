"""Files from other writers, damaged at a fixed byte, are refused by every
reader and never crash the interpreter.

Each file in damaged/ was written with h5py and damaged at one byte; each
once crashed or silently misread at least one reader. Whether the storage
library crashes on them depends on the state of the heap, so every file is
read by every reader in a fresh child process, several times.
"""

import json
import os
import struct
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _orvane
import hostile_files

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = 3

READ_ALL = r"""
import json, sys, tempfile, os
import _orvane as o

path = sys.argv[1]


def h5sam_readers(out):
    lazy = lambda: o.SAMScan(path, mmap=True).load()
    return {"read_h5sam": lambda: o.io.read_h5sam(path), "eager": lambda: o.SAMScan(path), "lazy": lazy,
            "convert": lambda: o.io.convert_h5sam_to_h5samd([path], out)}


def h5samd_readers(out):
    def batches():
        return [batch for batch in o.SAMDataset.load(path, mmap=True).batches(4)]
    return {"load": lambda: o.SAMDataset.load(path).X.sum(), "read_h5samd": lambda: o.io.read_h5samd(path).X.sum(),
            "batches": batches}


outcomes = {}
with tempfile.TemporaryDirectory() as folder:
    out = os.path.join(folder, "out.h5samd")
    readers = h5samd_readers(out) if path.endswith(".h5samd") else h5sam_readers(out)
    for name, read in readers.items():
        try:
            read()
            outcomes[name] = ["ok", ""]
        except Exception as error:
            outcomes[name] = [type(error).__name__, str(error)]
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("name, error, message", [
    # a damaged attribute message in an object header with compact attributes
    ("attr_table_1.h5sam", "RuntimeError", "damaged attribute message"),
    ("attr_table_2.h5sam", "RuntimeError", "damaged attribute message"),
    # the conversion checks what the readers check, in the same order
    ("no_data_convert_crash.h5sam", "RuntimeError", "no 'data' dataset: not a .h5sam file"),
    # a chunk record found nowhere in the grid: never read as zeros
    ("chunk_index_zeros.h5sam", "RuntimeError", "'data' has a damaged chunk index"),
    ("chunk_index_zeros.h5samd", "RuntimeError", "'X' has a damaged chunk index"),
    # chunk (12, 262176) of an X of (12, 32)
    ("chunk_wider_than_x.h5samd", "RuntimeError", "'X' has chunks larger than the dataset"),
    # a compressed chunk in a dataset without filters: never leftover memory
    ("uninitialized_x.h5samd", "RuntimeError", "'X' has chunks of the wrong size"),
    # compact labels whose buffer size disagrees with their extent (found by the sweep from h5py's bases)
    ("compact_labels_size.h5samd", "RuntimeError", "'labels' has a damaged storage size"),
    # cube_shapes (6, 8) became (8192006, 8) for 48 rows of X
    ("cube_shapes_damaged.h5samd", "ValueError", "'cube_shapes' describes more signals than the 48 rows of X"),
    # one flipped byte in the element size of the label names, stored in chunks: once a crash or heap bytes as names
    ("string_size_b.h5sam", "RuntimeError", "'label_names' has a damaged element size"),
    ("string_size_c.h5samd", "RuntimeError", "'label_names' has a damaged element size"),
    # a chunk dimension of 0 in the layout of 'labels': HDF5 divides by it while opening the dataset
    ("chunk_dimension_zero.h5sam", "RuntimeError", "'labels' has a damaged chunk layout"),
])
def test_damaged_files_are_refused_by_every_reader_in_every_run(name, error, message):
    path = os.path.join(HERE, "damaged", name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(_orvane.__file__),
                                                       os.environ.get("PYTHONPATH", "")]))
    for _ in range(RUNS):
        done = subprocess.run([sys.executable, "-c", READ_ALL, path], capture_output=True, text=True, env=env,
                              timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        outcomes = json.loads(done.stdout)
        for reader, (kind, text) in outcomes.items():
            assert kind == error and text.endswith(message), (reader, kind, text)


@pytest.mark.parametrize("extension, base", [(ext, base) for ext, bases in hostile_files.SWEEP_BASES.items()
                                             for base in bases])
def test_every_undamaged_sweep_base_reads_in_every_reader(tmp_path, extension, base):
    # A sweep counts refusals: its bases themselves must read.
    path = str(tmp_path / f"{base}{extension}")
    hostile_files.SWEEP_BASES[extension][base](path)
    if extension == ".nde":
        from orvane import instruments

        scan = instruments.read_nde(path)
        assert (scan.nlines, scan.cols) in ((3, 4), (4, 3)) and len(instruments.nde_contents(path)) == 2
        assert scan.image("absmax").shape == (scan.nlines, scan.cols)
        return
    if extension == ".h5samd":
        assert _orvane.SAMDataset.load(path).X.shape == _orvane.io.read_h5samd(path).X.shape == (12, 32)
        assert len(list(_orvane.SAMDataset.load(path, mmap=True).batches(4))) == 3
        return
    data, header, labels, _ = _orvane.io.read_h5sam(path)
    assert data.shape == (12, 32) and header.mode == "pulse-echo" and labels.label_names == ["healthy", "crack", "void"]
    assert _orvane.SAMScan(path, mmap=True).image("absmax").shape == (3, 4)
    _orvane.io.convert_h5sam_to_h5samd([path], str(tmp_path / "out.h5samd"))


# 21 bytes for the longest name, so that the stored element size is unique in the file.
LONG_NAMES = ["healthy", "crack-along-the-edge!", "void"]


def _declare_string_size(path, stored, declared):
    """Rewrites the size of the only fixed-length string datatype of `stored`
    bytes in the file to `declared`, leaving its storage as it is."""
    raw = bytearray(open(path, "rb").read())
    size = struct.pack("<I", stored)
    found = [at for at in range(len(raw) - 8) if raw[at] == 0x13 and raw[at + 4:at + 8] == size]
    assert len(found) == 1, found
    raw[found[0] + 4:found[0] + 8] = struct.pack("<I", declared)
    open(path, "wb").write(bytes(raw))


def _with_long_label_names(path, layout):
    """Replaces the file's label names by LONG_NAMES, stored contiguously or
    in chunks as this library stores them."""
    options = hostile_files.CHUNKED_STRINGS if layout == "chunked" else {}
    with h5py.File(path, "r+") as f:
        del f["label_names"]
        f.create_dataset("label_names", data=np.array([n.encode() for n in LONG_NAMES]), **options)


def _write_scan(path):
    hostile_files.write_valid_h5sam(path)
    return {"read_h5sam": lambda: _orvane.io.read_h5sam(path), "eager": lambda: _orvane.SAMScan(path),
            "lazy": lambda: _orvane.SAMScan(path, mmap=True).load()}


def _write_dataset(path):
    hostile_files.write_valid_h5samd(path)
    return {"load": lambda: _orvane.SAMDataset.load(path), "lazy": lambda: _orvane.SAMDataset.load(path, mmap=True),
            "read_h5samd": lambda: _orvane.io.read_h5samd(path)}


@pytest.mark.parametrize("write, extension", [(_write_scan, ".h5sam"), (_write_dataset, ".h5samd")])
@pytest.mark.parametrize("layout, declared, message", [
    (layout, declared, f"'label_names' has a damaged {'element' if layout == 'chunked' else 'storage'} size")
    for layout in ["chunked", "contiguous"] for declared in [22, 100, 4096]] + [
    ("chunked", declared, "'label_names' has a damaged element size") for declared in [65536, 2**20, 2**24 + 3]] + [
    # three names of that size need more bytes than the file holds
    ("contiguous", declared, "'label_names' is larger than its file") for declared in [65536, 2**20, 2**24 + 3]])
def test_string_lists_whose_element_size_disagrees_with_their_storage_are_refused(tmp_path, write, extension,
                                                                                   layout, declared, message):
    # Chunks of 21-byte strings read as strings of `declared` bytes read past
    # them: heap bytes as names, or a crash for large sizes.
    path = str(tmp_path / f"names{extension}")
    readers = write(path)
    _with_long_label_names(path, layout)
    for reader in readers.values():  # the undamaged file reads
        reader()
    _declare_string_size(path, len(LONG_NAMES[1]), declared)
    for name, reader in readers.items():
        with pytest.raises(RuntimeError) as error:
            reader()
        assert str(error.value).endswith(message), \
            (name, str(error.value))


@pytest.mark.parametrize("command", [
    lambda path, scan: ["info", path],
    lambda path, scan: ["convert", "--append", path, scan],
])
def test_damaged_string_lists_are_refused_by_the_command_line(tmp_path, capsys, command):
    from orvane import cli

    scan = hostile_files.write_valid_h5sam(str(tmp_path / "scan.h5sam"))
    for name in ["string_size_b.h5sam", "string_size_c.h5samd"]:
        argv = command(str(tmp_path / name), scan)
        if argv[0] == "convert" and name.endswith(".h5sam"):
            continue  # only datasets are appended to
        path = str(tmp_path / name)
        with open(os.path.join(HERE, "damaged", name), "rb") as source, open(path, "wb") as target:
            target.write(source.read())
        before = open(path, "rb").read()
        assert cli.main(argv) == 1
        assert "'label_names' has a damaged element size" in capsys.readouterr().err
        assert open(path, "rb").read() == before
