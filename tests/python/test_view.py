"""The viewer's HTTP API on a real server: images, A-scans, label edits, saving, refusals, security."""

from __future__ import annotations

import json
import math
import os
import re
import signal
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import pytest

import _orvane
import orvane
from orvane.view.regions import RegionError, region_indices
from viewer_files import write_files


def call(handle: Any, method: str, path: str, params: dict[str, Any] | None = None, body: Any = None,
         headers: dict[str, str] | None = None, token: bool = True) -> tuple[int, Any]:
    query = dict(params or {})
    sent = dict(headers or {})
    if token:
        sent.setdefault("Authorization", f"token {handle.token}")
    data = body if isinstance(body, bytes) else None if body is None else json.dumps(body).encode()
    url = f"http://127.0.0.1:{handle.port}{path}?{urllib.parse.urlencode(query)}"
    request = urllib.request.Request(url, data=data, method=method, headers=sent)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            raw, status, kind = response.read(), response.status, response.headers.get("Content-Type", "")
    except urllib.error.HTTPError as error:
        raw, status, kind = error.read(), error.code, error.headers.get("Content-Type", "")
    return status, json.loads(raw) if "json" in kind else raw


@pytest.fixture
def files(tmp_path: Path) -> tuple[Path, Path]:
    return write_files(tmp_path)


@pytest.fixture(params=["load", "stream"])
def server(request: pytest.FixtureRequest, files: tuple[Path, Path]) -> Any:
    handle = orvane.view([str(p) for p in files], memory=request.param)
    yield handle
    handle.stop()


def items_except_labels(path: Path) -> dict[str, Any]:
    """Every dataset's values and every attribute of a file, labels and label names left out."""
    found: dict[str, Any] = {}
    with h5py.File(path, "r") as f:
        def visit(name: str, obj: Any) -> None:
            for key, value in obj.attrs.items():
                found[f"{name}@{key}"] = np.asarray(value).tolist()
            if isinstance(obj, h5py.Dataset) and name not in ("labels", "label_names"):
                found[name] = (obj.dtype.str, obj[()].tolist())
        f.visititems(visit)
    return found


def test_files_list_every_scan_and_cube(server: Any, files: tuple[Path, Path]) -> None:
    status, answer = call(server, "GET", "/api/files")
    assert status == 200
    assert [(f["id"], f["kind"], f["cube"], f["nlines"], f["scanspline"], f["scanlen"]) for f in answer] == [
        ("0", "scan", None, 12, 16, 120), ("1", "cube", 0, 6, 5, 80), ("2", "cube", 1, 4, 7, 100)]
    scan = answer[0]
    assert (scan["path"], scan["samplerate"], scan["tzero"]) == (str(files[0]), 500.0, 2000.0)
    assert scan["label_names"] == ["healthy", "void"]
    assert scan["counts"] == {"healthy": 12 * 16 - 8, "void": 5, "unlabeled": 3}


def test_cscans_equal_the_library_images(server: Any, files: tuple[Path, Path]) -> None:
    scan = _orvane.SAMScan(str(files[0]))
    expected = {
        ("absmax", None, None, None): scan.image("absmax").astype(np.float64),
        ("power", None, None, None): scan.image("power").astype(np.float64),
        ("gate_max", 2060.0, 2110.0, None): scan._gate_image("gate_max", 2060.0, 2110.0),
        ("tof", 2050.0, 2150.0, 30.0): scan._gate_image("tof", 2050.0, 2150.0, 30.0),
        ("tof", None, None, None): scan._gate_image("tof", None, None, 64.0),
        ("centroid", 2060.0, 2110.0, None): scan._gate_image("centroid", 2060.0, 2110.0),
    }
    for (mode, t0, t1, threshold), image in expected.items():
        params = {k: v for k, v in {"file": "0", "mode": mode, "t0": t0, "t1": t1, "threshold": threshold}.items()
                  if v is not None}
        status, answer = call(server, "GET", "/api/cscan", params)
        assert status == 200 and answer["shape"] == [12, 16]
        values = np.array([[math.nan if v is None else v for v in row] for row in answer["values"]])
        np.testing.assert_array_equal(values, image, err_msg=mode)
        _, raw = call(server, "GET", "/api/cscan.bin", params)
        np.testing.assert_array_equal(np.frombuffer(raw[8:], "<f8").reshape(12, 16), image, err_msg=mode)
    status, answer = call(server, "GET", "/api/cscan", {"file": "0", "mode": "tof", "t0": 2000, "t1": 2010,
                                                         "threshold": 100})
    assert answer["values"][0][0] is None  # no echo in the gate: null, not a number


def test_cube_images_and_ascans_come_from_the_dataset_rows(server: Any, files: tuple[Path, Path]) -> None:
    dataset = _orvane.SAMDataset.load(str(files[1]))
    cube = dataset.get_cube_X(1)[:, :, :100]
    status, answer = call(server, "GET", "/api/cscan", {"file": "2", "mode": "absmax"})
    np.testing.assert_array_equal(np.array(answer["values"]), np.abs(cube).max(axis=2))
    status, answer = call(server, "GET", "/api/ascan", {"file": "2", "line": 3, "col": 6})
    assert answer["values"] == cube[3, 6].tolist() and answer["time_ns"] == list(range(100))


def test_ascan_is_the_signal_on_its_own_time_axis(server: Any, files: tuple[Path, Path]) -> None:
    scan = _orvane.SAMScan(str(files[0]))
    status, answer = call(server, "GET", "/api/ascan", {"file": "0", "line": 0, "col": 3})
    assert status == 200
    assert answer["values"] == scan[0, 3].tolist()
    assert answer["time_ns"] == scan.time(3).tolist()  # start 3 shifts the axis by three samples
    assert answer["label"] == 1


def test_labels_edits_undo_redo_and_save_keep_every_other_item(server: Any, files: tuple[Path, Path]) -> None:
    scan_path = files[0]
    before = items_except_labels(scan_path)
    region = {"kind": "rect", "line0": 3, "line1": 1, "col0": 2, "col1": 4}
    status, answer = call(server, "POST", "/api/labels", {"file": "0"}, {"class": "Crack", "region": region})
    assert status == 200 and answer["counts"]["Crack"] == 9 and answer["dirty"]
    status, answer = call(server, "POST", "/api/labels", {"file": "0"},
                          {"class": "unlabeled", "region": {"kind": "mask", "indices": [16 + 2]}})
    assert answer["counts"]["Crack"] == 8
    assert call(server, "POST", "/api/undo", {"file": "0"})[1]["counts"]["Crack"] == 9
    assert call(server, "POST", "/api/undo", {"file": "0"})[1]["counts"].get("Crack") is None
    assert call(server, "POST", "/api/redo", {"file": "0"})[1]["counts"]["Crack"] == 9
    status, labels = call(server, "GET", "/api/labels", {"file": "0"})
    assert labels["label_names"] == ["healthy", "void", "Crack"] and labels["dirty"]
    assert call(server, "POST", "/api/save", {"file": "0"}) == (200, {"saved": True})

    stored = _orvane.SAMScan(str(scan_path), mmap=True)
    grid = stored.labels.reshape(12, 16)
    assert (grid[1:4, 2:5] == 2).all() and list(stored.label_names) == ["healthy", "void", "Crack"]
    assert np.array_equal(grid, np.array(labels["labels"]))
    assert items_except_labels(scan_path) == before
    assert not call(server, "GET", "/api/labels", {"file": "0"})[1]["dirty"]
    assert sorted(os.listdir(scan_path.parent)) == ["part.h5sam", "pool.h5samd"]


def test_saving_a_cube_updates_its_rows_only(server: Any, files: tuple[Path, Path]) -> None:
    path = files[1]
    before = items_except_labels(path)
    stored = _orvane.SAMDataset.load(str(path), mmap=True).labels.labels.copy()
    call(server, "POST", "/api/labels", {"file": "2"},
         {"class": "void", "region": {"kind": "brush", "line": 1, "col": 1, "radius": 1}})
    assert call(server, "POST", "/api/save", {"file": "2"})[0] == 200
    after = _orvane.SAMDataset.load(str(path), mmap=True).labels.labels
    changed = np.flatnonzero(after != stored)
    offset = 6 * 5
    expected = offset + np.array([0 * 7 + 1, 1 * 7 + 0, 1 * 7 + 1, 1 * 7 + 2, 2 * 7 + 1])
    np.testing.assert_array_equal(np.sort(np.union1d(changed, expected)), expected)
    assert (after[expected] == 1).all()
    assert items_except_labels(path) == before


def test_a_save_after_an_outside_change_is_refused_and_writes_nothing(server: Any,
                                                                      files: tuple[Path, Path]) -> None:
    path = files[0]
    call(server, "POST", "/api/labels", {"file": "0"},
         {"class": "void", "region": {"kind": "rect", "line0": 0, "line1": 0, "col0": 0, "col1": 15}})
    other = _orvane.SAMScan(str(path))
    other.set_labels(np.zeros(12 * 16, dtype=np.int8), ["healthy", "void"])
    other.to_h5sam(str(path))  # another program saves the file meanwhile
    content = path.read_bytes()
    status, answer = call(server, "POST", "/api/save", {"file": "0"})
    assert status == 409 and "changed on disk" in answer["error"]
    assert path.read_bytes() == content
    labels = call(server, "GET", "/api/labels", {"file": "0"})[1]
    assert labels["dirty"] and labels["labels"][0] == [1] * 16  # the edits stay in the page


@pytest.mark.parametrize("method, path, params, body, message", [
    ("GET", "/api/cscan", {"file": "9", "mode": "absmax"}, None, "unknown file id '9'"),
    ("GET", "/api/cscan", {"file": "../part.h5sam"}, None, "unknown file id"),
    ("GET", "/api/cscan", {"file": "0", "mode": "max"}, None, "unknown mode 'max'"),
    ("GET", "/api/cscan", {"file": "0", "mode": "tof", "t0": "10", "t1": "5"}, None, "must not exceed t1"),
    ("GET", "/api/cscan", {"file": "0", "mode": "tof", "t0": "soon"}, None, "t0 must be a number"),
    ("GET", "/api/cscan", {"file": "0", "mode": "tof", "threshold": "nan"}, None, "threshold must be a finite"),
    ("GET", "/api/ascan", {"file": "0", "line": "12", "col": "0"}, None, "line must be an integer from 0 to 11"),
    ("GET", "/api/ascan", {"file": "0", "line": "1"}, None, "missing query parameter 'col'"),
    ("POST", "/api/labels", {"file": "0"}, b"{not json", "the body must be JSON"),
    ("POST", "/api/labels", {"file": "0"}, {"region": {}}, "'class' and 'region'"),
    ("POST", "/api/labels", {"file": "0"}, {"class": " ", "region": {"kind": "mask", "indices": []}},
     "class name must not be empty"),
    ("POST", "/api/labels", {"file": "0"}, {"class": "x" * 65, "region": {"kind": "mask", "indices": []}},
     "at most 64 characters"),
    ("POST", "/api/labels", {"file": "0"}, {"class": "label200", "region": {"kind": "mask", "indices": []}},
     "values run from 1 to 127"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "rect", "line0": 0, "line1": 12, "col0": 0, "col1": 1}},
     "line1 12 lies outside the grid"),
    ("POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "circle"}},
     "unknown region kind 'circle'"),
    ("POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "mask", "indices": [192]}},
     "mask index 192 lies outside the grid"),
    ("POST", "/api/save", {"file": "x"}, None, "unknown file id 'x'"),
])
def test_bad_requests_answer_400_naming_the_fault(server: Any, method: str, path: str, params: dict[str, Any],
                                                  body: Any, message: str) -> None:
    status, answer = call(server, method, path, params, body)
    assert status == 400 and message in answer["error"]
    assert call(server, "GET", "/api/files")[0] == 200  # still serving


def test_requests_without_the_token_or_from_another_origin_are_refused(server: Any) -> None:
    port = server.port
    for method, path in (("GET", "/"), ("GET", "/api/files"), ("POST", "/api/save")):
        assert call(server, method, path, {"file": "0"}, token=False)[0] == 403
        assert call(server, method, path, {"file": "0"}, headers={"Authorization": "token nope"})[0] == 403
        assert call(server, method, path, {"file": "0"}, headers={"Origin": "http://evil.example"})[0] == 403
        assert call(server, method, path, {"file": "0"}, headers={"Origin": f"http://127.0.0.1:{port + 1}"})[0] == 403
    assert call(server, "GET", "/api/files", {"token": server.token}, token=False)[0] == 200
    assert call(server, "GET", "/api/files", headers={"Origin": f"http://127.0.0.1:{port}"})[0] == 200
    assert call(server, "GET", "/api/files", headers={"Origin": f"http://localhost:{port}"})[0] == 200
    assert len(server.token) >= 22 and server.url == f"http://127.0.0.1:{port}/?token={server.token}"


@pytest.mark.parametrize("region, expected", [
    ({"kind": "rect", "line0": 2, "line1": 1, "col0": 3, "col1": 3}, [1 * 5 + 3, 2 * 5 + 3]),
    ({"kind": "polygon", "points": [[-0.5, -0.5], [-0.5, 1.6], [1.6, 1.6], [1.6, -0.5]]}, [0, 1, 5, 6]),
    ({"kind": "polygon", "points": [[0, 0], [0, 4], [3, 0]]}, [0, 1, 2, 3, 5, 6, 7, 10, 11]),
    ({"kind": "brush", "line": 0, "col": 0, "radius": 1}, [0, 1, 5]),
    ({"kind": "brush", "line": 2, "col": 2, "radius": 0}, [12]),
    ({"kind": "mask", "indices": [7, 3, 7]}, [3, 7]),
])
def test_regions_cover_the_pixels_whose_centres_they_hold(region: dict[str, Any], expected: list[int]) -> None:
    assert region_indices(region, 4, 5).tolist() == expected


@pytest.mark.parametrize("region, message", [
    ({"kind": "polygon", "points": [[0, 0], [1, 1]]}, "3 to"),
    ({"kind": "polygon", "points": [[0, 0], [1, 9], [2, 0]]}, "lies outside the grid"),
    ({"kind": "brush", "line": 0, "col": 0, "radius": -1}, "must not be negative"),
    ({"kind": "rect", "line0": 0, "line1": 1.5, "col0": 0, "col1": 0}, "must be an integer"),
    ([1, 2], "JSON object"),
])
def test_bad_regions_are_refused(region: Any, message: str) -> None:
    with pytest.raises(RegionError, match=message):
        region_indices(region, 4, 5)


def test_view_needs_named_viewable_files(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="at least one"):
        orvane.view([])
    with pytest.raises(ValueError, match="not '.*notes.txt'"):
        orvane.view([str(tmp_path / "notes.txt")])


@pytest.mark.parametrize("host, warned", [("127.0.0.1", False), ("0.0.0.0", True)])
def test_the_command_prints_its_address_serves_and_stops_on_ctrl_c(files: tuple[Path, Path], host: str,
                                                                    warned: bool) -> None:
    paths = [os.path.dirname(_orvane.__file__), str(Path(orvane.__file__).parents[1]), os.environ.get("PYTHONPATH", "")]
    process = subprocess.Popen(
        [sys.executable, "-m", "orvane", "view", str(files[0]), str(files[1]), "--no-browser", "--host", host],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
    try:
        line = process.stdout.readline() if process.stdout else ""
        found = re.fullmatch(r"orvane view: http://(\S+):(\d+)/\?token=(\S+)\n", line)
        assert found, line
        shown_host, port, token = found.groups()
        assert shown_host == host
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/files?token={token}", timeout=30) as response:
            assert len(json.loads(response.read())) == 3
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0
    assert ("warning: listening on 0.0.0.0" in err) == warned
    assert "stopped" in err and "Traceback" not in err


def test_a_scan_object_without_a_file_is_shown_but_never_written() -> None:
    from viewer_files import echo_scan

    scan = echo_scan(with_starts=False)
    with orvane.view(scan) as handle:
        files = call(handle, "GET", "/api/files")[1]
        assert (files[0]["path"], files[0]["editable"]) == (None, False)
        shown = call(handle, "GET", "/api/cscan", {"file": "0", "mode": "power"})[1]
        np.testing.assert_array_equal(np.array(shown["values"]), scan.image("power"))
        status, answer = call(handle, "POST", "/api/labels", {"file": "0"},
                              {"class": "void", "region": {"kind": "mask", "indices": [0]}})
        assert status == 400 and "cannot be edited" in answer["error"]
        assert call(handle, "POST", "/api/save", {"file": "0"})[0] == 400
        assert f'src="{handle.url}"' in handle._repr_html_()  # shown inline by notebooks


SCAN_OBJECTS = {
    "as read": lambda path: _orvane.SAMScan(str(path)),
    "lazily read": lambda path: _orvane.SAMScan(str(path), mmap=True),
    "rotated": lambda path: _orvane.SAMScan(str(path)).rotate(90),
    "rotated in place": lambda path: _rotated_in_place(_orvane.SAMScan(str(path), mmap=True)),
    "mirrored": lambda path: _orvane.SAMScan(str(path)).mirror("x"),
    "cropped": lambda path: _orvane.SAMScan(str(path)).crop(0, 12, 0, 16),
    "copied": lambda path: _orvane.SAMScan(str(path)).copy(),
    "rebuilt cube": lambda path: _cube_named_after(path),
}


def _rotated_in_place(scan: _orvane.SAMScan) -> _orvane.SAMScan:
    scan.rotate(180, inplace=True)
    return scan


def _cube_named_after(path: Path) -> _orvane.SAMScan:
    """Cube 0 of a dataset whose provenance names `path` (converted from it)."""
    pooled = path.parent / "from_part.h5samd"
    _orvane.io.convert_h5sam_to_h5samd([str(path)], str(pooled))
    return _orvane.SAMDataset.load(str(pooled)).get_cube_scan(0)


@pytest.mark.parametrize("kind", SCAN_OBJECTS)
def test_a_scan_object_is_saved_only_into_the_file_it_still_is(files: tuple[Path, Path], kind: str) -> None:
    path = files[0]
    scan = SCAN_OBJECTS[kind](path)
    before = path.read_bytes()
    editable = kind in ("as read", "lazily read")
    with orvane.view(scan) as handle:
        listed = call(handle, "GET", "/api/files")[1][0]
        assert (listed["path"], listed["editable"]) == ((str(path), True) if editable else (None, False))
        status, _ = call(handle, "POST", "/api/labels", {"file": "0"},
                         {"class": "pit", "region": {"kind": "mask", "indices": [0, 1]}})
        assert status == (200 if editable else 400)
        assert call(handle, "POST", "/api/save", {"file": "0"})[0] == (200 if editable else 400)
    if editable:
        stored = _orvane.SAMScan(str(path))
        assert stored.labels[:2].tolist() == [2, 2] and stored.label_names == ["healthy", "void", "pit"]
        np.testing.assert_array_equal(stored.labels[2:], scan.labels[2:])
    else:
        assert path.read_bytes() == before


def test_a_scan_whose_file_was_replaced_before_viewing_is_not_saved_over_it(files: tuple[Path, Path]) -> None:
    path = files[0]
    scan = _orvane.SAMScan(str(path))
    from viewer_files import echo_scan
    echo_scan(seed=5).to_h5sam(str(path))  # another process's newer file
    before = path.read_bytes()
    with orvane.view(scan) as handle:
        assert call(handle, "GET", "/api/files")[1][0]["editable"] is False
    assert path.read_bytes() == before


def test_files_named_by_relative_path_are_saved_after_a_change_of_folder(
        files: tuple[Path, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    folder = files[0].parent
    elsewhere = folder / "elsewhere"
    elsewhere.mkdir()
    from viewer_files import write_files as write_decoys
    decoys = write_decoys(elsewhere)
    decoy_bytes = [p.read_bytes() for p in decoys]
    monkeypatch.chdir(folder)
    with orvane.view(["part.h5sam", "pool.h5samd"]) as handle:
        monkeypatch.chdir(elsewhere)
        assert call(handle, "GET", "/api/files")[1][0]["path"] == str(files[0])
        for file_id in ("0", "1"):
            call(handle, "POST", "/api/labels", {"file": file_id},
                 {"class": "pit", "region": {"kind": "mask", "indices": [0]}})
            assert call(handle, "POST", "/api/save", {"file": file_id})[0] == 200
    assert [p.read_bytes() for p in decoys] == decoy_bytes
    assert _orvane.SAMScan(str(files[0])).label_names[-1] == "pit"
    assert _orvane.SAMDataset.load(str(files[1])).labels.label_names[-1] == "pit"


def test_rewriting_labels_outside_the_stored_rows_changes_nothing(files: tuple[Path, Path]) -> None:
    path = files[1]
    before = path.read_bytes()
    with pytest.raises(ValueError, match=r"rewrite_stored_labels\(.*pool.h5samd\): rows 50 to 60 lie outside the 58"):
        _orvane.io.rewrite_stored_labels(path, 50, np.zeros(10, np.int8), ["healthy"], 58)
    with pytest.raises(ValueError, match="outside the int8 range"):
        _orvane.io.rewrite_stored_labels(path, 0, [300], ["healthy"], 58)
    assert path.read_bytes() == before and sorted(os.listdir(path.parent)) == ["part.h5sam", "pool.h5samd"]
