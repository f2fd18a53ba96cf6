"""Synthetic SAM acquisitions of a layered sample.

The sample is a moulded package seen in echo mode: water, a mould-compound
layer, then the die. Every A-scan holds two Gaussian-modulated echoes:

* the front-surface echo (water to mould compound, positive polarity), whose
  arrival follows a slowly varying surface height (tilt, bow and waviness);
* the interface echo (mould compound to die), weaker and lower in frequency
  because the compound attenuates high frequencies on the way.

Defects change the interface echo where they lie on the grid, and those grid
positions carry class labels with names:

* ``delamination``: an air gap under the compound. Air reflects almost
  everything with inverted phase, so the echo is phase-inverted and stronger.
* ``void``: a small gas pocket just above the interface; inverted, strong,
  slightly earlier.
* ``crack``: a thin line through the compound that scatters the sound: the
  interface echo is shadowed and a weak inverted tip echo appears earlier.

The echoes are blurred laterally by the beam width, white noise is added and
the samples are quantised to int8 as a digitiser would. Everything is
vectorised: every echo is computed only inside a short window around its
arrival and scattered into the signal matrix in one step.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

import _orvane

HEALTHY = "healthy"
DELAMINATION = "delamination"
VOID = "void"
CRACK = "crack"

Float64Array = npt.NDArray[np.float64]
Float32Array = npt.NDArray[np.float32]
Int8Array = npt.NDArray[np.int8]


@dataclass(frozen=True)
class Disc:
    """A round defect (delamination or void); positions are fractions of the grid."""

    kind: str
    line: float
    col: float
    radius: float  # fraction of the smaller grid side


@dataclass(frozen=True)
class Crack:
    """A straight crack from (line0, col0) to (line1, col1), as fractions of the grid."""

    line0: float
    col0: float
    line1: float
    col1: float
    kind: str = CRACK


Defect = Disc | Crack


@dataclass(frozen=True)
class AcquisitionPlan:
    """What to synthesise: grid, time window, transducer and defects.

    Times are in ns, frequencies in MHz, as in the acquisition header.
    ``surface_time`` is the mean arrival of the front echo after the transmit
    pulse; ``tzero`` is when the digitiser starts recording.
    """

    name: str
    nlines: int
    cols: int
    scanlen: int
    tzero: int
    defects: tuple[Defect, ...]
    seed: int
    samplerate: float = 1000.0
    centre_frequency: float = 75.0
    bandwidth: float = 0.6  # fractional -6 dB bandwidth of the pulse
    resolution: float = 40.0  # um per pixel
    surface_time: float = 10_800.0
    layer_delay: float = 220.0  # round trip through the mould compound
    front_amplitude: float = 95.0
    interface_amplitude: float = 32.0
    noise_rms: float = 2.0


@dataclass(frozen=True)
class Acquisition:
    """A generated acquisition with its ground truth."""

    plan: AcquisitionPlan
    data: Int8Array  # (nlines * cols, scanlen), row-major grid order
    label_grid: Int8Array  # (nlines, cols)
    label_names: tuple[str, ...]
    surface_sample: Float64Array  # (nlines, cols), front echo arrival in samples
    interface_sample: Float64Array  # (nlines, cols), healthy interface arrival in samples

    def header(self) -> _orvane.SAMHeader:
        s = self.plan
        return _orvane.SAMHeader(
            scanspline=s.cols, nlines=s.nlines, scanlen=s.scanlen, samplerate=s.samplerate,
            tzero=s.tzero, resolution=s.resolution, mode="echo",
            transducer_in=f"{s.centre_frequency:g} MHz focused", cellid=s.name,
            extra={"synthetic": True, "seed": s.seed, "layers": ["water", "mould compound", "die"]})

    def samlabels(self) -> _orvane.SAMLabels:
        return _orvane.SAMLabels(self.label_grid.ravel(), list(self.label_names))

    def to_scan(self) -> _orvane.SAMScan:
        return _orvane.SAMScan.from_data(self.data, self.header(), samlabels=self.samlabels())


def label_names_of(plan: AcquisitionPlan) -> tuple[str, ...]:
    """'healthy' followed by the defect kinds in order of first appearance.

    Acquisitions with different defects therefore number their classes
    differently; pooling them merges the labels by name.
    """
    names = [HEALTHY]
    for defect in plan.defects:
        if defect.kind not in names:
            names.append(defect.kind)
    return tuple(names)


def generate(plan: AcquisitionPlan) -> Acquisition:
    """Synthesise one acquisition (deterministic for a given plan)."""
    rng = np.random.default_rng(plan.seed)
    dt = 1000.0 / plan.samplerate  # ns per sample
    names = label_names_of(plan)
    grid = _label_grid(plan, names)

    surface_ns = plan.surface_time + _surface_relief(plan, rng)
    layer_ns = plan.layer_delay * (1.0 + 0.02 * _smooth_field(plan, rng))
    surface = (surface_ns - plan.tzero) / dt
    interface = surface + layer_ns / dt

    kinds = np.array(names)[grid]  # the class name of every grid position
    front_amp = plan.front_amplitude * (1.0 + 0.04 * _smooth_field(plan, rng))
    interface_amp = np.full(grid.shape, plan.interface_amplitude)
    interface_shift = np.zeros(grid.shape)
    interface_amp[kinds == DELAMINATION] = -2.6 * plan.interface_amplitude
    interface_amp[kinds == VOID] = -2.2 * plan.interface_amplitude
    interface_shift[kinds == VOID] = -8.0
    interface_amp[kinds == CRACK] = 0.25 * plan.interface_amplitude
    tip_amp = np.where(kinds == CRACK, -0.8 * plan.interface_amplitude, 0.0)
    # The beam is wider than a pixel: echoes mix across defect edges.
    interface_amp = _beam_blur(interface_amp)
    tip_amp = _beam_blur(tip_amp)

    n = plan.nlines * plan.cols
    signals = _Signals(n, plan.scanlen, _pulse_half_width(plan))
    f_front = plan.centre_frequency / plan.samplerate  # cycles per sample
    f_deep = 0.8 * f_front  # the compound eats the high frequencies
    sigma = _pulse_sigma(plan)
    signals.add_echoes(surface.ravel(), front_amp.ravel(), f_front, sigma)
    signals.add_echoes((interface + interface_shift / dt).ravel(), interface_amp.ravel(),
                       f_deep, 1.25 * sigma)
    signals.add_echoes((interface - 60.0 / dt).ravel(), tip_amp.ravel(), f_deep, 1.25 * sigma)
    data = signals.digitise(rng, plan.noise_rms)
    return Acquisition(plan, data, grid, names, surface, interface)


def write(acquisition: Acquisition, folder: Path) -> Path:
    """Write the acquisition as ``<folder>/<name>.h5sam`` through a SAMScan."""
    path = folder / f"{acquisition.plan.name}.h5sam"
    acquisition.to_scan().to_h5sam(str(path))
    return path


def demo_plans(small: bool = False) -> tuple[AcquisitionPlan, ...]:
    """Three packages with different grids, scan lengths, time origins and defects.

    ``small`` shrinks the grids (not the time axis) for quick runs.
    """
    def grid(nlines: int, cols: int) -> tuple[int, int]:
        return (max(8, nlines // 8), max(8, cols // 8)) if small else (nlines, cols)

    a_lines, a_cols = grid(96, 96)
    b_lines, b_cols = grid(80, 112)
    c_lines, c_cols = grid(96, 80)
    return (
        AcquisitionPlan(
            "package_a", a_lines, a_cols, scanlen=1000, tzero=10_600, seed=11,
            defects=(Disc(DELAMINATION, 0.22, 0.25, 0.17), Disc(VOID, 0.70, 0.68, 0.06),
                     Disc(VOID, 0.78, 0.35, 0.045), Disc(VOID, 0.40, 0.80, 0.05))),
        AcquisitionPlan(
            "package_b", b_lines, b_cols, scanlen=800, tzero=10_680, seed=22,
            defects=(Crack(0.15, 0.20, 0.85, 0.62), Disc(VOID, 0.30, 0.78, 0.07),
                     Disc(DELAMINATION, 0.80, 0.85, 0.14))),
        AcquisitionPlan(
            "package_c", c_lines, c_cols, scanlen=1200, tzero=10_450, seed=33,
            defects=(Disc(VOID, 0.25, 0.30, 0.06), Disc(DELAMINATION, 0.62, 0.55, 0.24),
                     Crack(0.10, 0.85, 0.45, 0.60))),
    )


# --- helpers ----------------------------------------------------------------

def _pulse_sigma(plan: AcquisitionPlan) -> float:
    """Envelope width in samples of a Gaussian pulse with the plan's -6 dB bandwidth."""
    sigma_f = 0.5 * plan.bandwidth * plan.centre_frequency / math.sqrt(2.0 * math.log(2.0))
    sigma_t_us = 1.0 / (2.0 * math.pi * sigma_f)
    return sigma_t_us * plan.samplerate


def _pulse_half_width(plan: AcquisitionPlan) -> int:
    # The deep echoes are the widest (1.25 sigma); 4 sigma holds the whole pulse.
    return math.ceil(4.0 * 1.25 * _pulse_sigma(plan))


def _unit_grid(plan: AcquisitionPlan) -> tuple[Float64Array, Float64Array]:
    """Grid coordinates in [-0.5, 0.5]: (line, col), each of shape (nlines, cols)."""
    y = (np.arange(plan.nlines) + 0.5) / plan.nlines - 0.5
    x = (np.arange(plan.cols) + 0.5) / plan.cols - 0.5
    yy, xx = np.meshgrid(y, x, indexing="ij")
    return yy, xx


def _surface_relief(plan: AcquisitionPlan, rng: np.random.Generator) -> Float64Array:
    """Surface height as a two-way time shift in ns: tilt, bow and waviness."""
    yy, xx = _unit_grid(plan)
    tilt_y, tilt_x = rng.uniform(-30.0, 30.0, size=2)
    bow = rng.uniform(5.0, 15.0)
    wave = rng.uniform(2.0, 4.0)
    phase = rng.uniform(0.0, 2.0 * math.pi)
    relief: Float64Array = (tilt_y * yy + tilt_x * xx + bow * (yy**2 + xx**2)
                            + wave * np.sin(2.0 * math.pi * (1.3 * xx + 0.7 * yy) + phase))
    return relief


def _smooth_field(plan: AcquisitionPlan, rng: np.random.Generator) -> Float64Array:
    """A slowly varying field of order one over the grid (thickness, gain)."""
    yy, xx = _unit_grid(plan)
    a, b, c = rng.uniform(-1.0, 1.0, size=3)
    field: Float64Array = np.sin(math.pi * (a * xx + b * yy) + c)
    return field


def _label_grid(plan: AcquisitionPlan, names: tuple[str, ...]) -> Int8Array:
    yy, xx = _unit_grid(plan)
    lines = (yy + 0.5) * plan.nlines - 0.5  # grid coordinates in pixels
    cols = (xx + 0.5) * plan.cols - 0.5
    grid = np.zeros((plan.nlines, plan.cols), dtype=np.int8)
    for defect in plan.defects:
        value = names.index(defect.kind)
        if isinstance(defect, Disc):
            radius = max(1.0, defect.radius * min(plan.nlines, plan.cols))
            inside = ((lines - defect.line * plan.nlines) ** 2
                      + (cols - defect.col * plan.cols) ** 2) <= radius**2
        else:
            inside = _near_segment(lines, cols, defect, plan)
        grid[inside] = value
    return grid


def _near_segment(lines: Float64Array, cols: Float64Array, crack: Crack,
                  plan: AcquisitionPlan) -> npt.NDArray[np.bool_]:
    """Grid positions within 0.75 pixel of the crack segment (a line about 1.5 px wide)."""
    p0 = np.array([crack.line0 * plan.nlines, crack.col0 * plan.cols])
    p1 = np.array([crack.line1 * plan.nlines, crack.col1 * plan.cols])
    d = p1 - p0
    t = ((lines - p0[0]) * d[0] + (cols - p0[1]) * d[1]) / float(d @ d)
    t = np.clip(t, 0.0, 1.0)
    distance_sq = (lines - p0[0] - t * d[0]) ** 2 + (cols - p0[1] - t * d[1]) ** 2
    near: npt.NDArray[np.bool_] = distance_sq <= 0.75**2
    return near


def _beam_blur(field: Float64Array) -> Float64Array:
    """Separable [1, 2, 1] / 4 blur with edge replication: the beam's footprint."""
    padded = np.pad(field, 1, mode="edge")
    rows = 0.25 * padded[:-2, :] + 0.5 * padded[1:-1, :] + 0.25 * padded[2:, :]
    blurred: Float64Array = 0.25 * rows[:, :-2] + 0.5 * rows[:, 1:-1] + 0.25 * rows[:, 2:]
    return blurred


class _Signals:
    """Float accumulator for n signals of scanlen samples, padded on both sides
    so that a pulse window never needs clipping."""

    def __init__(self, n: int, scanlen: int, half_width: int) -> None:
        self.half = half_width
        self.pad = 2 * half_width + 1
        self.scanlen = scanlen
        self.buffer: Float32Array = np.zeros((n, scanlen + 2 * self.pad), dtype=np.float32)
        self.offsets = np.arange(-half_width, half_width + 1)

    def add_echoes(self, arrival: Float64Array, amplitude: Float64Array,
                   frequency: float, sigma: float) -> None:
        """One echo per signal: amplitude * exp(-t^2 / 2 sigma^2) * cos(2 pi f t),
        t in samples from the arrival (fractional arrivals are exact)."""
        rows = np.flatnonzero(amplitude != 0.0)
        if rows.size == 0:
            return
        # Arrivals far outside the window are parked just outside it.
        lowest = -self.pad + self.half
        highest = self.scanlen + self.pad - self.half - 1
        base = np.clip(np.floor(arrival[rows]), lowest, highest).astype(np.intp)
        t = (self.offsets[None, :] - (arrival[rows] - base)[:, None]).astype(np.float32)
        pulse = (np.exp(np.float32(-0.5 / sigma**2) * t * t)
                 * np.cos(np.float32(2.0 * math.pi * frequency) * t)
                 * amplitude[rows, None].astype(np.float32))
        columns = base[:, None] + self.offsets[None, :] + self.pad
        # Each row's window holds distinct columns, so the fancy += is exact.
        self.buffer[rows[:, None], columns] += pulse

    def digitise(self, rng: np.random.Generator, noise_rms: float) -> Int8Array:
        """Add receiver noise and quantise to int8 with saturation."""
        window = self.buffer[:, self.pad:self.pad + self.scanlen]
        noisy = window + rng.standard_normal(window.shape, dtype=np.float32) * np.float32(noise_rms)
        np.rint(noisy, out=noisy)
        np.clip(noisy, -128, 127, out=noisy)
        return noisy.astype(np.int8)
