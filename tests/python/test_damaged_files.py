"""Files from other writers, damaged at a fixed byte, are refused by every
reader and never crash the interpreter.

Each file in damaged/ was written with h5py and damaged at one byte; each
once crashed or silently misread at least one reader. Whether the storage
library crashes on them depends on the state of the heap, so every file is
read by every reader in a fresh child process, several times.
"""

import json
import os
import subprocess
import sys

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
