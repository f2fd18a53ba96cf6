"""Large sweep of damaged files: seeded byte variants of a small valid file of
each format through every reader, in child processes.

    python sweep_hostile.py [--count N] [--seed S] [--full] [--folder DIR]

Prints, per format, how many variants were read, refused, crashed or hung,
the slowest ones, and for each crash or hang the file and the innermost frames of the
storage library and of this module (taken with gdb when it is installed,
by running the reader again on that one file). Exit status 1 when any
variant crashed or hung. --full runs every operation after the readers too
(much slower). Not part of the test suite: `make sweep` runs it.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import hostile_files  # noqa: E402
import test_hostile_files as runner  # noqa: E402

FRAME = re.compile(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) .*?(?:from (\S+)|at (\S+))?$")


def crash_frames(path, scratch, depth=6):
    """The innermost frames of a crash while reading `path` ('' without gdb)."""
    if not shutil.which("gdb"):
        return ""
    command = ["gdb", "-nx", "-batch", "-ex", "run", "-ex", "bt 40", "--args", sys.executable,
               os.path.join(HERE, "hostile_files.py"), "--readers-only", scratch, path]
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=runner._child_env(), timeout=120)
    except subprocess.TimeoutExpired:
        return "gdb timed out"
    frames = []
    for line in done.stdout.splitlines():
        match = FRAME.match(line.strip())
        if match and not match.group(1).startswith("_Py"):
            frames.append(match.group(1))
    return " < ".join(frames[:depth])


def sweep(extension, count, seed, folder, full):
    cases = hostile_files.make_byte_variants(os.path.join(folder, extension.strip(".")), count, seed, extension)
    scratch = os.path.join(folder, "scratch")
    began = time.monotonic()
    times = {}
    outcomes, failures, library_faults = runner.exercise_isolated(cases, scratch, readers_only=not full,
                                                                   files_per_child=200, seconds=times)
    seconds = time.monotonic() - began
    refused = sum(1 for steps in outcomes.values() if any(v != "ok" for v in steps.values()))
    print(f"{extension}: {len(cases)} variants in {seconds:.0f} s: {len(outcomes) - refused} read, "
          f"{refused} refused at least once, {len(failures)} crashed or hung in this module, "
          f"{len(library_faults)} crash or hang plain HDF5 calls too", flush=True)
    slowest = sorted(times, key=times.get, reverse=True)[:5]
    print("  slowest: " + ", ".join(f"{name} {times[name]:.1f} s ({'/'.join(sorted(set(outcomes[name].values())))})"
                                    for name in slowest), flush=True)
    causes = collections.Counter()
    for failure in failures + library_faults:
        head = failure.splitlines()[0]
        name = head.split(":")[0]
        frames = crash_frames(cases[name], scratch) if name in cases else ""
        causes[frames] += 1
        print(f"  {head}\n    {frames}", flush=True)
    for frames, n in causes.most_common():
        print(f"  {n} x {frames or '(no frames)'}")
    return len(failures) + len(library_faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=5000, help="variants per format")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--full", action="store_true", help="every operation, not the readers alone")
    parser.add_argument("--folder", help="keep the variants here (default: a temporary folder)")
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="orvane_sweep_")
    try:
        faults = sum(sweep(ext, args.count, args.seed, folder, args.full) for ext in (".h5sam", ".h5samd", ".nde"))
    finally:
        if not args.folder:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
