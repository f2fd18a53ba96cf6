"""Scans and dataset cubes as labelled ``xarray.DataArray`` objects."""

from __future__ import annotations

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
        Dims ``("line", "column", "time")``.  Coordinates ``line`` and
        ``column`` in um (grid index times the lateral resolution), ``time``
        in ns (the time of each sample: ``tzero + k * 1000 / samplerate``)
        for a scan, or the sample index for a dataset cube (a dataset stores
        no sampling rate).  ``label`` is a ``(line, column)`` coordinate when
        labels exist, and so is ``start`` for a scan with start indices.  The
        attributes hold the header fields and extra metadata of a scan, or
        the cube's number, resolution, original scan length and padding value.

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


def _scan_array(scan: SAMScan) -> xarray.DataArray:
    import xarray

    # One consistent state even while another thread rotates or mirrors the scan.
    header, data, labels, starts, label_names = scan._parts()
    nlines, cols, scanlen = header.nlines, header.scanspline, header.scanlen
    if data.shape != (nlines * cols, scanlen):
        raise ValueError("Data mismatch with header.")
    times = header.time(0, scanlen)  # refuses a sampling rate that gives no time axis
    coords: dict[str, Any] = {
        "line": ("line", np.arange(nlines) * header.resolution, {"units": "um"}),
        "column": ("column", np.arange(cols) * header.resolution, {"units": "um"}),
        "time": ("time", times, {"units": "ns"}),
        "label": (("line", "column"), labels.reshape(nlines, cols)),
    }
    if starts is not None and starts.size == nlines * cols:
        coords["start"] = (("line", "column"), starts.reshape(nlines, cols))
    attrs: dict[str, Any] = dict(header.to_json())
    attrs["label_names"] = label_names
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
    rows = dataset.X[offset:offset + nlines * cols]
    if rows.shape[0] != nlines * cols:
        raise ValueError("Data mismatch with header.")
    resolution = dataset.cube_resolutions[cube]
    coords: dict[str, Any] = {
        "line": ("line", np.arange(nlines) * resolution, {"units": "um"}),
        "column": ("column", np.arange(cols) * resolution, {"units": "um"}),
        "time": ("time", np.arange(dataset.maxlen), {"units": "sample"}),
    }
    attrs: dict[str, Any] = {"cube": cube, "resolution": resolution, "scanlen": dataset.scanlens[cube],
                             "pad_value": dataset.pad_value}
    labels = dataset.labels
    if labels is not None:
        coords["label"] = (("line", "column"), labels.labels[offset:offset + nlines * cols].reshape(nlines, cols))
        attrs["label_names"] = labels.label_names
    return xarray.DataArray(rows.reshape(nlines, cols, dataset.maxlen), dims=("line", "column", "time"),
                        coords=coords, attrs=attrs, name="signal")
