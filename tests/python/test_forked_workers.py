"""A process forked after the parent ran parallel loops (os.fork, the "fork"
start method of multiprocessing, data-loader workers) completes its own
parallel operations with the parent's results.

The forking program runs in a child interpreter with a timeout, so a hang
fails the test instead of stalling the run.
"""

import os
import subprocess
import sys

import _orvane

PROGRAM = r"""
import multiprocessing, os, pickle, sys
import numpy as np
import _orvane as o

signals = np.random.default_rng(5).standard_normal((400, 256)).astype(np.float32)


def work(_=None):
    scan = o.SAMScan.from_data((signals * 40).astype(np.int8), o.SAMHeader(20, 20, 256, 100.0, 0, 10.0))
    return [o.preprocessing.envelope(signals), o.preprocessing.bp(signals, 5.0, 20.0, 100.0), scan.image("max")]


parent = work()  # starts the thread pool in the parent
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    with os.fdopen(write, "wb") as out:
        pickle.dump(work(), out)
        pickle.dump(work(), out)  # the second call reuses whatever the first set up
    os._exit(0)
os.close(write)
with os.fdopen(read, "rb") as source:
    first, second = pickle.load(source), pickle.load(source)
_, status = os.waitpid(pid, 0)
assert status == 0, status
with multiprocessing.get_context("fork").Pool(2) as pool:
    pooled = pool.map(work, range(3))
for result in [first, second, *pooled]:
    assert all(np.array_equal(a, b) for a, b in zip(result, parent))
print("same results")
"""


def test_forked_child_completes_parallel_operations_with_the_parents_results():
    env = dict(os.environ, OMP_NUM_THREADS="2",
               PYTHONPATH=os.pathsep.join([os.path.dirname(_orvane.__file__), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same results"
