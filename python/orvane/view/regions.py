"""Regions of a C-scan grid drawn by a labelling tool, as flat signal indices.

A region arrives as JSON from the page or a script; :func:`region_indices`
checks it against the grid and returns the indices ``line * cols + col`` of
the signals it covers, ascending. Every refusal is a :class:`RegionError`
naming what is wrong.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _orvane

IndexArray = npt.NDArray[np.int64]
MAX_LINE_WIDTH = 64.0

#: Vertices a polygon may have; more is refused rather than slowing the server.
MAX_POLYGON_POINTS = 10_000
#: Edge crossings a polygon fill holds at once (rows are filled in bands of about this many).
_FILL_BAND_CROSSINGS = 1 << 20


def body_limit(signals: int) -> int:
    """Bytes a request body may hold for grids of at most ``signals`` signals.

    Three times the largest region the page can need (a mask listing every
    signal of the grid, or a polygon of :data:`MAX_POLYGON_POINTS` vertices
    with long coordinates), plus 64 KiB for the rest of the request.
    """
    mask = max(1, signals) * (len(str(max(0, signals - 1))) + 2)
    polygon = MAX_POLYGON_POINTS * 2 * 32
    return 3 * max(mask, polygon) + (64 << 10)


class RegionError(ValueError):
    """A region that does not describe pixels of the grid."""


def _integer(region: dict[str, Any], key: str) -> int:
    value = region.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise RegionError(f"region field {key!r} must be an integer, got {brief(value)}")
    return value


def brief(value: Any) -> str:
    """A value as an error message shows it: huge integers by their size, long texts shortened."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 64:
        return f"an integer of {value.bit_length()} bits"
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise RegionError(f"{what} must be a finite number, got {brief(value)}")
    try:
        number = float(value)
    except OverflowError:  # an integer beyond every float
        number = math.inf
    if not math.isfinite(number):
        raise RegionError(f"{what} must be a finite number, got {brief(value)}")
    return number


def _inside(value: int, size: int, what: str) -> None:
    if not 0 <= value < size:
        raise RegionError(f"{what} {brief(value)} lies outside the grid (0 to {size - 1})")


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
            raise RegionError(f"polygon point {k} must be [line, col], got {brief(point)}")
        line, col = (_number(v, f"polygon point {k}") for v in point)
        if not (-0.5 <= line <= nlines - 0.5 and -0.5 <= col <= cols - 0.5):
            raise RegionError(f"polygon point {k} {brief(point)} lies outside the grid")
        vertices.append((line, col))
    return _fill(np.array(vertices, dtype=np.float64).reshape(-1, 2), nlines, cols)


def _fill(vertices: npt.NDArray[np.float64], nlines: int, cols: int) -> IndexArray:
    """Flat indices of the pixels whose centre lies inside a polygon (even-odd rule), ascending.

    Scanline filling: each edge contributes one crossing per pixel row it spans
    (half-open in the line direction, so a vertex on a row counts once), its
    column computed as ``x0 + (row - y0) * (x1 - x0) / (y1 - y0)``. A pixel is
    inside when an odd number of its row's crossings lie right of its centre;
    as every row has an even number of crossings, that is when an odd number
    lie at or left of it, so one toggle per crossing at ``ceil(crossing)`` and
    a running parity along the row fill the spans. Time and memory follow the
    crossings and the pixels of the bounding box, not vertices x pixels; rows
    are taken in bands so the crossings held at once stay bounded.
    """
    ys, xs = vertices[:, 0], vertices[:, 1]
    lo_line, hi_line = max(0, math.floor(ys.min())), min(nlines - 1, math.ceil(ys.max()))
    lo_col, hi_col = max(0, math.floor(xs.min())), min(cols - 1, math.ceil(xs.max()))
    if lo_line > hi_line or lo_col > hi_col:
        return np.zeros(0, dtype=np.int64)
    y0, x0 = ys, xs
    y1, x1 = np.roll(ys, -1), np.roll(xs, -1)
    sloped = y0 != y1
    y0, x0, y1, x1 = y0[sloped], x0[sloped], y1[sloped], x1[sloped]
    # Rows r with (y0 > r) != (y1 > r): min <= r < max, i.e. ceil(min) .. ceil(max) - 1.
    first = np.maximum(np.ceil(np.minimum(y0, y1)), lo_line).astype(np.int64)
    last = np.minimum(np.ceil(np.maximum(y0, y1)) - 1, hi_line).astype(np.int64)
    width = hi_col - lo_col + 2  # one column past the box takes the toggles right of it
    chunks = []
    band = max(1, _FILL_BAND_CROSSINGS // max(1, int(sloped.sum())))
    for top in range(lo_line, hi_line + 1, band):
        bottom = min(hi_line, top + band - 1)
        start, stop = np.maximum(first, top), np.minimum(last, bottom)
        counts = np.maximum(stop - start + 1, 0)
        edge = np.repeat(np.arange(counts.size), counts)
        if edge.size == 0:
            continue
        begins = np.cumsum(counts) - counts
        row = start[edge] + (np.arange(edge.size) - begins[edge])
        crossing = x0[edge] + (row.astype(np.float64) - y0[edge]) * (x1[edge] - x0[edge]) / (y1[edge] - y0[edge])
        column = np.clip(np.ceil(crossing), lo_col, hi_col + 1).astype(np.int64) - lo_col
        toggles = np.bincount((row - top) * width + column, minlength=(bottom - top + 1) * width)
        inside = np.bitwise_xor.accumulate((toggles & 1).astype(np.uint8).reshape(-1, width), axis=1)[:, :-1]
        lines, columns = np.nonzero(inside)
        chunks.append((lines + top).astype(np.int64) * cols + (columns + lo_col))
    return np.concatenate(chunks) if chunks else np.zeros(0, dtype=np.int64)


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
    outside = f"lies outside the grid (0 to {nlines * cols - 1})"
    try:
        flat = np.array(indices, dtype=np.int64) if indices else np.zeros(0, dtype=np.int64)
    except OverflowError:  # beyond int64: certainly outside
        huge = next(i for i in indices if not -(1 << 63) <= i < 1 << 63)
        raise RegionError(f"mask index {brief(huge)} {outside}") from None
    bad = flat[(flat < 0) | (flat >= nlines * cols)]
    if bad.size:
        raise RegionError(f"mask index {int(bad[0])} {outside}")
    return np.unique(flat)


_KINDS = {"rect": _rect, "polygon": _polygon, "brush": _brush, "mask": _mask}


@dataclass(frozen=True)
class Fill:
    """A one-click fill: the 4-connected pixels around (line, col) whose image value lies in [lo, hi].

    The image is the C-scan of ``mode`` with gate ``t0``/``t1`` (and
    ``threshold`` for time of flight; ``surface`` and ``pre`` for a gate that
    follows the surface), as the page shows it. ``within``
    confines the fill to a region; ``keep_labels`` leaves pixels that hold
    another class alone (they bound the fill like its limits do).
    ``line_width`` (pixels) makes the fill a straight line: the segment
    fitted to the filled pixels, labelled that wide (see :func:`fitted_line`).
    """

    line: int
    col: int
    mode: str
    t0: float | None
    t1: float | None
    threshold: float | None
    lo: float
    hi: float
    within: IndexArray | None
    keep_labels: bool
    surface: float | None = None
    pre: int = 0
    line_width: float | None = None


def _optional_number(region: dict[str, Any], key: str) -> float | None:
    value = region.get(key)
    return None if value is None else _number(value, f"fill {key}")


def fill_of(region: Any, nlines: int, cols: int) -> Fill | None:
    """The fill a region asks for, checked against the grid; None for the other kinds."""
    if not isinstance(region, dict) or region.get("kind") != "fill":
        return None
    line, col = _integer(region, "line"), _integer(region, "col")
    _inside(line, nlines, "line")
    _inside(col, cols, "col")
    mode = region.get("mode", "absmax")
    if not isinstance(mode, str):
        raise RegionError(f"fill mode must be a string, got {brief(mode)}")
    lo, hi = _number(region.get("lo"), "fill lo"), _number(region.get("hi"), "fill hi")
    if lo > hi:
        raise RegionError(f"fill lo ({lo}) must not exceed hi ({hi})")
    keep = region.get("keep_labels", False)
    if not isinstance(keep, bool):
        raise RegionError(f"fill keep_labels must be true or false, got {brief(keep)}")
    within = region.get("within")
    if within is not None:
        if isinstance(within, dict) and within.get("kind") == "fill":
            raise RegionError("a fill cannot be confined to another fill")
        within = region_indices(within, nlines, cols)
    pre = region.get("pre", 0)
    if isinstance(pre, bool) or not isinstance(pre, int):
        raise RegionError(f"fill pre must be an integer, got {brief(pre)}")
    width = _optional_number(region, "line_width")
    if width is not None and not 0 < width <= MAX_LINE_WIDTH:
        raise RegionError(f"fill line_width must lie above 0 and at most {MAX_LINE_WIDTH:g} pixels, got {width:g}")
    return Fill(line, col, mode, _optional_number(region, "t0"), _optional_number(region, "t1"),
                _optional_number(region, "threshold"), lo, hi, within, keep, _optional_number(region, "surface"), pre,
                width)


def fill_indices(fill: Fill, image: npt.NDArray[np.float64], labels: npt.NDArray[np.int8], value: int) -> IndexArray:
    """Flat indices (ascending) of the pixels a fill labels with ``value`` on an image of the grid.

    Pixels without a value (NaN) never join. Raises :class:`RegionError` when
    the clicked pixel itself cannot be filled, naming why.
    """
    nlines, cols = image.shape
    with np.errstate(invalid="ignore"):
        inside = (image >= fill.lo) & (image <= fill.hi)
    clicked = float(image[fill.line, fill.col])
    if not inside[fill.line, fill.col]:
        raise RegionError(f"the clicked pixel's value {clicked:g} lies outside the fill's limits "
                          f"[{fill.lo}, {fill.hi}]")
    if fill.within is not None:
        confined = np.zeros(nlines * cols, dtype=bool)
        confined[fill.within] = True
        inside &= confined.reshape(nlines, cols)
        if not inside[fill.line, fill.col]:
            raise RegionError("the clicked pixel lies outside the region the fill is confined to")
    if fill.keep_labels:
        grid = labels.reshape(nlines, cols)
        inside &= (grid <= 0) | (grid == value)
        if not inside[fill.line, fill.col]:
            raise RegionError("the clicked pixel holds another class and keep_labels leaves it alone")
    region = _orvane.utils._connected_region(inside.view(np.uint8), fill.line, fill.col)
    if fill.line_width is None:
        return region
    line = fitted_line(region, image, fill.lo, fill.hi, fill.line_width)
    if fill.within is not None:  # the line stays inside what confines the fill
        line = np.intersect1d(line, fill.within, assume_unique=True)
    if fill.keep_labels:  # and leaves other classes alone
        held = labels.reshape(-1)[line]
        line = line[(held <= 0) | (held == value)]
    return line


def fitted_line(region: IndexArray, image: npt.NDArray[np.float64], lo: float, hi: float,
                width: float) -> IndexArray:
    """Flat indices (ascending) of the pixels whose centre lies within ``width / 2`` of the straight segment
    fitted to a filled region.

    A thin defect (a crack) is blurred over its neighbours, so the pixels
    beside it reach the same values as its own and no limit separates them;
    its line, though, is straight and sharp. The segment runs along the
    principal axis of the region's pixels, each weighted by how deep its value
    lies inside the fill's limits (1 at a limit), from the region's first to
    its last pixel along that axis.
    """
    nlines, cols = image.shape
    at = np.stack(np.divmod(region, cols), axis=1).astype(np.float64)
    values = image.ravel()[region]
    weights = 1.0 + np.minimum(values - lo, hi - values)
    centre = weights @ at / weights.sum()
    spread = ((at - centre) * weights[:, None]).T @ (at - centre) / weights.sum()
    axis = np.linalg.eigh(spread)[1][:, -1]
    along = (at - centre) @ axis
    start, end = centre + along.min() * axis, centre + along.max() * axis
    reach = max(width / 2, 0.5)
    l0 = max(0, int(np.floor(min(start[0], end[0]) - reach)))
    l1 = min(nlines - 1, int(np.ceil(max(start[0], end[0]) + reach)))
    c0 = max(0, int(np.floor(min(start[1], end[1]) - reach)))
    c1 = min(cols - 1, int(np.ceil(max(start[1], end[1]) + reach)))
    lines, columns = np.mgrid[l0:l1 + 1, c0:c1 + 1].astype(np.float64)
    d = end - start
    length2 = float(d @ d)
    t = np.clip(((lines - start[0]) * d[0] + (columns - start[1]) * d[1]) / length2, 0, 1) if length2 else 0.0
    near = (lines - start[0] - t * d[0]) ** 2 + (columns - start[1] - t * d[1]) ** 2 <= reach * reach
    picked = np.nonzero(near)
    return np.sort((picked[0] + l0) * cols + picked[1] + c0).astype(np.int64)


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
    if kind == "fill":
        raise RegionError("a fill is computed on the C-scan image of its mode and gate, not on the grid alone")
    if kind not in _KINDS:
        raise RegionError(f"unknown region kind {kind!r} (choose from {', '.join(sorted([*_KINDS, 'fill']))})")
    return _KINDS[kind](region, nlines, cols)
