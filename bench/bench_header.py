"""Header hashing and time axis versus their pure-Python / numpy equivalents."""

import numpy as np

import _orvane
from harness import compare


def main() -> None:
    h = _orvane.SAMHeader(128, 128, 100000, 200.0, 1500, 10.0)
    compare("header.time (100000 samples)", lambda: h.time(),
            lambda: np.linspace(1500.0, 1500.0 + 100000 * 1000.0 / 200.0, 100000), peer_name="numpy")
