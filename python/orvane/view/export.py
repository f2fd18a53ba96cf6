"""Pictures and masks of an entry for ``/api/export``: PNG (written here, no imaging library) and ``.npy``.

The image is the C-scan as the page colours it by default (viridis over the
0.5-99.5 percentile range; the diverging map, symmetric around zero, for the
signed ``peak``), with the labels of the shown classes laid over it at the
page's default opacity. The mask is the label value of every grid position:
``.npy`` keeps the int8 values, PNG stores value + 1 as an 8-bit grey level
(0: unlabeled, 1: healthy, 2: the first defect class, ...).
"""

from __future__ import annotations

import io
import struct
import zlib
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

_VIRIDIS = np.array([[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]], dtype=np.float64)
_DIVERGING = np.array([[33, 102, 172], [146, 197, 222], [247, 247, 247], [244, 165, 130], [178, 24, 43]],
                      dtype=np.float64)
_CLASS_COLOURS = ["#ff00ff", "#ff8c00", "#00ffff", "#ff1493", "#39ff14", "#d2691e", "#ffd700", "#8b00ff",
                  "#00fa9a", "#ff6347", "#1e90ff", "#adff2f"]
_LABEL_OPACITY = 0.3
_NO_VALUE = np.array([200, 200, 200], dtype=np.uint8)


def png(pixels: npt.NDArray[np.uint8]) -> bytes:
    """A PNG file of an (h, w) grey or (h, w, 3) RGB uint8 image."""
    if pixels.ndim == 2:
        colour_type, rows = 0, pixels
    else:
        colour_type, rows = 2, pixels.reshape(pixels.shape[0], -1)
    height, width = pixels.shape[:2]
    raw = np.concatenate([np.zeros((height, 1), np.uint8), np.ascontiguousarray(rows, np.uint8)], axis=1)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw.tobytes(), 6))
            + chunk(b"IEND", b""))


def npy(array: npt.NDArray[Any]) -> bytes:
    """The bytes of ``numpy.save``."""
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def mask_png(labels: npt.NDArray[np.int8]) -> bytes:
    """Label values + 1 as grey levels (values run from -1 to 127, so 0 to 128)."""
    return png((labels.astype(np.int16) + 1).astype(np.uint8))


def _ramp(t: npt.NDArray[np.float64], stops: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    x = np.clip(t, 0.0, 1.0) * (len(stops) - 1)
    k = np.minimum(np.floor(x).astype(np.int64), len(stops) - 2)
    f = (x - k)[..., None]
    return np.asarray(stops[k] + (stops[k + 1] - stops[k]) * f, dtype=np.float64)


def _class_colour(name: str, all_names: list[str]) -> npt.NDArray[np.float64]:
    """The page's colour of a class name (the same hash and probing over the names of the open files)."""
    def slot(n: str) -> int:
        h = 2166136261
        for ch in n:
            h = ((h ^ ord(ch)) * 16777619) & 0xFFFFFFFF
        return h % len(_CLASS_COLOURS)

    keys = sorted({*all_names, name.lower()}, key=lambda n: (slot(n), n))
    used: set[int] = set()
    for n in keys:
        k = slot(n)
        for _ in range(len(_CLASS_COLOURS)):
            if k not in used:
                break
            k = (k + 1) % len(_CLASS_COLOURS)
        used.add(k)
        if n == name.lower():
            text = _CLASS_COLOURS[k]
            return np.array([int(text[i:i + 2], 16) for i in (1, 3, 5)], dtype=np.float64)
    raise AssertionError("unreachable")


@dataclass(frozen=True)
class Look:
    """How the page colours a C-scan: colour map, range, dB, label opacity and hidden classes.

    ``colormap`` is ``"auto"`` (the diverging map for the signed ``peak``,
    viridis otherwise), ``"viridis"``, ``"grey"`` or ``"diverging"``; ``lo``
    and ``hi`` lock the range (None: the 0.5-99.5 percentiles, symmetric
    around zero for ``peak``); ``decibels`` shows amplitudes in dB of the
    image's largest |value| (floored at -60 dB); ``hidden`` holds lower-case
    class names left undrawn ("healthy" by default).
    """
    colormap: str = "auto"
    lo: float | None = None
    hi: float | None = None
    decibels: bool = False
    opacity: float = _LABEL_OPACITY
    hidden: frozenset[str] = frozenset({"healthy"})


COLOUR_MAPS = ("auto", "viridis", "grey", "diverging")
_MAPS = {"viridis": _VIRIDIS, "grey": np.array([[0, 0, 0], [255, 255, 255]], dtype=np.float64),
         "diverging": _DIVERGING}
_AMPLITUDE_MODES = ("absmax", "gate_max", "peak")


def _shown(image: npt.NDArray[np.float64], mode: str, look: Look) -> tuple[npt.NDArray[np.float64], float, float,
                                                                          npt.NDArray[np.float64], bool]:
    """(values as coloured, lo, hi, colour stops, in dB) as the page computes them."""
    decibels = look.decibels and mode in _AMPLITUDE_MODES
    values = image
    if decibels:
        with np.errstate(invalid="ignore"):
            peak = float(np.nanmax(np.abs(image))) if np.isfinite(image).any() else 1.0
            values = 20 * np.log10(np.maximum(np.abs(image), 1e-12) / (peak or 1.0))
    finite = np.isfinite(values)
    if look.lo is not None and look.hi is not None:
        lo, hi = look.lo, look.hi
    else:
        lo, hi = (np.percentile(values[finite], [0.5, 99.5]) if finite.any() else (0.0, 1.0))
        if decibels:
            lo = max(lo, -60.0)
        if mode == "peak" and not decibels:
            edge = max(abs(lo), abs(hi))
            lo, hi = -edge, edge
    name = look.colormap if look.colormap != "auto" else ("diverging" if mode == "peak" and not decibels
                                                           else "viridis")
    return values, float(lo), float(hi), _MAPS[name], decibels


def _coloured(image: npt.NDArray[np.float64], mode: str, labels: npt.NDArray[np.int8], names: list[str],
              all_names: list[str], look: Look) -> tuple[npt.NDArray[np.float64], float, float,
                                                         npt.NDArray[np.float64], bool]:
    """The grid's RGB (float) with the shown classes over it, and the colour bar's (lo, hi, stops, in dB)."""
    values, lo, hi, stops, decibels = _shown(image, mode, look)
    finite = np.isfinite(values)
    span = hi - lo if hi > lo else 1.0
    rgb = _ramp((np.where(finite, values, lo) - lo) / span, stops)
    rgb[~finite] = _NO_VALUE
    for value in np.unique(labels):
        if value < 0:  # unlabeled
            continue
        name = names[value] if value < len(names) else f"label{value}"
        if name.lower() in look.hidden:
            continue
        at = labels == value
        rgb[at] = (1 - look.opacity) * rgb[at] + look.opacity * _class_colour(name, all_names)
    return rgb, lo, hi, stops, decibels


def image_png(image: npt.NDArray[np.float64], mode: str, labels: npt.NDArray[np.int8], names: list[str],
              all_names: list[str], look: Look | None = None, frame: Frame | None = None) -> bytes:
    """The C-scan coloured as the page shows it, with the labels of the shown classes over it.

    With a ``frame`` the picture also holds a title, axes with ticks (in µm
    when the pixel size is known) and a colour bar with its ticks and unit;
    without one it is the bare grid, one picture pixel per grid position.
    """
    rgb, lo, hi, stops, decibels = _coloured(image, mode, labels, names, all_names, look or Look())
    grid = np.rint(rgb).astype(np.uint8)
    if frame is None:
        return png(grid)
    unit = "dB" if decibels else frame.unit
    return png(framed(grid, lo, hi, stops, unit, frame))


# ---- the frame: title, axes, colour bar ----

# A 3 x 5 pixel font (drawn twice as large): digits, capitals (lower case is drawn as capitals) and the signs
# tick labels, units and file names need. Each glyph is five rows of three pixels.
_GLYPHS = {
    "0": "###|#.#|#.#|#.#|###", "1": ".#.|##.|.#.|.#.|###", "2": "###|..#|###|#..|###", "3": "###|..#|.##|..#|###",
    "4": "#.#|#.#|###|..#|..#", "5": "###|#..|###|..#|###", "6": "###|#..|###|#.#|###", "7": "###|..#|..#|.#.|.#.",
    "8": "###|#.#|###|#.#|###", "9": "###|#.#|###|..#|###",
    "A": ".#.|#.#|###|#.#|#.#", "B": "##.|#.#|##.|#.#|##.", "C": ".##|#..|#..|#..|.##", "D": "##.|#.#|#.#|#.#|##.",
    "E": "###|#..|##.|#..|###", "F": "###|#..|##.|#..|#..", "G": ".##|#..|#.#|#.#|.##", "H": "#.#|#.#|###|#.#|#.#",
    "I": "###|.#.|.#.|.#.|###", "J": "..#|..#|..#|#.#|.#.", "K": "#.#|#.#|##.|#.#|#.#", "L": "#..|#..|#..|#..|###",
    "M": "#.#|###|###|#.#|#.#", "N": "##.|#.#|#.#|#.#|#.#", "O": ".#.|#.#|#.#|#.#|.#.", "P": "##.|#.#|##.|#..|#..",
    "Q": ".#.|#.#|#.#|##.|.##", "R": "##.|#.#|##.|#.#|#.#", "S": ".##|#..|.#.|..#|##.", "T": "###|.#.|.#.|.#.|.#.",
    "U": "#.#|#.#|#.#|#.#|###", "V": "#.#|#.#|#.#|#.#|.#.", "W": "#.#|#.#|###|###|#.#", "X": "#.#|#.#|.#.|#.#|#.#",
    "Y": "#.#|#.#|.#.|.#.|.#.", "Z": "###|..#|.#.|#..|###",
    "µ": "#.#|#.#|#.#|##.|#..", ".": "...|...|...|...|.#.", "-": "...|...|###|...|...", "+": "...|.#.|###|.#.|...",
    "|": ".#.|.#.|.#.|.#.|.#.", "/": "..#|..#|.#.|#..|#..", "_": "...|...|...|...|###", ":": "...|.#.|...|.#.|...",
    "(": ".#.|#..|#..|#..|.#.", ")": ".#.|..#|..#|..#|.#.", ",": "...|...|...|.#.|#..", "=": "...|###|...|###|...",
    "?": "##.|..#|.#.|...|.#.", "·": "...|...|.#.|...|...", " ": "...|...|...|...|...",
}
_FONT_SCALE = 2
_ADVANCE = 4 * _FONT_SCALE
_TEXT_HEIGHT = 5 * _FONT_SCALE
_INK = np.array([29, 35, 48], dtype=np.uint8)
_PAPER = 255


@dataclass(frozen=True)
class Frame:
    """What the frame of an exported C-scan says: its title, the grid's pixel size (µm, None: pixels) and the
    unit of the image's values."""
    title: str
    resolution: float | None
    unit: str


def text_width(text: str) -> int:
    return len(text) * _ADVANCE


def draw_text(picture: npt.NDArray[np.uint8], text: str, x: int, y: int) -> None:
    """Writes text with its top-left corner at (x, y); characters the font lacks are drawn as '?', anything
    beyond the picture is clipped."""
    height, width = picture.shape[:2]
    for k, ch in enumerate(text):
        rows = _GLYPHS.get(ch, _GLYPHS.get(ch.upper(), _GLYPHS["?"])).split("|")
        for r, row in enumerate(rows):
            for c, mark in enumerate(row):
                if mark != "#":
                    continue
                top, left = y + r * _FONT_SCALE, x + k * _ADVANCE + c * _FONT_SCALE
                if 0 <= top and top + _FONT_SCALE <= height and 0 <= left and left + _FONT_SCALE <= width:
                    picture[top:top + _FONT_SCALE, left:left + _FONT_SCALE] = _INK


def nice_ticks(lo: float, hi: float, count: int = 5) -> list[float]:
    """Round values (1, 2 or 5 times a power of ten apart) from lo to hi, about ``count`` of them."""
    if not (np.isfinite(lo) and np.isfinite(hi)) or hi <= lo:
        return [lo] if np.isfinite(lo) else []
    raw = (hi - lo) / max(count, 1)
    power = 10.0 ** np.floor(np.log10(raw))
    step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
    first = np.ceil(lo / step - 1e-9) * step
    return [float(v) for v in np.arange(first, hi + step * 1e-9, step)]


def tick_text(value: float) -> str:
    return f"{0.0 if abs(value) < 1e-12 else value:.4g}"


def framed(grid: npt.NDArray[np.uint8], lo: float, hi: float, stops: npt.NDArray[np.float64], unit: str,
           frame: Frame) -> npt.NDArray[np.uint8]:
    """The coloured grid on white with a title, axes and a colour bar.

    Small grids are enlarged by a whole factor (each position a square of
    pixels); a large one is drawn one pixel per position, every row and
    column kept.
    """
    nlines, cols = grid.shape[:2]
    zoom = max(1, 480 // max(nlines, cols))
    ticks_x = _axis_ticks(cols, frame.resolution)
    ticks_y = _axis_ticks(nlines, frame.resolution)
    bar_ticks = nice_ticks(lo, hi)
    left = 16 + _TEXT_HEIGHT + max([text_width(tick_text(v)) for _, v in ticks_y] or [0]) + 10
    top = 12 + _TEXT_HEIGHT + 14
    width_image, height_image = cols * zoom, nlines * zoom
    bar_left = left + width_image + 24
    bar_labels = max([text_width(tick_text(v)) for v in bar_ticks] + [text_width(unit)])
    width = max(bar_left + 18 + 8 + bar_labels + 12, left + text_width(frame.title) + 12)
    height = top + height_image + 12 + 2 * _TEXT_HEIGHT + 20
    picture = np.full((height, width, 3), _PAPER, dtype=np.uint8)
    picture[top:top + height_image, left:left + width_image] = np.repeat(np.repeat(grid, zoom, 0), zoom, 1)
    draw_text(picture, frame.title, left, 10)
    axis_name = "µm" if frame.resolution else "px"
    # x: along a grid line, under the image; y: the lines, down the left side
    picture[top + height_image, left - 1:left + width_image] = _INK
    picture[top - 1:top + height_image + 1, left - 1] = _INK
    for at, value in ticks_x:
        x = left + round(at * zoom)
        picture[top + height_image:top + height_image + 5, min(x, left + width_image - 1)] = _INK
        label = tick_text(value)
        draw_text(picture, label, x - text_width(label) // 2, top + height_image + 8)
    draw_text(picture, f"x ({axis_name})", left + width_image // 2 - text_width(f"x ({axis_name})") // 2,
              top + height_image + 12 + _TEXT_HEIGHT)
    for at, value in ticks_y:
        y = top + round(at * zoom)
        picture[min(y, top + height_image - 1), left - 6:left - 1] = _INK
        label = tick_text(value)
        draw_text(picture, label, left - 8 - text_width(label), y - _TEXT_HEIGHT // 2)
    draw_text(picture, "Y", 6, top + height_image // 2 - _TEXT_HEIGHT)
    draw_text(picture, axis_name, 2, top + height_image // 2 + 4)
    # the colour bar: hi at the top, lo at the bottom, as tall as the image
    levels = 1 - np.arange(height_image) / max(height_image - 1, 1)
    picture[top:top + height_image, bar_left:bar_left + 18] = np.rint(_ramp(levels, stops)).astype(np.uint8)[:, None]
    picture[top - 1:top + height_image + 1, [bar_left - 1, bar_left + 18]] = _INK
    span = hi - lo if hi > lo else 1.0
    for value in bar_ticks:
        y = top + round((hi - value) / span * (height_image - 1))
        picture[y, bar_left + 18:bar_left + 23] = _INK
        draw_text(picture, tick_text(value), bar_left + 26, y - _TEXT_HEIGHT // 2)
    draw_text(picture, unit, bar_left, top + height_image + 8)
    return picture


def _axis_ticks(count: int, resolution: float | None) -> list[tuple[float, float]]:
    """(position in grid pixels from the first edge, value shown) of an axis of ``count`` positions."""
    step = resolution if resolution else 1.0
    return [(value / step, value) for value in nice_ticks(0.0, count * step)]
