"""Conversion on a Dask cluster, and Dask arrays over stored datasets.

``convert`` spreads the work of ``_orvane.io.convert_h5sam_to_h5samd`` over
the workers of a Dask cluster (or over local threads) and writes the same
file: a first pass of tasks reads the headers, labels and extents of the
inputs, the caller plans the layout of ``X``, tasks pack ranges of whole
chunks of ``X`` (each reads only the rows it needs, widens, pads and deflates
them), and the caller writes the packed chunks in order with HDF5's direct
chunk write, then the labels and cube lists, to a temporary file that
replaces the target only when everything was written.

``read_X`` gives the ``X`` of a ``.h5samd`` file as a ``dask.array`` whose
blocks are groups of whole chunks, each read by the library's row reader
where the block is computed.

Dask and distributed are imported here only; the compiled module does not
need them.
"""

from __future__ import annotations

import os
from collections import deque
from collections.abc import Callable, Generator, Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

import _orvane

if TYPE_CHECKING:
    import dask.array

__all__ = ["convert", "read_X"]

# Bytes of float32 rows one task packs, and one block of read_X holds: large
# enough that reading an input's compressed chunks twice at task borders
# costs little, small enough for many tasks per worker.
_TASK_BYTES = 32 << 20

PathLike = str | os.PathLike[str]


def _require_dask() -> None:
    try:
        import dask.array  # noqa: F401
    except ImportError as error:
        raise ImportError("orvane.dask needs the packages dask[array] and distributed: "
                          "pip install 'orvane[dask]'") from error


def _summaries(paths: Sequence[str]) -> list[_orvane.io.ConversionSummary]:
    return [_orvane.io.summarize_h5sam(path) for path in paths]


def _pack(plan: _orvane.io.ConversionPlan, pad_value: float, first_chunk: int, count: int) -> list[tuple[int, bytes]]:
    return _orvane.io.pack_conversion_chunks(plan, pad_value, first_chunk, count)


def _current_client() -> Any:
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:  # no client in this process
        return None


def _in_order_on_client(client: Any, func: Callable[..., Any],
                        calls: list[tuple[Any, ...]]) -> Generator[Any, None, None]:
    """Results of func(*call) in call order, with a bounded window of tasks in flight."""
    window = max(2, 2 * sum(client.nthreads().values()))
    pending: deque[Any] = deque()
    calls_left = iter(calls)
    try:
        for call in calls_left:
            pending.append(client.submit(func, *call, pure=False))
            if len(pending) >= window:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    finally:
        if pending:
            client.cancel(list(pending))


def _in_order_on_threads(func: Callable[..., Any], calls: list[tuple[Any, ...]]) -> Generator[Any, None, None]:
    """Results of func(*call) in call order, computed by Dask's local threaded scheduler in batches."""
    import dask
    from dask.system import CPU_COUNT

    batch = max(2, 2 * CPU_COUNT)
    for first in range(0, len(calls), batch):
        tasks = [dask.delayed(func, pure=False)(*call) for call in calls[first:first + batch]]
        yield from dask.compute(*tasks, scheduler="threads")


def _in_order(client: Any, func: Callable[..., Any], calls: list[tuple[Any, ...]]) -> Generator[Any, None, None]:
    if client is None:
        return _in_order_on_threads(func, calls)
    return _in_order_on_client(client, func, calls)


def convert(input_paths: Iterable[PathLike], output_path: PathLike, client: Any = None, pad_value: float = 0.0,
            unsupervised: bool | None = None, files_per_task: int = 1, *, strict: bool = False) -> None:
    """Convert many ``.h5sam`` files into one ``.h5samd`` file on a Dask cluster.

    The file written equals the one of ``_orvane.io.convert_h5sam_to_h5samd`` for the same
    arguments (the same ``X`` values and chunks, labels and cube lists). It is written to a
    temporary file next to ``output_path`` that replaces it only when everything was written:
    an error anywhere (in a task, or Ctrl-C in the caller) leaves ``output_path`` as it was.

    Parameters
    ----------
    input_paths : iterable of str or path
        The ``.h5sam`` inputs, in the order of the rows of ``X``. Every worker must be able to
        open them under these paths (a shared file system).
    output_path : str or path
        The ``.h5samd`` file to write, from the calling process.
    client : distributed.Client, optional
        The cluster to run on. None: the current Dask client if there is one, else Dask's
        local threaded scheduler.
    pad_value : float
        Value of the samples after the end of a shorter scan.
    unsupervised : bool or None
        As for ``convert_h5sam_to_h5samd``: None detects it from the inputs' labels.
    files_per_task : int
        How many inputs one task of the first pass (headers, labels and extents) reads.
    strict : bool
        As for ``convert_h5sam_to_h5samd``: refuse inputs of different sampling rates (by default
        they are pooled with a warning).
    """
    _require_dask()
    paths = [os.fspath(path) for path in input_paths]
    output = os.fspath(output_path)
    if isinstance(files_per_task, bool) or not isinstance(files_per_task, int) or files_per_task < 1:
        raise ValueError("files_per_task must be a positive int")
    _orvane.io.check_conversion_paths(paths, output)
    if client is None:
        client = _current_client()
    pad = float(np.float32(pad_value))

    groups = [(paths[i:i + files_per_task],) for i in range(0, len(paths), files_per_task)]
    summaries = [s for group in _in_order(client, _summaries, groups) for s in group]
    plan = _orvane.io.plan_conversion(paths, output, summaries, unsupervised, strict=strict)
    plan.pad_value = pad  # stored with the output, as the serial conversion does

    # The tasks need the layout only, not the merged labels or the provenance.
    layout = plan.layout()
    count = plan.chunk_count
    per_task = max(1, _TASK_BYTES // max(1, plan.chunk_rows * plan.maxlen * 4))
    calls = [(layout, pad, first, min(per_task, count - first)) for first in range(0, count, per_task)]
    runs = _in_order(client, _pack, calls)
    try:
        _orvane.io.write_planned_h5samd(output, plan, runs)
    finally:
        runs.close()  # cancels what is still running after an error


class _XRows:
    """The X of a .h5samd file as an array-like that reads the rows it is asked for.

    It holds the file opened lazily as a SAMDataset (which pickles as its path), so each
    worker reads its rows with the dataset's row reader and never loads X.
    """

    def __init__(self, path: str, rows: int, cols: int) -> None:
        self.dataset = _orvane.SAMDataset.load(path, mmap=True)
        self.shape = (rows, cols)
        self.dtype = np.dtype(np.float32)
        self.ndim = 2

    def __getitem__(self, key: Any) -> np.ndarray:
        key = key if isinstance(key, tuple) else (key,)
        row_key, rest = (key[0] if key else slice(None)), key[1:]
        rows = np.arange(self.shape[0])[row_key]
        block = self.dataset.read_rows(rows.reshape(-1)).reshape(*rows.shape, self.shape[1])
        return block[(..., *rest)]


def read_X(path: PathLike) -> dask.array.Array:
    """The ``X`` of a ``.h5samd`` file as a ``dask.array.Array`` (float32, never loaded whole).

    Each block is a group of whole chunks of the file (about 32 MiB), read with the library's
    row reader by whichever worker or thread computes it, so ``read_X(path).map_blocks(f)``
    runs ``f`` next to the rows it reads. The file must stay unchanged while the array is used.
    """
    _require_dask()
    import dask.array as da
    from dask.base import tokenize

    path = os.fspath(path)
    rows, cols, chunk_rows = _orvane.io._h5samd_X_layout(path)
    block_rows = chunk_rows * max(1, _TASK_BYTES // max(1, chunk_rows * cols * 4))
    stat = os.stat(path)
    name = "orvane-X-" + tokenize(os.path.abspath(path), stat.st_mtime_ns, stat.st_size, rows, cols)
    return da.from_array(_XRows(path, rows, cols), chunks=(block_rows, cols), name=name,
                         meta=np.empty((0, 0), np.float32))
