"""PyTorch datasets reading the rows of a ``.h5samd`` file from disk.

:class:`SAMTorchDataset` is map-style: ``ds[i]`` is ``(x, y)`` (``(x, y, idx)`` with
``return_index=True``), a float32 row tensor and its int64 label; batches of indices are read
together, each chunk of the file once. :class:`SAMIterableDataset` yields whole ``(X, y, idx)``
batches and splits the file's chunks among the ``DataLoader`` workers, so each worker decompresses
only its own chunks::

    loader = DataLoader(SAMIterableDataset("pool.h5samd", 256, indices=train),
                        batch_size=None, num_workers=2, persistent_workers=True)

Rows are chosen as ``SAMDataset.read_rows`` chooses them: 1-D row numbers or a boolean mask with one
element per row (floats and rows out of range are refused). Labels are int64; an unlabeled row (or
every row of an unsupervised file) gets ``ignore_index`` (default -100, what torch's losses skip).

Both open the file lazily in every process that uses them (``X`` stays on disk; see
``SAMDataset.load(path, mmap=True)``) and drop it when the process exits, so they work with the fork
and spawn start methods alike. PyTorch is optional: ``pip install 'orvane[torch]'``.
"""

from __future__ import annotations

import atexit
import multiprocessing
import multiprocessing.context
import operator
import os
import weakref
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

Sample = tuple[torch.Tensor, ...]
Batch = tuple[torch.Tensor, torch.Tensor, torch.Tensor]

# Files opened in this process; each drops its dataset before the interpreter
# shuts down, so no bound object outlives the module (a spawned DataLoader
# worker exits through the interpreter's normal shutdown).
_open_files: weakref.WeakSet[_LazyFile] = weakref.WeakSet()


@atexit.register
def _close_open_files() -> None:
    for file in list(_open_files):
        file.close()


def _ignore_index(value: object) -> int:
    if isinstance(value, bool):
        raise TypeError(f"ignore_index must be an int, not {value!r}")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"ignore_index must be an int, not {value!r}") from None


class _LazyFile:
    """The dataset file opened lazily, once per process (never inherited through fork)."""

    def __init__(self, path: str | os.PathLike[str], indices: npt.ArrayLike | None, ignore_index: object) -> None:
        # Absolute: workers (and a process that changed folder) open the same file again.
        self.path = os.path.abspath(os.fspath(path))
        dataset = _orvane.SAMDataset.load(self.path, mmap=True)
        rows = dataset.num_samples
        # The one index conversion of the library: row numbers or a boolean mask, in range.
        self.indices = np.arange(rows, dtype=np.int64) if indices is None else dataset._row_indices(indices)
        self.ignore_index = _ignore_index(ignore_index)
        labels = dataset.labels
        self.labels = np.full(rows, self.ignore_index, np.int64) if labels is None else \
            labels.labels.astype(np.int64)
        self.labels[self.labels == _orvane.SAMLabels.LABEL_UNLABELED] = self.ignore_index
        self.labeled = labels is not None
        self._dataset: _orvane.SAMDataset | None = dataset
        self._pid = os.getpid()
        _open_files.add(self)

    def dataset(self) -> _orvane.SAMDataset:
        if self._dataset is None or self._pid != os.getpid():
            self._dataset = _orvane.SAMDataset.load(self.path, mmap=True)
            self._pid = os.getpid()
            _open_files.add(self)
        return self._dataset

    def close(self) -> None:
        """Drop the open file (it is opened again on next use)."""
        self._dataset = None

    def __getstate__(self) -> dict[str, object]:
        state = self.__dict__.copy()
        state["_dataset"] = None
        return state


class _SharedEpoch:
    """An epoch number shared with the worker processes started after it was made.

    ``DataLoader`` workers hold copies of the dataset (inherited through fork or pickled for spawn);
    persistent ones keep theirs across epochs, so the epoch lives in shared memory that every copy
    reads when an epoch begins. Pickled outside a process start (e.g. saved), only its value travels.
    """

    def __init__(self, value: int = 0) -> None:
        self._shared = multiprocessing.RawValue("q", value)

    @property
    def value(self) -> int:
        return int(self._shared.value)

    @value.setter
    def value(self, epoch: int) -> None:
        self._shared.value = epoch

    def __getstate__(self) -> dict[str, object]:
        if multiprocessing.context.get_spawning_popen() is None:
            return {"value": self.value}
        return {"shared": self._shared}

    def __setstate__(self, state: dict[str, object]) -> None:
        if "shared" in state:
            self._shared = state["shared"]
        else:
            self.__init__(int(state["value"]))  # type: ignore[misc, call-overload]


class SAMTorchDataset(Dataset[Sample]):
    """Map-style dataset over rows of a ``.h5samd`` file, read lazily from disk.

    Parameters
    ----------
    path : str or os.PathLike
        The ``.h5samd`` file.
    indices : array_like of int or bool, optional
        Rows of the file making up the dataset, in order (e.g. ``train_indices`` of a split), or a
        boolean mask with one element per row of the file; default every row.
    transform : callable, optional
        Applied to each row tensor.
    return_index : bool
        Items are ``(x, y, idx)``, ``idx`` the row's int64 number in the file.
    ignore_index : int
        The label of unlabeled rows (default -100, which torch's losses skip).

    ``ds[i]`` is ``(x, y)``: ``x`` a float32 tensor of ``maxlen`` samples, ``y`` an int64 scalar
    tensor. ``DataLoader`` fetches a batch of indices in one read (``__getitems__``), which
    decompresses each file chunk (about 1 MiB of whole rows) holding one of them once.

    Random access costs about one chunk per row: with ``shuffle=True`` the rows of a batch lie in
    different chunks, so an epoch decompresses about as many chunks as it has rows (``ds[i]`` alone
    reads one chunk too). :class:`SAMIterableDataset` reads every chunk once per epoch and shuffles
    within groups of chunks instead: prefer it for training from disk.
    """

    def __init__(self, path: str | os.PathLike[str], *, indices: npt.ArrayLike | None = None,
                 transform: Callable[[torch.Tensor], torch.Tensor] | None = None, return_index: bool = False,
                 ignore_index: int = -100) -> None:
        self._file = _LazyFile(path, indices, ignore_index)
        self.transform = transform
        self.return_index = return_index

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
        idx = torch.from_numpy(rows)
        out: list[Sample] = []
        for x, label, row in zip(X, y, idx, strict=True):
            x = self.transform(x) if self.transform else x
            out.append((x, label, row) if self.return_index else (x, label))
        return out

    def __getitem__(self, index: int) -> Sample:
        return self._rows([operator.index(index)])[0]

    def __getitems__(self, indices: Sequence[int]) -> list[Sample]:
        """A batch of items read together (the ``DataLoader`` fetches batches this way)."""
        return self._rows([operator.index(i) for i in indices])


class SAMIterableDataset(IterableDataset[Batch]):
    """Shuffled ``(X, y, idx)`` batches of a ``.h5samd`` file, the chunks split among ``DataLoader`` workers.

    Parameters
    ----------
    path : str or os.PathLike
        The ``.h5samd`` file.
    batch_size : int
        Rows per batch (each worker's last batch may be shorter, unless ``drop_last``).
    indices : array_like of int or bool, optional
        Rows to visit, or a boolean mask with one element per row of the file; default every row.
    shuffle : bool
        Visit the chunks and rows in a random order (as ``SAMDataset.batches``).
    seed : int
        With the epoch (:meth:`set_epoch`) it fixes the order: the same seed, epoch and number of
        workers give the same batches.
    shuffle_chunks : int
        Chunks whose rows are shuffled together (as ``SAMDataset.batches``; default 8): more mixes
        better and holds more chunks in memory.
    drop_last : bool
        Each worker drops its last batch when it is not full.
    transform : callable, optional
        Applied to each batch's ``X`` tensor.
    balanced : bool
        Draw the epoch's rows so that every class comes out at the same rate: as many rows per
        class as the labeled rows divided by the classes, drawn without replacement from the
        classes that have that many and with replacement from the smaller ones (seeded by
        ``seed`` and the epoch); unlabeled rows are left out. The rows drawn are then read chunk by
        chunk as usual.
    ignore_index : int
        The label of unlabeled rows (default -100, which torch's losses skip).

    Use with ``DataLoader(ds, batch_size=None, num_workers=...)``. The chunks of ``X`` holding the
    requested rows are dealt out among the workers (in a random order with ``shuffle``), each
    worker opening the file itself, so every requested row comes exactly once per epoch. ``X`` is
    a float32 tensor (rows, maxlen), ``y`` int64, ``idx`` the int64 row numbers. The epoch set by
    :meth:`set_epoch` reaches the workers also when they persist across epochs
    (``persistent_workers=True``).
    """

    def __init__(self, path: str | os.PathLike[str], batch_size: int, *, indices: npt.ArrayLike | None = None,
                 shuffle: bool = True, seed: int = 0, shuffle_chunks: int = 8, drop_last: bool = False,
                 transform: Callable[[torch.Tensor], torch.Tensor] | None = None, balanced: bool = False,
                 ignore_index: int = -100) -> None:
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1.")
        if isinstance(shuffle_chunks, bool) or not isinstance(shuffle_chunks, (int, np.integer)):
            raise TypeError("shuffle_chunks is the number of chunks shuffled together (an int, as for "
                            f"SAMDataset.batches), not {shuffle_chunks!r}")
        if shuffle_chunks < 1:
            raise ValueError("shuffle_chunks must be at least 1.")
        self._file = _LazyFile(path, indices, ignore_index)
        if balanced and not np.any(self._file.labels[self._file.indices] != self._file.ignore_index):
            raise ValueError("balanced=True needs labeled rows; the rows requested are all unlabeled.")
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed = seed
        self.shuffle_chunks = int(shuffle_chunks)
        self.drop_last = drop_last
        self.transform = transform
        self.balanced = balanced
        self._epoch = _SharedEpoch()
        self._chunk_rows = _orvane.io._h5samd_X_layout(self._file.path)[2]

    @property
    def epoch(self) -> int:
        """The epoch whose order the next iteration follows (see :meth:`set_epoch`)."""
        return self._epoch.value

    @epoch.setter
    def epoch(self, epoch: int) -> None:
        self.set_epoch(epoch)

    def set_epoch(self, epoch: int) -> None:
        """Use another order for the next epoch (call before each epoch, as with ``DistributedSampler``).

        The epoch is shared with the ``DataLoader`` workers, persistent ones included."""
        self._epoch.value = operator.index(epoch)

    def epoch_rows(self) -> npt.NDArray[np.int64]:
        """The rows this epoch visits: the requested ones, or with ``balanced`` those drawn for it."""
        return self._epoch_rows(self.epoch)

    def _epoch_rows(self, epoch: int) -> npt.NDArray[np.int64]:
        rows = self._file.indices
        if not self.balanced:
            return rows
        labels = self._file.labels[rows]
        rows = rows[labels != self._file.ignore_index]
        labels = labels[labels != self._file.ignore_index]
        classes = np.unique(labels)
        per_class = rows.size // classes.size
        rng = np.random.default_rng([self.seed, epoch, 1])
        drawn = []
        for c in classes:
            members = rows[labels == c]
            drawn.append(rng.choice(members, per_class, replace=members.size < per_class))
        return np.sort(np.concatenate(drawn))

    def worker_rows(self, worker: int, workers: int) -> npt.NDArray[np.int64]:
        """The rows worker ``worker`` of ``workers`` visits this epoch (those of its share of the chunks)."""
        return self._worker_rows(worker, workers, self.epoch)

    def _worker_rows(self, worker: int, workers: int, epoch: int) -> npt.NDArray[np.int64]:
        rows = self._epoch_rows(epoch)
        chunk_of = rows // self._chunk_rows
        chunks = np.unique(chunk_of)
        if self.shuffle:
            np.random.default_rng([self.seed, epoch]).shuffle(chunks)
        mine = chunks[worker::workers]
        return rows[np.isin(chunk_of, mine)]

    def __iter__(self) -> Iterator[Batch]:
        info = get_worker_info()
        worker, workers = (0, 1) if info is None else (info.id, info.num_workers)
        epoch = self.epoch  # read once: set_epoch may run while this epoch is consumed
        rows = self._worker_rows(worker, workers, epoch)
        if rows.size == 0:
            return
        seed = int(np.random.default_rng([self.seed, epoch, worker]).integers(2**63))
        for X, _, idx in self._file.dataset().batches(self.batch_size, indices=rows, shuffle=self.shuffle,
                                                      seed=seed, drop_last=self.drop_last,
                                                      shuffle_chunks=self.shuffle_chunks):
            batch = torch.from_numpy(X)
            if self.transform is not None:
                batch = self.transform(batch)
            yield batch, torch.from_numpy(self._file.labels[idx]), torch.from_numpy(idx)
