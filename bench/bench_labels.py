"""Label encodings and compaction on a large label array versus numpy equivalents."""

import numpy as np

import _orvane
from harness import compare

N = 4_000_000


def numpy_to_binary(values, positive):
    out = np.where(values == -1, np.int8(-1), np.int8(0))
    out[values == positive] = 1
    return out


def numpy_distribution(values, names):
    found, counts = np.unique(values, return_counts=True)
    pairs = {}
    for v, c in zip(found.tolist(), counts.tolist(), strict=True):
        name = "unlabeled" if v == -1 else "healthy" if v == 0 else names[v] if v < len(names) else f"label{v}"
        pairs[name] = c
    return dict(sorted(pairs.items()))


def numpy_one_hot(values):
    k = int(np.count_nonzero(np.unique(values) >= 0))
    out = np.zeros((values.size, max(k, 1)), dtype=np.float32)
    rows = np.flatnonzero((values >= 0) & (values < k))
    out[rows, values[rows]] = 1.0
    return out


def numpy_clean(values):
    classes = np.unique(values[values != -1])
    table = np.arange(-128, 128, dtype=np.int8)
    table[(classes[classes != 0].astype(np.int16) + 128)] = np.arange(1, np.count_nonzero(classes != 0) + 1)
    values[:] = table[values.astype(np.int16) + 128]


def main() -> None:
    rng = np.random.default_rng(0)
    values = rng.integers(-1, 6, N).astype(np.int8)
    names = ["healthy", "a", "b", "c", "d", "e"]
    labels = _orvane.SAMLabels(values, names)

    compare(f"labels.to_binary ({N})", lambda: labels.to_binary(3), lambda: numpy_to_binary(values, 3),
            peer_name="numpy")
    compare(f"labels.class_distribution ({N})", labels.class_distribution,
            lambda: numpy_distribution(values, names), peer_name="numpy")
    compare(f"labels.to_one_hot ({N})", labels.to_one_hot, lambda: numpy_one_hot(values), peer_name="numpy")
    compare(f"labels._labeled_mask ({N})", labels._labeled_mask, lambda: (values != -1).view(np.uint8),
            peer_name="numpy")
    spread = (values.astype(np.int16) * 7).clip(-1, 127).astype(np.int8)
    compare(f"labels.clean_labels ({N})", lambda: _orvane.SAMLabels(spread).clean_labels(),
            lambda: numpy_clean(spread.copy()), peer_name="numpy")
    compare(f"SAMLabels(int8 ndarray) ({N})", lambda: _orvane.SAMLabels(values),
            lambda: np.array(values, dtype=np.int8, copy=True), peer_name="numpy")
