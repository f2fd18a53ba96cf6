"""Interpreter exit and fork() while the library is busy in other threads.

A daemon thread may be inside a long call (one that released the
interpreter lock) when the interpreter exits: the process must still exit
cleanly, like numpy's own calls do. A child forked while a batch iterator
prepares its next group, or while another thread holds an object's lock,
must neither hang nor abort on its next call.
"""

import os
import subprocess
import sys

import pytest

import _orvane

RUNS = 3

SETUP = """
import os, sys, threading, time
import numpy as np
import _orvane as o

folder = sys.argv[1]
h = o.SAMHeader()
h.nlines, h.scanspline, h.scanlen, h.samplerate = 100, 100, 400, 100.0
X = np.random.default_rng(0).integers(-128, 128, (10000, 400), dtype=np.int8)
scan = o.SAMScan.from_data(X, h)
"""

DAEMON = SETUP + """
job = sys.argv[2]
paths = []
if job == "convert":
    for i in range(4):
        paths.append(os.path.join(folder, f"in{i}.h5sam"))
        scan.to_h5sam(paths[-1])
dataset = o.SAMDataset([scan]) if job == "batches" else None


def work():
    while True:
        if job == "image":
            scan.image("power")
        elif job == "batches":
            for _ in dataset.batches(256):
                pass
        else:
            o.io.convert_h5sam_to_h5samd(paths, os.path.join(folder, "out.h5samd"))


threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""


def run_child(code, *args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(_orvane.__file__),
                                                       os.environ.get("PYTHONPATH", "")]))
    if env.get("ORVANE_SANITIZER_RUN"):
        # What a thread left waiting at exit holds is never freed: no leak here.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)


@pytest.mark.parametrize("job", ["image", "batches", "convert"])
def test_exit_while_a_daemon_thread_is_inside_a_call_is_clean(tmp_path, job):
    for _ in range(RUNS):
        done = run_child(DAEMON, tmp_path, job)
        assert done.returncode == 0 and done.stderr == "", (done.returncode, done.stderr[-2000:])
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]  # no temporary file left


FORK_WITH_PENDING_GROUP = SETUP + """
dataset = o.SAMDataset([scan])
batches = iter(dataset.batches(64, shuffle=True, seed=1, shuffle_chunks=1))
expected = [idx.tolist() for _, _, idx in dataset.batches(64, shuffle=True, seed=1, shuffle_chunks=1)]
first = next(batches)  # the next group is being prepared now
pid = os.fork()
if pid == 0:
    rest = [idx.tolist() for _, _, idx in batches]  # the child goes on with the parent's iterator
    del batches
    os._exit(0 if [first[2].tolist()] + rest == expected else 3)
_, status = os.waitpid(pid, 0)
del batches
sys.exit(os.waitstatus_to_exitcode(status))
"""

FORK_WHILE_LOCKED = SETUP + """
stop = False


def rotate():
    while not stop:
        scan._rotate(180)


thread = threading.Thread(target=rotate)
thread.start()
time.sleep(0.2)
pid = os.fork()
if pid == 0:
    scan.image("absmax")  # its lock may have been held by the rotating thread at the fork
    os._exit(0)
stop = True
thread.join()
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("code", [FORK_WITH_PENDING_GROUP, FORK_WHILE_LOCKED], ids=["pending_group", "held_lock"])
def test_a_forked_child_neither_hangs_nor_aborts(tmp_path, code):
    for _ in range(RUNS):
        done = run_child(code, tmp_path, timeout=60)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
