"""PyTorch datasets reading the rows of a ``.h5samd`` file from disk.

:class:`SAMTorchDataset` is map-style: ``ds[i]`` is ``(x, y)``, a float32 row
tensor and its int64 label (-1 when unlabeled or unsupervised); batches of
indices are read together, each chunk of the file once. :class:`SAMIterableDataset`
yields whole ``(X, y, idx)`` batches and splits the file's chunks among the
``DataLoader`` workers, so each worker decompresses only its own chunks::

    loader = DataLoader(SAMIterableDataset("pool.h5samd", 256, indices=train),
                        batch_size=None, num_workers=2)

Both open the file lazily in every process that uses them (``X`` stays on
disk; see ``SAMDataset.load(path, mmap=True)``), so they work with the fork
and spawn start methods alike. PyTorch is optional: ``pip install 'orvane[torch]'``.
"""

from __future__ import annotations

import os
from pathlib import Path
from collections.abc import Callable, Iterator, Sequence

import numpy as np
import numpy.typing as npt

import _orvane

try:
    import torch
    from torch.utils.data import Dataset, IterableDataset, get_worker_info
except ImportError as error:  # pragma: no cover - exercised only without PyTorch
    raise ImportError("orvane.torch needs the optional package torch: pip install 'orvane[torch]' "
                      "(or pip install torch==2.13.0)") from error

__all__ = ["SAMIterableDataset", "SAMTorchDataset"]

Sample = tuple[torch.Tensor, torch.Tensor]
Batch = tuple[torch.Tensor, torch.Tensor, torch.Tensor]


class _LazyFile:
    """The dataset file opened lazily, once per process (never inherited through fork)."""

    def __init__(self, path: str | os.PathLike[str], indices: npt.ArrayLike | None) -> None:
        # Absolute: workers (and a process that changed folder) open the same file again.
        self.path = os.fspath(Path(os.fspath(path)).absolute())
        dataset = _orvane.SAMDataset.load(self.path, mmap=True)
        rows = dataset.num_samples
        self.indices = np.arange(rows, dtype=np.int64) if indices is None else \
            np.asarray(indices, dtype=np.int64).reshape(-1)
        if self.indices.size and (self.indices.min() < 0 or self.indices.max() >= rows):
            bad = self.indices[(self.indices < 0) | (self.indices >= rows)][0]
            raise IndexError(f"index {bad} is out of range for {rows} rows")
        labels = dataset.labels
        self.labels = np.full(rows, -1, np.int64) if labels is None else labels.labels.astype(np.int64)
        self._dataset: _orvane.SAMDataset | None = dataset
        self._pid = os.getpid()

    def dataset(self) -> _orvane.SAMDataset:
        if self._dataset is None or self._pid != os.getpid():
            self._dataset = _orvane.SAMDataset.load(self.path, mmap=True)
            self._pid = os.getpid()
        return self._dataset

    def __getstate__(self) -> dict[str, object]:
        state = self.__dict__.copy()
        state["_dataset"] = None
        return state


class SAMTorchDataset(Dataset[Sample]):
    """Map-style dataset over rows of a ``.h5samd`` file, read lazily from disk.

    Parameters
    ----------
    path : str or os.PathLike
        The ``.h5samd`` file.
    indices : array_like of int, optional
        Rows of the file making up the dataset, in order (e.g. ``train_indices`` of a split);
        default every row.
    transform : callable, optional
        Applied to each row tensor.

    ``ds[i]`` is ``(x, y)``: ``x`` a float32 tensor of ``maxlen`` samples, ``y`` an int64 scalar
    tensor (-1: unlabeled). ``DataLoader`` fetches a batch of indices in one read.
    """

    def __init__(self, path: str | os.PathLike[str], *, indices: npt.ArrayLike | None = None,
                 transform: Callable[[torch.Tensor], torch.Tensor] | None = None) -> None:
        self._file = _LazyFile(path, indices)
        self.transform = transform

    def __len__(self) -> int:
        return int(self._file.indices.size)

    def _rows(self, positions: Sequence[int]) -> list[Sample]:
        n = len(self)
        for p in positions:
            if not -n <= p < n:
                raise IndexError(f"index {p} is out of range for {n} rows")
        rows = self._file.indices[np.asarray(positions, dtype=np.int64) % max(n, 1)]
        X = torch.from_numpy(self._file.dataset().read_rows(rows))
        y = torch.from_numpy(self._file.labels[rows])
        out: list[Sample] = []
        for x, label in zip(X, y):
            out.append((self.transform(x) if self.transform else x, label))
        return out

    def __getitem__(self, index: int) -> Sample:
        return self._rows([index])[0]

    def __getitems__(self, indices: Sequence[int]) -> list[Sample]:
        """A batch of items read together (the ``DataLoader`` fetches batches this way)."""
        return self._rows(list(indices))


class SAMIterableDataset(IterableDataset[Batch]):
    """Shuffled ``(X, y, idx)`` batches of a ``.h5samd`` file, the chunks split among ``DataLoader`` workers.

    Parameters
    ----------
    path : str or os.PathLike
        The ``.h5samd`` file.
    batch_size : int
        Rows per batch (each worker's last batch may be shorter).
    indices : array_like of int, optional
        Rows to visit; default every row.
    shuffle : bool
        Visit the chunks and rows in a random order (as ``SAMDataset.batches``).
    seed : int
        With the epoch (:meth:`set_epoch`) it fixes the order: the same seed, epoch and number of
        workers give the same batches.

    Use with ``DataLoader(ds, batch_size=None, num_workers=...)``. The chunks of ``X`` holding the
    requested rows are dealt out among the workers (in a random order with ``shuffle``), each
    worker opening the file itself, so every requested row comes exactly once per epoch. ``X`` is
    a float32 tensor (rows, maxlen), ``y`` int64 (-1: unlabeled), ``idx`` the int64 row numbers.
    """

    def __init__(self, path: str | os.PathLike[str], batch_size: int, *, indices: npt.ArrayLike | None = None,
                 shuffle: bool = True, seed: int = 0) -> None:
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1.")
        self._file = _LazyFile(path, indices)
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed = seed
        self.epoch = 0
        self._chunk_rows = _orvane.io._h5samd_X_layout(self._file.path)[2]

    def set_epoch(self, epoch: int) -> None:
        """Use another order for the next epoch (call before each epoch, as with ``DistributedSampler``)."""
        self.epoch = epoch

    def worker_rows(self, worker: int, workers: int) -> npt.NDArray[np.int64]:
        """The rows worker ``worker`` of ``workers`` visits this epoch (those of its share of the chunks)."""
        rows = self._file.indices
        chunk_of = rows // self._chunk_rows
        chunks = np.unique(chunk_of)
        if self.shuffle:
            np.random.default_rng([self.seed, self.epoch]).shuffle(chunks)
        mine = chunks[worker::workers]
        return rows[np.isin(chunk_of, mine)]

    def __iter__(self) -> Iterator[Batch]:
        info = get_worker_info()
        worker, workers = (0, 1) if info is None else (info.id, info.num_workers)
        rows = self.worker_rows(worker, workers)
        if rows.size == 0:
            return
        seed = int(np.random.default_rng([self.seed, self.epoch, worker]).integers(2**63))
        for X, _, idx in self._file.dataset().batches(self.batch_size, indices=rows, shuffle=self.shuffle,
                                                      seed=seed):
            yield torch.from_numpy(X), torch.from_numpy(self._file.labels[idx]), torch.from_numpy(idx)
