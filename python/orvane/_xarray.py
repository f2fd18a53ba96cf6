"""Scans and dataset cubes as labelled ``xarray.DataArray`` objects."""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

import numpy as np

from _orvane import SAMDataset, SAMScan

if TYPE_CHECKING:
    import xarray

INSTALL_HINT = "orvane.to_xarray needs the optional package xarray: pip install xarray"


def _require_xarray() -> None:
    try:
        import xarray  # noqa: F401
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error


def to_xarray(source: SAMScan | SAMDataset, *, cube: int | None = None) -> xarray.DataArray:
    """Return a scan, or one cube of a dataset, as an ``xarray.DataArray``.

    The array shares the signals' memory (no copy): writing into it changes
    the scan or dataset, and it keeps its owner alive.

    Parameters
    ----------
    source : SAMScan or SAMDataset
        A scan (a lazily opened one is loaded) or a dataset.
    cube : int, optional
        With a dataset, the cube to return (0 <= cube < number of cubes);
        required for a dataset, not accepted for a scan.

    Returns
    -------
    xarray.DataArray
        Dims ``("line", "column", "time")``, grid line 0 first (the layout
        of ``SAMScan.image``: draw it with ``yincrease=False``, as ``imshow``
        draws the image).  Coordinates ``line`` and ``column`` in um (grid
        index times the lateral resolution), ``time`` in ns (the time of each
        sample: ``tzero + k * 1000 / samplerate``) for a scan, or the sample
        index for a dataset cube (a dataset stores no sampling rate).
        ``label`` is a ``(line, column)`` coordinate with CF ``flag_values``
        and ``flag_meanings`` when labels exist.  A scan with start indices
        (a gated scan) adds ``start`` and ``start_time`` (ns): the axis of
        A-scan (l, c) is ``time + start_time[l, c]``, as ``scan.time(i)``.
        Every variable and coordinate carries ``units`` and ``long_name``;
        the attributes hold the header fields and extra metadata of a scan
        (booleans as 0/1, lists and dicts as JSON text), or the cube's
        number, resolution, original scan length and padding value, so
        ``to_netcdf`` works with the h5netcdf and scipy engines.

    Raises
    ------
    ImportError
        When xarray is not installed.
    IndexError
        For a cube outside the dataset.
    ValueError
        When the signals do not match the grid ("Data mismatch with header.").
    """
    _require_xarray()
    if isinstance(source, SAMScan):
        if cube is not None:
            raise TypeError("to_xarray: cube applies to a SAMDataset, not to a SAMScan")
        return _scan_array(source)
    if isinstance(source, SAMDataset):
        if cube is None:
            raise TypeError("to_xarray: a SAMDataset needs cube=<index of the cube>")
        return _cube_array(source, cube)
    raise TypeError(f"to_xarray: expected a SAMScan or a SAMDataset, got {type(source).__name__}")


def _netcdf_attr(value: Any) -> Any:
    """An attribute value both netCDF engines store: bools as 0/1, integers as
    int32 where they fit (netCDF-3 has no 64-bit integers), lists and dicts as
    JSON text."""
    if isinstance(value, (bool, np.bool_)):
        return np.int8(value)
    if isinstance(value, (int, np.integer)):
        return np.int32(value) if -2**31 <= int(value) < 2**31 else float(value)
    if isinstance(value, (list, tuple, dict)):
        return json.dumps(value)
    return value


def _label_attrs(names: list[str]) -> dict[str, Any]:
    """CF flag attributes of a label coordinate: -1 unlabeled, then the names by value."""
    meanings = ["unlabeled"] + [name.strip().replace(" ", "_") or f"label{k}" for k, name in enumerate(names)]
    return {"long_name": "class label", "units": "1", "flag_values": np.arange(-1, len(names), dtype=np.int8),
            "flag_meanings": " ".join(meanings)}


def _grid_coords(nlines: int, cols: int, resolution: float) -> dict[str, Any]:
    return {
        "line": ("line", np.arange(nlines) * resolution,
                 {"units": "um", "long_name": "line position (grid line times the resolution)"}),
        "column": ("column", np.arange(cols) * resolution,
                   {"units": "um", "long_name": "column position (grid column times the resolution)"}),
    }


def _scan_array(scan: SAMScan) -> xarray.DataArray:
    import xarray

    # One consistent state even while another thread rotates or mirrors the scan.
    header, data, labels, starts, label_names = scan._parts()
    nlines, cols, scanlen = header.nlines, header.scanspline, header.scanlen
    if data.shape != (nlines * cols, scanlen):
        raise ValueError("Data mismatch with header.")
    times = header.time(0, scanlen)  # refuses a sampling rate that gives no time axis
    period = 1000.0 / header.samplerate
    coords: dict[str, Any] = _grid_coords(nlines, cols, header.resolution)
    coords["time"] = ("time", times, {"units": "ns", "long_name": "time of the sample (of an unshifted A-scan)"})
    coords["label"] = (("line", "column"), labels.reshape(nlines, cols), _label_attrs(label_names))
    if starts is not None and starts.size == nlines * cols:
        grid_starts = starts.reshape(nlines, cols).astype(np.int32)
        coords["start"] = (("line", "column"), grid_starts,
                           {"units": "1", "long_name": "index of the A-scan's first sample in the acquired signal "
                                                        "(-1: not aligned)"})
        # The axis of A-scan (l, c) is time + start_time[l, c], as scan.time(i) gives it.
        coords["start_time"] = (("line", "column"), np.where(grid_starts > 0, grid_starts, 0) * period,
                                {"units": "ns", "long_name": "shift of the A-scan's time axis: add to time"})
    attrs: dict[str, Any] = {key: _netcdf_attr(value) for key, value in header.to_json().items()}
    attrs["label_names"] = json.dumps(label_names)  # exact names; flag_meanings cannot hold spaces
    attrs["long_name"] = "A-scan sample"
    attrs["units"] = "1"
    if scan.path:
        attrs["path"] = scan.path
    return xarray.DataArray(data.reshape(nlines, cols, scanlen), dims=("line", "column", "time"), coords=coords,
                            attrs=attrs, name="signal")


def _cube_array(dataset: SAMDataset, cube: int) -> xarray.DataArray:
    import xarray

    shapes = dataset.cube_shapes
    if not 0 <= cube < len(shapes):
        raise IndexError("cube index out of range")
    offset = sum(nlines * cols for nlines, cols in shapes[:cube])
    nlines, cols = shapes[cube]
    if offset + nlines * cols > dataset.num_samples:
        raise ValueError("Data mismatch with header.")
    # A dataset opened lazily stays so: only the cube's rows are read from the file.
    rows = dataset.X[offset:offset + nlines * cols] if dataset.loaded else \
        dataset.read_rows(np.arange(offset, offset + nlines * cols, dtype=np.int64))
    resolution = dataset.cube_resolutions[cube]
    coords: dict[str, Any] = _grid_coords(nlines, cols, resolution)
    coords["time"] = ("time", np.arange(dataset.maxlen), {"units": "1", "long_name": "sample index"})
    attrs: dict[str, Any] = {"cube": np.int32(cube), "resolution": float(resolution),
                             "scanlen": np.int32(dataset.scanlens[cube]), "pad_value": float(dataset.pad_value),
                             "long_name": "A-scan sample", "units": "1"}
    labels = dataset.labels
    if labels is not None:
        coords["label"] = (("line", "column"), labels.labels[offset:offset + nlines * cols].reshape(nlines, cols),
                           _label_attrs(labels.label_names))
        attrs["label_names"] = json.dumps(labels.label_names)
    return xarray.DataArray(rows.reshape(nlines, cols, dataset.maxlen), dims=("line", "column", "time"),
                            coords=coords, attrs=attrs, name="signal")
