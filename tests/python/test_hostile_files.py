"""Malformed .h5sam / .h5samd files never crash or hang the interpreter.

Every file goes through every reader and the operations after it in a child
process (hostile_files.py), a few dozen files per child: a crash, a sanitizer
report or a hang ends only that child, and the file it was working on is
reported. A mutant that also hangs or crashes plain HDF5 calls reading it
(the C++ test StorageLibraryAlone) trips a fault of the storage library
itself; such files are listed in a warning rather than failing the run.
ORVANE_MUTATIONS sets how many seeded random mutants are tried
(ORVANE_MUTATION_SEED picks the seed).
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import warnings

import pytest

import _orvane
import hostile_files

HERE = os.path.dirname(os.path.abspath(__file__))
FILES_PER_CHILD = 40
MUTATIONS = int(os.environ.get("ORVANE_MUTATIONS", "40"))
MUTATION_SEED = int(os.environ.get("ORVANE_MUTATION_SEED", "1"))


def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(_orvane.__file__), HERE, env.get("PYTHONPATH", "")])
    return env


def _instrumented():
    return "asan" in os.environ.get("LD_PRELOAD", "")


def _file_timeout():
    # Seconds one file may take. An instrumented interpreter runs the same
    # work many times slower.
    return 1800 if _instrumented() else 300


def storage_library_fails_alone(path):
    """True when plain HDF5 calls reading the file, with the HDF5 library the
    module uses and none of its code (the C++ test StorageLibraryAlone), hang or
    crash as well."""
    program = os.path.join(os.path.dirname(_orvane.__file__), "orvane_tests")
    if not os.path.exists(program):
        return False
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["ORVANE_STORAGE_LIBRARY_ALONE"] = path
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"  # variable-length data is not freed
    try:
        done = subprocess.run([program, "--gtest_filter=StorageLibraryAlone.*"], capture_output=True,
                              env=env, timeout=_file_timeout() / 5)
    except subprocess.TimeoutExpired:
        return True
    return done.returncode != 0


def _forward_lines(stream, lines):
    for line in stream:
        lines.put(line)
    lines.put(None)


def _run_child(paths, scratch, readers_only=False):
    """(records, last started path, exit status or None on a hang, stderr)."""
    mode = ["--readers-only"] if readers_only else []
    with tempfile.TemporaryFile(mode="w+") as err:
        child = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_files.py"), *mode, scratch, *paths],
                                 stdout=subprocess.PIPE, stderr=err, text=True, env=_child_env())
        lines = queue.Queue()
        reader = threading.Thread(target=_forward_lines, args=(child.stdout, lines))
        reader.start()
        records, started, status = [], None, 0
        while True:
            try:
                line = lines.get(timeout=_file_timeout())  # a file that takes longer hangs
            except queue.Empty:
                child.kill()
                status = None
                break
            if line is None:
                break
            if not line.startswith(hostile_files.MARK + " "):
                continue  # e.g. the labels' warning line
            _, kind, payload = line.rstrip("\n").split(" ", 2)
            if kind == "START":
                started = json.loads(payload)
            else:
                records.append((kind, json.loads(payload)))
        child.wait()
        reader.join()
        if status is not None:
            status = child.returncode
        err.seek(0)
        return records, started, status, err.read()


def exercise_isolated(cases, scratch, readers_only=False, files_per_child=FILES_PER_CHILD, seconds=None):
    """Outcomes of every case ({name: {step: outcome}}), the failures, and the
    cases that hang or crash the storage library even without this module.
    With readers_only, each file goes through the readers alone; `seconds`,
    a dict, receives the time each finished case took."""
    names = {path: name for name, path in cases.items()}
    pending = list(cases.values())
    outcomes, failures, library_faults = {}, [], []
    while pending:
        batch = pending[:files_per_child]
        records, started, status, err = _run_child(batch, scratch, readers_only)
        finished = set()
        for kind, record in records:
            finished.add(record["path"])
            if kind == "BAD":
                failures.append(f"{names[record['path']]}: undocumented exception\n{record['error']}")
            else:
                outcomes[names[record["path"]]] = record["outcomes"]
                if seconds is not None:
                    seconds[names[record["path"]]] = record["seconds"]
        if status == 0:
            pending = pending[len(batch):]
            continue
        culprit = started if started is not None and started not in finished else None
        what = "hang" if status is None else f"exit status {status}"
        if culprit and storage_library_fails_alone(culprit):
            library_faults.append(f"{names[culprit]}: {what}")
        else:
            where = names[culprit] if culprit else f"after {[names[p] for p in batch]}"
            failures.append(f"{where}: {what}\n{err[-3000:]}")
        # Go on after the file that failed (or after the whole batch when the
        # child failed once every file was done, e.g. a leak report at exit).
        done = batch.index(culprit) + 1 if culprit else len(batch)
        pending = pending[done:]
    return outcomes, failures, library_faults


def report_library_faults(library_faults):
    if library_faults:
        warnings.warn("files that hang or crash the storage library itself (plain HDF5 calls too): " +
                      "; ".join(library_faults), stacklevel=2)


@pytest.fixture(scope="module")
def named_outcomes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    cases = hostile_files.make_named_cases(str(folder / "cases"))
    outcomes, failures, library_faults = exercise_isolated(cases, str(folder / "scratch"))
    return cases, outcomes, failures + library_faults


def test_named_hostile_files_never_crash_hang_or_raise_undocumented_errors(named_outcomes):
    cases, outcomes, failures = named_outcomes
    assert not failures, "\n\n".join(failures)
    assert set(outcomes) == set(cases)


@pytest.mark.parametrize("case, step, expected", [
    # dimensions declared huge: refused before anything is allocated or read
    ("h5sam_data_huge_rows", "read_h5sam", "MemoryError"),
    ("h5sam_data_huge_rows", "lazy", "ValueError"),  # 12 labels for the rows declared
    ("h5sam_data_huge_elements", "read_h5sam", "OverflowError"),
    ("h5sam_data_huge_grid_columns", "eager", "MemoryError"),
    ("h5sam_labels_huge", "read_h5sam", "MemoryError"),
    ("h5sam_starts_huge", "lazy", "MemoryError"),
    ("h5sam_label_names_huge", "read_h5sam", "MemoryError"),
    ("h5sam_label_names_huge_bytes", "read_h5sam", "MemoryError"),
    ("h5samd_X_huge", "load", "MemoryError"),
    ("h5samd_X_huge_bytes_wrap", "load", "OverflowError"),
    ("h5samd_Z_huge", "read_h5samd", "MemoryError"),
    ("h5samd_cube_shapes_huge_declared", "load", "MemoryError"),
    # cube lists that do not describe X: refused when the file is opened
    ("h5samd_cube_shapes_large", "load", "ValueError"),
    ("h5samd_cube_shapes_huge", "load", "ValueError"),
    ("h5samd_cube_shapes_sum_overflows", "load", "ValueError"),
    ("h5samd_cube_shapes_mixed_sign_huge", "read_h5samd", "ValueError"),
    ("h5samd_scanlens_negative", "load", "ValueError"),
    # header grids that disagree with the data
    ("h5sam_header_grid_overflows", "eager", "ValueError"),
    ("h5sam_header_grid_wraps_to_rows", "eager", "ValueError"),
    ("h5sam_header_grid_disagrees", "lazy", "ok"),
    ("h5sam_header_grid_disagrees", "lazy.absmax", "ValueError"),
    ("h5sam_header_grid_disagrees", "lazy.rotated90", "ValueError"),
    ("h5sam_header_grid_disagrees", "lazy.slice", "ValueError"),
    ("h5sam_header_scanlen_negative", "lazy.normalized", "ValueError"),
    # wrong kinds, ranks and storage
    ("h5sam_data_3d", "lazy", "RuntimeError"),
    ("h5sam_data_strings", "lazy.load", "RuntimeError"),
    ("h5sam_data_strings", "lazy.dataset", "RuntimeError"),  # a failed load while building a dataset
    ("h5sam_data_chunk_garbage", "read_h5sam", "RuntimeError"),
    ("h5sam_data_chunk_short", "lazy.load", "RuntimeError"),
    ("h5sam_data_dangling_link", "read_h5sam", "RuntimeError"),
    ("h5sam_data_virtual_self", "read_h5sam", "RuntimeError"),
    ("h5sam_data_virtual_self", "lazy", "RuntimeError"),
    ("h5sam_data_virtual_self", "convert", "RuntimeError"),
    ("h5samd_X_virtual_self", "load", "RuntimeError"),
    ("h5samd_labels_virtual_self", "read_h5samd", "RuntimeError"),
    ("h5sam_external_link_data", "eager", "RuntimeError"),
    ("h5sam_data_many_empty_signals", "lazy", "ValueError"),  # 12 labels for the rows declared
    ("h5sam_label_names_ints", "read_h5sam", "RuntimeError"),
    ("h5sam_labels_below_minus_one", "from_data.labels.verify", "ValueError"),
    ("h5samd_X_chunk_garbage", "load", "RuntimeError"),
    ("h5samd_cube_shapes_three_columns", "load", "RuntimeError"),
    ("h5samd_labels_shorter", "load", "ValueError"),  # labels and Z must hold one entry per row of X
    ("h5samd_Z_fewer_rows", "load", "ValueError"),
    ("h5sam_raw_truncated_at_512", "read_h5sam", "RuntimeError"),
    ("h5sam_heap_object_oversized", "read_h5sam", "RuntimeError"),
    ("h5sam_heap_object_oversized", "lazy", "RuntimeError"),
    ("h5sam_heap_object_past_collection", "eager", "RuntimeError"),
    ("h5sam_heap_signature_damaged", "convert", "RuntimeError"),
    ("h5sam_raw_empty_file", "convert", "RuntimeError"),
    ("h5sam_directory", "lazy", "RuntimeError"),
    # odd but readable
    ("h5sam_header_arrays", "read_h5sam", "ok"),
    ("h5sam_header_compound", "read_h5sam", "ok"),
    ("h5sam_header_opaque", "read_h5sam", "ok"),
    ("h5sam_header_reference", "eager", "ok"),
    ("h5sam_header_vlen_ints", "read_h5sam", "ok"),
    ("h5sam_header_many_extra", "eager.to_h5sam", "ok"),
    ("h5sam_data_odd_chunks_shuffle", "eager.max", "ok"),
    ("h5sam_data_unwritten_chunks", "eager.power", "ok"),
    # values or lengths that do not fit: refused when the file is opened
    ("h5sam_labels_longer", "eager", "ValueError"),
    ("h5sam_labels_longer", "lazy", "ValueError"),
    ("h5sam_labels_float", "read_h5sam", "ValueError"),
    ("h5sam_data_float64", "read_h5sam", "ValueError"),
    ("h5sam_data_int64_big", "lazy.load", "ValueError"),
])
def test_named_hostile_files_fail_in_the_documented_way(named_outcomes, case, step, expected):
    _, outcomes, _ = named_outcomes
    assert outcomes[case][step] == expected


def test_seeded_mutants_never_crash_hang_or_raise_undocumented_errors(tmp_path):
    cases = hostile_files.make_mutants(str(tmp_path / "mutants"), MUTATIONS, MUTATION_SEED)
    outcomes, failures, library_faults = exercise_isolated(cases, str(tmp_path / "scratch"))
    assert not failures, f"{len(failures)} of {len(cases)} mutants failed:\n\n" + "\n\n".join(failures)
    report_library_faults(library_faults)
    assert len(outcomes) + len(library_faults) == MUTATIONS
