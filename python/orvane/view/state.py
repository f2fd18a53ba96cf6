"""What the viewer holds: the files named at start, their images and label edits.

A :class:`Source` is one file (``.h5sam`` or ``.h5samd``) with the labels of
all its signals, the label names and the stamp of the file as it was read. An
:class:`Entry` is what the page shows as one image: a scan, or one cube of a
dataset (a slice of its source's rows). Edits change the source's labels in
memory and are recorded per entry for undo and redo; saving writes one
entry's rows and the names through the library's atomic label rewrite, and is
refused when the file changed on disk since it was read.

Signals of a scan are held in memory when they fit the memory budget (half of
the available memory, for all loaded scans together), otherwise they stay on
disk and every image streams them block by block; datasets always stream.
"""

from __future__ import annotations

import contextlib
import copy
import hashlib
import math
import os
import re
import threading
from collections import OrderedDict
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

import _orvane
from orvane import instruments
from orvane.view.regions import region_indices

MemoryPolicy = Literal["auto", "load", "stream"]
FloatImage = npt.NDArray[np.float64]

#: Modes of the C-scan panel and of ``/api/cscan``.
CSCAN_MODES = ("absmax", "power", "gate_max", "tof", "centroid")
#: Threshold of the time-of-flight mode when none is given.
DEFAULT_TOF_THRESHOLD = 64.0
#: Longest class name accepted from the page.
MAX_NAME_LENGTH = 64
#: Edits kept for undo per entry.
MAX_UNDO = 200
_STAMP_SAMPLE_BYTES = 1 << 20
_STREAM_BLOCK_BYTES = 64 << 20
_AUTO_NAME = re.compile(r"label(\d+)")


class RequestError(ValueError):
    """A request the viewer refuses (HTTP 400); the message names what is wrong."""


class FileChangedError(RuntimeError):
    """Saving refused because the file changed on disk since it was read (HTTP 409)."""


def available_memory() -> int:
    """Bytes the system reports as available (MemAvailable), or 0 when unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def file_stamp(path: Path) -> tuple[int, int, int, str]:
    """(size, mtime in ns, inode, digest of the first and last MiB): what tells a changed file."""
    info = path.stat()
    digest = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as f:
        digest.update(f.read(_STAMP_SAMPLE_BYTES))
        if info.st_size > _STAMP_SAMPLE_BYTES:
            f.seek(max(_STAMP_SAMPLE_BYTES, info.st_size - _STAMP_SAMPLE_BYTES))
            digest.update(f.read())
    return info.st_size, info.st_mtime_ns, info.st_ino, digest.hexdigest()


@dataclass
class Edit:
    """One labelling step: the signals it changed, their values before and after, and the names."""

    indices: npt.NDArray[np.int64]
    before: npt.NDArray[np.int8]
    after: npt.NDArray[np.int8]
    names_before: list[str]
    names_after: list[str]


@dataclass
class Source:
    """One file named at start: its labels, names and on-disk stamp."""

    path: Path | None
    kind: Literal["scan", "dataset"]
    labels: npt.NDArray[np.int8]
    label_names: list[str]
    stamp: tuple[int, int, int, str] | None
    editable: bool = True
    lock: threading.RLock = field(default_factory=threading.RLock)
    # An instrument's file (NDE, raw) is never written: its labels are saved
    # as this .h5sam file beside it.
    save_as: Path | None = None
    written_stamp: tuple[int, int, int, str] | None = None

    def __post_init__(self) -> None:
        self.saved_labels = self.labels.copy()
        self.saved_names = list(self.label_names)


@dataclass
class Entry:
    """One image of the page: a scan, or cube ``cube`` of a dataset (rows [offset, offset + n))."""

    id: str
    source: Source
    nlines: int
    cols: int
    scanlen: int
    samplerate: float | None
    tzero: float | None
    resolution: float | None = None
    cube: int | None = None
    offset: int = 0
    scan: _orvane.SAMScan | None = None
    dataset: _orvane.SAMDataset | None = None
    reopenable: bool = False
    load_lock: threading.Lock = field(default_factory=threading.Lock)
    undo: list[Edit] = field(default_factory=list)
    redo: list[Edit] = field(default_factory=list)

    @property
    def size(self) -> int:
        return self.nlines * self.cols

    @property
    def rows(self) -> slice:
        return slice(self.offset, self.offset + self.size)

    def labels(self) -> npt.NDArray[np.int8]:
        return self.source.labels[self.rows]

    def dirty(self) -> bool:
        src = self.source
        return bool(src.label_names != src.saved_names or
                    not np.array_equal(src.labels[self.rows], src.saved_labels[self.rows]))

    def counts(self) -> dict[str, int]:
        values, counts = np.unique(self.labels(), return_counts=True)
        return {name_of(self.source.label_names, int(v)): int(c) for v, c in zip(values, counts)}

    def reopened(self) -> _orvane.SAMScan | None:
        """A new lazy handle on the scan's file, or None when the scan came without a path."""
        if not self.reopenable or self.source.path is None:
            return None
        return _orvane.SAMScan(str(self.source.path), mmap=True)

    def time_axis(self, index: int) -> FloatImage:
        """Times (ns) of one signal's samples; sample numbers for a cube, whose file keeps no time base."""
        if self.scan is not None:
            return self.scan.time(index) if self.scan.starts is not None else self.scan.timescale
        return np.arange(self.scanlen, dtype=np.float64)


def name_of(names: list[str], value: int) -> str:
    """The name of a label value, as the library names it."""
    if value == 0:
        return "healthy"
    if value == -1:
        return "unlabeled"
    if 0 < value < len(names):
        return names[value]
    return f"label{value}" if value > 0 else "N/A"


def resolve_class(names: list[str], labels: npt.NDArray[np.int8], name: Any) -> tuple[int, list[str]]:
    """(label value, names afterwards) for a class typed on the page; a new name is appended.

    Names match case-insensitively, as everywhere in the library; "unlabeled"
    is -1 (the eraser), "healthy" 0, and an auto name such as "label3" the
    value 3. Raises :class:`RequestError` for a name that cannot be a class.
    """
    if not isinstance(name, str):
        raise RequestError(f"class must be a string, got {name!r}")
    text = name.strip()
    if not text:
        raise RequestError("class name must not be empty")
    if len(text) > MAX_NAME_LENGTH:
        raise RequestError(f"class name must be at most {MAX_NAME_LENGTH} characters, got {len(text)}")
    if not text.isprintable():
        raise RequestError(f"class name {text!r} holds control characters")
    low = text.lower()
    if low == "unlabeled":
        return -1, names
    if low == "healthy":
        return 0, names
    for value, known in enumerate(names):
        if known.lower() == low:
            return value, names
    auto = _AUTO_NAME.fullmatch(low)
    used = int(labels.max(initial=-1))
    value = int(auto.group(1)) if auto else max(len(names), used + 1, 1)
    if not 1 <= value <= 127:
        raise RequestError(f"class {text!r} would be label value {value}; values run from 1 to 127")
    grown = list(names) or ["healthy"]
    grown += [f"label{k}" for k in range(len(grown), value + 1)]
    if not auto:
        grown[value] = text
    return value, grown


class Viewer:
    """The entries of one server and the memory budget of their signals."""

    def __init__(self, items: list[str | os.PathLike[str] | _orvane.SAMScan],
                 memory: MemoryPolicy = "auto") -> None:
        if memory not in ("auto", "load", "stream"):
            raise ValueError(f"memory must be 'auto', 'load' or 'stream', got {memory!r}")
        if not items:
            raise ValueError("name at least one .h5sam file, .h5samd dataset or SAMScan to view")
        self.memory = memory
        self.budget = available_memory() // 2
        self.entries: dict[str, Entry] = {}
        self._loaded: OrderedDict[str, int] = OrderedDict()
        self._memory_lock = threading.Lock()
        self._images: OrderedDict[tuple[Any, ...], FloatImage] = OrderedDict()
        self._images_lock = threading.Lock()
        self._key_locks: dict[tuple[Any, ...], tuple[threading.Lock, int]] = {}
        for item in items:
            self._open(item)

    # ---- opening ----

    def _add(self, entry: Entry) -> None:
        self.entries[entry.id] = entry

    def _open(self, item: str | os.PathLike[str] | _orvane.SAMScan) -> None:
        if isinstance(item, _orvane.SAMScan):
            path = Path(item.path) if item.path else None
            self._open_scan(item, path, reopenable=False)
            return
        path = Path(os.fspath(item))
        kind = _orvane.io.file_kind(path)
        if kind == "h5sam":
            self._open_scan(_orvane.SAMScan(str(path), mmap=True), path, reopenable=True)
        elif kind == "h5samd":
            self._open_dataset(path)
        elif path.is_file() and instruments.source_kind(path) in ("nde", "raw"):
            opened = instruments.read_nde(path) if instruments.source_kind(path) == "nde" else instruments.read_raw(path)
            scans = opened if isinstance(opened, list) else [opened]
            for k, scan in enumerate(scans):
                suffix = ".h5sam" if len(scans) == 1 else f".{k}.h5sam"
                self._open_scan(scan, path, reopenable=False, save_as=path.with_name(path.name + suffix))
        else:
            raise ValueError(f"orvane view opens .h5sam files, .h5samd datasets, NDE files and raw files with a "
                             f"sidecar, not {str(path)!r}")

    def _open_scan(self, scan: _orvane.SAMScan, path: Path | None, reopenable: bool,
                   save_as: Path | None = None) -> None:
        stamp = file_stamp(path) if path is not None else None
        source = Source(path, "scan", np.array(scan.labels, dtype=np.int8), list(scan.label_names), stamp,
                        editable=path is not None, save_as=save_as)
        header = scan.header
        self._add(Entry(str(len(self.entries)), source, scan.nlines, scan.cols, scan.scanlen,
                        float(header.samplerate), float(header.tzero), float(header.resolution), scan=scan,
                        reopenable=reopenable))

    def _open_dataset(self, path: Path) -> None:
        stamp = file_stamp(path)
        dataset = _orvane.SAMDataset.load(str(path), mmap=True)
        if dataset.labels is not None:
            labels = np.array(dataset.labels.labels, dtype=np.int8)
            names = list(dataset.labels.label_names)
        else:
            labels = np.full(dataset.num_samples, -1, dtype=np.int8)
            names = []
        source = Source(path, "dataset", labels, names, stamp, editable=not dataset.unsupervised)
        offset = 0
        shapes = zip(dataset.cube_shapes, dataset.scanlens, dataset.cube_resolutions)
        for cube, ((nlines, cols), scanlen, resolution) in enumerate(shapes):
            entry = Entry(str(len(self.entries)), source, int(nlines), int(cols), int(scanlen), None, None,
                          float(resolution), cube=cube, offset=offset, dataset=dataset)
            self._add(entry)
            offset += entry.size

    def entry(self, file_id: Any) -> Entry:
        """The entry of a file id from a request; :class:`RequestError` when there is none."""
        entry = self.entries.get(file_id) if isinstance(file_id, str) else None
        if entry is None:
            raise RequestError(f"unknown file id {file_id!r} (known: {', '.join(self.entries)})")
        return entry

    def describe(self) -> list[dict[str, Any]]:
        """The ``/api/files`` list."""
        return [{
            "id": e.id, "path": str(e.source.path) if e.source.path else None,
            "kind": "scan" if e.cube is None else "cube", "cube": e.cube, "nlines": e.nlines,
            "scanspline": e.cols, "scanlen": e.scanlen, "samplerate": e.samplerate, "tzero": e.tzero,
            "resolution": e.resolution, "label_names": list(e.source.label_names), "counts": e.counts(), "editable": e.source.editable,
            "dirty": e.dirty(),
        } for e in self.entries.values()]

    # ---- memory ----

    def _signal_bytes(self, entry: Entry) -> int:
        return entry.size * entry.scanlen

    def hold(self, entry: Entry) -> None:
        """Loads a scan's signals when the policy and the budget allow it (else they stay streamed).

        The loading pass also measures the whole-signal images ('absmax' and
        'power'), which go to the image cache. A scan opened from its path
        loads on a second handle that replaces the first once loaded, so that
        requests meanwhile (an A-scan) read the file instead of waiting.
        """
        if entry.scan is None or self.memory == "stream":
            return
        with entry.load_lock:
            scan = entry.scan
            if scan.loaded:
                return
            need = self._signal_bytes(entry)
            with self._memory_lock:
                if self.memory == "auto" and need > self.budget:
                    return
                while self._loaded and sum(self._loaded.values()) + need > self.budget and self.memory == "auto":
                    self._release(self.entries[self._loaded.popitem(last=False)[0]])
            fresh = entry.reopened()
            scan = scan if fresh is None else fresh
            peak, energy = scan._load_images()
            entry.scan = scan
            with self._memory_lock:
                self._loaded[entry.id] = need
            self._remember(self._image_key(entry, "absmax"), peak)
            # Rounded to float32 once, as image("power") is.
            self._remember(self._image_key(entry, "power"), energy.astype(np.float32).astype(np.float64))

    def _release(self, entry: Entry) -> None:
        fresh = entry.reopened()
        if fresh is not None:
            entry.scan = fresh

    # ---- images ----

    def cscan(self, entry: Entry, mode: str, t0: float | None, t1: float | None,
              threshold: float | None, load: bool = True) -> FloatImage:
        """The C-scan of a mode as float64 (NaN: no value), (nlines, scanspline).

        ``load=False`` computes a missing image from the file as it is, without
        first loading the signals the policy would hold.
        """
        if mode not in CSCAN_MODES:
            raise RequestError(f"unknown mode {mode!r} (choose from {', '.join(CSCAN_MODES)})")
        for value, what in ((t0, "t0"), (t1, "t1"), (threshold, "threshold")):
            if value is not None and not math.isfinite(value):
                raise RequestError(f"{what} must be a finite number")
        if t0 is not None and t1 is not None and t0 > t1:
            raise RequestError(f"t0 ({t0} ns) must not exceed t1 ({t1} ns)")
        if mode in ("absmax", "power"):
            t0 = t1 = threshold = None
        elif mode != "tof":
            threshold = None
        elif threshold is None:
            threshold = DEFAULT_TOF_THRESHOLD
        key = self._image_key(entry, mode, t0, t1, threshold)
        with self._computing(key):
            image = self._cached(key)
            if image is None and load:
                self.hold(entry)  # loading measures the whole-signal images on the way
                image = self._cached(key)
            if image is None:
                image = self._compute(entry, mode, t0, t1, threshold)
                self._remember(key, image)
        return image

    @contextlib.contextmanager
    def _computing(self, key: tuple[Any, ...]) -> Iterator[None]:
        """One computation per image at a time: a second request for it waits and takes the result."""
        with self._images_lock:
            lock, users = self._key_locks.get(key, (threading.Lock(), 0))
            self._key_locks[key] = (lock, users + 1)
        try:
            with lock:
                yield
        finally:
            with self._images_lock:
                lock, users = self._key_locks[key]
                if users == 1:
                    del self._key_locks[key]
                else:
                    self._key_locks[key] = (lock, users - 1)

    @staticmethod
    def _image_key(entry: Entry, mode: str, t0: float | None = None, t1: float | None = None,
                   threshold: float | None = None) -> tuple[Any, ...]:
        return entry.id, mode, t0, t1, threshold

    def _cached(self, key: tuple[Any, ...]) -> FloatImage | None:
        with self._images_lock:
            image = self._images.get(key)
            if image is not None:
                self._images.move_to_end(key)
            return image

    def _remember(self, key: tuple[Any, ...], image: FloatImage) -> None:
        with self._images_lock:
            self._images[key] = image
            self._images.move_to_end(key)
            while len(self._images) > 8:
                self._images.popitem(last=False)

    def _compute(self, entry: Entry, mode: str, t0: float | None, t1: float | None,
                 threshold: float | None) -> FloatImage:
        if entry.scan is None:
            return self._cube_image(entry, mode, t0, t1, threshold)
        scan = entry.scan
        if mode == "absmax":
            return scan._gate_image("gate_max")
        if mode == "power":  # rounded to float32 once, as image("power") is
            return scan._gate_image("energy").astype(np.float32).astype(np.float64)
        return scan._gate_image(mode, t0, t1, threshold if threshold is not None else DEFAULT_TOF_THRESHOLD)

    def _cube_image(self, entry: Entry, mode: str, t0: float | None, t1: float | None,
                    threshold: float | None) -> FloatImage:
        """A cube's image from its float32 rows, streamed in blocks (the dataset stays on disk)."""
        assert entry.dataset is not None
        axis = np.arange(entry.scanlen, dtype=np.float64)
        keep = np.ones(entry.scanlen, dtype=bool)
        if t0 is not None:
            keep &= axis >= t0
        if t1 is not None:
            keep &= axis <= t1
        window = np.flatnonzero(keep)
        out = np.empty(entry.size, dtype=np.float64)
        per_block = max(1, _STREAM_BLOCK_BYTES // max(1, 4 * entry.dataset.maxlen))
        for first in range(0, entry.size, per_block):
            count = min(per_block, entry.size - first)
            block = entry.dataset.read_rows(np.arange(entry.offset + first, entry.offset + first + count))
            x = block[:, window].astype(np.float64)
            out[first:first + count] = _reduce(x, mode, axis[window], threshold)
        return out.reshape(entry.nlines, entry.cols)

    def ascan(self, entry: Entry, line: Any, col: Any) -> dict[str, Any]:
        """The ``/api/ascan`` answer for one grid position."""
        for value, size, what in ((line, entry.nlines, "line"), (col, entry.cols, "col")):
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < size:
                raise RequestError(f"{what} must be an integer from 0 to {size - 1}, got {value!r}")
        index = line * entry.cols + col
        if entry.scan is not None:
            values = np.asarray(entry.scan[line, col], dtype=np.int8).astype(np.float64)
        else:
            assert entry.dataset is not None
            values = entry.dataset.read_rows(np.array([entry.offset + index]))[0, :entry.scanlen].astype(np.float64)
        envelope = _orvane.preprocessing.envelope(values[None, :].astype(np.float32))[0]
        return {"time_ns": entry.time_axis(index).tolist(), "values": values.tolist(),
                "envelope": envelope.astype(np.float64).round(4).tolist(),
                "label": int(entry.labels()[index])}

    # ---- labels ----

    def label(self, entry: Entry, name: Any, region: Any) -> dict[str, int]:
        """Applies one region edit; returns the new counts."""
        source = entry.source
        if not source.editable:
            raise RequestError("the labels of this file cannot be edited (an unsupervised dataset, or a scan "
                               "without a file)")
        with source.lock:
            value, names = resolve_class(source.label_names, source.labels, name)
            indices = region_indices(region, entry.nlines, entry.cols) + entry.offset
            before = source.labels[indices].copy()
            after = np.full(indices.size, value, dtype=np.int8)
            edit = Edit(indices, before, after, list(source.label_names), names)
            self._apply(source, edit, forward=True)
            entry.undo.append(edit)
            del entry.undo[:-MAX_UNDO]
            entry.redo.clear()
            return entry.counts()

    @staticmethod
    def _apply(source: Source, edit: Edit, forward: bool) -> None:
        source.labels[edit.indices] = edit.after if forward else edit.before
        source.label_names = list(edit.names_after if forward else edit.names_before)

    def step(self, entry: Entry, forward: bool) -> dict[str, Any]:
        """Redo (forward) or undo the last edit; reports whether there was one."""
        with entry.source.lock:
            stack, other = (entry.redo, entry.undo) if forward else (entry.undo, entry.redo)
            done = bool(stack)
            if done:
                edit = stack.pop()
                self._apply(entry.source, edit, forward)
                other.append(edit)
            return {"done": done, "counts": entry.counts(), "dirty": entry.dirty()}

    def save(self, entry: Entry) -> None:
        """Writes the entry's labels and the names; :class:`FileChangedError` when the file changed."""
        source = entry.source
        if source.path is None or not source.editable:
            raise RequestError("this entry has no file its labels could be saved to")
        with source.lock:
            try:
                now = file_stamp(source.path)
            except OSError as error:
                raise FileChangedError(f"{source.path} cannot be read any more ({error.strerror}); "
                                       "nothing was written") from None
            if now != source.stamp:
                raise FileChangedError(f"{source.path} changed on disk since it was opened; nothing was "
                                       "written and the edits stay in the page")
            if source.save_as is not None:
                self._save_as_h5sam(entry)
                return
            rows = entry.rows
            _orvane.io.rewrite_stored_labels(source.path, entry.offset, source.labels[rows],
                                             source.label_names, int(source.labels.size))
            source.stamp = file_stamp(source.path)
            source.saved_labels[rows] = source.labels[rows]
            source.saved_names = list(source.label_names)
            fresh = entry.reopened() if entry.scan is not None and not entry.scan.loaded else None
            if fresh is not None:
                # The lazy handle reads the file that was replaced; read the new one from now on.
                entry.scan = fresh


    def _save_as_h5sam(self, entry: Entry) -> None:
        """Writes an instrument file's scan with the page's labels as the .h5sam file beside it.

        The first save refuses a file that is already there; later ones replace
        only the file this viewer wrote, unchanged since."""
        source = entry.source
        target = source.save_as
        assert target is not None and entry.scan is not None
        if target.exists():
            if source.written_stamp is None:
                raise FileChangedError(f"{target} exists already; the labels of {source.path} are saved as a new "
                                       ".h5sam file, so nothing was written")
            if file_stamp(target) != source.written_stamp:
                raise FileChangedError(f"{target} changed on disk since this viewer wrote it; nothing was written")
        labelled = copy.copy(entry.scan)  # the signals, read from the instrument's file
        labelled.set_labels(source.labels[entry.rows], source.label_names)
        labelled.to_h5sam(target)
        source.written_stamp = file_stamp(target)
        source.saved_labels[entry.rows] = source.labels[entry.rows]
        source.saved_names = list(source.label_names)


def _reduce(x: npt.NDArray[np.float64], mode: str, times: npt.NDArray[np.float64],
            threshold: float | None) -> FloatImage:
    """One value per row of a gated block of float signals (a cube's rows)."""
    rows = x.shape[0]
    if x.shape[1] == 0:
        return np.full(rows, math.nan if mode == "tof" else 0.0)
    if mode in ("absmax", "gate_max"):
        return np.asarray(np.abs(x).max(axis=1), dtype=np.float64)
    if mode == "power":
        return np.asarray((x * x).sum(axis=1), dtype=np.float64)
    if mode == "tof":
        over = np.abs(x) >= (DEFAULT_TOF_THRESHOLD if threshold is None else threshold)
        first = over.argmax(axis=1)
        return np.where(over.any(axis=1), times[first], math.nan)
    power = np.abs(np.fft.rfft(x, axis=1)) ** 2
    bins = np.arange(power.shape[1], dtype=np.float64)
    total = power.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        # Frequencies in cycles per sample: a cube's file keeps no sample rate.
        return np.where(total > 0, (power * bins).sum(axis=1) / total / x.shape[1], 0.0)
