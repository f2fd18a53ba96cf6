"""Export of a dataset to a zarr store (``SAMDataset.to_zarr``)."""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from _orvane import SAMDataset, __version__

INSTALL_HINT = "SAMDataset.to_zarr needs the optional package zarr: pip install 'orvane[zarr]'"


def _require_zarr() -> Any:
    try:
        import zarr
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return zarr


def _header_dict(header: Any) -> dict[str, Any] | None:
    return None if header is None else dict(header.to_json())


def _attributes(dataset: SAMDataset) -> dict[str, Any]:
    return {
        "orvane_version": __version__,
        "label_names": list(dataset.dataset_label_names) if dataset.labels is not None else [],
        "unsupervised": bool(dataset.unsupervised),
        "pad_value": float(dataset.pad_value),
        "cube_shapes": [list(map(int, shape)) for shape in dataset.cube_shapes],
        "cube_resolutions": [float(r) for r in dataset.cube_resolutions],
        "scanlens": [int(n) for n in dataset.scanlens],
        "Z_names": list(dataset.Z_names),
        "cube_sources": dataset.cube_sources,
        "cube_headers": [_header_dict(h) for h in dataset.cube_headers],
    }


def _write_rows(array: Any, dataset: SAMDataset, step: int) -> None:
    """X in blocks of whole chunks, read from the dataset's file when it is lazy (never loaded whole)."""
    for first in range(0, dataset.num_samples, step):
        last = min(first + step, dataset.num_samples)
        array[first:last] = dataset.read_rows(np.arange(first, last, dtype=np.int64))


def to_zarr(dataset: SAMDataset, path: str | os.PathLike[str], *, overwrite: bool = False) -> None:
    """Write the dataset to a zarr store (a folder) at ``path``.

    ``X`` is chunked as the dataset's file chunks it (``chunk_rows`` rows of the
    full width) and streamed a few chunks at a time, so a lazily opened dataset
    is never loaded.  The store holds the arrays ``X`` (float32), ``groups``
    (the cube of each row, int32), ``labels`` (int8, when supervised), ``Z``
    and ``V`` (when present), ``train_indices`` and ``test_indices`` (int64),
    and as attributes the label names, cube lists,
    padding value, names of Z's columns, each cube's source and header
    (provenance) and this library's version.

    The store is written beside ``path`` first and moved there at the end, so
    a failure leaves nothing half written.  An existing ``path`` is refused
    (FileExistsError) unless ``overwrite`` is set.  Needs the optional package
    zarr.
    """
    zarr = _require_zarr()
    target = Path(path)
    if target.exists() and not overwrite:
        raise FileExistsError(f"to_zarr: {target} exists; pass overwrite=True to replace it.")
    target.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{target.name}.", dir=target.parent))
    try:
        root = zarr.open_group(str(staging), mode="w")
        root.attrs.update(_attributes(dataset))
        rows, width = dataset.num_samples, dataset.maxlen
        chunk = max(1, min(dataset.chunk_rows, rows or 1))
        X = root.create_array("X", shape=(rows, width), dtype="float32", chunks=(chunk, max(width, 1)))
        _write_rows(X, dataset, chunk * 8)
        groups = np.asarray(dataset.groups)
        root.create_array("groups", data=groups, chunks=(max(1, min(len(groups), 1 << 16)),))
        if dataset.labels is not None:
            labels = np.asarray(dataset.labels.labels)
            root.create_array("labels", data=labels, chunks=(max(1, min(len(labels), 1 << 16)),))
        for name in ("Z", "V"):
            matrix = getattr(dataset, name)
            if matrix is not None:
                root.create_array(name, data=np.ascontiguousarray(matrix), chunks=(chunk, max(matrix.shape[1], 1)))
        for name in ("train_indices", "test_indices"):
            indices = np.asarray(getattr(dataset, name), np.int64)
            root.create_array(name, data=indices, chunks=(max(1, min(len(indices), 1 << 16)),))
        if target.exists():
            shutil.rmtree(target) if target.is_dir() else target.unlink()
        os.replace(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise

