"""A writer killed at any moment, or failing, never damages the file it replaces.

A child process writes over an existing file (dataset save, conversion,
scan save) and is killed with SIGKILL after a random delay within the time an
uninterrupted write takes. The file at the target path must then be the
previous file, byte for byte, or the complete new one. A killed writer cannot
remove its temporary file; such leftovers are hidden names that end in
".tmp", so they never stand in for the target or match its extension, and
the next write into the folder (successful or failing) removes them: they
never pile up. ORVANE_KILLS sets the number of kills per writer (`make sweep`
runs 200).
"""

import glob
import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import _orvane
from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan, io
from test_h5samd import run_failing_write

KILLS = int(os.environ.get("ORVANE_KILLS", "4"))

WRITER = r"""
import sys, time
import numpy as np
import _orvane as o

kind, target, inputs = sys.argv[1], sys.argv[2], sys.argv[3:]


def scan(rows, scanlen, seed):
    data = np.random.default_rng(seed).integers(-128, 128, (rows, scanlen), dtype=np.int8)
    labels = o.SAMLabels((np.arange(rows) % 3).astype(np.int8), ["healthy", "a", "b"])
    return o.SAMScan.from_data(data, o.SAMHeader(rows // 50, 50, scanlen, 100.0, 0, 10.0), None, labels)


if kind == "save":
    ds = o.SAMDataset([scan(3000, 1000, 1)])
    write = lambda: ds.save(target)
elif kind == "convert":
    write = lambda: o.io.convert_h5sam_to_h5samd(inputs, target, 0.25)
else:
    s = scan(6000, 2000, 2)
    write = lambda: s.to_h5sam(target)
print("ready", flush=True)
began = time.monotonic()
write()
print("done", time.monotonic() - began, flush=True)
"""


def _env():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(_orvane.__file__),
                                                       os.environ.get("PYTHONPATH", "")]))
    if env.get("ORVANE_SANITIZER_RUN"):
        # These children check files, not leaks; LeakSanitizer's exit-time scan
        # of a process that ran several thread pools sometimes fails on its own
        # ("Tracer caught signal 11"), which would hide the outcome under test.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def start_writer(kind, target, inputs):
    return subprocess.Popen([sys.executable, "-c", WRITER, kind, str(target), *map(str, inputs)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env())


def write_to_completion(kind, target, inputs):
    """Seconds the write itself took."""
    child = start_writer(kind, target, inputs)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    return float(out.split()[-1])


def failing_scan_write(writer, target):
    """Writes a scan of incompressible signals larger than the child's file-size
    limit to `target` in a child process; returns what the child reports."""
    scan = ("s = o.SAMScan.from_data(np.random.default_rng(1).integers(-128, 128, (64, 4096), dtype=np.int8), "
            "o.SAMHeader(64, 1, 4096, 50.0, 0, 5.0)); ")
    call = "o.io.write_h5sam({target}, s.data, s.header, s.samlabels)" if writer == "io.write_h5sam" \
        else "s.to_h5sam({target})"
    return run_failing_write(scan + call, target=target)


def small_scan(seed, nlines=2, cols=3, scanlen=40, **extra):
    data = np.random.default_rng(seed).integers(-128, 128, (nlines * cols, scanlen), dtype=np.int8)
    header = SAMHeader(cols, nlines, scanlen, 50.0, 0, 5.0, extra=extra or None)
    return SAMScan.from_data(data, header, None, SAMLabels(np.zeros(nlines * cols, np.int8), ["healthy"]))


def contents(kind, path):
    """What a reader sees in the file, for comparing two files."""
    if kind == "to_h5sam":
        data, header, labels, starts = io.read_h5sam(str(path))
        return [data, labels.labels, header.json_str()]
    ds = SAMDataset.load(str(path))
    return [ds.X, ds.labels.labels, ds.cube_shapes, ds.scanlens]


def same(a, b):
    return len(a) == len(b) and all(np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(a, b, strict=True))


def temporary_files(folder):
    return {name for name in os.listdir(folder) if name.endswith(".tmp")}


@pytest.fixture(scope="module")
def conversion_inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inputs")
    paths = []
    for k in range(2):
        rows = 2000
        data = np.random.default_rng(10 + k).integers(-128, 128, (rows, 1000 + 100 * k), dtype=np.int8)
        labels = SAMLabels((np.arange(rows) % 2).astype(np.int8), ["healthy", f"class{k}"])
        path = str(folder / f"in{k}.h5sam")
        io.write_h5sam(path, data, SAMHeader(50, rows // 50, data.shape[1], 100.0, 0, 10.0), labels)
        paths.append(path)
    return paths


def previous_file(kind, folder):
    """A small valid file of the writer's format at the target path."""
    if kind == "to_h5sam":
        target = folder / "target.h5sam"
        small_scan(0).to_h5sam(str(target))
    else:
        target = folder / "target.h5samd"
        SAMDataset([small_scan(0), small_scan(1, 1, 2, 30)]).save(str(target))
    return target


@pytest.mark.parametrize("kind", ["save", "convert", "to_h5sam"])
def test_killed_writer_leaves_the_previous_file_or_the_complete_new_one(tmp_path, conversion_inputs, kind):
    inputs = conversion_inputs if kind == "convert" else []
    reference = tmp_path / "reference" / ("new.h5sam" if kind == "to_h5sam" else "new.h5samd")
    reference.parent.mkdir()
    duration = write_to_completion(kind, reference, inputs)
    new_contents = contents(kind, reference)

    folder = tmp_path / "out"
    folder.mkdir()
    target = previous_file(kind, folder)
    old_bytes, old_contents = target.read_bytes(), contents(kind, target)
    rng = random.Random(f"{kind}-{KILLS}")
    replaced = 0
    for _ in range(KILLS):
        child = start_writer(kind, target, inputs)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.0, duration))
        child.send_signal(signal.SIGKILL)
        child.communicate()
        # The target is the previous file or the whole new one, never a mix.
        if target.read_bytes() == old_bytes:
            assert same(contents(kind, target), old_contents)
        else:
            assert same(contents(kind, target), new_contents)
            replaced += 1
            old_bytes, old_contents = target.read_bytes(), new_contents
        # Leftovers of killed writers are hidden and never carry the target's extension.
        extension = os.path.splitext(target.name)[1]
        assert glob.glob(str(folder / f"*{extension}")) == [str(target)]
        stale = temporary_files(folder)
        assert all(name.startswith(f".{target.name}.") for name in stale)
        assert len(stale) <= 1  # the killed writer's own, if any: it removed the earlier ones

    print(f"{kind}: {KILLS} kills, {replaced} after the rename")

    # A failing write, then a successful one, leave no temporary file of their own.
    if kind == "to_h5sam":
        assert failing_scan_write("to_h5sam", target).startswith(f"RuntimeError write_h5sam({target}): ")
    else:
        broken = tmp_path / "broken.h5sam"
        broken.write_bytes(open(conversion_inputs[0], "rb").read()[:3000])
        with pytest.raises(RuntimeError, match=r"^read_h5sam\("):
            io.convert_h5sam_to_h5samd([conversion_inputs[1], str(broken)], str(target))
    assert target.read_bytes() == old_bytes
    assert temporary_files(folder) <= stale
    write_to_completion(kind, target, inputs)
    assert same(contents(kind, target), new_contents)
    assert temporary_files(folder) == set()


@pytest.mark.parametrize("writer", ["io.write_h5sam", "SAMScan.to_h5sam"])
def test_failing_write_leaves_the_old_file_byte_for_byte(tmp_path, writer):
    target = tmp_path / "scan.h5sam"
    small_scan(0).to_h5sam(str(target))
    before = target.read_bytes()
    out = failing_scan_write("io.write_h5sam" if writer == "io.write_h5sam" else "to_h5sam", target)
    assert out == f"RuntimeError write_h5sam({target}): file too large"
    assert target.read_bytes() == before
    assert os.listdir(tmp_path) == ["scan.h5sam"]


FULL_DISK_WRITE = r"""
import sys
import numpy as np
import _orvane as o

kind, target, source = sys.argv[1:]
data = np.random.default_rng(0).integers(-128, 128, (2000, 300), dtype=np.int8)
scan = o.SAMScan.from_data(data, o.SAMHeader(50, 40, 300, 100.0, 0, 10.0))
try:
    if kind == "to_h5sam":
        scan.to_h5sam(target)
    elif kind == "save":
        o.SAMDataset([scan]).save(target)
    else:
        o.io.convert_h5sam_to_h5samd([source, source], target)
    print("no error")
except RuntimeError as error:
    print(error)
"""


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB file system (root may mount one; skipped otherwise)."""
    folder = tmp_path / "disk"
    folder.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                                           capture_output=True).returncode != 0:
        pytest.skip("needs a small file system (mounting tmpfs as root)")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("kind", ["to_h5sam", "save", "convert"])
def test_a_full_disk_is_said_and_the_writer_exits_cleanly(tmp_path, small_disk, kind):
    source = tmp_path / "source.h5sam"
    small_scan(3, 40, 50, 300).to_h5sam(str(source))
    target = previous_file("to_h5sam" if kind == "to_h5sam" else "save", small_disk)
    before = target.read_bytes()
    for free_kib in (200, 100, 20, 6, 2):
        padding = small_disk / "padding"
        padding.write_bytes(b"")
        used = 256 * 1024 - free_kib * 1024 - sum(p.stat().st_size for p in small_disk.iterdir())
        padding.write_bytes(b"\0" * max(used, 0))
        done = subprocess.run([sys.executable, "-c", FULL_DISK_WRITE, kind, str(target), str(source)],
                              capture_output=True, text=True, env=_env(), timeout=120)
        assert done.returncode == 0, (free_kib, done.returncode, done.stderr[-2000:])
        assert done.stdout.strip().endswith("): no space left on device"), (free_kib, done.stdout)
        assert target.read_bytes() == before and temporary_files(small_disk) == set()


WRITER_THREADS = r"""
import sys, threading
import numpy as np
import _orvane as o

target = sys.argv[1]
scan = o.SAMScan.from_data(np.zeros((4, 8), np.int8), o.SAMHeader(2, 2, 8, 100.0, 0, 1.0))
errors = []


def write():
    for _ in range(150):
        try:
            scan.to_h5sam(target)
        except Exception as error:
            errors.append(repr(error))


threads = [threading.Thread(target=write) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(errors), errors[:3])
"""


def test_threads_writing_the_same_target_never_collide_on_temporary_names(tmp_path):
    target = tmp_path / "same.h5sam"
    done = subprocess.run([sys.executable, "-c", WRITER_THREADS, str(target)], capture_output=True, text=True,
                          env=_env(), timeout=300)
    assert done.returncode == 0 and done.stdout.startswith("0 "), (done.stdout, done.stderr[-2000:])
    assert io.read_h5sam(str(target))[0].shape == (4, 8) and temporary_files(tmp_path) == set()


@pytest.mark.parametrize("length", [200, 230, 255])
def test_any_name_the_folder_accepts_can_be_written(tmp_path, length):
    stem = "é" * 40 + "s" * (length - 80 - len(".h5sam"))  # a multibyte start: the shortened name stays UTF-8
    target = tmp_path / (stem + ".h5sam")
    assert len(os.fsencode(target.name)) == length
    small_scan(0).to_h5sam(str(target))
    assert io.read_h5sam(str(target))[0].shape == (6, 40) and temporary_files(tmp_path) == set()
