"""A fitted model's predictions for every A-scan of a scan or dataset, and their storage.

:func:`predict` runs a scikit-learn estimator (``predict_proba``) or a
``torch.nn.Module`` (logits) over the A-scans as float32 rows, exactly as a
dataset's ``X`` holds them (the int8 values cast), in row blocks: a lazily
opened scan or dataset is read block by block and never loaded whole.  The
result, :class:`Predictions`, is kept beside the labels of a ``.h5sam`` or
``.h5samd`` file in its own group ``predictions/<name>`` (several named sets
per file); labels are never written by it::

    pred = orvane.predict(pipeline, "part.h5sam", name="hgb-v1")
    orvane.io.write_predictions("part.h5sam", pred)
    again = orvane.io.read_predictions("part.h5sam", "hgb-v1")

``uncertainty`` is one minus the margin between the two most probable
classes: 0 for a sure prediction, 1 when the two best are tied.
"""

from __future__ import annotations

import datetime
import hashlib
import io as _bytes_io
import json
import os
import pickle
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

import _orvane

__all__ = ["Predictions", "predict", "prediction_names", "read_predictions", "write_predictions"]

#: How ``uncertainty`` is computed, as stored with every set.
UNCERTAINTY = "1 - (p_best - p_second)"

_Rows = _orvane.SAMScan | _orvane.SAMDataset

# Rows per block when the caller gives no batch size: about 16 MiB of float32 rows.
_BLOCK_BYTES = 16 << 20


@dataclass(frozen=True, eq=False)
class Predictions:
    """A model's class probabilities for every signal (row), with the winning class in a label space.

    Attributes
    ----------
    name : str
        The set's name in a file (``predictions/<name>``).
    probabilities : ndarray of float32, shape (signals, classes)
        The model's probability of each class.
    classes : list of str
        The class names, one per column of ``probabilities``.
    predicted : ndarray of int8, shape (signals,)
        The most probable class as a code into ``label_names``.
    label_names : list of str
        The scan's label names followed by the class names it lacked.
    score : ndarray of float32
        The winning probability.
    uncertainty : ndarray of float32
        ``1 - (p_best - p_second)``: 0 when sure, 1 when the two best classes tie.
    model : dict
        ``name``, ``digest`` (SHA-256 of its serialised form), ``library_version``, ``created_utc``,
        ``input`` and ``steps`` (the features/preprocessing it used), ``uncertainty``.
    """

    name: str
    probabilities: npt.NDArray[np.float32]
    classes: list[str]
    predicted: npt.NDArray[np.int8]
    label_names: list[str]
    score: npt.NDArray[np.float32]
    uncertainty: npt.NDArray[np.float32]
    model: dict[str, Any] = field(default_factory=dict)

    def __len__(self) -> int:
        return int(self.probabilities.shape[0])

    def __repr__(self) -> str:
        return (f"<Predictions {self.name!r}: {len(self)} signals, classes {self.classes}, "
                f"model {self.model.get('name', '?')}>")

    def _fields(self) -> dict[str, object]:
        """The arrays, names and model JSON the library stores."""
        return {
            "probabilities": np.ascontiguousarray(self.probabilities, dtype=np.float32),
            "classes": [str(c) for c in self.classes],
            "predicted": np.ascontiguousarray(self.predicted, dtype=np.int8),
            "label_names": [str(n) for n in self.label_names],
            "score": np.ascontiguousarray(self.score, dtype=np.float32),
            "uncertainty": np.ascontiguousarray(self.uncertainty, dtype=np.float32),
            "model_json": json.dumps(self.model, sort_keys=True),
        }

    @classmethod
    def _from_fields(cls, name: str, fields: dict[str, Any]) -> Predictions:
        return cls(name=name, probabilities=fields["probabilities"], classes=list(fields["classes"]),
                   predicted=fields["predicted"], label_names=list(fields["label_names"]),
                   score=fields["score"], uncertainty=fields["uncertainty"],
                   model=json.loads(fields["model_json"]))


# ---- the rows -------------------------------------------------------------------------


def _open(source: object) -> tuple[_Rows, bool]:
    """The scan or dataset to read and whether this call opened it (and must close it)."""
    if isinstance(source, (_orvane.SAMScan, _orvane.SAMDataset)):
        return source, False
    if isinstance(source, (str, os.PathLike)):
        kind = _orvane.io.file_kind(source)
        if kind == "h5sam":
            return _orvane.SAMScan(source, mmap=True), True
        if kind == "h5samd":
            return _orvane.SAMDataset.load(source, mmap=True), True
        raise ValueError(f"predict reads .h5sam and .h5samd files, not {os.fspath(source)!r}")
    raise TypeError(f"predict takes a SAMScan, a SAMDataset or a path, not {type(source).__name__}")


def _row_width(data: _Rows) -> int:
    if isinstance(data, _orvane.SAMScan):
        return max(int(data.scanlen), 1)
    return max(int(data.maxlen), 1)


def _blocks(data: _Rows, batch_size: int) -> Iterator[npt.NDArray[np.float32]]:
    """The rows of ``data`` as float32 blocks of at most ``batch_size`` rows, read from disk when lazy."""
    total = len(data)
    for first in range(0, total, batch_size):
        count = min(batch_size, total - first)
        if isinstance(data, _orvane.SAMScan):
            yield data.read_rows(first, count).astype(np.float32)
        else:
            yield data.read_rows(np.arange(first, first + count, dtype=np.int64))


def _label_names(data: _Rows) -> list[str]:
    if isinstance(data, _orvane.SAMScan):
        return list(data.samlabels.label_names)
    return list(data.dataset_label_names)


# ---- the models ------------------------------------------------------------------------


def _is_torch_module(model: object) -> bool:
    return any(f"{kind.__module__}.{kind.__name__}" == "torch.nn.modules.module.Module"
               for kind in type(model).__mro__)


def _class_names(raw: list[object], label_names: list[str]) -> list[str]:
    """Class names of a model's classes: names as they are, integer codes named by the label space."""
    names = []
    for value in raw:
        if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and 0 <= int(value) < len(label_names):
            names.append(label_names[int(value)])
        else:
            names.append(str(value))
    return names


def _digest(payload: bytes) -> str:
    return "sha256:" + hashlib.sha256(payload).hexdigest()


class _SklearnRunner:
    def __init__(self, model: Any) -> None:
        if not callable(getattr(model, "predict_proba", None)):
            raise TypeError(f"{type(model).__name__} has no predict_proba: predict needs class probabilities")
        if not hasattr(model, "classes_"):
            raise ValueError(f"{type(model).__name__} is not fitted (it has no classes_)")
        self.model = model
        self.raw_classes: list[object] | None = list(model.classes_)

    def __call__(self, rows: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        return np.asarray(self.model.predict_proba(rows), dtype=np.float32)

    def describe(self) -> dict[str, Any]:
        steps = getattr(self.model, "steps", None)
        return {
            "kind": "scikit-learn",
            "name": type(self.model).__name__,
            "digest": _digest(pickle.dumps(self.model, protocol=pickle.HIGHEST_PROTOCOL)),
            "steps": [f"{step}: {estimator!r}" for step, estimator in steps] if steps else [repr(self.model)],
        }


class _TorchRunner:
    def __init__(self, model: Any) -> None:
        import torch

        self.torch = torch
        self.model = model
        self.raw_classes: list[object] | None = (list(model.classes) if hasattr(model, "classes") else None)

    def __call__(self, rows: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        torch = self.torch
        parameter = next(self.model.parameters(), None)
        device = parameter.device if parameter is not None else torch.device("cpu")
        logits = self.model(torch.from_numpy(rows).to(device))
        if logits.ndim != 2 or logits.shape[0] != rows.shape[0]:
            raise ValueError(f"the module returned logits of shape {tuple(logits.shape)} for a batch of "
                             f"{rows.shape[0]} A-scans; expected (batch, classes)")
        probabilities: npt.NDArray[np.float32] = torch.softmax(logits.float(), dim=1).cpu().numpy()
        return probabilities.astype(np.float32, copy=False)

    def describe(self) -> dict[str, Any]:
        buffer = _bytes_io.BytesIO()
        self.torch.save(self.model.state_dict(), buffer)
        return {"kind": "torch", "name": type(self.model).__name__, "digest": _digest(buffer.getvalue()),
                "steps": [repr(self.model)]}


def _margin_uncertainty(probabilities: npt.NDArray[np.float32]) -> tuple[npt.NDArray[np.float32], ...]:
    """(winning column, its probability, 1 - margin between the two best) of each row."""
    best = np.argmax(probabilities, axis=1)
    score = probabilities[np.arange(len(best)), best].astype(np.float32)
    if probabilities.shape[1] < 2:
        return best, score, (1.0 - score).astype(np.float32)
    top_two = np.partition(probabilities, -2, axis=1)[:, -2:]
    margin = top_two[:, 1] - top_two[:, 0]
    return best, score, np.clip(1.0 - margin, 0.0, 1.0).astype(np.float32)


def _label_space(classes: list[str], label_names: list[str]) -> tuple[list[str], npt.NDArray[np.int8]]:
    """The label names extended by the classes they lack, and each class's code among them."""
    names = list(label_names)
    for name in classes:
        if name not in names:
            names.append(name)
    if len(names) > 128:
        raise ValueError(f"the scan's labels and the model's classes make {len(names)} names; "
                         "int8 label codes name at most 128")
    return names, np.array([names.index(name) for name in classes], dtype=np.int8)


def predict(model: Any, scan_or_path: object, *, name: str = "default", batch_size: int | None = None,
            progress: Callable[[int, int], object] | None = None) -> Predictions:
    """Class probabilities of every A-scan of a scan, a dataset or a file, from a fitted model.

    Parameters
    ----------
    model : scikit-learn estimator or torch.nn.Module
        A fitted estimator or pipeline with ``predict_proba`` that takes A-scans as float32 rows (as
        ``orvane.sklearn``'s transformers do), or a module mapping a float32 batch (batch, samples) of
        A-scans to logits (batch, classes); it runs in eval mode without gradients, on the library's thread
        limit, and is put back in its former mode afterwards.  A module's ``classes`` attribute names its
        outputs; otherwise output *j* is label code *j* of the scan.
    scan_or_path : SAMScan, SAMDataset, str or os.PathLike
        The A-scans: a scan (its signals), a dataset (its rows, padded as ``X`` holds them), or a ``.h5sam`` /
        ``.h5samd`` path opened lazily for this call.  Lazy objects are read in blocks and stay lazy.
    name : str, optional
        The set's name when stored (``predictions/<name>``).
    batch_size : int, optional
        Rows per block handed to the model; by default about 16 MiB of float32 rows.
    progress : callable, optional
        Called as ``progress(done, total)`` in rows after each block.

    Returns
    -------
    Predictions
        Integer class codes of a scikit-learn model name the scan's labels (code *k* is
        ``label_names[k]``); class names the scan lacks are added to ``label_names``.
    """
    _orvane.io._check_prediction_name(name)
    if batch_size is not None and (isinstance(batch_size, bool) or int(batch_size) != batch_size or batch_size < 1):
        raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}")
    torch_model = _is_torch_module(model)
    runner: _SklearnRunner | _TorchRunner = _TorchRunner(model) if torch_model else _SklearnRunner(model)
    data, opened = _open(scan_or_path)
    try:
        label_names = _label_names(data)
        rows = batch_size or max(1, _BLOCK_BYTES // (4 * _row_width(data)))
        probabilities = _run(runner, data, int(rows), progress)
    finally:
        if opened and isinstance(data, _orvane.SAMScan):
            data.close()  # a lazily opened dataset releases its file when it is dropped
    raw: list[object] = (runner.raw_classes if runner.raw_classes is not None
                         else list(range(probabilities.shape[1])))
    if len(raw) != probabilities.shape[1]:
        raise ValueError(f"the model names {len(raw)} classes but gave {probabilities.shape[1]} probabilities per row")
    classes = _class_names(raw, label_names)
    label_space, codes = _label_space(classes, label_names)
    best, score, uncertainty = _margin_uncertainty(probabilities)
    predicted = codes[best] if len(best) else np.empty(0, np.int8)
    described = runner.describe()
    described.update({
        "library_version": _orvane.__version__,
        "created_utc": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "input": "float32 A-scans, the int8 samples cast (as a dataset's X)",
        "uncertainty": UNCERTAINTY,
    })
    return Predictions(name=name, probabilities=probabilities, classes=classes, predicted=predicted,
                       label_names=label_space, score=score, uncertainty=uncertainty, model=described)


def _run(runner: _SklearnRunner | _TorchRunner, data: _Rows, batch_size: int,
         progress: Callable[[int, int], object] | None) -> npt.NDArray[np.float32]:
    """The model's probabilities over every row, block by block, into one float32 matrix."""
    total = len(data)
    out: npt.NDArray[np.float32] | None = None
    done = 0
    with _model_context(runner):
        for block in _blocks(data, batch_size):
            result = runner(block)
            if result.ndim != 2 or result.shape[0] != block.shape[0]:
                raise ValueError(f"the model gave probabilities of shape {result.shape} for {block.shape[0]} rows")
            if out is None:
                out = np.empty((total, result.shape[1]), np.float32)
            out[done:done + len(block)] = result
            done += len(block)
            if progress is not None:
                progress(done, total)
    if out is None:
        width = len(runner.raw_classes) if runner.raw_classes is not None else 0
        out = np.empty((0, width), np.float32)
    return out


class _model_context:
    """The library's thread limit for the model's thread pools, and eval mode without gradients for a torch module."""

    def __init__(self, runner: _SklearnRunner | _TorchRunner) -> None:
        self.runner = runner

    def __enter__(self) -> None:
        threads = max(1, int(_orvane.get_num_threads()))
        if not isinstance(self.runner, _TorchRunner):
            from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]  # comes with scikit-learn

            self.limits = threadpool_limits(limits=threads)
            return
        torch, model = self.runner.torch, self.runner.model
        self.training = model.training
        self.threads = torch.get_num_threads()
        torch.set_num_threads(threads)
        self.no_grad = torch.inference_mode()
        self.no_grad.__enter__()
        model.eval()

    def __exit__(self, *exc: object) -> None:
        if not isinstance(self.runner, _TorchRunner):
            self.limits.restore_original_limits()
            return
        torch, model = self.runner.torch, self.runner.model
        self.no_grad.__exit__(*exc)
        model.train(self.training)
        torch.set_num_threads(self.threads)


# ---- storage -------------------------------------------------------------------------


def write_predictions(path: str | os.PathLike[str], predictions: Predictions) -> None:
    """Store ``predictions`` as ``predictions/<name>`` of a ``.h5sam`` or ``.h5samd`` file.

    A set of the same name is replaced; other sets, the labels and everything else in the file are kept
    as stored.  The file is rewritten atomically under the writers' lock, and its rows must be the
    predictions' rows (ValueError otherwise, nothing written).
    """
    _orvane.io._write_predictions(path, predictions.name, predictions._fields())


def read_predictions(path: str | os.PathLike[str], name: str = "default") -> Predictions:
    """The set ``predictions/<name>`` of a ``.h5sam`` or ``.h5samd`` file (RuntimeError when missing)."""
    return Predictions._from_fields(name, _orvane.io._read_predictions(path, name))


def prediction_names(path: str | os.PathLike[str]) -> list[str]:
    """The names of the prediction sets a ``.h5sam`` or ``.h5samd`` file keeps, sorted."""
    return list(_orvane.io._prediction_names(path))


# ---- on SAMScan ----------------------------------------------------------------------


def _no_source(scan: _orvane.SAMScan) -> ValueError:
    return ValueError("this scan is not the file it was read from (built from data, copied, transformed, "
                      "rebuilt from a dataset, or the file changed on disk): use orvane.io.read_predictions "
                      "or orvane.io.write_predictions with a path")


def save_predictions(self: _orvane.SAMScan, predictions: Predictions) -> None:
    """Store ``predictions`` in the file this scan was read from (``source_file``), beside its labels.

    Only a scan that still is its file may write to it: ValueError for a scan built from data, a copy, a
    transformed scan, a cube rebuilt from a dataset, or when the file changed on disk since it was read.
    The scan keeps its source file; labels on disk are untouched.
    """
    self._save_predictions(predictions.name, predictions._fields())


def scan_predictions(self: _orvane.SAMScan, name: str = "default") -> Predictions:
    """The prediction set ``name`` stored in this scan's ``source_file`` (ValueError when it has none)."""
    source = self.source_file
    if source is None:
        raise _no_source(self)
    return read_predictions(source, name)


def scan_prediction_names(self: _orvane.SAMScan) -> list[str]:
    """The names of the prediction sets stored in this scan's ``source_file``; empty without one."""
    source = self.source_file
    return [] if source is None else prediction_names(source)
