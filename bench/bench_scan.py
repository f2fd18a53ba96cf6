"""Acquisition file I/O and C-scan reductions versus h5py and numpy.

The peer writes and reads the same layout as ours (data chunks of whole rows
up to 1 MiB, gzip level 3, the header attributes, labels and label names).
"""

import os
import tempfile

import h5py
import numpy as np

import _orvane
import numba_peers as nbp
from harness import agree, compare, traffic_limit

NLINES, COLS, SCANLEN = 128, 128, 1000


def synthetic_signals(seed: int = 0) -> np.ndarray:
    """Echo-like A-scans: a decaying tone at a random depth plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(SCANLEN, dtype=np.float32)
    depth = rng.uniform(100, 600, size=(NLINES * COLS, 1)).astype(np.float32)
    envelope = np.exp(-np.abs(t - depth) / 40.0)
    tone = np.sin(0.6 * t) * envelope * 110.0
    noise = rng.normal(0.0, 3.0, size=tone.shape)
    return np.clip(tone + noise, -128, 127).astype(np.int8)


def header() -> _orvane.SAMHeader:
    return _orvane.SAMHeader(COLS, NLINES, SCANLEN, 250.0, 1500, 10.0)


def h5py_write(path: str, data: np.ndarray, h: _orvane.SAMHeader, labels: np.ndarray, names: list) -> None:
    with h5py.File(path, "w") as f:
        attrs = f.create_group("header").attrs
        for name in ["scanspline", "nlines", "scanlen", "tzero", "downsample_factor"]:
            attrs[name] = np.int64(getattr(h, name))
        for name in ["samplerate", "resolution"]:
            attrs[name] = np.float64(getattr(h, name))
        for name in ["interpolated", "quality"]:
            attrs[name] = np.uint8(getattr(h, name))
        for name in ["mode", "transducer_in", "transducer_through", "cellid"]:
            attrs[name] = getattr(h, name)
        chunk_rows = min(data.shape[0], 1048576 // data.shape[1])
        f.create_dataset("data", data=data, chunks=(chunk_rows, data.shape[1]), compression="gzip",
                         compression_opts=3)
        f.create_dataset("labels", data=labels, chunks=(min(labels.size, 65536),), compression="gzip",
                         compression_opts=3)
        f.create_dataset("label_names", data=np.array([n.encode() for n in names]), chunks=(1,),
                         compression="gzip", compression_opts=3)


def h5py_read(path: str):
    with h5py.File(path, "r") as f:
        attrs = dict(f["header"].attrs)
        return f["data"][()], attrs, f["labels"][()], [n.decode() for n in f["label_names"][()]]


def main() -> None:
    data = synthetic_signals()
    h = header()
    labels = _orvane.SAMLabels(np.zeros(len(data), np.int8), ["healthy", "crack"])
    with tempfile.TemporaryDirectory() as folder:
        ours_path = os.path.join(folder, "ours.h5sam")
        peer_path = os.path.join(folder, "peer.h5sam")
        compare("write .h5sam 128x128x1000 int8",
                lambda: _orvane.io.write_h5sam(ours_path, data, h, labels),
                lambda: h5py_write(peer_path, data, h, labels.labels, labels.label_names), peer_name="h5py")
        compare("read .h5sam 128x128x1000 int8", lambda: _orvane.io.read_h5sam(ours_path),
                lambda: h5py_read(peer_path), peer_name="h5py")
        scan = _orvane.SAMScan(ours_path)

    nbp.compile_all()
    shape = (NLINES, COLS)
    absmax = lambda: nbp.absmax_rows(data).reshape(shape)  # noqa: E731
    power = lambda: nbp.power_rows(data).reshape(shape)  # noqa: E731
    scaled = lambda: nbp.scaled_rows(data, np.float32(1 / 128))  # noqa: E731
    agree(scan.image("absmax"), absmax(), what="image absmax vs numba")
    agree(scan.image("power"), power(), what="image power vs numba")
    agree(scan.normalized_data(), scaled(), what="normalized_data vs numba")
    compare("image('absmax') 128x128x1000", lambda: scan.image("absmax"),
            lambda: np.minimum(np.abs(data.astype(np.int16)).max(axis=1), 127).astype(np.int8).reshape(shape),
            peer_name="numpy", peers={"numba": absmax}, limit=traffic_limit(data, shape, np.int8))
    compare("image('power') 128x128x1000", lambda: scan.image("power"),
            lambda: np.square(data, dtype=np.float64).sum(axis=1).astype(np.float32).reshape(shape),
            peer_name="numpy", peers={"numba": power}, limit=traffic_limit(data, shape, np.float32))
    compare("normalized_data() 128x128x1000", lambda: scan.normalized_data(),
            lambda: data.astype(np.float32) / 128, peer_name="numpy", peers={"numba": scaled},
            limit=traffic_limit(data, data.shape, np.float32))


if __name__ == "__main__":
    main()
