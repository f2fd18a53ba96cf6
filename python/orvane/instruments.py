"""Instruments' files: the open NDE format and raw binary exports.

An NDE file is an HDF5 container with a JSON ``Setup`` (``/Public/Setup`` in
4.x files, ``/Domain/Setup`` in 3.x files) that lists inspection groups and
their datasets. This module reads the Setup with the standard ``json`` module
and hands the amplitudes to the compiled core, which reads them through its
own HDF5 layer and narrows them to int8 block by block (h5py is not needed).

How an NDE ``AScanAmplitude`` dataset becomes a :class:`~orvane.SAMScan`:

- the U (scan) axis runs along a grid line and V (index) counts the lines:
  ``scanspline`` = U's quantity, ``nlines`` = V's, signal ``v * nU + u``,
  whatever order the ``dimensions`` list the axes in;
- U's ``resolution`` (m) gives the header's ``resolution`` (µm per pixel);
- the Ultrasound ``resolution`` (s) gives ``samplerate`` = 1 / resolution in
  MHz and its ``offset`` (s) gives ``tzero`` in ns (rounded to an integer);
- amplitudes are narrowed to int8 by the stored range [min, max] of
  ``dataValue`` (3.x files: ``dataSampling``): a signed range (min < 0) maps
  ``v`` to ``127 * v / max(|min|, |max|)``, a rectified one (min >= 0) to
  ``127 * (v - min) / (max - min)``; rounding is half to even; values outside
  the range are clipped to it with a warning giving their count (NaN becomes
  the range's zero). int8 samples
  stored over the full int8 range [-128, 127] are kept as they are;
- an ``AScanStatus`` dataset of the group: signals whose ``hasData`` bit is
  clear stay unlabeled (-1) and are listed in ``header.extra``;
- the rest of the Setup (the dataset's ``dataValue``, probes, specimens,
  wedges, processes with their velocities) is kept in ``header.extra``
  (keys starting with ``nde_``; objects and lists as JSON text, which
  ``header.extra`` hands back parsed).

A file written by :func:`to_nde` also holds the scan's own header, labels and
starts in its ``/Private/orvane`` group (the format's area for a tool's own
data); :func:`read_nde` takes them from there, so such a file reads back to an
equal scan.
"""

from __future__ import annotations

import datetime
import json
import math
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

import _orvane
from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan

__all__ = ["nde_contents", "open", "read_nde", "read_raw", "to_nde"]

_io = _orvane.io

SETUP_ITEMS = ("/Public/Setup", "/Domain/Setup")
AMPLITUDE = "AScanAmplitude"
STATUS = "AScanStatus"
# 3.x dataset types and the 4.x classes they became.
_CLASS_OF_3X = {"amplitude": AMPLITUDE, "status": STATUS}
_AXES = ("UCoordinate", "VCoordinate", "Ultrasound")
_STORAGE_MODES = ("Paintbrush",)
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
WRITTEN_VERSION = "4.3.0"
_AMPLITUDE_ITEM = "/Public/Groups/0/Datasets/0-AScanAmplitude"
_STATUS_ITEM = "/Public/Groups/0/Datasets/1-AScanStatus"


# ---- the Setup ---------------------------------------------------------------------


def _fail(path: str | os.PathLike[str], what: str) -> ValueError:
    return ValueError(f"{os.fspath(path)}: {what}")


def _setup(path: str | os.PathLike[str]) -> tuple[str, dict[str, Any]]:
    """(Setup item, parsed Setup) of an NDE file; ValueError naming what is wrong."""
    item = _io._nde_setup_path(path)
    if not item:
        raise _fail(path, "no /Public/Setup or /Domain/Setup dataset: not an NDE file")
    text = _io._nde_text(path, item)
    try:
        setup = json.loads(text)
    except json.JSONDecodeError as error:
        raise _fail(path, f"the Setup ({item}) is not JSON: {error}") from None
    if not isinstance(setup, dict):
        raise _fail(path, f"the Setup ({item}) is not a JSON object")
    groups = setup.get("groups")
    if not isinstance(groups, list) or not groups:
        raise _fail(path, f"the Setup ({item}) has no 'groups'")
    return item, setup


def _datasets_4x(group: dict[str, Any]) -> list[dict[str, Any]]:
    found = group.get("datasets", [])
    return [d for d in found if isinstance(d, dict)] if isinstance(found, list) else []


def _datasets_3x(group: dict[str, Any]) -> list[dict[str, Any]]:
    """3.x groups describe one A-scan dataset pair under dataset.ascan."""
    holder = group.get("dataset")
    if not isinstance(holder, dict) or not isinstance(holder.get("ascan"), dict):
        return []
    ascan = holder["ascan"]
    found = []
    for key, data_class in _CLASS_OF_3X.items():
        entry = ascan.get(key)
        if isinstance(entry, dict):
            described = dict(entry, dataClass=data_class, storageMode=holder.get("storageMode"))
            if "dataSampling" in entry and data_class == AMPLITUDE:
                # 3.x keeps the stored range in dataSampling, the unit range in dataValue.
                sampling = entry["dataSampling"]
                given = entry.get("dataValue")
                unit: dict[str, Any] = given if isinstance(given, dict) else {}
                if isinstance(sampling, dict):
                    described["dataValue"] = {"min": sampling.get("min"), "max": sampling.get("max"),
                                              "unitMin": unit.get("min"), "unitMax": unit.get("max"),
                                              "unit": unit.get("unit")}
            found.append(described)
    return found


def _described(path: str | os.PathLike[str]) -> tuple[str, dict[str, Any], list[dict[str, Any]]]:
    """Every dataset the Setup describes, with its group."""
    item, setup = _setup(path)
    version = "3" if item.startswith("/Domain") else "4"
    entries = []
    for position, group in enumerate(setup["groups"]):
        if not isinstance(group, dict):
            raise _fail(path, f"group {position} of the Setup is not a JSON object")
        datasets = _datasets_3x(group) if version == "3" else _datasets_4x(group)
        for index, dataset in enumerate(datasets):
            entries.append({"group": group.get("id", position), "group_name": group.get("name"),
                            "dataset": dataset.get("id", index), "data_class": dataset.get("dataClass"),
                            "path": dataset.get("path"), "description": dataset, "group_setup": group})
    return item, setup, entries


def nde_contents(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The groups and datasets an NDE file's Setup describes.

    Parameters
    ----------
    path : str or os.PathLike
        An NDE file (4.x or 3.x).

    Returns
    -------
    list of dict
        One entry per dataset, in the Setup's order: ``group`` (id),
        ``group_name``, ``dataset`` (id), ``data_class`` (``AScanAmplitude``,
        ``AScanStatus``, ...), ``path`` (HDF5 path), ``axes`` (axis names in
        the stored order), ``shape`` (their quantities) and ``version``
        (``"4"`` or ``"3"``).

    Raises
    ------
    ValueError
        When the file has no Setup, or the Setup is not JSON or has no groups.
    """
    item, _, entries = _described(path)
    version = "3" if item.startswith("/Domain") else "4"
    contents = []
    for entry in entries:
        dims = entry["description"].get("dimensions")
        dims = dims if isinstance(dims, list) else []
        contents.append({"group": entry["group"], "group_name": entry["group_name"], "dataset": entry["dataset"],
                         "data_class": entry["data_class"], "path": entry["path"],
                         "axes": [d.get("axis") for d in dims if isinstance(d, dict)],
                         "shape": [d.get("quantity") for d in dims if isinstance(d, dict)], "version": version})
    return contents


def _number(path: Any, where: str, value: Any, *, positive: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise _fail(path, f"{where} must be a finite number, not {value!r}")
    if positive and value <= 0:
        raise _fail(path, f"{where} must be positive, not {value!r}")
    return float(value)


def _quantity(path: Any, where: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise _fail(path, f"{where} must be a non-negative integer, not {value!r}")
    return value


def _axes(path: Any, entry: dict[str, Any], wanted: tuple[str, ...]) -> dict[str, tuple[int, dict[str, Any]]]:
    """Position and description of each wanted axis in the dataset's dimensions."""
    name = entry["path"]
    dims = entry["description"].get("dimensions")
    if not isinstance(dims, list) or not dims:
        raise _fail(path, f"dataset {name}: no 'dimensions' in the Setup")
    found: dict[str, tuple[int, dict[str, Any]]] = {}
    for position, dim in enumerate(dims):
        axis = dim.get("axis") if isinstance(dim, dict) else None
        if axis not in wanted or axis in found:
            axes = [d.get("axis") if isinstance(d, dict) else d for d in dims]
            raise _fail(path, f"dataset {name}: unsupported axes {axes}"
                              f" (A-scans are read on the axes {list(wanted)}, each once)")
        found[axis] = (position, dim)
    if len(found) != len(wanted):
        raise _fail(path, f"dataset {name}: the dimensions lack {sorted(set(wanted) - set(found))}")
    for axis, (_, dim) in found.items():
        where = f"dataset {name}: {axis}"
        _quantity(path, f"{where} quantity", dim.get("quantity"))
        _number(path, f"{where} resolution", dim.get("resolution"), positive=True)
        _number(path, f"{where} offset", dim.get("offset", 0.0))
    return found


def _select(path: Any, entries: list[dict[str, Any]], group: int | str | None,
            dataset: int | str | None) -> list[dict[str, Any]]:
    chosen = entries
    if group is not None:
        chosen = [e for e in chosen if group in (e["group"], e["group_name"])]
        if not chosen:
            raise _fail(path, f"no group {group!r}; the file holds {sorted({repr(e['group']) for e in entries})}")
    if dataset is not None:
        picked = [e for e in chosen if dataset in (e["dataset"], e["path"])]
        if not picked:
            raise _fail(path, f"no dataset {dataset!r}; the file holds "
                              f"{[(e['group'], e['dataset'], e['data_class']) for e in chosen]}")
        if len(picked) > 1:
            raise _fail(path, f"dataset {dataset!r} is in several groups; name the group too")
        if picked[0]["data_class"] != AMPLITUDE:
            raise _fail(path, f"dataset {dataset!r} is of class {picked[0]['data_class']!r}, "
                              f"not {AMPLITUDE}: only A-scans can be read")
        return picked
    amplitudes = [e for e in chosen if e["data_class"] == AMPLITUDE]
    if not amplitudes:
        classes = sorted({str(e["data_class"]) for e in chosen})
        raise _fail(path, f"no {AMPLITUDE} dataset to read (the file holds the classes {classes})")
    return amplitudes


def _item(path: Any, entry: dict[str, Any]) -> str:
    """The HDF5 path of a described dataset; ValueError when the Setup gives none."""
    item = entry["path"]
    if not isinstance(item, str) or not item:
        raise _fail(path, f"dataset {entry['dataset']!r} of group {entry['group']!r}: no 'path' in the Setup")
    return item


def _range(path: Any, entry: dict[str, Any]) -> tuple[float, float]:
    value = entry["description"].get("dataValue")
    if not isinstance(value, dict):
        raise _fail(path, f"dataset {entry['path']}: no 'dataValue' in the Setup")
    low = _number(path, f"dataset {entry['path']}: dataValue min", value.get("min"))
    high = _number(path, f"dataset {entry['path']}: dataValue max", value.get("max"))
    return low, high


def _rows_without_data(path: Any, entry: dict[str, Any], siblings: list[dict[str, Any]], nu: int, nv: int) -> list[int]:
    """Signals whose hasData bit is clear in the group's status dataset (none without one)."""
    status = [s for s in siblings if s["group"] == entry["group"] and s["data_class"] == STATUS]
    if not status:
        return []
    described = status[0]
    axes = _axes(path, described, _AXES[:2])
    if axes["UCoordinate"][1]["quantity"] != nu or axes["VCoordinate"][1]["quantity"] != nv:
        raise _fail(path, f"dataset {described['path']}: its grid differs from the one of {entry['path']}")
    value = described["description"].get("dataValue")
    has_data = value.get("hasData", 1) if isinstance(value, dict) else 1
    if isinstance(has_data, bool) or not isinstance(has_data, int) or has_data <= 0:
        raise _fail(path, f"dataset {described['path']}: dataValue hasData must be a positive integer")
    shape, values = _io._nde_integers(path, _item(path, described))
    expected = [0, 0]
    expected[axes["UCoordinate"][0]] = nu
    expected[axes["VCoordinate"][0]] = nv
    if list(shape) != expected:
        raise _fail(path, f"dataset {described['path']}: the quantities {tuple(expected)} disagree with the "
                          f"dataset's shape {tuple(shape)}")
    grid = values.reshape(shape)
    if axes["UCoordinate"][0] == 0:
        grid = grid.T  # rows of the scan run over U within each V line
    return np.flatnonzero((grid.reshape(-1) & has_data) == 0).tolist()


def _extra_value(value: Any) -> Any:
    """A Setup value as header.extra keeps it: objects and lists as JSON text (read back parsed),
    strings, numbers and booleans as they are."""
    if isinstance(value, (dict, list)) or value is None:
        return json.dumps(value)
    return value


def _header(path: Any, setup: dict[str, Any], entry: dict[str, Any], axes: dict[str, Any], version: str,
            missing: list[int]) -> SAMHeader:
    u, v, t = (axes[a][1] for a in _AXES)
    tzero_s = float(t.get("offset", 0.0))
    description = entry["description"]
    extra: dict[str, Any] = {
        "nde_version": str(setup.get("version", version)),
        "nde_dataset": str(entry["path"]),
        "nde_group": _extra_value(entry["group"]),
        "nde_data_value": _extra_value(description.get("dataValue")),
        "nde_u_offset_m": float(u.get("offset", 0.0)),
        "nde_v_offset_m": float(v.get("offset", 0.0)),
        "nde_v_resolution_m": float(v["resolution"]),
        "nde_ultrasound_offset_s": tzero_s,
        "nde_dtype": _io._nde_dataset_info(path, entry["path"])["dtype"],
    }
    if description.get("storageMode") is not None:
        extra["nde_storage_mode"] = str(description["storageMode"])
    group = {k: val for k, val in entry["group_setup"].items() if k not in ("datasets", "dataset")}
    extra["nde_group_setup"] = group
    for key in ("scenario", "probes", "wedges", "specimens", "acquisitionUnits", "dataMappings",
                "dataEncodings", "motionDevices"):
        if key in setup:
            extra[f"nde_{key}"] = _extra_value(setup[key])
    if missing:
        extra["nde_signals_without_data"] = missing
    return SAMHeader(scanspline=int(u["quantity"]), nlines=int(v["quantity"]), scanlen=int(t["quantity"]),
                     samplerate=1e-6 / float(t["resolution"]), tzero=int(round(tzero_s * 1e9)),
                     resolution=float(u["resolution"]) * 1e6, extra=extra)


def _read_entry(path: Any, setup: dict[str, Any], version: str, entry: dict[str, Any],
                entries: list[dict[str, Any]], mmap: bool) -> SAMScan:
    mode = entry["description"].get("storageMode")
    if mode is not None and mode not in _STORAGE_MODES:
        raise _fail(path, f"dataset {entry['path']}: storage mode {mode!r} is not supported "
                          f"(A-scans on a U x V grid need {list(_STORAGE_MODES)})")
    _item(path, entry)
    axes = _axes(path, entry, _AXES)
    low, high = _range(path, entry)
    nu, nv, nt = (int(axes[a][1]["quantity"]) for a in _AXES)
    order = (axes["UCoordinate"][0], axes["VCoordinate"][0], axes["Ultrasound"][0])
    own = _io._nde_private(path, nu * nv)
    labels: SAMLabels | None = None
    starts: list[int] | None = None
    if own is not None:
        header, labels, stored_starts = own
        starts = None if stored_starts is None else stored_starts.tolist()
    else:
        header = _header(path, setup, entry, axes, version, _rows_without_data(path, entry, entries, nu, nv))
    return _io._nde_scan(path, entry["path"], order, (nu, nv, nt), low, high, header, labels, starts, mmap)


def read_nde(path: str | os.PathLike[str], *, group: int | str | None = None, dataset: int | str | None = None,
             mmap: bool = True) -> SAMScan | list[SAMScan]:
    """Read the A-scans of an NDE file (4.x or 3.x) as SAMScan objects.

    Parameters
    ----------
    path : str or os.PathLike
        The NDE file.
    group : int or str, optional
        Only datasets of this inspection group (its id or name).
    dataset : int or str, optional
        This ``AScanAmplitude`` dataset (its id within the group, or its HDF5 path).
    mmap : bool, default True
        Keep the signals on disk: only the rows an operation asks for are read
        (and narrowed). ``False`` reads them all now.

    Returns
    -------
    SAMScan or list of SAMScan
        One scan; a list (one per ``AScanAmplitude`` dataset, in the Setup's
        order) when the file holds several and none was named.

    Raises
    ------
    ValueError
        Naming the item: a Setup that is not JSON or lacks ``dimensions``,
        quantities that disagree with the dataset's shape, a resolution that
        is not positive, a path to a missing dataset, a ``dataValue`` with
        min >= max, an unsupported class, axis, storage mode or sample type.

    Notes
    -----
    The mapping of axes, units and amplitudes is described in the module's
    documentation (:mod:`orvane.instruments`).
    """
    item, setup, entries = _described(path)
    version = "3" if item.startswith("/Domain") else "4"
    chosen = _select(path, entries, group, dataset)
    scans = [_read_entry(path, setup, version, entry, entries, mmap) for entry in chosen]
    return scans[0] if len(scans) == 1 else scans


# ---- writing -----------------------------------------------------------------------


def _dimension(axis: str, quantity: int, resolution: float, offset: float = 0.0) -> dict[str, Any]:
    return {"axis": axis, "offset": offset, "quantity": quantity, "resolution": resolution}


def _setup_for(scan: SAMScan) -> dict[str, Any]:
    """A 4.x Setup describing the scan: one group, its amplitudes [V, U, Ultrasound] and status."""
    header = scan.header
    pixel = header.resolution * 1e-6 if header.resolution > 0 else 1e-6
    period = 1e-6 / header.samplerate if header.samplerate > 0 else 1e-9
    grid = [_dimension("VCoordinate", header.nlines, pixel), _dimension("UCoordinate", header.scanspline, pixel)]
    amplitude = {"id": 0, "dataClass": AMPLITUDE, "storageMode": "Paintbrush", "path": _AMPLITUDE_ITEM,
                 "dataValue": {"min": -128, "max": 127, "unitMin": -100.78125, "unitMax": 99.21875,
                               "unit": "Percent"},
                 "dimensions": grid + [_dimension("Ultrasound", header.scanlen, period, header.tzero * 1e-9)]}
    status = {"id": 1, "dataClass": STATUS, "storageMode": "Paintbrush", "path": _STATUS_ITEM,
              "dataValue": {"hasData": 1, "saturated": 2, "noSynchro": 4, "unit": "Bitfield"},
              "dimensions": grid}
    return {"$schema": f"./Setup-Schema-{WRITTEN_VERSION}.json", "version": WRITTEN_VERSION,
            "scenario": "General Mapping", "groups": [{"id": 0, "name": "orvane", "datasets": [amplitude, status]}]}


def _properties() -> dict[str, Any]:
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return {"$schema": f"./Properties-Schema-{WRITTEN_VERSION}.json",
            "file": {"createdByAppName": "orvane", "createdByAppVersion": _orvane.__version__,
                     "creationDate": now.isoformat(), "formatVersion": WRITTEN_VERSION},
            "methods": ["UT"]}


def to_nde(scan: SAMScan, path: str | os.PathLike[str]) -> None:
    """Write the scan as a 4.x NDE file.

    The signals are stored as int8 ``AScanAmplitude`` samples on the axes
    [V, U, Ultrasound] (``dataValue`` range [-128, 127], which :func:`read_nde`
    keeps as stored), with an ``AScanStatus`` dataset saying every signal has
    data. The scan's own header, labels and starts go into ``/Private/orvane``
    (the format's area for a tool's own data), so that :func:`read_nde` reads
    the file back to an equal scan; other tools read the amplitudes, the grid
    (resolution in m) and the time axis (resolution and offset in s). The file
    is written to a temporary sibling and renamed over ``path`` when complete.

    Parameters
    ----------
    scan : SAMScan
        The acquisition (a lazy one is loaded first).
    path : str or os.PathLike
        The file to write (any name; ``.nde`` is the format's suffix).
    """
    setup = json.dumps(_setup_for(scan), indent=2)
    properties = json.dumps(_properties(), indent=2)
    _io._write_nde(path, scan, setup, properties, _AMPLITUDE_ITEM, _STATUS_ITEM)


# ---- raw binary exports --------------------------------------------------------------

# Stored range of each raw sample type (full scale applies to float32).
_RAW_RANGES = {"int8": (-128.0, 127.0), "uint8": (0.0, 255.0), "int16": (-32767.0, 32767.0),
               "uint16": (0.0, 65535.0), "float32": (-1.0, 1.0)}
_RAW_KEYS = ("shape", "dtype", "order", "offset", "samplerate", "tzero", "resolution", "byteorder", "full_scale")


def sidecar_path(path: str | os.PathLike[str]) -> Path:
    """The sidecar of a raw file: its name with ``.json`` appended (``scan.bin.json``)."""
    path = Path(os.fspath(path))
    return path.with_name(path.name + ".json")


def _sidecar(path: str | os.PathLike[str]) -> dict[str, Any]:
    side = sidecar_path(path)
    if not side.is_file():
        return {}
    try:
        values = json.loads(side.read_text(encoding="utf-8"))
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise _fail(side, f"the sidecar is not JSON: {error}") from None
    if not isinstance(values, dict):
        raise _fail(side, "the sidecar is not a JSON object")
    unknown = sorted(set(values) - set(_RAW_KEYS))
    if unknown:
        raise _fail(side, f"unknown sidecar keys {unknown} (known: {list(_RAW_KEYS)})")
    return values


def _raw_settings(path: Any, given: Mapping[str, Any]) -> dict[str, Any]:
    settings: dict[str, Any] = {"order": "C", "offset": 0, "tzero": 0, "byteorder": "little", "full_scale": None}
    settings.update(_sidecar(path))
    settings.update({k: v for k, v in given.items() if v is not None})
    for key in ("shape", "dtype", "samplerate", "resolution"):
        if settings.get(key) is None:
            raise _fail(path, f"read_raw needs {key!r} (an argument or a key of {sidecar_path(path).name})")
    shape = settings["shape"]
    if (not isinstance(shape, (list, tuple)) or len(shape) != 3
            or any(isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0 for n in shape)):
        raise _fail(path, f"shape must be (nlines, scanspline, scanlen) of non-negative integers, not {shape!r}")
    try:
        dtype = np.dtype(settings["dtype"])
    except TypeError:
        raise _fail(path, f"unknown dtype {settings['dtype']!r}") from None
    if dtype.name not in _RAW_RANGES:
        raise _fail(path, f"dtype {dtype.name!r} is not supported (one of {list(_RAW_RANGES)})")
    if settings["order"] not in ("C", "F"):
        raise _fail(path, f"order must be 'C' or 'F', not {settings['order']!r}")
    if settings["byteorder"] not in ("little", "big"):
        raise _fail(path, f"byteorder must be 'little' or 'big', not {settings['byteorder']!r}")
    offset = settings["offset"]
    if isinstance(offset, bool) or not isinstance(offset, (int, np.integer)) or offset < 0:
        raise _fail(path, f"offset must be a non-negative integer, not {offset!r}")
    tzero = settings["tzero"]
    if isinstance(tzero, bool) or not isinstance(tzero, (int, np.integer)):
        raise _fail(path, f"tzero must be an integer number of ns, not {tzero!r}")
    settings["shape"] = tuple(int(n) for n in shape)
    settings["dtype"] = dtype.name
    return settings


def read_raw(path: str | os.PathLike[str], *, shape: tuple[int, int, int] | None = None, dtype: Any = None,
             order: str | None = None, offset: int | None = None, samplerate: float | None = None,
             tzero: int | None = None, resolution: float | None = None, byteorder: str | None = None,
             full_scale: float | None = None, mmap: bool = True) -> SAMScan:
    """Read a raw binary file of A-scans as a SAMScan (memory-mapped, lazy).

    Parameters
    ----------
    path : str or os.PathLike
        The raw file: a (nlines, scanspline, scanlen) array after ``offset`` bytes.
    shape : (int, int, int)
        nlines, scanspline and scanlen.
    dtype : str or numpy dtype
        ``int8``, ``uint8``, ``int16``, ``uint16`` or ``float32``.
    order : {"C", "F"}, default "C"
        Memory order of the array in the file.
    offset : int, default 0
        Bytes before the array (a header the instrument wrote).
    samplerate : float
        MHz.
    tzero : int, default 0
        ns.
    resolution : float
        µm per pixel.
    byteorder : {"little", "big"}, default "little"
    full_scale : float, optional
        The stored value of full scale: the range is [-full_scale, full_scale]
        for signed types, [0, full_scale] for unsigned ones. By default int8 is
        kept as stored, unsigned types are rectified over their whole range,
        int16 spans ±32767 and float32 ±1; narrowing follows :func:`read_nde`
        (clipped values counted in a warning).
    mmap : bool, default True
        Keep the signals in the file until an operation needs them.

    Every argument left out is taken from the sidecar ``<file name>.json``
    beside the file (``scan.bin.json``) when it has the key; arguments given
    win over the sidecar.

    Raises
    ------
    ValueError
        A missing or invalid setting (naming it), unknown sidecar keys, or a
        file whose size does not match offset + the array's bytes (both numbers).
    """
    given = {"shape": shape, "dtype": dtype, "order": order, "offset": offset, "samplerate": samplerate,
             "tzero": tzero, "resolution": resolution, "byteorder": byteorder, "full_scale": full_scale}
    s = _raw_settings(path, given)
    low, high = _RAW_RANGES[s["dtype"]]
    if s["full_scale"] is not None:
        scale = _number(path, "full_scale", s["full_scale"], positive=True)
        low, high = (0.0, scale) if s["dtype"].startswith("uint") else (-scale, scale)
    nlines, scanspline, scanlen = s["shape"]
    extra = {"raw_dtype": s["dtype"], "raw_order": s["order"], "raw_byteorder": s["byteorder"],
             "raw_offset": int(s["offset"]), "raw_range": json.dumps([low, high])}
    header = SAMHeader(scanspline=scanspline, nlines=nlines, scanlen=scanlen,
                       samplerate=_number(path, "samplerate", s["samplerate"], positive=True),
                       tzero=int(s["tzero"]), resolution=_number(path, "resolution", s["resolution"]),
                       extra=extra)
    return _io._raw_scan(path, s["shape"], s["dtype"], s["order"] == "F", s["byteorder"] == "big",
                         int(s["offset"]), low, high, header, mmap)


# ---- one door ------------------------------------------------------------------------


def _is_hdf5(path: Path) -> bool:
    """HDF5's signature at offset 0, 512, 1024, 2048, ... (where a superblock may lie)."""
    size = path.stat().st_size
    with path.open("rb") as handle:
        where = 0
        while where + len(_HDF5_SIGNATURE) <= size:
            handle.seek(where)
            if handle.read(len(_HDF5_SIGNATURE)) == _HDF5_SIGNATURE:
                return True
            where = 512 if where == 0 else where * 2
    return False


def _has_item(path: Any, item: str) -> bool:
    try:
        _io._nde_dataset_info(path, item)
    except ValueError:
        return False
    return True


def source_kind(path: str | os.PathLike[str]) -> str:
    """What a file holds, from its content: ``"nde"``, ``"h5sam"``, ``"h5samd"`` or ``"raw"``.

    Raises
    ------
    ValueError
        When the content fits none of them (HDF5 without a Setup or our
        datasets; another file without a sidecar).
    """
    file = Path(os.fspath(path))
    if not file.is_file():
        raise _fail(path, "no such file")
    if _is_hdf5(file):
        if _io._nde_setup_path(file):
            return "nde"
        if _has_item(file, "X"):
            return "h5samd"
        if _has_item(file, "data"):
            return "h5sam"
        raise _fail(path, "an HDF5 file that is neither an NDE file nor a .h5sam or .h5samd file")
    if sidecar_path(file).is_file():
        return "raw"
    raise _fail(path, f"cannot tell the format: not HDF5, and no sidecar {sidecar_path(file).name} beside it")


def open(path: str | os.PathLike[str], **kw: Any) -> SAMScan | SAMDataset | list[SAMScan]:  # noqa: A001
    """Open any acquisition this library reads, choosing the reader from the file's content.

    NDE files (an HDF5 file with ``/Public/Setup`` or ``/Domain/Setup``) go to
    :func:`read_nde`, ``.h5sam`` acquisitions to :meth:`SAMScan.from_file`,
    ``.h5samd`` datasets to :meth:`SAMDataset.load`, and raw binary files
    with a sidecar to :func:`read_raw`. Keyword arguments go to that reader
    (``mmap`` is understood by all; it defaults to lazy for instruments' files
    and ``.h5samd`` X, and to eager for ``.h5sam`` as their readers do).
    The suffix alone never decides: a ``.h5sam`` or ``.h5samd`` file must
    also carry that suffix, as their readers require.
    """
    kind = source_kind(path)
    if kind == "nde":
        return read_nde(path, **kw)
    if kind == "raw":
        return read_raw(path, **kw)
    if _io.file_kind(path) != kind:
        raise _fail(path, f"holds a .{kind} file under another name; give it the .{kind} suffix to open it")
    if kind == "h5sam":
        return SAMScan.from_file(path, **kw)
    return SAMDataset.load(path, **kw)
