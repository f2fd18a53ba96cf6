"""Reading acquisitions that other writers stored one row per chunk, versus h5py.

Reading time must grow linearly with the number of chunks: the files here
have 32,768 and 200,000 small chunks, and 2,000 chunks of 70,000 bytes.
"""

import os
import tempfile

import h5py
import numpy as np

import _orvane
from harness import compare


def one_row_per_chunk(path: str, rows: int, cols: int) -> None:
    rng = np.random.default_rng(rows)
    with h5py.File(path, "w") as f:
        f.create_group("header")
        d = f.create_dataset("data", shape=(rows, cols), dtype="i1", chunks=(1, cols), compression="gzip")
        for first in range(0, rows, 4096):
            n = min(4096, rows - first)
            d[first:first + n] = rng.integers(-20, 20, size=(n, cols), dtype=np.int8)


def h5py_read(path: str) -> np.ndarray:
    with h5py.File(path, "r") as f:
        return f["data"][()]


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        for rows, cols in [(32768, 64), (200000, 64), (2000, 70000)]:
            path = os.path.join(folder, f"rows_{rows}.h5sam")
            one_row_per_chunk(path, rows, cols)
            compare(f"read_h5sam one row per chunk ({rows}x{cols})", lambda: _orvane.io.read_h5sam(path),  # noqa: B023 (called within this iteration)
                    lambda: h5py_read(path), repeats=3, peer_name="h5py")  # noqa: B023 (called within this iteration)
            os.remove(path)


if __name__ == "__main__":
    main()
