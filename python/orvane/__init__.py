"""Scanning acoustic microscopy acquisitions for Python.

The compiled module ``_orvane`` does the work; this package re-exports its
classes and submodules and holds the integrations built on them.
"""

from _orvane import SAMDataset, SAMHeader, SAMLabels, SAMScan, io, merge_labels, preprocessing, utils

__all__ = ["SAMDataset", "SAMHeader", "SAMLabels", "SAMScan", "io", "merge_labels", "preprocessing", "utils"]
