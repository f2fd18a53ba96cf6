"""Instruments' files: read_nde against h5py + numpy doing the same mapping, read_raw against np.fromfile.

Run with ``make bench-instruments`` (not part of ``make test`` or ``make bench``: the files take 1.6 GB of
disk, written once into a temporary folder). Workloads:

- ``read_nde(mmap=False)`` of a 512 x 512 x 2000 int16 NDE file with axes [U, V, Ultrasound], chunked as an
  instrument writing line by line stores it (64 U positions x 1 line x every sample per chunk), against the
  strongest h5py + numpy code: slabs of whole lines read with h5py and narrowed in place with float32
  numpy operations into the preallocated int8 result (and, for reference, the one-shot form that reads the
  whole dataset and maps it in one expression);
- peak resident memory of ``read_nde(mmap=False)`` in a child process, against the int8 result + 10 %;
- ``read_raw(mmap=False)`` of the same grid stored as int8 and as int16 against ``np.fromfile`` (int16:
  np.fromfile alone, without the narrowing).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import h5py  # noqa: E402
import numpy as np  # noqa: E402

import harness  # noqa: E402
import orvane  # noqa: E402

NU, NV, NT = 512, 512, 2000
LOW, HIGH = -32767.0, 32767.0
ITEM = "/Public/Groups/0/Datasets/0-AScanAmplitude"


def write_nde(path: Path) -> None:
    dims = [{"axis": "UCoordinate", "offset": 0.0, "quantity": NU, "resolution": 1e-4},
            {"axis": "VCoordinate", "offset": 0.0, "quantity": NV, "resolution": 1e-4},
            {"axis": "Ultrasound", "offset": 0.0, "quantity": NT, "resolution": 1e-8}]
    setup = json.dumps({"version": "4.1.0", "scenario": "General Mapping", "groups": [{"id": 0, "datasets": [
        {"id": 0, "dataClass": "AScanAmplitude", "storageMode": "Paintbrush", "path": ITEM, "dimensions": dims,
         "dataValue": {"min": LOW, "max": HIGH, "unitMin": -100.0, "unitMax": 100.0, "unit": "Percent"}}]}]})
    rng = np.random.default_rng(0)
    with h5py.File(path, "w") as f:
        f.create_dataset("Public/Setup", data=setup, dtype=h5py.string_dtype("utf-8", len(setup)))
        d = f.create_dataset(ITEM, shape=(NU, NV, NT), dtype=np.int16, chunks=(64, 1, NT))
        for v in range(NV):  # line by line, as an instrument writes
            d[:, v, :] = rng.integers(-32767, 32768, size=(NU, NT), dtype=np.int16)


def peer_slabs(path: Path, lines: int = 16) -> np.ndarray:
    """h5py slabs of whole lines, narrowed in place with float32 numpy operations."""
    out = np.empty((NV * NU, NT), dtype=np.int8)
    scale = np.float32(127.0 / max(abs(LOW), abs(HIGH)))
    with h5py.File(path, "r") as f:
        d = f[ITEM]
        for v in range(0, NV, lines):
            slab = d[:, v:v + lines, :]  # (U, lines, T)
            x = np.transpose(slab, (1, 0, 2)).astype(np.float32)  # rows v * NU + u
            np.clip(x, LOW, HIGH, out=x)
            np.multiply(x, scale, out=x)
            np.rint(x, out=x)
            out[v * NU:(v + lines) * NU] = x.reshape(-1, NT)
    return out


def peer_whole(path: Path) -> np.ndarray:
    """The one-shot form: the whole dataset read, then mapped in one expression."""
    with h5py.File(path, "r") as f:
        a = f[ITEM][()]
    x = np.transpose(a, (1, 0, 2)).reshape(-1, NT)
    return np.rint(127.0 * np.clip(x, LOW, HIGH) / max(abs(LOW), abs(HIGH))).astype(np.int8)


# The child's high-water mark of resident memory (VmHWM belongs to the process image, so unlike
# ru_maxrss it does not start at the parent's peak).
PEAK = """
import sys
import orvane

def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

base = peak()
scan = orvane.io.read_nde(sys.argv[1], mmap=False)
print(peak() - base, scan.data.nbytes)
"""


def peak_memory(path: Path) -> tuple[int, int]:
    done = subprocess.run([sys.executable, "-c", PEAK, str(path)], capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    grown, result = map(int, done.stdout.split())
    return grown, result


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="orvane_bench_instruments_") as folder:
        nde = Path(folder) / "grid.nde"
        write_nde(nde)
        ours = orvane.io.read_nde(nde, mmap=False).data
        small = peer_slabs(nde)
        mismatched = int(np.count_nonzero(ours != small))
        print(f"agreement with the float32 peer: {mismatched} of {ours.size} samples differ (ties of float32 rounding)")
        del ours, small
        harness.compare("read_nde 512x512x2000 int16 -> int8", lambda: orvane.io.read_nde(nde, mmap=False),
                        lambda: peer_slabs(nde), peer_name="h5py+numpy slabs",
                        peers={"h5py+numpy whole": lambda: peer_whole(nde)}, repeats=3, warmup=1)
        grown, result = peak_memory(nde)
        print(f"read_nde peak memory: {grown / 2**20:.0f} MiB for an int8 result of {result / 2**20:.0f} MiB "
              f"({grown / result:.3f} x; budget 1.100 x)")
        os.remove(nde)

        for dtype in ("int8", "int16"):
            raw = Path(folder) / f"grid_{dtype}.bin"
            rng = np.random.default_rng(1)
            info = np.iinfo(dtype)
            with open(raw, "wb") as handle:
                for _ in range(NV):
                    rng.integers(info.min, info.max, size=(NU, NT), endpoint=True, dtype=dtype).tofile(handle)
            read = lambda: orvane.io.read_raw(raw, shape=(NV, NU, NT), dtype=dtype, samplerate=100.0,  # noqa: E731, B023 (called within this iteration)
                                              resolution=100.0, mmap=False)
            harness.compare(f"read_raw 512x512x2000 {dtype}", read,
                            lambda: np.fromfile(raw, dtype=dtype).reshape(NV * NU, NT), peer_name="np.fromfile",  # noqa: B023 (called within this iteration)
                            repeats=3, warmup=1)
            os.remove(raw)


if __name__ == "__main__":
    main()
