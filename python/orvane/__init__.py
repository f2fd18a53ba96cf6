"""Scanning acoustic microscopy acquisitions for Python.

The compiled module ``_orvane`` does the work; this package re-exports its
classes and submodules and holds the integrations built on them: the
``orvane`` command line (:mod:`orvane.cli`), :func:`to_xarray`,
``SAMDataset.to_zarr`` (an export to a zarr store), the
browser viewer :func:`view` (its web stack is imported only when it starts),
and the optional modules :mod:`orvane.dask`, :mod:`orvane.sklearn`
(scikit-learn transformers) and :mod:`orvane.torch` (PyTorch datasets),
imported on their own so that their packages are needed only where they are
used.
"""

from _orvane import (
    SAMDataset,
    SAMHeader,
    SAMLabels,
    SAMScan,
    __version__,
    get_num_threads,
    io,
    merge_labels,
    preprocessing,
    set_num_threads,
    utils,
)
from orvane import instruments as _instruments
from orvane import predictions as _predict
from orvane._xarray import to_xarray
from orvane._zarr import to_zarr as _to_zarr
from orvane.predictions import Predictions
from orvane.view import ViewerHandle, view

# Instruments' files (orvane.instruments) join the io submodule and SAMScan, and
# one door opens every file kind.
for _name in ("read_nde", "nde_contents", "read_raw"):
    setattr(io, _name, getattr(_instruments, _name))
setattr(SAMScan, "to_nde", _instruments.to_nde)  # noqa: B010
open = _instruments.open  # noqa: A001
# The export is pure Python over the module's reads; it is offered as a method.
SAMDataset.to_zarr = _to_zarr  # type: ignore[method-assign,assignment]
# Predictions are kept beside the labels: the io submodule reads and writes them, a scan saves its own.
for _name in ("write_predictions", "read_predictions", "prediction_names"):
    setattr(io, _name, getattr(_predict, _name))
setattr(SAMScan, "save_predictions", _predict.save_predictions)  # noqa: B010
setattr(SAMScan, "predictions", _predict.scan_predictions)  # noqa: B010
setattr(SAMScan, "prediction_names", property(_predict.scan_prediction_names))  # noqa: B010
predict = _predict.predict

__all__ = [
    "Predictions",
    "SAMDataset",
    "SAMHeader",
    "SAMLabels",
    "SAMScan",
    "ViewerHandle",
    "__version__",
    "get_num_threads",
    "io",
    "merge_labels",
    "open",
    "predict",
    "preprocessing",
    "set_num_threads",
    "to_xarray",
    "utils",
    "view",
]
