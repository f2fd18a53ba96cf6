"""Regions of a C-scan grid drawn by a labelling tool, as flat signal indices.

A region arrives as JSON from the page or a script; :func:`region_indices`
checks it against the grid and returns the indices ``line * cols + col`` of
the signals it covers, ascending. Every refusal is a :class:`RegionError`
naming what is wrong.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

IndexArray = npt.NDArray[np.int64]

#: Vertices a polygon may have; more is refused rather than slowing the server.
MAX_POLYGON_POINTS = 10_000


class RegionError(ValueError):
    """A region that does not describe pixels of the grid."""


def _integer(region: dict[str, Any], key: str) -> int:
    value = region.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise RegionError(f"region field {key!r} must be an integer, got {value!r}")
    return value


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise RegionError(f"{what} must be a finite number, got {value!r}")
    return float(value)


def _inside(value: int, size: int, what: str) -> None:
    if not 0 <= value < size:
        raise RegionError(f"{what} {value} lies outside the grid (0 to {size - 1})")


def _rect(region: dict[str, Any], nlines: int, cols: int) -> IndexArray:
    line0, line1 = _integer(region, "line0"), _integer(region, "line1")
    col0, col1 = _integer(region, "col0"), _integer(region, "col1")
    for value, size, what in ((line0, nlines, "line0"), (line1, nlines, "line1"),
                              (col0, cols, "col0"), (col1, cols, "col1")):
        _inside(value, size, what)
    lines = np.arange(min(line0, line1), max(line0, line1) + 1, dtype=np.int64)
    columns = np.arange(min(col0, col1), max(col0, col1) + 1, dtype=np.int64)
    return (lines[:, None] * cols + columns[None, :]).ravel()


def _polygon(region: dict[str, Any], nlines: int, cols: int) -> IndexArray:
    points = region.get("points")
    if not isinstance(points, list) or not 3 <= len(points) <= MAX_POLYGON_POINTS:
        raise RegionError(f"a polygon needs a list of 3 to {MAX_POLYGON_POINTS} [line, col] points")
    vertices = []
    for k, point in enumerate(points):
        if not isinstance(point, list) or len(point) != 2:
            raise RegionError(f"polygon point {k} must be [line, col], got {point!r}")
        line, col = (_number(v, f"polygon point {k}") for v in point)
        if not (-0.5 <= line <= nlines - 0.5 and -0.5 <= col <= cols - 0.5):
            raise RegionError(f"polygon point {k} {point!r} lies outside the grid")
        vertices.append((line, col))
    ys = np.array([v[0] for v in vertices])
    xs = np.array([v[1] for v in vertices])
    lo_line, hi_line = max(0, math.floor(ys.min())), min(nlines - 1, math.ceil(ys.max()))
    lo_col, hi_col = max(0, math.floor(xs.min())), min(cols - 1, math.ceil(xs.max()))
    py, px = np.mgrid[lo_line:hi_line + 1, lo_col:hi_col + 1]
    py = py.astype(np.float64)
    px = px.astype(np.float64)
    inside = np.zeros(py.shape, dtype=bool)
    # Even-odd rule on the pixel centres, one edge at a time (vectorised over pixels).
    for (y0, x0), (y1, x1) in zip(vertices, vertices[1:] + vertices[:1]):
        if y0 == y1:
            continue
        crosses = (y0 > py) != (y1 > py)
        x_at = x0 + (py - y0) * (x1 - x0) / (y1 - y0)
        inside ^= crosses & (px < x_at)
    lines, columns = np.nonzero(inside)
    return np.sort((lines + lo_line).astype(np.int64) * cols + (columns + lo_col))


def _brush(region: dict[str, Any], nlines: int, cols: int) -> IndexArray:
    line, col = _integer(region, "line"), _integer(region, "col")
    _inside(line, nlines, "line")
    _inside(col, cols, "col")
    radius = _number(region.get("radius"), "brush radius")
    if radius < 0:
        raise RegionError(f"brush radius must not be negative, got {radius!r}")
    reach = int(math.floor(radius))
    lines = np.arange(max(0, line - reach), min(nlines - 1, line + reach) + 1, dtype=np.int64)
    columns = np.arange(max(0, col - reach), min(cols - 1, col + reach) + 1, dtype=np.int64)
    within = (lines[:, None] - line) ** 2 + (columns[None, :] - col) ** 2 <= radius * radius
    ll, cc = np.nonzero(within)
    return lines[ll] * cols + columns[cc]


def _mask(region: dict[str, Any], nlines: int, cols: int) -> IndexArray:
    indices = region.get("indices")
    if not isinstance(indices, list) or any(isinstance(i, bool) or not isinstance(i, int) for i in indices):
        raise RegionError("a mask needs 'indices': a list of integer signal indices")
    flat = np.array(indices, dtype=np.int64) if indices else np.zeros(0, dtype=np.int64)
    bad = flat[(flat < 0) | (flat >= nlines * cols)]
    if bad.size:
        raise RegionError(f"mask index {int(bad[0])} lies outside the grid (0 to {nlines * cols - 1})")
    return np.unique(flat)


_KINDS = {"rect": _rect, "polygon": _polygon, "brush": _brush, "mask": _mask}


def region_indices(region: Any, nlines: int, cols: int) -> IndexArray:
    """Flat indices (ascending, unique) of the signals a region covers on an nlines x cols grid.

    Kinds: ``rect`` (``line0``, ``line1``, ``col0``, ``col1``, inclusive),
    ``polygon`` (``points``: ``[line, col]`` vertices; the pixels whose centre
    lies inside), ``brush`` (``line``, ``col``, ``radius`` in pixels; the
    pixels whose centre lies within the radius) and ``mask`` (``indices``).
    Raises :class:`RegionError` for anything else.
    """
    if not isinstance(region, dict):
        raise RegionError("region must be a JSON object with a 'kind'")
    kind = region.get("kind")
    if kind not in _KINDS:
        raise RegionError(f"unknown region kind {kind!r} (choose from {', '.join(sorted(_KINDS))})")
    return _KINDS[kind](region, nlines, cols)
