"""Demo: what the library does, end to end.

Run with ``make demo``. For now it shows the acquisition header; the full
walk-through on generated acquisitions grows with the library.
"""

from __future__ import annotations

import _orvane


def main() -> None:
    header = _orvane.SAMHeader(64, 48, 2000, 250.0, 1200, 25.0, mode="echo",
                               extra={"operator": "lab-3", "gain_db": 12.5})
    print("header:", header)
    print("stable hash:", header.__hash__())
    axis = header.time(0, 5)
    print("first time points [ns]:", axis)


if __name__ == "__main__":
    main()
