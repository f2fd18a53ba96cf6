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
import itertools
import math
import os
import re
import secrets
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
from orvane.view.history import MAX_STEPS, Edit, History
from orvane.view.recovery import Changes, carry, read_recovery, recovery_path, write_recovery
from orvane.view.regions import Fill, IndexArray, brief, fill_indices, fill_of, region_indices

MemoryPolicy = Literal["auto", "load", "stream"]
FloatImage = npt.NDArray[np.float64]

#: Modes of the C-scan panel and of ``/api/cscan``.
CSCAN_MODES = ("absmax", "power", "gate_max", "peak", "tof", "centroid")
#: Threshold of the time-of-flight mode when none is given.
DEFAULT_TOF_THRESHOLD = 64.0
#: Longest class name accepted from the page.
MAX_NAME_LENGTH = 64
#: Edits kept for undo per entry (the history is also bounded in bytes: see orvane.view.history).
MAX_UNDO = MAX_STEPS
_STAMP_SAMPLE_BYTES = 1 << 20
_STREAM_BLOCK_BYTES = 64 << 20
_AUTO_NAME = re.compile(r"label(\d+)")
_NO_CLASS = -2  # a label value no class has: a fill measured without a class keeps every labelled pixel free
_serials = itertools.count()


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
class Source:
    """One file named at start: its labels, names and on-disk stamp."""

    path: Path | None
    kind: Literal["scan", "dataset"]
    labels: npt.NDArray[np.int8]
    label_names: list[str]
    stamp: tuple[int, int, int, str] | None
    editable: bool = True
    lock: threading.RLock = field(default_factory=threading.RLock)
    #: Set once an open found the file no longer the one read; cleared only by reloading.
    changed: bool = False
    # An instrument's file (NDE, raw) is never written: its labels are saved
    # as this .h5sam file beside it.
    save_as: Path | None = None
    written_stamp: tuple[int, int, int, str] | None = None
    #: Unsaved edits a stopped server left beside the file, offered to re-apply; or why they cannot be.
    recovery: Changes | None = None
    recovery_error: str | None = None
    #: The recovery file's edits were re-applied: the file is forgotten once they are saved.
    recovered: bool = False

    def __post_init__(self) -> None:
        self.saved_labels = self.labels.copy()
        self.saved_names = list(self.label_names)
        if self.path is not None and self.editable:
            try:
                self.recovery = read_recovery(self.path)
            except ValueError as error:
                self.recovery_error = str(error)

    def unsaved(self) -> Changes:
        """The labels changed since the file was read or saved (empty when there are none)."""
        changes = Changes.between(self.saved_labels, self.labels, self.label_names)
        if not len(changes) and self.label_names != self.saved_names:
            return Changes(np.zeros(0, np.int64), np.zeros(0, np.int8), list(self.label_names), changes.size)
        return changes

    def is_dirty(self) -> bool:
        return bool(self.label_names != self.saved_names or not np.array_equal(self.labels, self.saved_labels))

    def check_unchanged(self, consequence: str) -> None:
        """Raises :class:`FileChangedError` (and marks the source changed) unless the file is still the one read.

        ``consequence`` completes the message: what the refusal means for the request.
        """
        assert self.path is not None
        try:
            now = file_stamp(self.path)
        except OSError as error:
            self.changed = True
            raise FileChangedError(f"{self.path} cannot be read any more ({error.strerror}); {consequence}") from None
        if now != self.stamp:
            self.changed = True
            raise FileChangedError(f"{self.path} changed on disk since it was opened; {consequence}")

    def check_current(self) -> None:
        """Raises :class:`FileChangedError` when an open found the file changed (until it is reloaded)."""
        if self.changed:
            raise FileChangedError(f"{self.path} changed on disk since it was opened; reload it to see the new file")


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
    #: Distinguishes this entry from the one a reload puts under the same id (keys of images and history).
    serial: int = field(default_factory=lambda: next(_serials))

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
        return {name_of(self.source.label_names, int(v)): int(c) for v, c in zip(values, counts, strict=True)}

    def reopened(self) -> _orvane.SAMScan | None:
        """A new lazy handle on the scan's file, or None when the scan came without a path.

        The file is stamped after it was opened: when it is no longer the file
        first read (replaced, rewritten or gone), the source is marked changed
        and :class:`FileChangedError` is raised, so the entry never mixes the
        shape it shows with another file's signals.
        """
        if not self.reopenable or self.source.path is None:
            return None
        consequence = "reload it to see the new file"
        try:
            scan = _orvane.SAMScan(str(self.source.path), mmap=True)
        except (OSError, ValueError, RuntimeError):
            self.source.check_unchanged(consequence)  # a file that changed is reported as such
            raise
        self.source.check_unchanged(consequence)
        return scan

    def time_axis(self, index: int) -> FloatImage:
        """Times (ns) of one signal's samples; sample numbers for a cube, whose file keeps no time base."""
        if self.scan is not None:
            return self.scan.time(index) if self.scan.starts is not None else self.scan.timescale
        return np.arange(self.scanlen, dtype=np.float64)


def _copy_name(name: Any) -> str:
    """A file name a copy may be saved under: plain, visible, ending in .h5sam; RequestError otherwise."""
    if not isinstance(name, str) or not name.strip():
        raise RequestError("name the copy: a file name ending in .h5sam")
    text = name.strip()
    if ("/" in text or "\\" in text or text in (".", "..") or text.startswith(".") or not text.isprintable()
            or len(text.encode()) > 255):
        raise RequestError(f"the copy's name must be a plain file name in the scan's folder, got {brief(text)}")
    if not text.lower().endswith(".h5sam"):
        raise RequestError(f"the copy's name must end in .h5sam, got {brief(text)}")
    return text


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
            if value > 127:
                raise RequestError(f"class {text!r} is name {value} of the file's label names; label values "
                                   "run from 1 to 127")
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
        self.history = History()
        #: Grows with every change of labels a page could show (what pages poll to see other tabs' edits).
        self.version = 0
        for item in items:
            self._open(item)

    # ---- opening ----

    def _add(self, entry: Entry) -> None:
        self.entries[entry.id] = entry

    def _open(self, item: str | os.PathLike[str] | _orvane.SAMScan) -> None:
        if isinstance(item, _orvane.SAMScan):
            # Only a scan that still is its file may save into it: not a
            # transformed scan, a copy or a cube rebuilt from a dataset.
            source_file = item.source_file
            self._open_scan(item, Path(source_file) if source_file else None, reopenable=False)
            return
        path = Path(os.fspath(item)).absolute()  # the file named now, whatever the working folder later
        kind = _orvane.io.file_kind(path)
        if kind == "h5sam":
            self._open_scan(_orvane.SAMScan(str(path), mmap=True), path, reopenable=True)
        elif kind == "h5samd":
            self._open_dataset(path)
        elif path.is_file() and instruments.source_kind(path) in ("nde", "raw"):
            nde = instruments.source_kind(path) == "nde"
            opened = instruments.read_nde(path) if nde else instruments.read_raw(path)
            scans = opened if isinstance(opened, list) else [opened]
            for k, scan in enumerate(scans):
                suffix = ".h5sam" if len(scans) == 1 else f".{k}.h5sam"
                self._open_scan(scan, path, reopenable=False, save_as=path.with_name(path.name + suffix))
        else:
            raise ValueError(f"orvane view opens .h5sam files, .h5samd datasets, NDE files and raw files with a "
                             f"sidecar, not {str(path)!r}")

    def _open_scan(self, scan: _orvane.SAMScan, path: Path | None, reopenable: bool,
                   save_as: Path | None = None) -> None:
        self._add(self._scan_entry(str(len(self.entries)), scan, path, reopenable, save_as))

    @staticmethod
    def _scan_entry(entry_id: str, scan: _orvane.SAMScan, path: Path | None, reopenable: bool,
                    save_as: Path | None = None) -> Entry:
        stamp = file_stamp(path) if path is not None else None  # after opening: the stamp of what was opened
        if stamp is not None and save_as is None and scan.source_file is None:
            # Replaced between the read and the stamp: the labels are not the stamped file's.
            path, stamp = None, None
        source = Source(path, "scan", np.array(scan.labels, dtype=np.int8), list(scan.label_names), stamp,
                        editable=path is not None, save_as=save_as)
        header = scan.header
        return Entry(entry_id, source, scan.nlines, scan.cols, scan.scanlen, float(header.samplerate),
                     float(header.tzero), float(header.resolution), scan=scan, reopenable=reopenable)

    def _open_dataset(self, path: Path) -> None:
        for entry in self._dataset_entries(path, len(self.entries)):
            self._add(entry)

    @staticmethod
    def _dataset_entries(path: Path, first_id: int) -> list[Entry]:
        dataset = _orvane.SAMDataset.load(str(path), mmap=True)
        stamp = file_stamp(path)
        if dataset.labels is not None:
            labels = np.array(dataset.labels.labels, dtype=np.int8)
            names = list(dataset.labels.label_names)
        else:
            labels = np.full(dataset.num_samples, -1, dtype=np.int8)
            names = []
        source = Source(path, "dataset", labels, names, stamp, editable=not dataset.unsupervised)
        entries, offset = [], 0
        shapes = zip(dataset.cube_shapes, dataset.scanlens, dataset.cube_resolutions, strict=True)
        for cube, ((nlines, cols), scanlen, resolution) in enumerate(shapes):
            entry = Entry(str(first_id + cube), source, int(nlines), int(cols), int(scanlen), None, None,
                          float(resolution), cube=cube, offset=offset, dataset=dataset)
            entries.append(entry)
            offset += entry.size
        return entries

    def entry(self, file_id: Any) -> Entry:
        """The entry of a file id from a request; :class:`RequestError` when there is none."""
        entry = self.entries.get(file_id) if isinstance(file_id, str) else None
        if entry is None:
            raise RequestError(f"unknown file id {file_id!r} (known: {', '.join(self.entries)})")
        return entry

    def reload(self, entry: Entry, keep_edits: bool = False) -> dict[str, Any]:
        """Reads the entry's file again, for every entry of that file.

        The unsaved edits are dropped, or with ``keep_edits`` carried onto the
        new file's labels: every signal the page changed gets the class (by
        name) it was given, the other signals keep what the file now holds; it
        is one step of undo. Refused (nothing changes) when the new file holds
        another number of signals. The new file may have another grid (a scan)
        or other cubes of the same count (a dataset); requests already running
        finish on what they began with, later ones see the new file.
        """
        source = entry.source
        if source.path is None or not entry.reopenable and entry.dataset is None:
            raise RequestError("this entry has no file it could be read again from")
        old = [e for e in self.entries.values() if e.source is source]
        with source.lock:
            if entry.dataset is None:
                new = [self._scan_entry(entry.id, _orvane.SAMScan(str(source.path), mmap=True), source.path, True)]
            else:
                new = self._dataset_entries(source.path, int(old[0].id))
                if len(new) != len(old):
                    raise RequestError(f"{source.path} now holds {len(new)} cubes where {len(old)} were shown; "
                                       "start the viewer again to see them")
            carried = 0
            if keep_edits:
                mine = next(fresh for fresh in new if fresh.id == entry.id)
                carried = self._carry(mine, source.unsaved(), f"{source.path} was reloaded without the edits: ")
            for stale, fresh in zip(old, new, strict=True):
                self.entries[fresh.id] = fresh
                self.history.clear(stale.serial)
                with self._memory_lock:
                    self._loaded.pop(fresh.id, None)
            self.version += 1
            return {"reloaded": True, "carried": carried} if keep_edits else {"reloaded": True}

    def _carry(self, entry: Entry, changes: Changes, refusal: str) -> int:
        """Applies changes to an entry's source as one step of undo; returns the signals changed.

        :class:`RequestError` (``refusal`` and the reason) when they do not fit the file.
        """
        source = entry.source
        try:
            values, names = carry(changes, source.label_names, source.labels, resolve_class)
        except (ValueError, RequestError) as error:
            raise RequestError(f"{refusal}{error}") from None
        edit = Edit.assign(source.labels, changes.indices, values, source.label_names, names)
        source.label_names = edit.apply(source.labels, forward=True)
        self.history.record(entry.serial, edit)
        return int(edit.indices.size)

    def recover(self, entry: Entry) -> dict[str, Any]:
        """Re-applies the edits a stopped server left for the entry's file (one step of undo)."""
        source = entry.source
        if source.recovery is None:
            raise RequestError(source.recovery_error or f"{source.path} has no unsaved edits to recover")
        with source.lock:
            changed = self._carry(entry, source.recovery, "the recovered edits were not applied: ")
            source.recovery = None
            source.recovered = True
            self.version += 1
            return {"recovered": changed, "counts": entry.counts(), "dirty": entry.dirty()}

    def after_save(self, entry: Entry) -> None:
        """A save went through: pages are told, and a re-applied recovery file whose edits are all saved goes."""
        source = entry.source
        with source.lock:
            self.version += 1
            if source.recovered and source.path is not None and not source.is_dirty():
                recovery_path(source.path).unlink(missing_ok=True)
                source.recovered = False

    def save_as(self, entry: Entry, name: Any) -> Path:
        """Writes a scan with the page's labels to a new file ``name`` beside its own; returns its path.

        The way out when the file itself may not be written (it changed on
        disk): the copy holds the signals the page shows and its labels, the
        original stays as it is (and the edits stay unsaved there). ``name``
        is a plain ``.h5sam`` file name in the scan's folder; an existing file
        is never replaced.
        """
        source, scan = entry.source, entry.scan
        if source.path is None or scan is None or not source.editable:
            raise RequestError("a copy can be saved of a scan opened from its file; a dataset's cubes are saved "
                               "into the dataset")
        target = source.path.with_name(_copy_name(name))
        if target.exists():
            raise RequestError(f"{target} exists already; choose another name")
        with source.lock:
            copy = scan.copy()
            copy.set_labels(source.labels[entry.rows].copy(), source.label_names)
            temporary = target.with_name(f".{secrets.token_hex(8)}-{target.name}")
            try:
                copy.to_h5sam(str(temporary))
                os.link(temporary, target)  # never over a file that appeared meanwhile
            except FileExistsError:
                raise RequestError(f"{target} exists already; choose another name") from None
            finally:
                temporary.unlink(missing_ok=True)
        return target

    def unsaved_sources(self) -> list[Source]:
        """The files with edits not saved, in the order they were named."""
        seen: list[Source] = []
        for e in self.entries.values():
            if e.source not in seen and e.source.editable and e.source.path is not None and e.source.is_dirty():
                seen.append(e.source)
        return seen

    def write_recoveries(self) -> list[tuple[Source, Path | str]]:
        """Writes a recovery file for every file with unsaved edits: (source, its path or why it failed)."""
        written: list[tuple[Source, Path | str]] = []
        for source in self.unsaved_sources():
            assert source.path is not None
            with source.lock:
                try:
                    written.append((source, write_recovery(source.path, source.unsaved())))
                except (OSError, RuntimeError, ValueError) as error:
                    written.append((source, str(error)))
        return written

    def largest_grid(self) -> int:
        """Signals of the largest entry (what bounds the size of a request)."""
        return max(e.size for e in self.entries.values())

    def describe(self) -> list[dict[str, Any]]:
        """The ``/api/files`` list."""
        return [{
            "id": e.id, "path": str(e.source.path) if e.source.path else None,
            "kind": "scan" if e.cube is None else "cube", "cube": e.cube, "nlines": e.nlines,
            "scanspline": e.cols, "scanlen": e.scanlen, "samplerate": e.samplerate, "tzero": e.tzero,
            "resolution": e.resolution, "label_names": list(e.source.label_names), "counts": e.counts(),
            "editable": e.source.editable, "dirty": e.dirty(), "changed": e.source.changed,
            "recovery": len(e.source.recovery) if e.source.recovery is not None else 0,
            "recovery_error": e.source.recovery_error,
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
        try:
            fresh = entry.reopened()
        except FileChangedError:  # its requests are refused until it is reloaded, which drops the signals
            return
        if fresh is not None:
            entry.scan = fresh

    # ---- images ----

    def cscan(self, entry: Entry, mode: str, t0: float | None, t1: float | None,
              threshold: float | None, load: bool = True, surface: float | None = None,
              pre: int = 0) -> FloatImage:
        """The C-scan of a mode as float64 (NaN: no value), (nlines, scanspline).

        ``load=False`` computes a missing image from the file as it is, without
        first loading the signals the policy would hold. With ``surface`` (a
        fraction of full scale) the gate follows the part: ``t0``/``t1`` count
        (ns) from each A-scan's window opening ``pre`` samples before its
        first sample reaching ``surface * 127`` (the library's zgate rule); an
        A-scan without such a sample has no value. A gate that misses the
        recording is refused, naming the recording's span.
        """
        if mode not in CSCAN_MODES:
            raise RequestError(f"unknown mode {mode!r} (choose from {', '.join(CSCAN_MODES)})")
        for value, what in ((t0, "t0"), (t1, "t1"), (threshold, "threshold")):
            if value is not None and not math.isfinite(value):
                raise RequestError(f"{what} must be a finite number")
        if t0 is not None and t1 is not None and t0 > t1:
            raise RequestError(f"t0 ({t0} ns) must not exceed t1 ({t1} ns)")
        if mode in ("absmax", "power"):
            t0 = t1 = threshold = surface = None
        elif mode != "tof":
            threshold = None
        elif threshold is None:
            threshold = DEFAULT_TOF_THRESHOLD
        if surface is not None:
            _check_surface(entry, surface, pre)
        if t0 is not None or t1 is not None:
            _check_gate_meets_recording(entry, t0, t1, relative=surface is not None)
        entry.source.check_current()
        key = self._image_key(entry, mode, t0, t1, threshold) + ((surface, pre) if surface is not None else ())
        if surface is not None:
            with self._computing(key):
                image = self._cached(key)
                if image is None:
                    image = _surface_image(entry, mode, t0, t1, threshold, surface, pre)
                    self._remember(key, image)
            return image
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
        return entry.serial, mode, t0, t1, threshold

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
            finite = np.isfinite(x).all(axis=1)
            x[~finite] = 0.0
            # A row holding NaN or inf in the gate has no value (NaN), in every mode.
            out[first:first + count] = np.where(finite, _reduce(x, mode, axis[window], threshold), math.nan)
        return out.reshape(entry.nlines, entry.cols)

    def ascan(self, entry: Entry, line: Any, col: Any) -> dict[str, Any]:
        """The ``/api/ascan`` answer for one grid position."""
        entry.source.check_current()
        scan = entry.scan  # one handle for the whole answer
        nlines, cols = (scan.nlines, scan.cols) if scan is not None else (entry.nlines, entry.cols)
        for value, size, what in ((line, nlines, "line"), (col, cols, "col")):
            if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < size:
                raise RequestError(f"{what} must be an integer from 0 to {size - 1}, got {brief(value)}")
        index = line * cols + col
        if scan is not None:
            values = np.asarray(scan[line, col], dtype=np.int8).astype(np.float64)
        else:
            assert entry.dataset is not None
            values = entry.dataset.read_rows(np.array([entry.offset + index]))[0, :entry.scanlen].astype(np.float64)
            if not np.isfinite(values).all():
                raise RequestError(f"the signal at line {line}, col {col} of cube {entry.cube} holds values in X "
                                   "that are not finite (NaN or inf); it cannot be shown")
        envelope = _orvane.preprocessing.envelope(values[None, :].astype(np.float32))[0]
        return {"time_ns": entry.time_axis(index).tolist(), "values": values.tolist(),
                "envelope": envelope.astype(np.float64).round(4).tolist(),
                "label": int(entry.labels()[index])}

    def bscan(self, entry: Entry, axis: str, index: Any) -> dict[str, Any]:
        """The cross-section along grid line ``index`` (axis 'line') or column ``index`` (axis 'col').

        ``values`` holds one signal per position along the line or column
        (positions x samples: int8 amplitudes for a scan, float32 for a cube),
        ``time_ns`` the sample times (sample numbers for a cube) and
        ``position_um`` each position's distance from the grid's edge. A
        scan's signals are read without loading the scan: only the file
        chunks that hold them. ``starts`` gives each signal's first sample
        when the scan records them (its time axis is then shifted by it).
        """
        entry.source.check_current()
        if axis not in ("line", "col"):
            raise RequestError(f"axis must be 'line' or 'col', got {brief(axis)}")
        scan = entry.scan  # one handle for the whole answer
        nlines, cols = (scan.nlines, scan.cols) if scan is not None else (entry.nlines, entry.cols)
        size = nlines if axis == "line" else cols
        if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < size:
            raise RequestError(f"{axis} must be an integer from 0 to {size - 1}, got {brief(index)}")
        rows = (np.arange(cols) + index * cols) if axis == "line" else (np.arange(nlines) * cols + index)
        starts: list[int] | None = None
        values: npt.NDArray[Any]
        if scan is not None:
            values = scan._grid_section(axis, index)
            times = np.asarray(scan.timescale, dtype=np.float64)
            recorded = np.asarray(scan.starts) if scan.starts is not None else None
            if recorded is not None and recorded.size == nlines * cols:
                starts = [int(v) for v in recorded[rows]]
        else:
            assert entry.dataset is not None
            values = entry.dataset.read_rows(rows + entry.offset)[:, :entry.scanlen]
            times = np.arange(entry.scanlen, dtype=np.float64)
        step = entry.resolution if entry.resolution else 1.0
        return {"axis": axis, "index": index, "time_ns": times, "position_um": np.arange(len(rows)) * step,
                "values": values, "starts": starts}

    # ---- labels ----

    def label(self, entry: Entry, name: Any, region: Any) -> dict[str, int]:
        """Applies one region edit; returns the new counts."""
        source = entry.source
        if not source.editable:
            raise RequestError("the labels of this file cannot be edited (an unsupervised dataset, or a scan "
                               "without a file)")
        fill, image = self._fill_image(entry, region)
        with source.lock:
            value, names = resolve_class(source.label_names, source.labels, name)
            indices = self._region_cells(entry, region, fill, image, value) + entry.offset
            edit = Edit.paint(source.labels, indices, value, source.label_names, names)
            source.label_names = edit.apply(source.labels, forward=True)
            self.history.record(entry.serial, edit)
            self.version += 1
            return entry.counts()

    def _fill_image(self, entry: Entry, region: Any) -> tuple[Fill | None, FloatImage | None]:
        """A fill region checked, and the C-scan it is computed on ((None, None) for the other kinds).

        Taken outside the file's lock: the image may take a pass over the file.
        """
        fill = fill_of(region, entry.nlines, entry.cols)
        if fill is None:
            return None, None
        return fill, self.cscan(entry, fill.mode, fill.t0, fill.t1, fill.threshold, surface=fill.surface,
                                pre=fill.pre)

    @staticmethod
    def _region_cells(entry: Entry, region: Any, fill: Fill | None, image: FloatImage | None,
                      value: int) -> IndexArray:
        """Flat grid indices (ascending) a region covers in the entry; a fill as it would label ``value``."""
        if fill is None:
            return region_indices(region, entry.nlines, entry.cols)
        assert image is not None
        if image.shape != (entry.nlines, entry.cols):
            raise FileChangedError(f"{entry.source.path} changed on disk since it was opened; reload it")
        return fill_indices(fill, image, entry.labels(), value)

    def measure(self, entry: Entry, region: Any, name: Any = None) -> dict[str, Any]:
        """The size of a region before it is applied: pixels, µm² and % of the scan, and its pixels per class.

        A fill is measured as it would label ``name`` (the class only matters
        with ``keep_labels``: without a name, such a fill leaves out every pixel
        of a class other than "healthy").
        ``area_um2`` is None when the entry does not know its pixel size.
        """
        fill, image = self._fill_image(entry, region)
        source = entry.source
        with source.lock:
            value = _NO_CLASS if name is None else resolve_class(source.label_names, source.labels, name)[0]
            cells = self._region_cells(entry, region, fill, image, value)
            values, counts = np.unique(entry.labels()[cells], return_counts=True)
            classes = {name_of(source.label_names, int(v)): int(c) for v, c in zip(values, counts, strict=True)}
        return {"pixels": int(cells.size), "area_um2": _area_um2(entry, cells.size),
                "percent": 100.0 * cells.size / entry.size, "classes": classes}

    def rename(self, entry: Entry, old: Any, new: Any) -> dict[str, Any]:
        """Renames class ``old`` of the entry's file to ``new`` (one step of undo); the labels keep their values.

        "healthy" and "unlabeled" keep their names; ``new`` must be a valid
        class name that the file does not use yet (case-insensitively).
        """
        source = entry.source
        if not source.editable:
            raise RequestError("the labels of this file cannot be edited")
        with source.lock:
            names = source.label_names
            value, _ = resolve_class(names, source.labels, old)
            if value <= 0 or value >= len(names) or names[value].lower() != str(old).strip().lower():
                raise RequestError(f"{brief(old)} is not a class of this file that can be renamed "
                                   f"(its classes: {', '.join(names[1:]) or 'none'})")
            target, grown = resolve_class(names, source.labels, new)
            if grown is names and target != value:
                raise RequestError(f"the file already has a class {brief(new)}; choose another name")
            renamed = list(names)
            renamed[value] = str(new).strip()
            edit = Edit.paint(source.labels, np.zeros(0, np.int64), 0, names, renamed)
            source.label_names = edit.apply(source.labels, forward=True)
            self.history.record(entry.serial, edit)
            self.version += 1
            return {"label_names": list(source.label_names), "dirty": entry.dirty()}

    def step(self, entry: Entry, forward: bool) -> dict[str, Any]:
        """Redo (forward) or undo the last edit; reports whether there was one."""
        with entry.source.lock:
            edit = self.history.take(entry.serial, forward)
            if edit is not None:
                entry.source.label_names = edit.apply(entry.source.labels, forward)
                self.version += 1
            return {"done": edit is not None, "counts": entry.counts(), "dirty": entry.dirty()}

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
            size, mtime_ns, inode, _ = source.stamp
            try:
                # Checked again under the writers' lock: an update another
                # process made after the check above is never overwritten.
                written = _orvane.io.rewrite_stored_labels(source.path, entry.offset, source.labels[rows],
                                                           source.label_names, int(source.labels.size),
                                                           expected=(size, mtime_ns, inode))
            except (_orvane.io.FileChangedError, _orvane.io.FileBusyError) as error:
                raise FileChangedError(f"{error}; the edits stay in the page") from None
            stamp = file_stamp(source.path)
            # Another process may have written the file since this save let go of
            # it: then the next save is refused instead of overwriting that update.
            source.stamp = stamp if stamp[:3] == written else None
            source.saved_labels[rows] = source.labels[rows]
            source.saved_names = list(source.label_names)
            try:
                fresh = entry.reopened() if entry.scan is not None and not entry.scan.loaded else None
            except FileChangedError:  # replaced again since the save; the save itself is done
                fresh = None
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


def _area_um2(entry: Entry, pixels: int) -> float | None:
    """The area of ``pixels`` grid positions in µm², or None without a pixel size."""
    return pixels * entry.resolution ** 2 if entry.resolution else None


def _recording_span(entry: Entry, relative: bool) -> tuple[float, float]:
    """(first, last) sample time (ns; sample numbers for a cube) the entry's signals record.

    ``relative``: from a window's opening, as a gate that follows the surface counts.
    """
    scan = entry.scan
    if scan is None or not entry.samplerate:
        return 0.0, float(entry.scanlen - 1)
    dt = 1000.0 / entry.samplerate
    if relative:
        return 0.0, (entry.scanlen - 1) * dt
    first = last = 0
    if scan.starts is not None:
        starts = np.asarray(scan.starts)
        if starts.size:
            first, last = int(max(starts.min(), 0)), int(max(starts.max(), 0))
    tzero = entry.tzero or 0.0
    return tzero + first * dt, tzero + (last + entry.scanlen - 1) * dt


def _check_gate_meets_recording(entry: Entry, t0: float | None, t1: float | None, relative: bool) -> None:
    first, last = _recording_span(entry, relative)
    lo = -math.inf if t0 is None else t0
    hi = math.inf if t1 is None else t1
    if hi < first or lo > last:
        unit = "ns" if entry.scan is not None and entry.samplerate else "samples"
        origin = " from the surface window's opening" if relative else ""
        raise RequestError(f"the gate {brief(t0)} to {brief(t1)} {unit} lies outside the recording "
                           f"({first:g} to {last:g} {unit}{origin})")


def _check_surface(entry: Entry, surface: float, pre: int) -> None:
    if entry.scan is None:
        raise RequestError("a gate follows the surface on scans only; a cube's rows keep no time base")
    if not 0.0 <= surface <= 1.0:
        raise RequestError(f"surface must be a fraction of full scale from 0 to 1, got {surface!r}")
    if not 0 <= pre < entry.scanlen:
        raise RequestError(f"pre must be a sample count from 0 to {entry.scanlen - 1}, got {pre!r}")


def _surface_image(entry: Entry, mode: str, t0: float | None, t1: float | None, threshold: float | None,
                   surface: float, pre: int) -> FloatImage:
    """A gated image whose gate counts from each A-scan's surface window (the library's zgate rule).

    Streams the signals block by block: each block becomes a one-line scan,
    is gated by ``zgate`` (windows of the whole length, ``pre`` samples before
    the crossing), and its windows, all on one axis from 0, are measured by
    the gate kernels; an A-scan without a crossing has no value.
    """
    scan = entry.scan
    assert scan is not None and entry.samplerate is not None
    out = np.empty(entry.size, dtype=np.float64)
    per_block = max(1, _STREAM_BLOCK_BYTES // max(1, entry.scanlen))
    for first in range(0, entry.size, per_block):
        count = min(per_block, entry.size - first)
        header = _orvane.SAMHeader(scanspline=count, nlines=1, scanlen=entry.scanlen, samplerate=entry.samplerate,
                                   tzero=0, resolution=entry.resolution or 1.0)
        block = _orvane.SAMScan.from_data(scan.read_rows(first, count), header)
        windows = block.zgate(surface, entry.scanlen, pre=pre)
        aligned = _orvane.SAMScan.from_data(windows.data, header)
        values = aligned._gate_image(mode, t0, t1, threshold if threshold is not None else DEFAULT_TOF_THRESHOLD)
        out[first:first + count] = np.where(np.asarray(windows.starts) >= 0, values.ravel(), math.nan)
    return out.reshape(entry.nlines, entry.cols)


def _reduce(x: npt.NDArray[np.float64], mode: str, times: npt.NDArray[np.float64],
            threshold: float | None) -> FloatImage:
    """One value per row of a gated block of float signals (a cube's rows)."""
    rows = x.shape[0]
    if x.shape[1] == 0:
        return np.full(rows, math.nan if mode == "tof" else 0.0)
    if mode in ("absmax", "gate_max"):
        return np.asarray(np.abs(x).max(axis=1), dtype=np.float64)
    if mode == "peak":  # the sample of largest |value| with its sign, the earliest on ties
        return np.asarray(x[np.arange(rows), np.abs(x).argmax(axis=1)], dtype=np.float64)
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
