"""Malformed .h5sam / .h5samd files never crash or hang the interpreter.

Every file goes through every reader and the operations after it in a child
process (hostile_files.py), a few dozen files per child: a crash, a sanitizer
report or a hang ends only that child, and the file it was working on is
reported. A mutant that also hangs or crashes h5py reading it alone trips a
fault of the storage library itself; such files are listed in a warning
rather than failing the run. ORVANE_MUTATIONS sets how many seeded random
mutants are tried (ORVANE_MUTATION_SEED picks the seed).
"""

import json
import os
import subprocess
import sys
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


def _child_timeout():
    # An instrumented interpreter runs the same work many times slower.
    return 900 if _instrumented() else 120


def storage_library_fails_alone(path):
    """True when reading the file with h5py alone (its own HDF5, no sanitizer) hangs or crashes."""
    env = {k: v for k, v in _child_env().items() if k != "LD_PRELOAD"}
    try:
        done = subprocess.run([sys.executable, os.path.join(HERE, "hostile_files.py"), "--h5py-alone", path],
                              capture_output=True, env=env, timeout=60)
    except subprocess.TimeoutExpired:
        return True
    return done.returncode != 0


def _run_child(paths, scratch):
    """(records, last started path, exit status or None on a hang, stderr)."""
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_files.py"), scratch, *paths],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_child_env())
    try:
        out, err = child.communicate(timeout=_child_timeout())
        status = child.returncode
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        status = None
    records, started = [], None
    for line in out.splitlines():
        if not line.startswith(hostile_files.MARK + " "):
            continue  # e.g. the labels' warning line
        _, kind, payload = line.split(" ", 2)
        if kind == "START":
            started = json.loads(payload)
        else:
            records.append((kind, json.loads(payload)))
    return records, started, status, err


def exercise_isolated(cases, scratch):
    """Outcomes of every case ({name: {step: outcome}}), the failures, and the
    cases that hang or crash the storage library even when h5py reads them alone."""
    names = {path: name for name, path in cases.items()}
    pending = list(cases.values())
    outcomes, failures, library_faults = {}, [], []
    while pending:
        batch = pending[:FILES_PER_CHILD]
        records, started, status, err = _run_child(batch, scratch)
        finished = set()
        for kind, record in records:
            finished.add(record["path"])
            if kind == "BAD":
                failures.append(f"{names[record['path']]}: undocumented exception\n{record['error']}")
            else:
                outcomes[names[record["path"]]] = record["outcomes"]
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
        warnings.warn("files that hang or crash the storage library itself (h5py alone too): " +
                      "; ".join(library_faults))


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
    ("h5sam_data_huge_rows", "lazy", "ok"),
    ("h5sam_data_huge_rows", "lazy.load", "MemoryError"),
    ("h5sam_data_huge_rows", "lazy.dataset", "MemoryError"),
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
    ("h5samd_cube_shapes_large", "load.spatial", "MemoryError"),
    ("h5samd_cube_shapes_huge", "load.spatial", "OverflowError"),
    ("h5samd_cube_shapes_sum_overflows", "load.handler_ids", "OverflowError"),
    ("h5samd_cube_shapes_huge", "load.get_cube_X(0)", "IndexError"),
    ("h5samd_cube_shapes_mixed_sign_huge", "load.get_cube_X(1)", "IndexError"),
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
    ("h5sam_label_names_ints", "read_h5sam", "RuntimeError"),
    ("h5sam_labels_below_minus_one", "from_data.labels.verify", "ValueError"),
    ("h5samd_X_chunk_garbage", "load", "RuntimeError"),
    ("h5samd_cube_shapes_three_columns", "load", "RuntimeError"),
    ("h5samd_labels_shorter", "load.get_cube_labels(1)", "IndexError"),
    ("h5samd_Z_fewer_rows", "load.get_cube_Z(1)", "IndexError"),
    ("h5sam_raw_truncated_at_512", "read_h5sam", "RuntimeError"),
    ("h5sam_raw_empty_file", "convert", "RuntimeError"),
    ("h5sam_directory", "lazy", "RuntimeError"),
    # odd but readable
    ("h5sam_header_arrays", "read_h5sam", "ok"),
    ("h5sam_header_many_extra", "eager.to_h5sam", "ok"),
    ("h5sam_data_odd_chunks_shuffle", "eager.max", "ok"),
    ("h5sam_data_unwritten_chunks", "eager.power", "ok"),
    ("h5sam_labels_longer", "eager", "ok"),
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
