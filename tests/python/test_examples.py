"""The synthetic acquisition generator, a small run of the demo, and the README's code."""

import dataclasses
import linecache
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import _orvane

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples"))

import demo  # noqa: E402
import synth  # noqa: E402

# One of each defect, large enough that every defect has an interior.
PLAN = synth.AcquisitionPlan(
    "test_part", nlines=40, cols=48, scanlen=700, tzero=10_650, seed=5,
    defects=(synth.Disc(synth.VOID, 0.25, 0.25, 0.12), synth.Disc(synth.DELAMINATION, 0.65, 0.7, 0.22),
             synth.Crack(0.9, 0.1, 0.55, 0.4)))


@pytest.fixture(scope="module")
def acquisition() -> synth.Acquisition:
    return synth.generate(PLAN)


def interior(grid: np.ndarray, value: int) -> np.ndarray:
    """Flat indices of grid positions whose 3 x 3 neighbourhood is all ``value``
    (the beam blur mixes echoes only across edges)."""
    padded = np.pad(grid == value, 1, constant_values=False)
    rows, cols = grid.shape
    inside = np.ones(grid.shape, dtype=bool)
    for dl in range(3):
        for dc in range(3):
            inside &= padded[dl:dl + rows, dc:dc + cols]
    return np.flatnonzero(inside)


def value_at(data: np.ndarray, rows: np.ndarray, sample: np.ndarray) -> np.ndarray:
    return data[rows, np.rint(sample.ravel()[rows]).astype(int)].astype(float)


def test_generated_data_has_the_grid_shape_and_int8_samples(acquisition):
    assert acquisition.data.shape == (40 * 48, 700)
    assert acquisition.data.dtype == np.int8
    assert acquisition.data.flags.c_contiguous
    assert acquisition.label_grid.shape == (40, 48)


def test_every_defect_kind_is_labelled_by_name(acquisition):
    assert acquisition.label_names == ("healthy", "void", "delamination", "crack")
    values, counts = np.unique(acquisition.label_grid, return_counts=True)
    assert values.tolist() == [0, 1, 2, 3]
    assert counts[0] > counts[1:].sum()  # defects are local


def test_generation_is_deterministic_per_seed(acquisition):
    again = synth.generate(PLAN)
    assert np.array_equal(again.data, acquisition.data)
    other = synth.generate(dataclasses.replace(PLAN, seed=6))
    assert not np.array_equal(other.data, acquisition.data)


def test_front_echo_follows_the_slowly_varying_surface(acquisition):
    surface = acquisition.surface_sample.ravel()
    assert np.ptp(surface) > 10  # the echoes really shift in time
    assert np.abs(np.diff(acquisition.surface_sample, axis=1)).max() < 3  # ... slowly
    # The strongest sample is the front echo's main lobe, within a quarter period.
    peak = np.abs(acquisition.data.astype(int)).argmax(axis=1)
    healthy = interior(acquisition.label_grid, 0)
    quarter_period = PLAN.samplerate / PLAN.centre_frequency / 4
    assert np.abs(peak[healthy] - surface[healthy]).max() <= quarter_period + 1


@pytest.mark.parametrize("kind, low, high", [
    ("healthy", 0.6, 1.2),         # positive, weaker than the front echo
    ("delamination", -3.0, -2.0),  # phase-inverted and stronger
    ("void", -2.5, -1.7),          # inverted and stronger, a little earlier
    ("crack", -0.2, 0.7),          # shadowed (a line thinner than the beam: partly)
])
def test_interface_echo_depends_on_the_defect(acquisition, kind, low, high):
    value = acquisition.label_names.index(kind)
    rows = interior(acquisition.label_grid, value)
    if kind == "crack":  # a thin line has no interior
        rows = np.flatnonzero(acquisition.label_grid == value)
    shift = -8.0 if kind == "void" else 0.0
    at_echo = value_at(acquisition.data, rows, acquisition.interface_sample + shift)
    assert rows.size > 0
    relative = np.median(at_echo) / PLAN.interface_amplitude
    assert low <= relative <= high


def test_interface_echo_arrives_one_layer_delay_after_the_front_echo(acquisition):
    delay_ns = (acquisition.interface_sample - acquisition.surface_sample) * 1000.0 / PLAN.samplerate
    assert np.allclose(delay_ns, PLAN.layer_delay, rtol=0.03)


@pytest.mark.parametrize("small", [False, True])
def test_demo_acquisitions_differ_and_keep_both_echoes_in_the_window(small):
    plans = synth.demo_plans(small)
    assert len({s.scanlen for s in plans}) == len(plans)
    assert len({s.tzero for s in plans}) == len(plans)
    for plan in plans:
        acquisition = synth.generate(plan)
        margin = 4 * synth._pulse_sigma(plan)
        assert acquisition.surface_sample.min() > margin
        assert acquisition.interface_sample.max() < plan.scanlen - margin
        assert len(np.unique(acquisition.label_grid)) == len(acquisition.label_names)


def test_written_file_reads_back_with_header_labels_and_names(acquisition, tmp_path):
    path = synth.write(acquisition, tmp_path)
    assert path == tmp_path / "test_part.h5sam"
    data, header, labels, starts = _orvane.io.read_h5sam(str(path))
    assert data.dtype == np.int8 and np.array_equal(data, acquisition.data)
    assert (header.nlines, header.scanspline, header.scanlen) == (40, 48, 700)
    assert (header.samplerate, header.tzero, header.mode) == (1000.0, 10_650, "echo")
    assert header.extra["layers"] == ["water", "mould compound", "die"]
    assert labels.label_names == list(acquisition.label_names)
    assert np.array_equal(labels.labels, acquisition.label_grid.ravel())
    assert starts is None
    lazy = _orvane.SAMScan(str(path), mmap=True)
    assert not lazy.loaded and lazy.shape == (40, 48)


def test_small_demo_writes_files_pictures_and_summary(tmp_path, capsys):
    result = demo.main(output_dir=tmp_path, small=True)
    plans = synth.demo_plans(small=True)
    assert [r.name for r in result.acquisitions] == [s.name for s in plans]
    assert all(r.path.is_file() and r.path.parent == tmp_path for r in result.acquisitions)
    assert result.dataset_path.is_file()
    assert result.dataset_shape == (sum(s.nlines * s.cols for s in plans), max(s.scanlen for s in plans))
    assert set(result.dataset_classes) == {"healthy", "delamination", "void", "crack"}
    assert result.features_shape == (result.dataset_shape[0], len(demo.FEATURE_NAMES))
    assert [r.downsampled for r in result.acquisitions] == [(demo.GATE_LENGTH // 2, 500.0)] * 3
    names = {p.name for p in result.pictures}
    assert names == {"cscan_package_a.png", "cscan_package_b.png", "cscan_package_c.png",
                     "ascan_gate.png", "psd_per_class.png", "preprocessing.png"}
    for picture in result.pictures:
        assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    printed = capsys.readouterr().out
    assert str(tmp_path) in printed
    assert all(s.name in printed for s in plans)
    assert "mean features per class" in printed


def readme_python_blocks() -> list[str]:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_readme_examples_run_in_order(tmp_path, monkeypatch):
    blocks = readme_python_blocks()
    assert len(blocks) >= 8
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {}
    for number, block in enumerate(blocks, 1):
        name = f"README.md python block {number}"
        linecache.cache[name] = (len(block), None, block.splitlines(True), name)  # for tracebacks
        exec(compile(block, name, "exec"), namespace)
