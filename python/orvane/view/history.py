"""Undo and redo of label edits, kept small: each step holds only what it changed.

An :class:`Edit` records the signals whose label it changed (their flat
indices, in the narrowest unsigned type that holds them), their values
before, the value they were given (one for all, or one each when edits of
several classes arrive together), and the label names before and after.
A full-grid edit of a 1024 x 1024 grid therefore keeps about 5 MB, and an
edit that repaints already-labelled signals keeps nothing but the names.

:class:`History` keeps the undo and redo steps of every entry of a viewer and
bounds them together: at most :data:`MAX_STEPS` per entry and at most
:data:`MAX_HISTORY_BYTES` for all entries; the oldest steps are forgotten
first. The latest edit is always kept, so the last step can be undone even
when it alone is larger than the bound.
"""

from __future__ import annotations

import itertools
import threading
from collections.abc import Hashable
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

#: Steps kept for undo per entry.
MAX_STEPS = 200
#: Bytes kept for undo and redo by all entries of a viewer together.
MAX_HISTORY_BYTES = 64 << 20

_sequence = itertools.count()


@dataclass(frozen=True)
class Edit:
    """One labelling step: the signals it changed, their values before, the value given, and the names."""

    indices: npt.NDArray[np.unsignedinteger]
    before: npt.NDArray[np.int8]
    value: int | npt.NDArray[np.int8]
    names_before: tuple[str, ...]
    names_after: tuple[str, ...]
    order: int = field(default_factory=lambda: next(_sequence))

    @classmethod
    def paint(cls, labels: npt.NDArray[np.int8], indices: npt.NDArray[np.int64], value: int,
              names_before: list[str], names_after: list[str]) -> Edit:
        """The step that gives ``value`` to ``labels[indices]``, recording only the signals it changes."""
        changed = indices[labels[indices] != value]
        return cls(changed.astype(_index_type(labels)), labels[changed].copy(), int(value), tuple(names_before),
                   tuple(names_after))

    @classmethod
    def assign(cls, labels: npt.NDArray[np.int8], indices: npt.NDArray[np.int64], values: npt.NDArray[np.int8],
               names_before: list[str], names_after: list[str]) -> Edit:
        """The step that gives ``values[k]`` to ``labels[indices[k]]``, recording only the signals it changes."""
        changing = labels[indices] != values
        changed = indices[changing]
        return cls(changed.astype(_index_type(labels)), labels[changed].copy(), values[changing].astype(np.int8),
                   tuple(names_before), tuple(names_after))

    @property
    def nbytes(self) -> int:
        """Memory the step holds (arrays and names)."""
        names = sum(len(n) + 56 for n in self.names_before + self.names_after)
        return int(self.indices.nbytes + self.before.nbytes + np.asarray(self.value).nbytes) + names + 200

    def apply(self, labels: npt.NDArray[np.int8], forward: bool) -> list[str]:
        """Redoes (forward) or undoes the step on ``labels``; returns the names afterwards."""
        labels[self.indices] = self.value if forward else self.before
        return list(self.names_after if forward else self.names_before)


def _index_type(labels: npt.NDArray[np.int8]) -> type[np.unsignedinteger]:
    return np.uint32 if labels.size <= np.iinfo(np.uint32).max else np.uint64


@dataclass
class _Stacks:
    undo: list[Edit] = field(default_factory=list)
    redo: list[Edit] = field(default_factory=list)


class History:
    """The undo and redo steps of every entry, bounded in count per entry and in bytes overall."""

    def __init__(self, max_bytes: int = MAX_HISTORY_BYTES, max_steps: int = MAX_STEPS) -> None:
        self.max_bytes = max_bytes
        self.max_steps = max_steps
        self._stacks: dict[Hashable, _Stacks] = {}
        self._bytes = 0
        self._lock = threading.Lock()

    @property
    def nbytes(self) -> int:
        """Bytes held by every step of every entry."""
        return self._bytes

    def record(self, key: Hashable, edit: Edit) -> None:
        """A new step of entry ``key``: its redo steps are dropped, then the oldest steps beyond the bounds."""
        with self._lock:
            stacks = self._stacks.setdefault(key, _Stacks())
            self._bytes -= sum(e.nbytes for e in stacks.redo)
            stacks.redo.clear()
            stacks.undo.append(edit)
            self._bytes += edit.nbytes
            while len(stacks.undo) > self.max_steps:
                self._bytes -= stacks.undo.pop(0).nbytes
            while self._bytes > self.max_bytes and self._forget_oldest(keep=edit):
                pass

    def take(self, key: Hashable, forward: bool) -> Edit | None:
        """The step to redo (forward) or undo next, moved to the other stack; None when there is none."""
        with self._lock:
            stacks = self._stacks.get(key)
            if stacks is None:
                return None
            source, target = (stacks.redo, stacks.undo) if forward else (stacks.undo, stacks.redo)
            if not source:
                return None
            edit = source.pop()
            target.append(edit)
            return edit

    def clear(self, key: Hashable) -> None:
        """Forgets every step of entry ``key``."""
        with self._lock:
            stacks = self._stacks.pop(key, None)
            if stacks is not None:
                self._bytes -= sum(e.nbytes for e in stacks.undo + stacks.redo)

    def _forget_oldest(self, keep: Edit) -> bool:
        """Drops the oldest undo step of any entry (else the farthest redo step); False when only ``keep`` is left."""
        candidates = [(s.undo[0].order, s.undo) for s in self._stacks.values() if s.undo and s.undo[0] is not keep]
        if not candidates:
            candidates = [(-s.redo[0].order, s.redo) for s in self._stacks.values() if s.redo]
        if not candidates:
            return False
        _, stack = min(candidates, key=lambda c: c[0])
        self._bytes -= stack.pop(0).nbytes
        return True
