"""Scanning acoustic microscopy acquisitions for Python.

The compiled module ``_orvane`` does the work; this package re-exports its
classes and submodules and holds the integrations built on them: the
``orvane`` command line (:mod:`orvane.cli`) and :func:`to_xarray`.
"""

from _orvane import (
    SAMDataset,
    SAMHeader,
    SAMLabels,
    SAMScan,
    __version__,
    io,
    merge_labels,
    preprocessing,
    utils,
)

from orvane._xarray import to_xarray

__all__ = [
    "SAMDataset",
    "SAMHeader",
    "SAMLabels",
    "SAMScan",
    "__version__",
    "io",
    "merge_labels",
    "preprocessing",
    "to_xarray",
    "utils",
]
