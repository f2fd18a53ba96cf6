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
from orvane.view.regions import RegionError, fitted_line, region_indices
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
        ("peak", 2060.0, 2110.0, None): scan._gate_image("peak", 2060.0, 2110.0),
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
    status, answer = call(server, "GET", "/api/cscan", {"file": "2", "mode": "peak", "t0": 44, "t1": 51})
    window = cube[:, :, 44:52]
    signed = np.take_along_axis(window, np.abs(window).argmax(axis=2)[..., None], axis=2)[..., 0]
    assert (signed < 0).all()  # the echo's negative half: the sign shows
    np.testing.assert_array_equal(np.array(answer["values"]), signed)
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
    ("POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "mask", "indices": [2**70]}},
     "mask index an integer of 71 bits lies outside the grid"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "polygon", "points": [[0, 0], [1, 10**400], [2, 0]]}},
     "polygon point 1 must be a finite number"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "brush", "line": 0, "col": 0, "radius": 2**1100}},
     "brush radius must be a finite number"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "rect", "line0": 2**70, "line1": 0, "col0": 0, "col1": 0}},
     "line0 an integer of 71 bits lies outside the grid"),
    ("POST", "/api/labels", {"file": "0"}, b'{"class": "void", "region": {"kind": "mask", "indices": [' + b"9" * 5000
     + b"]}}", "the body must be JSON"),
    ("POST", "/api/save", {"file": "x"}, None, "unknown file id 'x'"),
    ("GET", "/api/export", {"file": "0", "what": "labels"}, None, "what must be 'image' or 'mask', got 'labels'"),
    ("GET", "/api/export", {"file": "0", "what": "image", "format": "npy"}, None, "format must be png, got 'npy'"),
    ("GET", "/api/export", {"file": "0", "what": "mask", "format": "tiff"}, None, "format must be png or npy"),
    ("GET", "/api/export", {"file": "0", "what": "image", "mode": "max"}, None, "unknown mode 'max'"),
    ("POST", "/api/rename", {"file": "0"}, {"from": "healthy", "to": "fine"}, "'healthy' is not a class of this file"),
    ("POST", "/api/rename", {"file": "0"}, {"from": "crack", "to": "fine"}, "'crack' is not a class of this file"),
    ("POST", "/api/rename", {"file": "0"}, {"from": "void", "to": "Healthy"}, "already has a class 'Healthy'"),
    ("POST", "/api/rename", {"file": "0"}, {"from": "void", "to": "x" * 65}, "at most 64 characters"),
    ("POST", "/api/rename", {"file": "0"}, {"from": "void"}, "a JSON object with 'from' and 'to'"),
    ("GET", "/api/cscan", {"file": "0", "mode": "gate_max", "t0": "3000", "t1": "3100"}, None,
     "the gate 3000.0 to 3100.0 ns lies outside the recording (2000 to 2244 ns)"),
    ("GET", "/api/cscan", {"file": "0", "mode": "gate_max", "t1": "1990"}, None, "lies outside the recording"),
    ("GET", "/api/cscan", {"file": "0", "mode": "gate_max", "t0": "300", "t1": "400", "surface": "0.3"}, None,
     "lies outside the recording (0 to 238 ns from the surface window's opening)"),
    ("GET", "/api/cscan", {"file": "0", "mode": "gate_max", "surface": "1.5"}, None,
     "surface must be a fraction of full scale from 0 to 1, got 1.5"),
    ("GET", "/api/cscan", {"file": "0", "mode": "gate_max", "surface": "0.3", "pre": "-1"}, None,
     "pre must be a sample count from 0 to 119, got -1"),
    ("GET", "/api/cscan", {"file": "1", "mode": "gate_max", "surface": "0.3"}, None,
     "follows the surface on scans only"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 5, "hi": 1}},
     "fill lo (5.0) must not exceed"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 500, "hi": 600}},
     "the clicked pixel's value 40 lies outside the fill's limits [500.0, 600.0]"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 16, "lo": 0, "hi": 1}}, "col 16 lies outside"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 0, "hi": 200, "mode": "max"}},
     "unknown mode 'max'"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 0, "hi": 9, "mode": "gate_max",
                                  "t0": 2100, "t1": 2000}}, "must not exceed t1"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 0, "hi": 200, "keep_labels": 1}},
     "keep_labels must be true or false"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "void", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 0, "hi": 200,
                                  "within": {"kind": "rect", "line0": 5, "line1": 6, "col0": 5, "col1": 6}}},
     "outside the region the fill is confined to"),
    ("POST", "/api/labels", {"file": "0"},
     {"class": "crack", "region": {"kind": "fill", "line": 0, "col": 0, "lo": 0, "hi": 200, "keep_labels": True}},
     "holds another class and keep_labels leaves it alone"),
    ("GET", "/api/bscan", {"file": "0"}, None, "name one grid line (line=L) or one column (col=C)"),
    ("GET", "/api/bscan", {"file": "0", "line": "1", "col": "2"}, None, "name one grid line"),
    ("GET", "/api/bscan", {"file": "0", "line": "12"}, None, "line must be an integer from 0 to 11, got 12"),
    ("GET", "/api/bscan.bin", {"file": "0", "col": "-1"}, None, "col must be an integer from 0 to 15, got -1"),
    ("GET", "/api/bscan", {"file": "2", "col": "7"}, None, "col must be an integer from 0 to 6, got 7"),
    ("GET", "/api/bscan", {"file": "0", "line": "one"}, None, "line must be an integer, got 'one'"),
    ("POST", "/api/reload", {"file": "0", "keep_edits": "yes"}, None, "keep_edits must be 0 or 1, got 'yes'"),
    ("POST", "/api/recover", {"file": "0"}, None, "has no unsaved edits to recover"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": "../copy.h5sam"}, "must be a plain file name in the scan's"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": ".copy.h5sam"}, "must be a plain file name"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": "copy\n.h5sam"}, "must be a plain file name"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": "copy.txt"}, "must end in .h5sam, got 'copy.txt'"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": "pool.h5samd"}, "must end in .h5sam"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": "part.h5sam"}, "part.h5sam exists already"),
    ("POST", "/api/save_as", {"file": "0"}, {"name": 7}, "name the copy"),
    ("POST", "/api/save_as", {"file": "0"}, {}, "a JSON object with 'name'"),
    ("POST", "/api/save_as", {"file": "1"}, {"name": "cube.h5sam"}, "a dataset's cubes are saved into the dataset"),
    ("POST", "/api/measure", {"file": "0"}, {"class": "void"}, "a JSON object with 'region'"),
    ("POST", "/api/labels", {"file": "0"}, {"class": "crack", "region": {"kind": "fill", "line": 6, "col": 8, "lo": 0,
                                                                         "hi": 200, "line_width": 0}},
     "fill line_width must lie above 0 and at most 64 pixels, got 0"),
    ("POST", "/api/labels", {"file": "0"}, {"class": "crack", "region": {"kind": "fill", "line": 6, "col": 8, "lo": 0,
                                                                         "hi": 200, "line_width": "wide"}},
     "fill line_width must be a"),
    ("POST", "/api/measure", {"file": "0"}, b"[1", "the body must be JSON"),
    ("POST", "/api/measure", {"file": "0"}, {"region": {"kind": "circle"}}, "unknown region kind 'circle'"),
    ("POST", "/api/measure", {"file": "0"}, {"region": {"kind": "fill", "line": 6, "col": 8, "lo": 0, "hi": 1}},
     "lies outside the fill's limits [0.0, 1.0]"),
    ("POST", "/api/measure", {"file": "0"}, {"region": {"kind": "rect", "line0": 0, "line1": 1, "col0": 0, "col1": 1},
                                             "class": 3}, "class must be a string"),
])
def test_bad_requests_answer_400_naming_the_fault(server: Any, method: str, path: str, params: dict[str, Any],
                                                  body: Any, message: str) -> None:
    status, answer = call(server, method, path, params, body)
    assert status == 400 and message in answer["error"]
    assert call(server, "GET", "/api/files")[0] == 200  # still serving


def post_raw(handle: Any, path: str, chunks: list[bytes], length: int | None) -> tuple[int, Any]:
    """Sends a body as given (declared length, or chunked when None) and reads the answer."""
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", handle.port, timeout=30)
    try:
        connection.putrequest("POST", path)
        connection.putheader("Authorization", f"token {handle.token}")
        connection.putheader("Content-Type", "application/json")
        connection.putheader(*(("Content-Length", str(length)) if length is not None else
                               ("Transfer-Encoding", "chunked")))
        connection.endheaders()
        for chunk in chunks:
            connection.send(chunk if length is not None else b"%x\r\n%s\r\n" % (len(chunk), chunk))
        if length is None:
            connection.send(b"0\r\n\r\n")
        response = connection.getresponse()
        return response.status, json.loads(response.read())
    finally:
        connection.close()


def test_request_bodies_beyond_the_largest_region_a_grid_needs_are_refused_413(server: Any) -> None:
    from orvane.view.regions import body_limit

    limit = body_limit(12 * 16)  # the largest entry
    every_signal = json.dumps({"class": "void", "region": {"kind": "mask", "indices": list(range(192))}}).encode()
    assert len(every_signal) < limit
    assert post_raw(server, "/api/labels?file=0", [every_signal], len(every_signal))[0] == 200
    status, answer = post_raw(server, "/api/labels?file=0", [b"[" * 1000], 80 << 20)  # declared, not sent
    assert status == 413 and f"larger than the {limit} bytes" in answer["error"]
    status, answer = post_raw(server, "/api/labels?file=0", [b" " * (64 << 10)] * (limit // (64 << 10) + 1), None)
    assert status == 413  # chunked, without a declared length: refused once the limit is passed
    assert call(server, "GET", "/api/files")[0] == 200


def test_a_class_beyond_the_label_values_and_non_finite_cube_values_answer_400(tmp_path: Path) -> None:
    from viewer_files import echo_scan

    scan = echo_scan()
    many = ["healthy", "void"] + [f"kind{k}" for k in range(2, 200)]
    scan.set_labels(np.array(scan.labels), many)
    scan.to_h5sam(str(tmp_path / "many.h5sam"))
    _orvane.SAMDataset([echo_scan(2, 3, 60, seed=1, with_starts=False)]).save(str(tmp_path / "odd.h5samd"))
    with h5py.File(tmp_path / "odd.h5samd", "r+") as f:
        f["X"][1, 45] = np.nan
        f["X"][2, 46] = np.inf
    with orvane.view([str(tmp_path / "many.h5sam"), str(tmp_path / "odd.h5samd")]) as handle:
        status, answer = call(handle, "POST", "/api/labels", {"file": "0"},
                              {"class": "kind150", "region": {"kind": "mask", "indices": [0]}})
        assert status == 400 and "'kind150' is name 150" in answer["error"] and "1 to 127" in answer["error"]
        assert call(handle, "POST", "/api/labels", {"file": "0"},
                    {"class": "kind127", "region": {"kind": "mask", "indices": [0]}})[1]["counts"]["kind127"] == 1
        for mode in ("absmax", "power", "gate_max", "peak", "tof", "centroid"):
            status, answer = call(handle, "GET", "/api/cscan", {"file": "1", "mode": mode})
            assert status == 200 and answer["values"][0][1:] == [None, None], mode  # no value, not a number
            assert answer["values"][0][0] is not None
            raw = call(handle, "GET", "/api/cscan.bin", {"file": "1", "mode": mode})[1]
            assert np.isnan(np.frombuffer(raw[8:], "<f8")[1:3]).all()
        status, answer = call(handle, "GET", "/api/ascan", {"file": "1", "line": 0, "col": 2})
        assert status == 400 and "line 0, col 2 of cube 0 holds values in X that are not finite" in answer["error"]
        assert call(handle, "GET", "/api/ascan", {"file": "1", "line": 0, "col": 0})[0] == 200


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


def fill_by_testing_every_pixel(points: list[tuple[float, float]], nlines: int, cols: int) -> list[int]:
    """The even-odd rule on each pixel centre of the bounding box, one edge at a time: the reference fill."""
    ys = np.array([p[0] for p in points])
    xs = np.array([p[1] for p in points])
    lo_line, hi_line = max(0, math.floor(ys.min())), min(nlines - 1, math.ceil(ys.max()))
    lo_col, hi_col = max(0, math.floor(xs.min())), min(cols - 1, math.ceil(xs.max()))
    py, px = np.mgrid[lo_line:hi_line + 1, lo_col:hi_col + 1].astype(np.float64)
    inside = np.zeros(py.shape, dtype=bool)
    for (y0, x0), (y1, x1) in zip(points, points[1:] + points[:1], strict=True):
        if y0 != y1:
            inside ^= ((y0 > py) != (y1 > py)) & (px < x0 + (py - y0) * (x1 - x0) / (y1 - y0))
    lines, columns = np.nonzero(inside)
    return sorted(((lines + lo_line) * cols + columns + lo_col).tolist())


def random_polygon(rng: np.random.Generator, nlines: int, cols: int) -> list[tuple[float, float]]:
    """Vertices anywhere on the grid, many on pixel centres or halfway between them, edges crossing freely."""
    count = int(rng.integers(3, 40))
    ys = rng.uniform(-0.5, nlines - 0.5, count)
    xs = rng.uniform(-0.5, cols - 0.5, count)
    snapped = rng.random(count) < 0.5
    ys[snapped] = np.clip(np.round(ys[snapped] * 2) / 2, -0.5, nlines - 0.5)
    xs[snapped] = np.clip(np.round(xs[snapped] * 2) / 2, -0.5, cols - 0.5)
    flat = rng.random(count) < 0.15
    ys[flat] = np.roll(ys, 1)[flat]  # horizontal edges
    return [(float(y), float(x)) for y, x in zip(ys, xs, strict=True)]


@pytest.mark.parametrize("band", [None, 7], ids=["one band", "bands of 7 crossings"])
def test_polygon_fill_covers_the_same_pixels_as_testing_every_pixel(band: int | None,
                                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    from orvane.view import regions

    if band is not None:
        monkeypatch.setattr(regions, "_FILL_BAND_CROSSINGS", band)
    rng = np.random.default_rng(29)
    for _ in range(400):
        nlines, cols = (int(v) for v in rng.integers(1, 30, 2))
        points = random_polygon(rng, nlines, cols)
        region = {"kind": "polygon", "points": [list(p) for p in points]}
        assert region_indices(region, nlines, cols).tolist() == fill_by_testing_every_pixel(points, nlines, cols), (
            nlines, cols, points)


def test_a_polygon_of_the_most_vertices_fills_a_large_grid_by_scanlines() -> None:
    # A star of 10,000 vertices over 1024 x 1024: testing every pixel against every edge would take minutes.
    angles = np.linspace(0, 2 * np.pi, 10_000, endpoint=False)
    radius = np.where(np.arange(10_000) % 2 == 0, 511.0, 200.0)
    points = np.column_stack([511.5 + radius * np.sin(angles), 511.5 + radius * np.cos(angles)])
    covered = region_indices({"kind": "polygon", "points": points.tolist()}, 1024, 1024)
    assert np.all(np.diff(covered) > 0)
    assert 0.25 * 1024 * 1024 < covered.size < 0.8 * 1024 * 1024
    centre = 511 * 1024 + 511
    assert centre in covered and 0 not in covered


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
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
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


def replace_with_another_grid(path: Path) -> _orvane.SAMScan:
    """Writes a different acquisition (10 x 20, other signals and labels) over path, as another program would."""
    from viewer_files import echo_scan

    other = echo_scan(10, 20, 90, seed=9)
    other.set_labels(np.full(200, 1, np.int8), ["healthy", "pore"])
    other.to_h5sam(str(path))
    return _orvane.SAMScan(str(path))


@pytest.mark.parametrize("memory", ["auto", "load"])
def test_a_scan_replaced_before_it_is_first_shown_is_reported_changed_never_mixed(
        files: tuple[Path, Path], tmp_path: Path, memory: str) -> None:
    first = tmp_path / "first.h5sam"
    _orvane.SAMScan(str(files[0])).to_h5sam(str(first))
    with orvane.view([str(first), str(files[0])], memory=memory) as handle:
        new = replace_with_another_grid(files[0])  # before entry 1 was ever shown
        for path, params in (("/api/cscan.bin", {"file": "1", "mode": "absmax"}),
                             ("/api/cscan", {"file": "1", "mode": "power"}),
                             ("/api/ascan", {"file": "1", "line": 11, "col": 15})):
            status, answer = call(handle, "GET", path, params)
            assert status == 409 and "changed on disk since it was opened; reload it" in answer["error"], path
        listed = call(handle, "GET", "/api/files")[1]
        assert [f["changed"] for f in listed] == [False, True]
        assert call(handle, "GET", "/api/cscan", {"file": "0", "mode": "absmax"})[0] == 200  # the others go on

        assert call(handle, "POST", "/api/reload", {"file": "1"}) == (200, {"reloaded": True})
        shown = call(handle, "GET", "/api/files")[1][1]
        assert (shown["nlines"], shown["scanspline"], shown["scanlen"], shown["changed"]) == (10, 20, 90, False)
        assert shown["label_names"] == ["healthy", "pore"] and not shown["dirty"]
        raw = call(handle, "GET", "/api/cscan.bin", {"file": "1", "mode": "absmax"})[1]
        assert np.frombuffer(raw[:8], "<u4").tolist() == [10, 20] and len(raw) == 8 + 200 * 8
        np.testing.assert_array_equal(np.frombuffer(raw[8:], "<f8").reshape(10, 20), new.image("absmax"))
        answer = call(handle, "GET", "/api/ascan", {"file": "1", "line": 9, "col": 19})[1]
        assert answer["values"] == new[9, 19].tolist()
        status, answer = call(handle, "GET", "/api/ascan", {"file": "1", "line": 11, "col": 15})
        assert status == 400 and "line must be an integer from 0 to 9" in answer["error"]


def test_reloading_drops_the_unsaved_edits_and_the_history_of_that_file(server: Any, files: tuple[Path, Path]) -> None:
    call(server, "POST", "/api/labels", {"file": "0"},
         {"class": "crack", "region": {"kind": "rect", "line0": 0, "line1": 1, "col0": 0, "col1": 1}})
    call(server, "POST", "/api/labels", {"file": "2"}, {"class": "void", "region": {"kind": "mask", "indices": [10]}})
    stored = _orvane.SAMScan(str(files[0]))
    assert call(server, "POST", "/api/reload", {"file": "0"})[0] == 200
    labels = call(server, "GET", "/api/labels", {"file": "0"})[1]
    assert labels["labels"] == stored.labels.reshape(12, 16).tolist() and not labels["dirty"]
    assert call(server, "POST", "/api/undo", {"file": "0"})[1]["done"] is False
    assert call(server, "GET", "/api/labels", {"file": "2"})[1]["dirty"]  # another file keeps its edits
    assert call(server, "POST", "/api/reload", {"file": "2"})[0] == 200
    assert not call(server, "GET", "/api/labels", {"file": "2"})[1]["dirty"]


def test_a_save_under_way_when_the_server_is_stopped_at_once_answers_what_happened(
        files: tuple[Path, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    import threading
    import time

    from orvane.view import state

    started = threading.Event()
    real_save = state.Viewer.save

    def slow_save(viewer: Any, entry: Any) -> None:
        started.set()
        time.sleep(0.5)
        real_save(viewer, entry)

    monkeypatch.setattr(state.Viewer, "save", slow_save)
    handle = orvane.view([str(files[0])])
    call(handle, "POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "mask", "indices": [7]}})
    answers: list[tuple[int, Any]] = []
    saving = threading.Thread(target=lambda: answers.append(call(handle, "POST", "/api/save", {"file": "0"})))
    saving.start()
    assert started.wait(10)
    handle._server.should_exit = True  # the first Ctrl-C ...
    handle._server.force_exit = True   # ... and the second: requests under way are cancelled
    handle.stop()
    saving.join(30)
    assert answers == [(200, {"saved": True})]
    assert _orvane.SAMScan(str(files[0])).labels[7] == 1


def test_reload_keeping_the_edits_carries_them_by_name_onto_the_files_new_labels(server: Any,
                                                                                  files: tuple[Path, Path]) -> None:
    path = files[0]
    call(server, "POST", "/api/labels", {"file": "0"},
         {"class": "crack", "region": {"kind": "rect", "line0": 0, "line1": 0, "col0": 0, "col1": 15}})
    call(server, "POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "mask", "indices": [40]}})
    other = _orvane.SAMScan(str(path))
    theirs = np.full(12 * 16, 2, dtype=np.int8)  # another program relabels every signal, names reordered
    other.set_labels(theirs, ["healthy", "crack", "pore"])
    other.to_h5sam(str(path))
    assert call(server, "POST", "/api/save", {"file": "0"})[0] == 409

    assert call(server, "POST", "/api/reload", {"file": "0", "keep_edits": "1"}) == (
        200, {"reloaded": True, "carried": 17})
    shown = call(server, "GET", "/api/labels", {"file": "0"})[1]
    names = shown["label_names"]
    assert names == ["healthy", "crack", "pore", "void"]
    expected = theirs.copy()
    expected[:16] = names.index("crack")
    expected[40] = names.index("void")
    assert shown["labels"] == expected.reshape(12, 16).tolist() and shown["dirty"]

    assert call(server, "POST", "/api/undo", {"file": "0"})[1]["done"]  # one step: back to their labels
    assert call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"] == theirs.reshape(12, 16).tolist()
    call(server, "POST", "/api/redo", {"file": "0"})
    assert call(server, "POST", "/api/save", {"file": "0"}) == (200, {"saved": True})
    stored = _orvane.SAMScan(str(path))
    assert stored.labels.tolist() == expected.tolist() and list(stored.label_names) == names


def test_reload_keeping_the_edits_refuses_a_file_of_another_size_and_keeps_them(server: Any,
                                                                                files: tuple[Path, Path]) -> None:
    call(server, "POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "mask", "indices": [30]}})
    replace_with_another_grid(files[0])
    status, answer = call(server, "POST", "/api/reload", {"file": "0", "keep_edits": "1"})
    assert status == 400 and "made on 192 signals and the file now holds 200" in answer["error"]
    assert call(server, "GET", "/api/files")[1][0]["dirty"]  # nothing dropped


def run_view_command(paths: list[Path], *extra: str) -> tuple[subprocess.Popen[str], Any]:
    """`orvane view` in a child process; (the process, a handle-like object with its port and token)."""
    search = [os.path.dirname(_orvane.__file__), str(Path(orvane.__file__).parents[1]),
              os.environ.get("PYTHONPATH", "")]
    process = subprocess.Popen(
        [sys.executable, "-m", "orvane", "view", *map(str, paths), "--no-browser", *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(search)))
    line = process.stdout.readline() if process.stdout else ""
    found = re.fullmatch(r"orvane view: http://\S+:(\d+)/\?token=(\S+)\n", line)
    assert found, line

    class Remote:
        port, token = int(found.group(1)), found.group(2)
    return process, Remote


def read_line_until(stream: Any, text: str) -> str:
    while True:
        line = stream.readline()
        if not line or text in line:
            return line


@pytest.mark.parametrize("ending", ["second ctrl-c", "grace over", "saved meanwhile"])
def test_ctrl_c_with_unsaved_edits_names_them_waits_and_keeps_them_for_the_next_start(
        files: tuple[Path, Path], ending: str) -> None:
    scan_path, dataset_path = files
    recovery = scan_path.with_name("part.h5sam.labels-recovery.npz")
    process, remote = run_view_command([scan_path, dataset_path], "--grace", "2" if ending == "grace over" else "60")
    try:
        call(remote, "POST", "/api/labels", {"file": "0"},
             {"class": "crack", "region": {"kind": "rect", "line0": 3, "line1": 4, "col0": 2, "col1": 6}})
        process.send_signal(signal.SIGINT)
        warning = read_line_until(process.stderr, "unsaved edits in")
        assert str(scan_path) in warning and str(dataset_path) not in warning
        assert call(remote, "GET", "/api/files")[0] == 200  # still serving: the page can save
        if ending == "second ctrl-c":
            process.send_signal(signal.SIGINT)
        elif ending == "saved meanwhile":
            assert call(remote, "POST", "/api/save", {"file": "0"})[0] == 200
        _, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0 and "Traceback" not in err and "stopped" in err
    assert _orvane.SAMScan(str(scan_path)).labels.reshape(12, 16)[3, 2] == (2 if ending == "saved meanwhile" else 0)
    if ending == "saved meanwhile":
        assert not recovery.exists() and "kept in" not in err
        return
    assert f"{scan_path} are kept in {recovery}" in err
    assert sorted(os.listdir(scan_path.parent)) == ["part.h5sam", recovery.name, "pool.h5samd"]

    with orvane.view([str(scan_path), str(dataset_path)]) as handle:
        listed = call(handle, "GET", "/api/files")[1]
        assert [f["recovery"] for f in listed] == [10, 0, 0]
        answer = call(handle, "POST", "/api/recover", {"file": "0"})[1]
        assert answer["recovered"] == 10 and answer["dirty"]
        shown = np.array(call(handle, "GET", "/api/labels", {"file": "0"})[1]["labels"])
        expected = _orvane.SAMScan(str(scan_path)).labels.reshape(12, 16).copy()
        expected[3:5, 2:7] = 2  # 'crack' after the file's 'healthy' and 'void'
        np.testing.assert_array_equal(shown, expected)
        assert call(handle, "POST", "/api/recover", {"file": "0"})[0] == 400  # taken once
        assert recovery.exists()  # until the edits are saved
        assert call(handle, "POST", "/api/save", {"file": "0"})[0] == 200
        assert not recovery.exists()
    assert (_orvane.SAMScan(str(scan_path)).labels.reshape(12, 16)[3:5, 2:7] == 2).all()


@pytest.mark.parametrize("content, message", [
    (b"not a zip", "cannot be read"),
    (None, "does not hold label changes"),
])
def test_an_unusable_recovery_file_is_reported_and_left_alone(files: tuple[Path, Path], content: bytes | None,
                                                               message: str) -> None:
    recovery = files[0].with_name("part.h5sam.labels-recovery.npz")
    if content is None:
        np.savez(recovery, indices=np.array([500]), values=np.array([1], np.int8), names=np.array(["healthy"]),
                 size=np.int64(192))
    else:
        recovery.write_bytes(content)
    before = recovery.read_bytes()
    with orvane.view([str(files[0])]) as handle:
        listed = call(handle, "GET", "/api/files")[1][0]
        assert listed["recovery"] == 0 and message in listed["recovery_error"]
        status, answer = call(handle, "POST", "/api/recover", {"file": "0"})
        assert status == 400 and message in answer["error"]
    assert recovery.read_bytes() == before


def test_save_as_writes_a_new_scan_with_the_page_labels_and_leaves_the_changed_file_alone(
        server: Any, files: tuple[Path, Path]) -> None:
    path = files[0]
    original = _orvane.SAMScan(str(path))
    call(server, "POST", "/api/labels", {"file": "0"},
         {"class": "crack", "region": {"kind": "rect", "line0": 1, "line1": 2, "col0": 1, "col1": 2}})
    replace_with_another_grid(path)
    theirs = path.read_bytes()
    assert call(server, "POST", "/api/save", {"file": "0"})[0] == 409

    status, answer = call(server, "POST", "/api/save_as", {"file": "0"}, {"name": "part-mine.h5sam"})
    copy_path = path.with_name("part-mine.h5sam")
    assert (status, answer) == (200, {"saved_as": str(copy_path)})
    assert path.read_bytes() == theirs
    assert sorted(os.listdir(path.parent)) == ["part-mine.h5sam", "part.h5sam", "pool.h5samd"]
    copy = _orvane.SAMScan(str(copy_path))
    np.testing.assert_array_equal(copy.data, original.data)  # the signals the page showed
    expected = original.labels.reshape(12, 16).copy()
    expected[1:3, 1:3] = 2
    np.testing.assert_array_equal(copy.labels.reshape(12, 16), expected)
    assert list(copy.label_names) == ["healthy", "void", "crack"]
    status, answer = call(server, "POST", "/api/save_as", {"file": "0"}, {"name": "part-mine.h5sam"})
    assert status == 400 and "exists already" in answer["error"]
    assert call(server, "GET", "/api/files")[1][0]["dirty"]  # the file itself still lacks the edits


@pytest.mark.parametrize("file, axis, index", [("0", "line", 0), ("0", "line", 11), ("0", "col", 15),
                                               ("1", "col", 2), ("2", "line", 3)])
def test_bscans_are_the_signals_of_a_grid_line_or_column_on_their_axes(server: Any, files: tuple[Path, Path],
                                                                       file: str, axis: str, index: int) -> None:
    status, answer = call(server, "GET", "/api/bscan", {"file": file, axis: index})
    assert status == 200
    if file == "0":
        scan = _orvane.SAMScan(str(files[0]))
        grid = scan.data.reshape(12, 16, -1)
        expected = grid[index] if axis == "line" else grid[:, index]
        times, step, starts = scan.timescale, 25.0, np.asarray(scan.starts).reshape(12, 16)
        assert answer["starts"] == (starts[index] if axis == "line" else starts[:, index]).tolist()
    else:
        dataset = _orvane.SAMDataset.load(str(files[1]))
        cube = dataset.get_cube_X(int(file) - 1)
        nlines, cols = dataset.cube_shapes[int(file) - 1]
        grid = np.asarray(cube).reshape(nlines, cols, -1)[..., :dataset.scanlens[int(file) - 1]]  # unpadded
        expected = grid[index] if axis == "line" else grid[:, index]
        times, step = np.arange(expected.shape[1]), float(dataset.cube_resolutions[int(file) - 1])
        assert answer["starts"] is None
    assert (answer["axis"], answer["index"]) == (axis, index)
    np.testing.assert_array_equal(np.array(answer["values"]), expected)
    np.testing.assert_array_equal(answer["time_ns"], times)
    np.testing.assert_allclose(answer["position_um"], np.arange(expected.shape[0]) * step)

    raw = call(server, "GET", "/api/bscan.bin", {"file": file, axis: index})[1]
    count, samples, width = np.frombuffer(raw[:12], "<u4")
    assert (count, samples) == expected.shape and width == (1 if file == "0" else 4)
    offset = 12 + 8 * (samples + count)
    np.testing.assert_array_equal(np.frombuffer(raw[12:12 + 8 * samples], "<f8"), times)
    np.testing.assert_array_equal(np.frombuffer(raw[offset:], "<i1" if width == 1 else "<f4").reshape(count, samples),
                                  expected)


@pytest.mark.parametrize("region, image_of", [
    ({"line": 6, "col": 8, "lo": 100, "hi": 200},
     lambda scan: scan.image("absmax")),
    ({"line": 6, "col": 8, "lo": 60, "hi": 127, "mode": "gate_max", "t0": 2060, "t1": 2110},
     lambda scan: scan._gate_image("gate_max", 2060.0, 2110.0)),
    ({"line": 0, "col": 0, "lo": 0, "hi": 70},
     lambda scan: scan.image("absmax")),
])
def test_a_fill_labels_the_connected_pixels_of_the_shown_image_within_its_limits(
        server: Any, files: tuple[Path, Path], region: dict[str, Any], image_of: Any) -> None:
    import scipy.ndimage

    scan = _orvane.SAMScan(str(files[0]))
    image = image_of(scan)
    inside = (image >= region["lo"]) & (image <= region["hi"])
    components, _ = scipy.ndimage.label(inside)
    expected = components == components[region["line"], region["col"]]
    assert 1 < expected.sum() < expected.size  # the limits cut the grid
    status, _ = call(server, "POST", "/api/labels", {"file": "0"},
                     {"class": "crack", "region": {"kind": "fill", **region}})
    assert status == 200
    shown = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"])
    np.testing.assert_array_equal(shown == 2, expected)
    assert call(server, "POST", "/api/undo", {"file": "0"})[1]["done"]


def fill_component(path: Path, line: int, col: int, lo: float, hi: float) -> np.ndarray:
    """The 4-connected pixels around (line, col) of the absmax image within [lo, hi], by scipy."""
    import scipy.ndimage

    image = _orvane.SAMScan(str(path)).image("absmax")
    components, _ = scipy.ndimage.label((image >= lo) & (image <= hi))
    return components == components[line, col]


_FILL = {"kind": "fill", "line": 6, "col": 8, "lo": 100, "hi": 200}
_KEEP_FILL = {"kind": "fill", "line": 1, "col": 1, "lo": 0, "hi": 200, "keep_labels": True}


@pytest.mark.parametrize("file, region, name, expected", [
    # The scan's first five signals (line 0, columns 0-4) are 'void', its last three unlabeled.
    ("0", {"kind": "rect", "line0": 0, "line1": 1, "col0": 2, "col1": 6}, None, lambda p: {"void": 3, "healthy": 7}),
    ("0", {"kind": "polygon", "points": [[2, 2], [2, 12], [9, 7]]}, "crack",
     lambda p: {"healthy": int(region_indices({"kind": "polygon", "points": [[2, 2], [2, 12], [9, 7]]}, 12, 16).size)}),
    ("0", {"kind": "mask", "indices": [0, 1, 190, 191]}, None, lambda p: {"void": 2, "unlabeled": 2}),
    ("0", _FILL, None, lambda p: {"healthy": int(fill_component(p, 6, 8, 100, 200).sum())}),
    # keep_labels: the class being drawn may be filled over, any other class is left out
    ("0", _KEEP_FILL, "void", lambda p: {"void": 5, "healthy": int(fill_component(p, 1, 1, 0, 200).sum()) - 5 - 3,
                                          "unlabeled": 3}),
    ("0", _KEEP_FILL, None, lambda p: {"healthy": int(fill_component(p, 1, 1, 0, 200).sum()) - 5 - 3, "unlabeled": 3}),
    ("2", {"kind": "rect", "line0": 0, "line1": 3, "col0": 0, "col1": 6}, None, lambda p: {"void": 5, "healthy": 20,
                                                                                           "unlabeled": 3}),
])
def test_a_region_is_measured_in_pixels_square_micrometres_and_percent_before_it_is_applied(
        server: Any, files: tuple[Path, Path], file: str, region: dict[str, Any], name: str | None,
        expected: Any) -> None:
    body = {"region": region} if name is None else {"region": region, "class": name}
    version = call(server, "GET", "/api/version")[1]["version"]
    status, answer = call(server, "POST", "/api/measure", {"file": file}, body)
    assert status == 200, answer
    classes = expected(files[0])
    pixels = sum(classes.values())
    grid = 12 * 16 if file == "0" else 4 * 7
    assert answer == {"pixels": pixels, "area_um2": pytest.approx(pixels * 25.0 ** 2),
                      "percent": pytest.approx(100 * pixels / grid), "classes": classes}
    # Measuring labels nothing: the same region then labels exactly the pixels measured.
    assert call(server, "GET", "/api/version")[1]["version"] == version
    assert not next(f for f in call(server, "GET", "/api/files")[1] if f["id"] == file)["dirty"]
    call(server, "POST", "/api/labels", {"file": file}, {"class": name or "crack", "region": region})
    counts = next(f for f in call(server, "GET", "/api/files")[1] if f["id"] == file)["counts"]
    assert counts[name or "crack"] == pixels


def test_a_region_of_a_scan_without_a_pixel_size_has_no_area(tmp_path: Path) -> None:
    from viewer_files import echo_scan

    scan = echo_scan()
    header = scan.header
    header.resolution = 0.0
    path = tmp_path / "bare.h5sam"
    _orvane.SAMScan.from_data(scan.data, header, samlabels=scan.samlabels).to_h5sam(str(path))
    handle = orvane.view([str(path)])
    try:
        status, answer = call(handle, "POST", "/api/measure", {"file": "0"},
                              {"region": {"kind": "rect", "line0": 0, "line1": 0, "col0": 0, "col1": 3}})
    finally:
        handle.stop()
    assert status == 200 and answer["pixels"] == 4 and answer["area_um2"] is None


@pytest.fixture(scope="module")
def demo_cracks(tmp_path_factory: pytest.TempPathFactory) -> list[tuple[Path, Any, np.ndarray]]:
    """The demo acquisitions that hold a crack, written with their labels cleared: (path, crack, true mask)."""
    import sys

    sys.path.insert(0, str(Path(__file__).parents[2] / "examples"))
    import synth

    folder, found = tmp_path_factory.mktemp("cracks"), []
    for plan in synth.demo_plans():
        cracks = [d for d in plan.defects if d.kind == "crack"]
        if not cracks:
            continue
        acquisition = synth.generate(plan)
        path = synth.write(acquisition, folder)
        scan = _orvane.SAMScan(str(path))
        scan.set_labels(np.zeros(len(scan), np.int8), ["healthy"])
        scan.to_h5sam(str(path))
        found.append((path, cracks[0], acquisition.label_grid == acquisition.label_names.index("crack")))
    return found


def test_a_fill_as_a_line_labels_a_thin_blurred_crack_that_a_plain_fill_overshoots(
        demo_cracks: list[tuple[Path, Any, np.ndarray]]) -> None:
    # The crack's tip echo on a gate after the surface; beside the crack the beam's blur reaches the crack's own
    # values, so no limit separates them, but its line is straight.
    gate = {"mode": "gate_max", "t0": 140, "t1": 190, "surface": 0.5, "pre": 0, "lo": 13, "hi": 128}
    for path, crack, truth in demo_cracks:
        nlines, cols = truth.shape
        line, col = int((crack.line0 + crack.line1) / 2 * nlines), int((crack.col0 + crack.col1) / 2 * cols)
        fill = {"kind": "fill", "line": line, "col": col, **gate}
        with orvane.view([str(path)]) as handle:
            scores = []
            for region in (fill, {**fill, "line_width": 1.5}):
                body = {"class": "crack", "region": region}
                assert call(handle, "POST", "/api/labels", {"file": "0"}, body)[0] == 200
                got = np.array(call(handle, "GET", "/api/labels", {"file": "0"})[1]["labels"]) == 1
                scores.append((got & truth).sum() / (got | truth).sum())
                call(handle, "POST", "/api/undo", {"file": "0"})
        assert scores[0] < 0.95 <= scores[1], (path.name, scores)


def test_a_fill_as_a_line_of_pixels_is_that_line_and_keeps_its_bounds(server: Any) -> None:
    row = np.arange(2, 21, dtype=np.int64) + 5 * 34
    image = np.zeros((12, 34))
    image.ravel()[row] = 10.0
    np.testing.assert_array_equal(fitted_line(row, image, 5, 20, 1.0), row)
    np.testing.assert_array_equal(fitted_line(row[:1], image, 5, 20, 1.0), row[:1])  # one pixel: itself
    corner = np.array([0], dtype=np.int64)  # at the grid's corner, a wide line stays on the grid
    np.testing.assert_array_equal(fitted_line(corner, image, 5, 20, 3.0), [0, 1, 34, 35])

    # over HTTP: the line fitted to the clicked fill, inside 'within', around other classes with keep_labels
    base = {"kind": "fill", "line": 6, "col": 8, "lo": 100, "hi": 200, "line_width": 1.5}
    status, whole = call(server, "POST", "/api/measure", {"file": "0"}, {"region": base, "class": "crack"})
    assert status == 200 and 0 < whole["pixels"]
    within = {"kind": "rect", "line0": 0, "line1": 11, "col0": 0, "col1": 7}
    call(server, "POST", "/api/labels", {"file": "0"}, {"class": "crack", "region": {**base, "within": within}})
    shown = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"])
    assert (shown[:, 8:] != 2).all() and (shown == 2).sum() < whole["pixels"]


def test_a_fill_stays_inside_its_region_and_around_other_classes_when_asked(server: Any,
                                                                            files: tuple[Path, Path]) -> None:
    base = {"kind": "fill", "line": 6, "col": 8, "lo": 0, "hi": 200}
    call(server, "POST", "/api/labels", {"file": "0"},
         {"class": "void", "region": {"kind": "rect", "line0": 0, "line1": 11, "col0": 10, "col1": 10}})
    call(server, "POST", "/api/labels", {"file": "0"}, {"class": "crack", "region": {**base, "keep_labels": True}})
    shown = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"])
    before = _orvane.SAMScan(str(files[0])).labels.reshape(12, 16)  # its first five signals are 'void'
    assert (shown[:, 10] == 1).all() and (shown[:, 11:] == before[:, 11:]).all()
    np.testing.assert_array_equal(shown[:, :10], np.where(before[:, :10] == 1, 1, 2))

    call(server, "POST", "/api/undo", {"file": "0"})
    within = {"kind": "polygon", "points": [[2, 2], [2, 12], [9, 7]]}
    call(server, "POST", "/api/labels", {"file": "0"}, {"class": "crack", "region": {**base, "within": within}})
    shown = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"]).ravel()
    np.testing.assert_array_equal(np.flatnonzero(shown == 2), region_indices(within, 12, 16))


@pytest.mark.parametrize("mode, t0, t1, surface, pre", [("gate_max", 0, 30, 0.3, 2), ("peak", 4, 20, 0.5, 0),
                                                        ("tof", 0, 100, 0.2, 5), ("gate_max", None, 10, 0.9, 0)])
def test_a_gate_that_follows_the_surface_counts_from_each_ascans_crossing(
        server: Any, files: tuple[Path, Path], mode: str, t0: float | None, t1: float, surface: float,
        pre: int) -> None:
    scan = _orvane.SAMScan(str(files[0]))
    dt = 1000.0 / scan.samplerate
    expected = np.full(len(scan), np.nan)
    for i, x in enumerate(scan.data.astype(np.float64)):
        over = np.flatnonzero(np.abs(x) >= surface * 127)
        if not over.size:
            continue
        opening = max(over[0] - pre, 0)
        offsets = np.arange(x.size - opening) * dt
        keep = (offsets >= (-np.inf if t0 is None else t0)) & (offsets <= t1)
        window, times = x[opening:][keep], offsets[keep]
        if mode == "gate_max":
            expected[i] = np.abs(window).max() if window.size else 0
        elif mode == "peak":
            expected[i] = window[np.abs(window).argmax()] if window.size else 0
        else:
            hits = np.flatnonzero(np.abs(window) >= 64)
            expected[i] = times[hits[0]] if hits.size else np.nan
    assert not np.isnan(expected[6 * 16 + 8]) and (np.isnan(expected).any() or surface < 0.4)  # some lack a crossing
    params = {"file": "0", "mode": mode, "t1": t1, "surface": surface, "pre": pre, **({} if t0 is None else {"t0": t0})}
    raw = call(server, "GET", "/api/cscan.bin", params)[1]
    np.testing.assert_allclose(np.frombuffer(raw[8:], "<f8"), expected, rtol=1e-12, equal_nan=True)


def test_renaming_a_class_keeps_its_labels_undoes_and_saves(server: Any, files: tuple[Path, Path]) -> None:
    assert call(server, "POST", "/api/rename", {"file": "0"}, {"from": "VOID", "to": "pore"}) == (
        200, {"label_names": ["healthy", "pore"], "dirty": True})
    call(server, "POST", "/api/labels", {"file": "0"}, {"class": "void", "region": {"kind": "mask", "indices": [20]}})
    names = call(server, "GET", "/api/labels", {"file": "0"})[1]["label_names"]
    assert names == ["healthy", "pore", "void"]  # 'void' is a new class now
    call(server, "POST", "/api/undo", {"file": "0"})
    call(server, "POST", "/api/undo", {"file": "0"})
    assert call(server, "GET", "/api/labels", {"file": "0"})[1]["label_names"] == ["healthy", "void"]
    call(server, "POST", "/api/redo", {"file": "0"})
    assert call(server, "POST", "/api/save", {"file": "0"})[0] == 200
    stored = _orvane.SAMScan(str(files[0]))
    assert list(stored.label_names) == ["healthy", "pore"] and stored.labels[:5].tolist() == [1] * 5


def decode_png(data: bytes) -> np.ndarray:
    """The pixels of an 8-bit grey or RGB PNG without interlacing (filter type 0 rows), by the file's own chunks."""
    import struct
    import zlib

    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind, b"")
        chunks[kind] += data[at + 8:at + 8 + length]
        at += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    channels = {0: 1, 2: 3}[colour]
    assert depth == 8
    raw = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(height, 1 + width * channels)
    assert (raw[:, 0] == 0).all()
    return raw[:, 1:].reshape(height, width, channels).squeeze()


def test_exports_give_the_mask_as_npy_and_png_and_the_image_as_shown(server: Any, files: tuple[Path, Path]) -> None:
    import io

    call(server, "POST", "/api/labels", {"file": "0"},
         {"class": "crack", "region": {"kind": "rect", "line0": 9, "line1": 10, "col0": 1, "col1": 4}})
    shown = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"], dtype=np.int8)
    status, raw = call(server, "GET", "/api/export", {"file": "0", "what": "mask", "format": "npy"})
    mask = np.load(io.BytesIO(raw), allow_pickle=False)
    assert status == 200 and mask.dtype == np.int8
    np.testing.assert_array_equal(mask, shown)
    raw = call(server, "GET", "/api/export", {"file": "0", "what": "mask", "format": "png"})[1]
    np.testing.assert_array_equal(decode_png(raw).astype(np.int16) - 1, shown)

    raw = call(server, "GET", "/api/export", {"file": "0", "what": "image", "format": "png", "mode": "absmax",
                                              "frame": "0"})[1]
    picture = decode_png(raw).astype(np.int16)
    assert picture.shape == (12, 16, 3)
    image = _orvane.SAMScan(str(files[0])).image("absmax").astype(float)
    unlabelled = np.where(shown <= 0, image, np.nan)  # healthy is hidden: the colour map's own colours
    lowest, highest = np.nanargmin(unlabelled), np.nanargmax(unlabelled)
    assert image.ravel()[lowest] <= np.percentile(image, 0.5) and image.ravel()[highest] >= np.percentile(image, 99.5)
    assert picture.reshape(-1, 3)[lowest].tolist() == [68, 1, 84]  # the ends of the range: the map's ends
    assert picture.reshape(-1, 3)[highest].tolist() == [253, 231, 37]
    assert image[9, 2] == image[9, 14] and (picture[9, 2] != picture[9, 14]).any()  # the crack's colour over it


def find_block(picture: np.ndarray, grid: np.ndarray) -> tuple[int, int, int]:
    """(top, left, zoom) of the one place where picture holds grid, each position a zoom x zoom square."""
    found = []
    for zoom in range(1, 64):
        height, width = grid.shape[0] * zoom, grid.shape[1] * zoom
        if height > picture.shape[0] or width > picture.shape[1]:
            break
        enlarged = np.repeat(np.repeat(grid, zoom, 0), zoom, 1)
        for top, left in zip(*np.nonzero((picture[..., :] == grid[0, 0]).all(axis=-1)), strict=True):
            window = picture[top:top + height, left:left + width]
            if window.shape == enlarged.shape and (window == enlarged).all():
                found.append((int(top), int(left), zoom))
    assert len(found) == 1, found
    return found[0]


INK = [29, 35, 48]


@pytest.mark.parametrize("look", [
    {},
    {"colormap": "grey", "lo": "40", "hi": "120", "opacity": "1", "hide": ""},
    {"mode": "peak", "t0": "2060", "t1": "2110"},
    {"db": "1", "colormap": "viridis"},
])
def test_the_exported_image_is_the_cscan_as_shown_with_a_colour_bar_and_axes(server: Any, files: tuple[Path, Path],
                                                                              look: dict[str, str]) -> None:
    params = {"file": "0", "what": "image", "format": "png", "mode": "absmax", **look}
    bare = decode_png(call(server, "GET", "/api/export", {**params, "frame": "0"})[1])
    picture = decode_png(call(server, "GET", "/api/export", params)[1])
    top, left, zoom = find_block(picture, bare)
    height, width = 12 * zoom, 16 * zoom
    assert zoom > 1  # a small grid is enlarged, each position a square
    # the colour bar: a strip right of the image, as tall as it, from the map's top colour down to its bottom one
    right = picture[top:top + height, left + width:]
    strips = [k for k in range(right.shape[1]) if len({tuple(px) for px in right[:, k]}) > height // 2]
    assert strips, "no colour bar beside the image"
    bar = right[:, strips[len(strips) // 2]].astype(int)
    assert tuple(bar[0]) != tuple(bar[-1])
    # the bar's ends are the colours of the range's ends, which the image reaches (the signed peak's symmetric
    # range at one end at least)
    ends = {tuple(px) for px in bar[[0, -1]]}
    if look.get("hide") == "":  # opaque labels over nearly everything: the ends show in the bar only
        assert ends == {(255, 255, 255), (0, 0, 0)}
    else:
        assert ends & {tuple(px) for px in bare.reshape(-1, 3)}
    # axes: ticks and their labels in ink, left of and under the image; a title above it
    assert (picture[top:top + height, :left] == INK).all(axis=-1).any()
    assert (picture[top + height:, left:left + width] == INK).all(axis=-1).any()
    assert (picture[:top, :] == INK).all(axis=-1).any()


def test_an_exported_image_takes_the_pages_colouring(server: Any, files: tuple[Path, Path]) -> None:
    image = _orvane.SAMScan(str(files[0])).image("absmax").astype(float)
    labels = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"])
    params = {"file": "0", "what": "image", "format": "png", "mode": "absmax", "frame": "0", "colormap": "grey",
              "lo": "40", "hi": "120", "hide": "healthy,void"}
    grey = decode_png(call(server, "GET", "/api/export", params)[1]).astype(int)
    expected = np.rint(np.clip((image - 40) / 80, 0, 1) * 255)
    np.testing.assert_array_equal(grey[..., 0], expected)
    shown = decode_png(call(server, "GET", "/api/export", {**params, "hide": "", "opacity": "1"})[1]).astype(int)
    colour = {tuple(shown[line, c]) for line, c in zip(*np.nonzero(labels == 1), strict=True)}
    assert len(colour) == 1 and colour != {tuple(grey[0, 0])}  # void drawn opaque in its own colour
    assert (shown[labels == 0] != grey[labels == 0]).any(axis=-1).all()  # healthy shown too


@pytest.mark.parametrize("params, message", [
    ({"colormap": "jet"}, "colormap must be one of auto, viridis, grey, diverging, got 'jet'"),
    ({"lo": "1"}, "give both lo and hi"),
    ({"lo": "5", "hi": "5"}, "lo (5) must lie below its hi (5)"),
    ({"opacity": "1.5"}, "opacity must lie from 0 to 1, got 1.5"),
    ({"frame": "yes"}, "frame must be 0 or 1, got 'yes'"),
    ({"db": "2"}, "db must be 0 or 1, got '2'"),
    ({"hi": "inf", "lo": "0"}, "hi must be a finite number"),
])
def test_bad_export_looks_answer_400(server: Any, params: dict[str, str], message: str) -> None:
    status, answer = call(server, "GET", "/api/export", {"file": "0", "what": "image", "format": "png", **params})
    assert status == 400 and message in answer["error"], answer


def test_a_fill_on_a_gate_that_follows_the_surface_uses_that_image(server: Any) -> None:
    import scipy.ndimage

    gate = {"mode": "gate_max", "t0": 0, "t1": 30, "surface": 0.3, "pre": 2}
    raw = call(server, "GET", "/api/cscan.bin", {"file": "0", **gate})[1]
    image = np.frombuffer(raw[8:], "<f8").reshape(12, 16)
    value = image[6, 8]
    components, _ = scipy.ndimage.label(np.abs(image - value) <= 20)
    expected = components == components[6, 8]
    assert 1 < expected.sum() < expected.size
    region = {"kind": "fill", "line": 6, "col": 8, "lo": value - 20, "hi": value + 20, **gate}
    assert call(server, "POST", "/api/labels", {"file": "0"}, {"class": "crack", "region": region})[0] == 200
    shown = np.array(call(server, "GET", "/api/labels", {"file": "0"})[1]["labels"])
    np.testing.assert_array_equal(shown == 2, expected)
