"""Long calls let other Python threads run; calls on one object from several threads stay safe;
Ctrl-C stops a long call promptly and leaves every file as it was."""

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import h5py
import numpy as np
import pytest

import _orvane

pp = _orvane.preprocessing


def make_scan(nlines=48, cols=40, scanlen=400, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, size=(nlines * cols, scanlen), dtype=np.int8)
    header = _orvane.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=200.0, tzero=0,
                               resolution=10.0)
    labels = _orvane.SAMLabels(rng.integers(0, 3, nlines * cols).astype(np.int8), ["healthy", "void", "crack"])
    return _orvane.SAMScan.from_data(data, header, starts=None, samlabels=labels)


def run_together(tasks, rounds=3):
    """Runs every task `rounds` times from several threads at once; returns the results per task."""
    barrier = threading.Barrier(len(tasks))

    def repeat(task):
        barrier.wait()
        return [task() for _ in range(rounds)]

    with ThreadPoolExecutor(len(tasks)) as pool:
        return [f.result() for f in [pool.submit(repeat, task) for task in tasks]]


def test_counter_thread_progresses_while_envelope_runs():
    signals = np.random.default_rng(1).standard_normal((4096, 1024)).astype(np.float32)
    pp.envelope(signals)  # warm
    start = time.perf_counter()
    pp.envelope(signals)
    # One call of about half a second, whatever the machine's speed.
    repeats = int(np.clip(0.5 / (time.perf_counter() - start), 1, 32))
    signals = np.tile(signals, (repeats, 1))
    counter = [0]
    running = threading.Event()
    stop = threading.Event()

    def count():
        running.set()
        while not stop.is_set():
            counter[0] += 1

    thread = threading.Thread(target=count)
    thread.start()
    running.wait()
    time.sleep(0.05)
    before_start = counter[0]
    time.sleep(0.05)
    rate = (counter[0] - before_start) / 0.05  # increments per second with the lock shared normally
    start, begun = time.perf_counter(), counter[0]
    pp.envelope(signals)
    elapsed, progressed = time.perf_counter() - start, counter[0] - begun
    stop.set()
    thread.join()
    # Holding the interpreter lock for the whole call would allow a few switch
    # intervals' worth of counting (when the call starts and ends), whatever
    # its length; the library's threads and the counter share the cores.
    assert elapsed > 0.2
    assert progressed > 0.1 * rate * elapsed and progressed > 0.05 * rate


def test_threads_reading_one_scan_get_the_serial_results(tmp_path):
    source = make_scan()
    source.to_h5sam(str(tmp_path / "scan.h5sam"))
    serial = _orvane.SAMScan(str(tmp_path / "scan.h5sam"))
    shared = _orvane.SAMScan(str(tmp_path / "scan.h5sam"), mmap=True)  # the first reader loads it

    def operations(scan, name):
        return [
            lambda: scan.image("absmax"),
            lambda: scan.image("power"),
            lambda: scan.normalized_data(),
            lambda: scan.psd(nperseg=64, noverlap=32)[1],
            lambda: scan._rotated(90).data,
            lambda: scan._downsampled(2, "decimate").data,
            lambda: scan._zgate_copy(0.5, 100).data,
            lambda: scan[10:20].copy(),
            lambda: scan.copy().data,
            lambda: pickle.loads(pickle.dumps(scan, protocol=5)).data,
            lambda: (scan.to_h5sam(str(tmp_path / f"{name}-{threading.get_ident()}.h5sam")),
                     _orvane.io.read_h5sam(str(tmp_path / f"{name}-{threading.get_ident()}.h5sam"))[0])[1],
        ]

    expected = [op() for op in operations(serial, "serial")]
    got = run_together(operations(shared, "threads"))
    for want, results in zip(expected, got, strict=True):
        for result in results:
            np.testing.assert_array_equal(result, want)


def test_in_place_changes_on_one_scan_are_never_seen_half_done():
    scan = make_scan(seed=3)
    original = scan.data.copy()
    sorted_power = np.sort(scan.image("power").ravel())
    sorted_peaks = np.sort(scan.image("absmax").ravel())

    def mirror_twice():
        scan._mirror("x")
        scan._mirror("y")
        scan._mirror("x")
        scan._mirror("y")

    # Mirroring moves whole signals: every image is the same multiset of values.
    results = run_together([mirror_twice, lambda: np.sort(scan.image("power").ravel()),
                            lambda: np.sort(scan.image("absmax").ravel()), lambda: scan._rotated(180).shape],
                           rounds=5)
    for power in results[1]:
        np.testing.assert_array_equal(power, sorted_power)
    for peaks in results[2]:
        np.testing.assert_array_equal(peaks, sorted_peaks)
    np.testing.assert_array_equal(scan.data, original)  # an even number of each mirror


def test_threads_on_one_dataset_get_the_serial_results(tmp_path):
    scans = [make_scan(seed=1), make_scan(nlines=20, scanlen=300, seed=2)]
    serial = _orvane.SAMDataset(scans)
    serial.save(str(tmp_path / "pool.h5samd"))
    serial = _orvane.SAMDataset.load(str(tmp_path / "pool.h5samd"))
    shared = _orvane.SAMDataset.load(str(tmp_path / "pool.h5samd"), mmap=True)  # the first reader loads X

    def operations(d, name):
        return [
            lambda: d.get_cube_X(1),
            lambda: d.to_one_hot(),
            lambda: d.class_distribution(),
            lambda: d.copy().X,
            lambda: pickle.loads(pickle.dumps(d, protocol=5)).X,
            lambda: pp.bp(d.X, 10e6, 60e6, 200e6),
            lambda: (d.save(str(tmp_path / f"{name}-{threading.get_ident()}.h5samd")),
                     _orvane.SAMDataset.load(str(tmp_path / f"{name}-{threading.get_ident()}.h5samd")).X)[1],
        ]

    expected = [op() for op in operations(serial, "serial")]
    got = run_together(operations(shared, "threads"))
    for want, results in zip(expected, got, strict=True):
        for result in results:
            if isinstance(want, dict):
                assert result == want
            else:
                np.testing.assert_array_equal(result, want)


def test_two_replacing_operations_on_one_dataset_do_not_interleave():
    scan = make_scan(seed=4)

    def fresh():
        return _orvane.SAMDataset([scan])

    band = dict(cutoff_low=10e6, cutoff_high=60e6, fs=200e6)
    orders = []
    for first, second in [("bp", "lp"), ("lp", "bp")]:
        d = fresh()
        for strategy in (first, second):
            d._preprocess(strategy, **(band if strategy == "bp" else dict(cutoff=30e6, fs=200e6)))
        orders.append(d.X.copy())
    d = fresh()
    run_together([lambda: d._preprocess("bp", **band), lambda: d._preprocess("lp", cutoff=30e6, fs=200e6)],
                 rounds=1)
    assert any(np.array_equal(d.X, X) for X in orders)


CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import _orvane
    job, folder = sys.argv[1], sys.argv[2]
    if job == "convert":
        rng = np.random.default_rng(0)
        header = _orvane.SAMHeader(scanspline=64, nlines=64, scanlen=2000, samplerate=200.0, tzero=0, resolution=1.0)
        data = rng.integers(-128, 128, size=(64 * 64, 2000), dtype=np.int8)
        _orvane.SAMScan.from_data(data, header).to_h5sam(folder + "/in.h5sam")
        run = lambda: _orvane.io.convert_h5sam_to_h5samd([folder + "/in.h5sam"] * 60, folder + "/out.h5samd")
    else:
        signals = np.random.default_rng(0).standard_normal((8192, 2048)).astype(np.float32)
        run = lambda: _orvane.preprocessing.medfilt(signals, kernel_size=301)
    print("ready", flush=True)
    try:
        run()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("job", ["convert", "medfilt"])
def test_ctrl_c_stops_a_long_call_promptly_and_leaves_files_as_they_were(tmp_path, job):
    target = tmp_path / "out.h5samd"
    target.write_bytes(b"old contents")
    child = subprocess.Popen([sys.executable, "-c", CHILD, job, str(tmp_path)], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.3)  # well inside the call, which takes many seconds
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=120)
    assert child.returncode == 0
    words = out.split()
    assert words[0] == "interrupted", out
    # Promptly: within a few blocks of rows or chunks (which take longer under the sanitizers).
    assert float(words[1]) - sent < (10.0 if os.environ.get("ORVANE_SANITIZER_RUN") == "1" else 2.0)
    assert target.read_bytes() == b"old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["out.h5samd"] + (["in.h5sam"] if job == "convert"
                                                                               else []))


LARGE_INPUT_CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import _orvane
    folder = sys.argv[1]
    rng = np.random.default_rng(0)
    header = _orvane.SAMHeader(scanspline=256, nlines=128, scanlen=2000, samplerate=200.0, tzero=0, resolution=1.0)
    data = rng.integers(-8, 8, size=(128 * 256, 2000), dtype=np.int8)  # compressible: reading it inflates
    _orvane.SAMScan.from_data(data, header).to_h5sam(folder + "/in.h5sam")
    del data
    print("ready", flush=True)
    try:
        _orvane.io.convert_h5sam_to_h5samd([folder + "/in.h5sam"] * 3, folder + "/out.h5samd")
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("delay", [0.05, 0.5, 1.0])
def test_ctrl_c_during_a_conversion_does_not_wait_for_the_next_input_to_be_read(tmp_path, delay):
    # Each input takes a good fraction of a second to read and inflate: the read-ahead of the next one,
    # and the wait for the first one, stop at their next chunk.
    child = subprocess.Popen([sys.executable, "-c", LARGE_INPUT_CHILD, str(tmp_path)], stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.stdout.readline().strip() == "ready"
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=120)
    assert child.returncode == 0
    words = out.split()
    assert words[0] == "interrupted", out
    assert float(words[1]) - sent < (10.0 if os.environ.get("ORVANE_SANITIZER_RUN") == "1" else 0.5)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.h5sam"]


def test_storage_errors_in_other_threads_print_nothing(tmp_path, capfd):
    with h5py.File(tmp_path / "broken.h5sam", "w") as f:  # an HDF5 file without the signals
        f.create_group("header")

    errors = []

    def read():
        try:
            _orvane.io.read_h5sam(str(tmp_path / "broken.h5sam"))
        except RuntimeError as error:
            errors.append(str(error))

    thread = threading.Thread(target=read)
    thread.start()
    thread.join()
    assert len(errors) == 1 and "broken.h5sam" in errors[0]
    assert capfd.readouterr().err == ""


# ---- the thread limit ----------------------------------------------------------------------------------------


@pytest.fixture
def restore_thread_limit():
    previous = _orvane.get_num_threads()
    yield
    _orvane.set_num_threads(previous)


def test_results_do_not_depend_on_the_thread_limit_or_on_concurrent_callers(restore_thread_limit):
    signals = np.random.default_rng(3).standard_normal((300, 512)).astype(np.float32)
    kernels = [lambda: pp.bp(signals, 5.0, 20.0, 100.0), lambda: pp.medfilt(signals, 5),
               lambda: pp.savgol(signals, 11, 3), lambda: pp.envelope(signals)]
    _orvane.set_num_threads(1)
    assert _orvane.get_num_threads() == 1
    serial = [k() for k in kernels]
    _orvane.set_num_threads(2)
    assert all(np.array_equal(k(), expected) for k, expected in zip(kernels, serial, strict=True))
    for task_results, expected in zip(run_together(kernels), serial, strict=True):
        assert all(np.array_equal(r, expected) for r in task_results)


@pytest.mark.parametrize("bad", [0, -3])
def test_a_thread_limit_below_one_is_refused(restore_thread_limit, bad):
    before = _orvane.get_num_threads()
    with pytest.raises(ValueError, match="at least 1"):
        _orvane.set_num_threads(bad)
    assert _orvane.get_num_threads() == before


@pytest.mark.parametrize(("variables", "expected"), [
    ({"OMP_NUM_THREADS": "3"}, 3),
    ({"OMP_NUM_THREADS": "3,1"}, 3),
    ({"OMP_NUM_THREADS": "3", "ORVANE_NUM_THREADS": "1"}, 1),
])
def test_the_default_limit_comes_from_the_environment(variables, expected):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "ORVANE_NUM_THREADS")}
    env.update(variables, PYTHONPATH=os.pathsep.join([os.path.dirname(_orvane.__file__),
                                                      os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", "import _orvane; print(_orvane.get_num_threads())"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == expected
