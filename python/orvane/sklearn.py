"""scikit-learn transformers over A-scan rows, built on the library's kernels.

:class:`Preprocess` applies one ``orvane.preprocessing`` strategy to every row
(or, with "standardize", scales each time sample by statistics fitted on the
training rows only); :class:`SpectralFeatures` and :class:`EchoFeatures`
compute the per-row features of ``SAMDataset.transform``. They take and
return float32 matrices of one signal per row, are stateless but for
"standardize" (``fit`` checks the parameters and records the width) and fit
into a ``Pipeline``; split by acquisition with
``GroupKFold`` and ``groups=dataset.groups`` so that no cube lies on both
sides::

    from sklearn.model_selection import GroupKFold, cross_val_score
    from sklearn.pipeline import make_pipeline
    pipe = make_pipeline(Preprocess("normalize", mode="zscore"), SpectralFeatures(), LogisticRegression())
    cross_val_score(pipe, ds.X, ds.labels.labels, groups=ds.groups, cv=GroupKFold(3))

scikit-learn is optional: ``pip install 'orvane[sklearn]'``.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _orvane

try:
    from sklearn.base import BaseEstimator, TransformerMixin
    from sklearn.utils.validation import check_is_fitted, validate_data
except ImportError as error:  # pragma: no cover - exercised only without scikit-learn
    raise ImportError("orvane.sklearn needs the optional package scikit-learn: "
                      "pip install 'orvane[sklearn]'") from error

__all__ = ["EchoFeatures", "Preprocess", "SpectralFeatures"]

STANDARDIZE = "standardize"

Float32Matrix = npt.NDArray[np.float32]


def _strategies() -> list[str]:
    return sorted(name for name in dir(_orvane.preprocessing) if not name.startswith("_"))


def _split_top_level(text: str) -> list[str]:
    """``text`` cut at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [part for part in parts if part]


def _keywords_of(function: Callable[..., Any]) -> tuple[list[str], list[str]]:
    """The (required, accepted) keywords of a preprocessing function, besides its data and ``out``."""
    signature = function.__nb_signature__[0][0]  # type: ignore[attr-defined]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    required, accepted = [], []
    for parameter in _split_top_level(inside)[1:]:  # the first is the data
        name = parameter.split(":")[0].split("=")[0].strip()
        if name in ("*", "/", "out"):
            continue
        accepted.append(name)
        if "=" not in parameter:
            required.append(name)
    return required, accepted


class _RowTransformer(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """A stateless transformer of float32 rows: subclasses define ``_apply``."""

    def _apply(self, X: Float32Matrix) -> Float32Matrix:
        raise NotImplementedError

    def fit(self, X: npt.ArrayLike, y: object = None) -> _RowTransformer:
        """Check the parameters on the first row; record the width."""
        rows: Float32Matrix = validate_data(self, X, dtype=np.float32, order="C", reset=True)
        self._apply(rows[:1])
        return self

    def transform(self, X: npt.ArrayLike) -> Float32Matrix:
        """The transformed rows of ``X`` (converted to float32), as a new matrix."""
        check_is_fitted(self, "n_features_in_")
        rows: Float32Matrix = validate_data(self, X, dtype=np.float32, order="C", reset=False)
        return self._apply(rows)


class Preprocess(_RowTransformer):
    """One preprocessing strategy applied to every row, as ``SAMDataset.preprocess`` does.

    Parameters
    ----------
    strategy : str
        The name of an ``orvane.preprocessing`` function: 'lp', 'bp', 'normalize', 'savgol',
        'medfilt', 'gate', 'detrend', 'envelope' or 'moving_average'; or 'standardize': each time
        sample (column) minus its mean, over its standard deviation, both fitted on the rows
        ``fit`` is given (a column without spread is only centred), as ``StandardScaler`` does;
        ``SAMDataset.stats(train_indices)`` gives the same statistics without loading ``X``.
    cutoff, cutoff_low, cutoff_high, fs, mode, window_length, polyorder, kernel_size, start, end, window
        That function's keywords (frequencies in Hz); only those the strategy takes may be set,
        the others stay None and the function's defaults apply.

    ``fit`` checks the strategy and its keywords on one row (ValueError naming what is wrong);
    ``transform`` returns a new float32 matrix (narrower after 'gate').
    """

    def __init__(self, strategy: str, *, cutoff: float | None = None, cutoff_low: float | None = None,
                 cutoff_high: float | None = None, fs: float | None = None, mode: str | None = None,
                 window_length: int | None = None, polyorder: int | None = None, kernel_size: int | None = None,
                 start: int | None = None, end: int | None = None, window: int | None = None) -> None:
        self.strategy = strategy
        self.cutoff = cutoff
        self.cutoff_low = cutoff_low
        self.cutoff_high = cutoff_high
        self.fs = fs
        self.mode = mode
        self.window_length = window_length
        self.polyorder = polyorder
        self.kernel_size = kernel_size
        self.start = start
        self.end = end
        self.window = window

    def fit(self, X: npt.ArrayLike, y: object = None) -> Preprocess:
        """Check the strategy and keywords on the first row; for 'standardize', fit the statistics of ``X``'s rows."""
        if self.strategy != STANDARDIZE:
            super().fit(X, y)
            return self
        if self._keywords():
            raise ValueError(f"Strategy 'standardize' takes no keywords, got {sorted(self._keywords())}.")
        rows: Float32Matrix = validate_data(self, X, dtype=np.float32, order="C", reset=True)
        self.mean_ = rows.mean(axis=0, dtype=np.float64)
        spread = rows.std(axis=0, dtype=np.float64)
        self.scale_ = np.where(spread > 0.0, spread, 1.0)
        return self

    def _function(self) -> Callable[..., Float32Matrix]:
        if self.strategy not in _strategies():
            raise ValueError(f"Unknown preprocess strategy: {self.strategy!r}. "
                             f"Choose from {', '.join(map(repr, _strategies()))}.")
        function: Callable[..., Float32Matrix] = getattr(_orvane.preprocessing, self.strategy)
        return function

    def _keywords(self) -> dict[str, Any]:
        params = self.get_params(deep=False)
        del params["strategy"]
        return {name: value for name, value in params.items() if value is not None}

    def _check_keywords(self, function: Callable[..., Float32Matrix], keywords: dict[str, Any]) -> None:
        required, accepted = _keywords_of(function)
        unknown = sorted(set(keywords) - set(accepted))
        if unknown:
            raise ValueError(f"Strategy {self.strategy!r} does not take all of {sorted(keywords)}: "
                             f"{', '.join(unknown)} {'is' if len(unknown) == 1 else 'are'} not among its keywords "
                             f"({', '.join(accepted)}).")
        missing = [name for name in required if name not in keywords]
        if missing:
            raise ValueError(f"Strategy {self.strategy!r} needs {', '.join(required)}; missing: "
                             f"{', '.join(missing)}.")

    def _apply(self, X: Float32Matrix) -> Float32Matrix:
        if self.strategy == STANDARDIZE:
            check_is_fitted(self, "mean_")
            scaled: Float32Matrix = ((X - self.mean_) / self.scale_).astype(np.float32)
            return scaled
        keywords = self._keywords()
        function = self._function()
        self._check_keywords(function, keywords)
        try:
            return function(X, **keywords)
        except TypeError as error:  # a keyword of the wrong type
            raise ValueError(f"Strategy {self.strategy!r} cannot use {keywords}: {error}") from error

    def get_feature_names_out(self, input_features: Sequence[str] | None = None) -> npt.NDArray[np.object_]:
        """The input columns the output keeps: all of them, or the gated ones after 'gate'."""
        check_is_fitted(self, "n_features_in_")
        width = int(self.n_features_in_)
        names = list(input_features) if input_features is not None else \
            list(getattr(self, "feature_names_in_", [f"x{i}" for i in range(width)]))
        out = self._apply(np.zeros((1, width), np.float32)).shape[1]
        first = (self.start or 0) if self.strategy == "gate" else 0
        return np.asarray(names[first:first + out], dtype=object)


class SpectralFeatures(_RowTransformer):
    """Per-row spectral and statistical features, computed as ``SAMDataset.transform`` computes them.

    Parameters
    ----------
    features : str or sequence of str, optional
        Names from ``SAMDataset.feature_names()`` ('centroid', 'entropy', 'flatness',
        'energy_ratio', 'kurtosis'); None: all of them, in that order.
    fs : float, optional
        Sampling rate of the rows; None takes ``transform``'s default and units.
    nperseg, noverlap, critical_freq, entropy_base : optional
        As for ``SAMDataset.transform``; None takes its defaults.
    batch_size : int
        Rows reduced at a time.

    ``transform`` returns a float32 matrix of one column per feature.
    """

    def __init__(self, features: str | Sequence[str] | None = None, fs: float | None = None,
                 nperseg: int | None = None, noverlap: int | None = None, critical_freq: float | None = None,
                 entropy_base: float | None = None, batch_size: int = 4096) -> None:
        self.features = features
        self.fs = fs
        self.nperseg = nperseg
        self.noverlap = noverlap
        self.critical_freq = critical_freq
        self.entropy_base = entropy_base
        self.batch_size = batch_size

    def _features(self) -> str | list[str] | None:
        return self.features if self.features is None or isinstance(self.features, str) else list(self.features)

    def _apply(self, X: Float32Matrix) -> Float32Matrix:
        return _orvane.SAMDataset.features_of(X, self._features(), self.batch_size, fs=self.fs, nperseg=self.nperseg,
                                              noverlap=self.noverlap, critical_freq=self.critical_freq,
                                              entropy_base=self.entropy_base)

    def get_feature_names_out(self, input_features: Sequence[str] | None = None) -> npt.NDArray[np.object_]:
        """The names of the columns ``transform`` returns, in order."""
        check_is_fitted(self, "n_features_in_")
        return np.asarray(_orvane.SAMDataset._feature_columns(self._features()), dtype=object)


class EchoFeatures(_RowTransformer):
    """Per-row echo features inside a gate, computed as ``SAMDataset.transform`` computes them.

    Parameters
    ----------
    gate : (t0, t1), 'surface' or ('surface', t0, t1)
        The samples each row's features are taken from (see ``SAMDataset.transform``): times in
        ns from each row's first sample (rows carry no time origin), ``length`` samples from the
        surface crossing, or the samples [t0, t1] ns after it.
    features : str or sequence of str, optional
        Names from ``SAMDataset.feature_names()``; None: the echo features 'peak', 'polarity',
        'tof', 'energy', then the spectral ones of the gated samples.
    fs : float, optional
        Sampling rate of the rows in MHz; time gates and 'tof' need it.
    threshold, length, pre : optional
        The surface gates' fraction of full scale, and for gate='surface' its window length and
        samples before the crossing.
    nperseg, noverlap, critical_freq, entropy_base : optional
        For the spectral features of the gated samples, as for ``SAMDataset.transform``.
    batch_size : int
        Rows reduced at a time.

    ``transform`` returns a float32 matrix of one column per feature, named by
    ``get_feature_names_out``.
    """

    def __init__(self, gate: tuple[float, float] | tuple[str, float, float] | str = "surface",
                 features: str | Sequence[str] | None = None, fs: float | None = None,
                 threshold: float | None = None, length: int | None = None, pre: int | None = None,
                 nperseg: int | None = None, noverlap: int | None = None, critical_freq: float | None = None,
                 entropy_base: float | None = None, batch_size: int = 4096) -> None:
        self.gate = gate
        self.features = features
        self.fs = fs
        self.threshold = threshold
        self.length = length
        self.pre = pre
        self.nperseg = nperseg
        self.noverlap = noverlap
        self.critical_freq = critical_freq
        self.entropy_base = entropy_base
        self.batch_size = batch_size

    def _features(self) -> str | list[str] | None:
        return self.features if self.features is None or isinstance(self.features, str) else list(self.features)

    def _params(self) -> dict[str, Any]:
        params: dict[str, Any] = self.get_params(deep=False)
        for name in ("features", "batch_size"):
            del params[name]
        params["gate"] = tuple(self.gate) if isinstance(self.gate, (list, tuple)) else self.gate
        return params

    def _apply(self, X: Float32Matrix) -> Float32Matrix:
        return _orvane.SAMDataset.features_of(X, self._features(), self.batch_size, **self._params())

    def get_feature_names_out(self, input_features: Sequence[str] | None = None) -> npt.NDArray[np.object_]:
        """The names of the computed features, in column order."""
        check_is_fitted(self, "n_features_in_")
        return np.asarray(_orvane.SAMDataset.feature_names(self._features(), **self._params()), dtype=object)
