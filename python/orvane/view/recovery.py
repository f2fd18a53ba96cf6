"""Unsaved label edits that outlive the server, and edits carried onto a file's new labels.

A :class:`Changes` is what the page changed in one file and did not save: the
signals whose label differs from the file's, the values they were given and
the label names those values stand for. When the server stops with unsaved
edits, each such file gets a recovery file beside it (:func:`recovery_path`),
written through the library's atomic writer; the next server that opens the
file offers to re-apply it. The same changes carry a page's edits onto the
labels of a file that another program changed meanwhile.

Values are carried by class *name* (:func:`carry`), so they land on the right
class even when the file's names were reordered or grew in between.
"""

from __future__ import annotations

import io
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

import _orvane

#: Appended to a file's name to name its recovery file.
RECOVERY_SUFFIX = ".labels-recovery.npz"


@dataclass(frozen=True)
class Changes:
    """Signals (flat rows of the file, ascending) given other labels, their new values and the names they use."""

    indices: npt.NDArray[np.int64]
    values: npt.NDArray[np.int8]
    names: list[str]
    #: Signals of the file the rows count in (a recovery file only applies to a file of this size).
    size: int

    @classmethod
    def between(cls, saved: npt.NDArray[np.int8], labels: npt.NDArray[np.int8], names: list[str]) -> Changes:
        """The changes that turn ``saved`` into ``labels``."""
        indices = np.flatnonzero(saved != labels).astype(np.int64)
        return cls(indices, labels[indices].copy(), list(names), int(labels.size))

    def __len__(self) -> int:
        return int(self.indices.size)


def recovery_path(path: Path) -> Path:
    """Where the recovery file of ``path`` lies: beside it, its name plus :data:`RECOVERY_SUFFIX`."""
    return path.with_name(path.name + RECOVERY_SUFFIX)


def write_recovery(path: Path, changes: Changes) -> Path:
    """Writes the recovery file of ``path`` atomically (a crash leaves the old one or none); returns its path."""
    buffer = io.BytesIO()
    np.savez(buffer, indices=changes.indices, values=changes.values, names=np.array(changes.names, dtype=str),
             size=np.int64(changes.size))
    target = recovery_path(path)
    _orvane.io._write_file_atomically(target, buffer.getvalue())
    return target


def read_recovery(path: Path) -> Changes | None:
    """The changes kept for ``path``, None when it has no recovery file; ValueError when the file is unusable."""
    target = recovery_path(path)
    if not target.is_file():
        return None
    try:
        with np.load(target, allow_pickle=False) as stored:
            indices = np.asarray(stored["indices"])
            values = np.asarray(stored["values"])
            names = [str(n) for n in np.asarray(stored["names"]).ravel()]
            size = int(stored["size"])
    except (OSError, KeyError, ValueError, TypeError, zipfile.BadZipFile, EOFError) as error:
        raise ValueError(f"the recovery file {target} cannot be read: {error}") from None
    if (indices.ndim != 1 or values.shape != indices.shape or indices.dtype.kind not in "iu"
            or values.dtype != np.int8 or size < 0
            or (indices.size and not 0 <= indices.min() <= indices.max() < size)):
        raise ValueError(f"the recovery file {target} does not hold label changes of a file")
    return Changes(indices.astype(np.int64), values, names, size)


def carry(changes: Changes, names: list[str], labels: npt.NDArray[np.int8],
          resolve: Callable[[list[str], npt.NDArray[np.int8], Any], tuple[int, list[str]]]
          ) -> tuple[npt.NDArray[np.int8], list[str]]:
    """(values in the target's numbering, target names afterwards) for carrying ``changes`` onto a file.

    Each value is looked up by its class name in ``names`` (``resolve`` is the
    viewer's class rule: known names match whatever their case, a new one is
    appended); -1 and 0 are "unlabeled" and "healthy" everywhere.
    """
    if changes.size != labels.size:
        raise ValueError(f"the edits were made on {changes.size} signals and the file now holds {labels.size}")
    mapped = np.empty_like(changes.values)
    for value in np.unique(changes.values):
        v = int(value)
        if v == -1:
            name = "unlabeled"
        elif v == 0:
            name = "healthy"
        else:
            name = changes.names[v] if v < len(changes.names) else f"label{v}"
        target, names = resolve(names, labels, name)
        mapped[changes.values == value] = target
    return mapped, names
