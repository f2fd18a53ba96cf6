"""Writers of one file take turns: a lock file beside it, held from the check to the rename.

A second writer waits for the first (bounded, with a warning) and then writes on top of what the first
wrote, or is refused with "file is being written by another process"; two processes never both succeed
while one of their updates is lost. Readers never lock.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Callable

import numpy as np
import pytest

import _orvane
from viewer_files import echo_scan

CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

# Holds the writers' lock of a file as another process would, until told on stdin (or killed).
HOLDER = textwrap.dedent("""
    import fcntl, os, sys
    lock = sys.argv[1]
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.readline()
    os.unlink(lock)
    os.close(fd)
""")


def lock_file(path: Path) -> Path:
    return path.parent / f".{path.name}.lock"


class Holder:
    """A child process holding the lock of `path`."""

    def __init__(self, path: Path) -> None:
        self.child = subprocess.Popen([sys.executable, "-c", HOLDER, str(lock_file(path))], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline().strip() == "held"

    def release(self) -> None:
        self.child.stdin.write("go\n")
        self.child.stdin.flush()

    def kill(self) -> None:
        self.child.send_signal(signal.SIGKILL)

    def close(self) -> None:
        if self.child.poll() is None:
            self.kill()
        self.child.wait()
        self.child.stdin.close()
        self.child.stdout.close()


def scan_target(folder: Path) -> tuple[Path, Callable[[], None], Callable[[], bool]]:
    path = folder / "scan.h5sam"
    echo_scan(seed=1).to_h5sam(str(path))
    new = echo_scan(seed=2)
    return path, lambda: new.to_h5sam(str(path)), lambda: np.array_equal(_orvane.SAMScan(str(path)).data, new.data)


def dataset_target(folder: Path) -> tuple[Path, Callable[[], None], Callable[[], bool]]:
    path = folder / "pool.h5samd"
    _orvane.SAMDataset([echo_scan(4, 5, 60, seed=1)]).save(str(path))
    new = _orvane.SAMDataset([echo_scan(3, 5, 60, seed=2)])
    return path, lambda: new.save(str(path)), lambda: _orvane.SAMDataset.load(str(path)).num_samples == 15


def labels_target(folder: Path) -> tuple[Path, Callable[[], None], Callable[[], bool]]:
    path = folder / "scan.h5sam"
    echo_scan(seed=1).to_h5sam(str(path))
    n = 12 * 16
    return (path, lambda: _orvane.io.rewrite_stored_labels(str(path), 0, np.ones(n, np.int8), ["healthy", "pit"], n),
            lambda: _orvane.SAMScan(str(path)).label_names == ["healthy", "pit"])


def append_target(folder: Path) -> tuple[Path, Callable[[], None], Callable[[], bool]]:
    path = folder / "pool.h5samd"
    _orvane.SAMDataset([echo_scan(4, 5, 60, seed=1)]).save(str(path))
    extra = folder / "extra.h5sam"
    echo_scan(3, 5, 60, seed=2).to_h5sam(str(extra))
    return (path, lambda: _orvane.SAMDataset.load(str(path)).append([str(extra)]),
            lambda: len(_orvane.SAMDataset.load(str(path)).cube_shapes) == 2)


def predictions_target(folder: Path) -> tuple[Path, Callable[[], None], Callable[[], bool]]:
    path = folder / "scan.h5sam"
    echo_scan(seed=1).to_h5sam(str(path))
    n = 12 * 16
    fields = {"probabilities": np.full((n, 2), 0.5, np.float32), "classes": ["healthy", "pit"],
              "predicted": np.zeros(n, np.int8), "label_names": ["healthy", "pit"],
              "score": np.full(n, 0.5, np.float32), "uncertainty": np.ones(n, np.float32), "model_json": "{}"}
    return (path, lambda: _orvane.io._write_predictions(str(path), "default", fields),
            lambda: _orvane.io._prediction_names(str(path)) == ["default"])


WRITERS = {"write_h5sam": scan_target, "save": dataset_target, "rewrite_stored_labels": labels_target,
           "append": append_target, "write_predictions": predictions_target}


@pytest.mark.parametrize("writer", WRITERS)
def test_a_writer_is_refused_while_another_process_keeps_the_file(tmp_path, monkeypatch, writer):
    path, write, _ = WRITERS[writer](tmp_path)
    before = path.read_bytes()
    monkeypatch.setenv("ORVANE_WRITE_LOCK_WAIT", "0.3")
    holder = Holder(path)
    try:
        started = time.monotonic()
        with pytest.raises(_orvane.io.FileBusyError,
                           match=r"\(" + str(path) + r"\): file is being written by another process \(waited 0.3 s\)$"):
            write()
        assert 0.25 < time.monotonic() - started < 5
        assert path.read_bytes() == before
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == [lock_file(path).name]
    finally:
        holder.close()


@pytest.mark.parametrize("writer, end", [(w, "released") for w in WRITERS] + [("append", "killed")])
def test_a_writer_waits_for_another_process_and_then_writes(tmp_path, monkeypatch, writer, end):
    path, write, written = WRITERS[writer](tmp_path)
    monkeypatch.setenv("ORVANE_WRITE_LOCK_WAIT", "30")
    holder = Holder(path)
    try:
        timer = threading.Timer(0.8, holder.release if end == "released" else holder.kill)
        started = time.monotonic()
        timer.start()
        with pytest.warns(UserWarning, match="is being written by another process; waiting up to 30 s"):
            write()
        waited = time.monotonic() - started
        timer.join()
        assert 0.7 < waited < 10
        assert written()
        # The lock file goes with its last holder; nothing else is left beside the file.
        assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    finally:
        holder.close()


def test_threads_of_one_process_take_turns_and_readers_do_not_wait(tmp_path, monkeypatch):
    path, write, written = dataset_target(tmp_path)
    monkeypatch.setenv("ORVANE_WRITE_LOCK_WAIT", "30")
    holder = Holder(path)
    try:
        # A reader is not held up by a writer's lock.
        started = time.monotonic()
        assert _orvane.SAMDataset.load(str(path)).num_samples == 20
        assert time.monotonic() - started < 0.5
        errors: list[BaseException] = []

        def run() -> None:
            try:
                write()
            except BaseException as error:  # noqa: BLE001 - handed to the test
                errors.append(error)

        threads = [threading.Thread(target=run) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        holder.release()
        for t in threads:
            t.join(timeout=30)
        assert not errors and written()
    finally:
        holder.close()


def test_a_labels_rewrite_told_an_older_state_of_the_file_writes_nothing(tmp_path):
    path = tmp_path / "scan.h5sam"
    echo_scan(seed=1).to_h5sam(str(path))
    n = 12 * 16

    def state() -> tuple[int, int, int]:
        info = os.stat(path)
        return info.st_size, info.st_mtime_ns, info.st_ino

    read = state()
    echo_scan(seed=3).to_h5sam(str(path))  # another process's update, after the labels were read
    before = path.read_bytes()
    with pytest.raises(_orvane.io.FileChangedError,
                       match=r"^rewrite_stored_labels\(" + str(path) + r"\): the file changed on disk since its "
                             r"labels were read; nothing was written$"):
        _orvane.io.rewrite_stored_labels(str(path), 0, np.ones(n, np.int8), ["healthy", "pit"], n, expected=read)
    assert path.read_bytes() == before
    written = _orvane.io.rewrite_stored_labels(str(path), 0, np.ones(n, np.int8), ["healthy", "pit"], n,
                                               expected=state())
    assert _orvane.SAMScan(str(path)).label_names == ["healthy", "pit"] and written == state()


def test_a_viewer_never_saves_over_an_update_made_right_after_its_own_save(tmp_path, monkeypatch):
    from orvane.view.state import FileChangedError, Viewer

    path = tmp_path / "scan.h5sam"
    echo_scan(seed=1).to_h5sam(str(path))
    viewer = Viewer([str(path)])
    entry = viewer.entry("0")
    real = _orvane.io.rewrite_stored_labels
    other = echo_scan(seed=4)

    def rewrite_then_another_process_writes(*args: object, **kwargs: object) -> object:
        written = real(*args, **kwargs)
        other.to_h5sam(str(path))  # as another process would, once the save let go of the lock
        return written

    monkeypatch.setattr(_orvane.io, "rewrite_stored_labels", rewrite_then_another_process_writes)
    viewer.label(entry, "pit", {"kind": "mask", "indices": [0]})
    viewer.save(entry)
    monkeypatch.setattr(_orvane.io, "rewrite_stored_labels", real)
    updated = path.read_bytes()
    viewer.label(entry, "pit", {"kind": "mask", "indices": [1]})
    with pytest.raises(FileChangedError, match="changed on disk"):
        viewer.save(entry)
    assert path.read_bytes() == updated


# ---- two processes at once ------------------------------------------------------------------------------------

APPENDER = textwrap.dedent("""
    import sys
    import _orvane
    from orvane.cli import main
    how, dataset, extra = sys.argv[1:4]
    print("ready", flush=True)
    sys.stdin.readline()
    if how == "method":
        _orvane.SAMDataset.load(dataset, mmap=True).append([extra])
    elif main(["convert", "--append", dataset, extra]) != 0:
        sys.exit(1)
    print("appended", flush=True)
""")

VIEWER = textwrap.dedent("""
    import sys
    from orvane.view.state import FileChangedError, Viewer
    path, which = sys.argv[1], int(sys.argv[2])
    viewer = Viewer([path])
    entry = viewer.entry("0")
    viewer.label(entry, "crack" if which == 0 else "pit", {"kind": "mask", "indices": [which]})
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        viewer.save(entry)
        print("saved", flush=True)
    except FileChangedError as error:
        print("refused", error, flush=True)
""")


def run_together(script: str, argument_lists: list[list[str]]) -> list[str]:
    """Starts one child per argument list, lets them all go at once and returns their outputs."""
    children = [subprocess.Popen([sys.executable, "-c", script, *args], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=CHILD_ENV)
                for args in argument_lists]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    outputs = []
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        outputs.append(out.strip())
    return outputs


@pytest.mark.parametrize("how", ["method", "command line"])
def test_two_processes_appending_to_one_dataset_both_land(tmp_path, how):
    path = tmp_path / "pool.h5samd"
    _orvane.SAMDataset([echo_scan(8, 8, 400, seed=1)]).save(str(path))
    inputs = []
    for seed in range(2, 8):
        inputs.append(tmp_path / f"in{seed}.h5sam")
        echo_scan(16, 16, 400, seed=seed).to_h5sam(str(inputs[-1]))
    for round_ in range(3):
        pair = inputs[2 * round_:2 * round_ + 2]
        outputs = run_together(APPENDER, [[how, str(path), str(p)] for p in pair])
        assert [out.splitlines()[-1] for out in outputs] == ["appended", "appended"]
        assert len(_orvane.SAMDataset.load(str(path)).cube_shapes) == 1 + 2 * (round_ + 1)
    sources = [s["path"] for s in _orvane.SAMDataset.load(str(path)).cube_sources[1:]]
    assert sorted(sources) == sorted(str(p) for p in inputs)


def test_two_viewers_saving_one_file_never_both_succeed(tmp_path):
    path = tmp_path / "scan.h5sam"
    for _ in range(3):
        echo_scan(seed=1).to_h5sam(str(path))
        outcomes = run_together(VIEWER, [[str(path), "0"], [str(path), "1"]])
        assert sorted(o.split()[0] for o in outcomes) == ["refused", "saved"], outcomes
        winner = [o.split()[0] for o in outcomes].index("saved")
        assert "changed on disk" in outcomes[1 - winner]
        stored = _orvane.SAMScan(str(path))
        expected = echo_scan(seed=1).labels.copy()
        expected[winner] = stored.label_names.index("crack" if winner == 0 else "pit")
        np.testing.assert_array_equal(stored.labels, expected)
