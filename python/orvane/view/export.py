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


def image_png(image: npt.NDArray[np.float64], mode: str, labels: npt.NDArray[np.int8], names: list[str],
              all_names: list[str]) -> bytes:
    """The C-scan coloured as the page shows it by default, with the labels of the shown classes over it."""
    finite = np.isfinite(image)
    values = image[finite]
    lo, hi = (np.percentile(values, [0.5, 99.5]) if values.size else (0.0, 1.0))
    stops = _VIRIDIS
    if mode == "peak":
        edge = max(abs(lo), abs(hi))
        lo, hi, stops = -edge, edge, _DIVERGING
    span = hi - lo if hi > lo else 1.0
    rgb = _ramp((np.where(finite, image, lo) - lo) / span, stops)
    rgb[~finite] = _NO_VALUE
    for value in np.unique(labels):
        if value <= 0:  # unlabeled, and healthy (hidden by default)
            continue
        name = names[value] if value < len(names) else f"label{value}"
        at = labels == value
        rgb[at] = (1 - _LABEL_OPACITY) * rgb[at] + _LABEL_OPACITY * _class_colour(name, all_names)
    return png(np.rint(rgb).astype(np.uint8))
