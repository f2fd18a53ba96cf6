"""The viewer's undo history: steps hold only what they changed, and the whole history stays within its bound."""

from __future__ import annotations

import numpy as np
import pytest

from orvane.view.history import Edit, History


def paint(history: History, key: str, labels: np.ndarray, indices: np.ndarray, value: int,
          names: list[str]) -> Edit:
    edit = Edit.paint(labels, np.asarray(indices, dtype=np.int64), value, names, names + ["new"])
    edit.apply(labels, forward=True)
    history.record(key, edit)
    return edit


def test_a_step_keeps_only_the_signals_it_changed() -> None:
    labels = np.full(1 << 20, -1, dtype=np.int8)
    labels[:1000] = 3
    edit = Edit.paint(labels, np.arange(labels.size), 3, ["healthy"], ["healthy"])
    assert edit.indices.dtype == np.uint32 and edit.indices.size == labels.size - 1000
    assert edit.nbytes < 5.1 * labels.size  # 4 bytes of index and 1 of old value per changed signal
    again = Edit.paint(np.full(labels.size, 3, np.int8), np.arange(labels.size), 3, ["a"], ["a"])
    assert again.indices.size == 0 and again.nbytes < 1024


def test_undo_and_redo_restore_every_state_in_order() -> None:
    rng = np.random.default_rng(7)
    labels = rng.integers(-1, 4, 500).astype(np.int8)
    history = History()
    states = [labels.copy()]
    for _ in range(30):
        indices = np.unique(rng.integers(0, 500, int(rng.integers(0, 200))))
        paint(history, "a", labels, indices, int(rng.integers(-1, 6)), ["healthy"])
        states.append(labels.copy())
    for expected in reversed(states[:-1]):
        edit = history.take("a", forward=False)
        assert edit is not None
        edit.apply(labels, forward=False)
        np.testing.assert_array_equal(labels, expected)
    assert history.take("a", forward=False) is None
    for expected in states[1:]:
        edit = history.take("a", forward=True)
        assert edit is not None
        edit.apply(labels, forward=True)
        np.testing.assert_array_equal(labels, expected)
    assert history.take("a", forward=True) is None


# A full-grid step of 5,000 signals holds 25,000 bytes of indices and old values, and a little more.
@pytest.mark.parametrize("max_bytes, max_steps, kept", [
    (10 * 25_500, 200, 10),  # the byte bound keeps the ten latest full-grid steps
    (1 << 30, 4, 4),         # the step bound keeps four
    (100, 200, 1),           # a step larger than the bound alone: the latest is still kept
])
def test_the_history_forgets_the_oldest_steps_beyond_its_bounds(max_bytes: int, max_steps: int,
                                                                kept: int) -> None:
    labels = np.zeros(5_000, dtype=np.int8)
    history = History(max_bytes=max_bytes, max_steps=max_steps)
    for step in range(40):
        paint(history, "a", labels, np.arange(labels.size), step % 2 + 1, ["healthy"])
    assert 25_000 < history.nbytes / kept < 25_500
    undone = 0
    while (edit := history.take("a", forward=False)) is not None:
        edit.apply(labels, forward=False)
        undone += 1
    assert undone == kept
    assert (labels == (40 - kept - 1) % 2 + 1).all()  # the state before the oldest step kept


def test_the_bound_is_shared_by_all_entries_and_forgets_the_oldest_step_of_any() -> None:
    labels = np.zeros(10_000, dtype=np.int8)
    one_step = Edit.paint(labels, np.arange(5_000), 1, [], ["new"]).nbytes
    history = History(max_bytes=3 * one_step + 100)
    paint(history, "a", labels, np.arange(5_000), 1, [])
    paint(history, "b", labels, np.arange(5_000, 10_000), 1, [])
    paint(history, "a", labels, np.arange(5_000), 2, [])
    paint(history, "b", labels, np.arange(5_000, 10_000), 2, [])
    assert history.nbytes <= history.max_bytes
    assert history.take("a", forward=False) is not None and history.take("a", forward=False) is None  # a's first
    assert history.take("b", forward=False) is not None and history.take("b", forward=False) is not None
    history.clear("b")
    assert history.take("b", forward=True) is None and history.nbytes == one_step  # a's undone step, for redo
