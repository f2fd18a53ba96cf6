"""Growing a training set: appending one acquisition to a large dataset, and training epochs from disk.

Run with ``make bench-append`` (``ORVANE_APPEND_GB`` sets the size of the dataset's X, default 2.0;
``ORVANE_APPEND_REPEATS`` the repeats, default 3). The dataset is generated once in a temporary
folder from acquisitions of 128 x 128 x 2000 int8 samples (131 MB of float32 rows each). Workloads:

- ``SAMDataset.append`` of one more such acquisition (it fits the width: the stored chunks are copied
  as they are), against ``io.convert_h5sam_to_h5samd`` of that acquisition alone; the target is a
  ratio append / conversion of at most 3. Each append works on a fresh copy of the dataset (the copy
  is not timed);
- one epoch of ``orvane.torch.SAMIterableDataset`` through ``DataLoader(num_workers=2)`` (fork)
  against ``SAMDataset.batches`` in one process, batches of 256 rows, per row.
"""

from __future__ import annotations

import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import _orvane  # noqa: E402
from large_files import GRID, SCANLEN, write_input  # noqa: E402

BATCH = 256


def build_dataset(folder: Path, gigabytes: float) -> tuple[Path, Path]:
    """The dataset file and one more acquisition to append."""
    per_input = GRID * GRID * SCANLEN * 4
    inputs = max(1, round(gigabytes * 1e9 / per_input))
    paths = []
    for k in range(inputs + 1):
        path = folder / f"acq{k}.h5sam"
        write_input(str(path), k)
        paths.append(str(path))
    dataset = folder / "pool.h5samd"
    _orvane.io.convert_h5sam_to_h5samd(paths[:-1], str(dataset))
    return dataset, Path(paths[-1])


def timed(fn) -> float:
    began = time.perf_counter()
    fn()
    return time.perf_counter() - began


def bench_append(folder: Path, dataset: Path, extra: Path, repeats: int) -> float:
    convert_times, append_times = [], []
    alone = folder / "alone.h5samd"
    grown = folder / "grown.h5samd"
    for _ in range(repeats):
        convert_times.append(timed(lambda: _orvane.io.convert_h5sam_to_h5samd([str(extra)], str(alone))))
        # A new file each time: the previous one may still be open (HDF5 would reuse its cached state).
        grown.unlink(missing_ok=True)
        shutil.copyfile(dataset, grown)
        opened = _orvane.SAMDataset.load(str(grown), mmap=True)
        append_times.append(timed(lambda opened=opened: opened.append([str(extra)])))
        assert opened.num_samples == _orvane.SAMDataset.load(str(dataset), mmap=True).num_samples + GRID * GRID
        del opened
    convert, append = statistics.median(convert_times), statistics.median(append_times)
    size = os.path.getsize(dataset) / 1e9
    print(f"append one {GRID}x{GRID}x{SCANLEN} acquisition to a dataset of {size:.2f} GB on disk: "
          f"{append:.3f} s; converting it alone: {convert:.3f} s; ratio {append / convert:.2f} (target <= 3)")
    return append / convert


def bench_epochs(dataset: Path, repeats: int) -> None:
    import multiprocessing

    from torch.utils.data import DataLoader

    from orvane.torch import SAMIterableDataset

    ds = _orvane.SAMDataset.load(str(dataset), mmap=True)
    rows = ds.num_samples
    iterable = SAMIterableDataset(dataset, BATCH, seed=1)
    loader = DataLoader(iterable, batch_size=None, num_workers=2,
                        multiprocessing_context=multiprocessing.get_context("fork"))

    def torch_epoch() -> None:
        assert sum(len(idx) for _, _, idx in loader) == rows

    def batches_epoch() -> None:
        assert sum(len(idx) for _, _, idx in ds.batches(BATCH, seed=1)) == rows

    ours, torchs = [], []
    for epoch in range(repeats):
        iterable.set_epoch(epoch)
        torchs.append(timed(torch_epoch))
        ours.append(timed(batches_epoch))
    one, two = statistics.median(ours), statistics.median(torchs)
    print(f"epoch of {rows} rows x {ds.maxlen}: batches() in one process {one:.3f} s "
          f"({one / rows * 1e6:.2f} us/row); SAMIterableDataset with 2 DataLoader workers {two:.3f} s "
          f"({two / rows * 1e6:.2f} us/row); speed-up {one / two:.2f}")


def main() -> None:
    gigabytes = float(os.environ.get("ORVANE_APPEND_GB", "2.0"))
    repeats = int(os.environ.get("ORVANE_APPEND_REPEATS", "3"))
    with tempfile.TemporaryDirectory(prefix="orvane-append-") as tmp:
        folder = Path(tmp)
        began = time.perf_counter()
        dataset, extra = build_dataset(folder, gigabytes)
        print(f"generated {dataset.name} ({os.path.getsize(dataset) / 1e9:.2f} GB on disk) in "
              f"{time.perf_counter() - began:.1f} s")
        bench_append(folder, dataset, extra, repeats)
        bench_epochs(dataset, repeats)


if __name__ == "__main__":
    main()
