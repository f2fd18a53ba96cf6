"""The viewer's page in a real browser (headless Chromium): what it draws and what its tools save."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterator

import numpy as np
import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

import _orvane
import orvane
from browser import chromium
from viewer_files import echo_scan, write_files


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    driver = chromium()
    yield driver
    driver.quit()


@pytest.fixture
def page(browser: Any, tmp_path: Path) -> Iterator[tuple[Any, Any, Path]]:
    scan_path, dataset_path = write_files(tmp_path)
    handle = orvane.view([str(scan_path), str(dataset_path)])
    browser.get(handle.url)
    wait_for(browser, "return window.orvaneViewer && window.orvaneViewer.drawn >= 1 && !!window.orvaneViewer.labels")
    yield browser, handle, scan_path
    browser.execute_script("window.onbeforeunload = null; window.orvaneViewer.files = [];")
    handle.stop()


def wait_for(browser: Any, script: str, timeout: float = 20) -> Any:
    return WebDriverWait(browser, timeout).until(lambda b: b.execute_script(script))


def by_testid(browser: Any, name: str) -> Any:
    return browser.find_element(By.CSS_SELECTOR, f'[data-testid="{name}"]')


def shown_image(browser: Any) -> np.ndarray:
    values, shape = browser.execute_script(
        "const s = window.orvaneViewer; return [Array.from(s.image, v => v === v ? v : null), s.shape];")
    return np.array([np.nan if v is None else v for v in values]).reshape(shape)


def pixel_offset(browser: Any, line: int, col: int) -> tuple[int, int]:
    """Offset from the C-scan canvas's centre to the centre of a grid pixel (CSS pixels).

    The page is scrolled to its top first, where the whole canvas is in view: offsets count from the centre of
    the element's visible part.
    """
    view, width, height = browser.execute_script("window.scrollTo(0, 0);"

        "const c = document.querySelector('[data-testid=cscan]');"
        "return [window.orvaneViewer.view, c.clientWidth, c.clientHeight];")
    x = view["x"] + (col + 0.5) * view["scale"]
    y = view["y"] + (line + 0.5) * view["scale"]
    return round(x - width / 2), round(y - height / 2)


def choose_class(browser: Any, name: str) -> None:
    """Types a class name in; a name no open file has is confirmed in the dialog the page opens."""
    field = by_testid(browser, "class")
    field.clear()
    field.send_keys(name, Keys.TAB)
    try:
        WebDriverWait(browser, 2).until(lambda b: b.switch_to.alert).accept()
    except TimeoutException:
        pass


def set_gate(browser: Any, t0: float, t1: float) -> None:
    for name, value in (("gate-t0", t0), ("gate-t1", t1)):
        field = by_testid(browser, name)
        field.clear()
        field.send_keys(str(value), Keys.TAB)


def test_page_draws_the_chosen_mode_and_the_gated_image(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    scan = _orvane.SAMScan(str(scan_path))
    np.testing.assert_array_equal(shown_image(browser), scan.image("absmax"))
    assert by_testid(browser, "file-list").text.splitlines()[0] == "part.h5sam"

    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    Select(by_testid(browser, "mode")).select_by_value("gate_max")
    set_gate(browser, 2060, 2110)
    wait_for(browser, f"const s = window.orvaneViewer; return s.drawn > {drawn} && s.t0 === 2060 && s.t1 === 2110 "
                      "&& document.querySelector('[data-testid=status]').textContent.startsWith('gate_max drawn')")
    np.testing.assert_array_equal(shown_image(browser), scan._gate_image("gate_max", 2060.0, 2110.0))

    Select(by_testid(browser, "mode")).select_by_value("tof")
    wait_for(browser, "return document.querySelector('[data-testid=cscan]').dataset.mode === 'tof'")
    np.testing.assert_array_equal(shown_image(browser), scan._gate_image("tof", 2060.0, 2110.0, 64.0))


def test_a_click_shows_that_pixels_ascan(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    cscan = by_testid(browser, "cscan")
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 7, 11)).click().perform()
    wait_for(browser, "const a = document.querySelector('[data-testid=ascan]').dataset;"
                      "return a.line === '7' && a.col === '11';")
    scan = _orvane.SAMScan(str(scan_path))
    ascan = browser.execute_script("return window.orvaneViewer.ascan")
    assert ascan["values"] == scan[7, 11].tolist()
    assert ascan["time_ns"] == scan.time(7 * 16 + 11).tolist()

    browser.find_element(By.ID, "follow").click()  # hovering now shows the A-scan under the pointer
    browser.execute_script("window.scrollTo(0, 0)")  # offsets count from the visible part's centre
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 2, 5)).perform()
    wait_for(browser, "const a = window.orvaneViewer.ascan; return a.line === 2 && a.col === 5;")
    assert browser.execute_script("return window.orvaneViewer.ascan.values") == scan[2, 5].tolist()


def test_a_rectangle_drawn_and_saved_reaches_the_file_and_undo_takes_it_back(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    choose_class(browser, "delamination")
    by_testid(browser, "tool-rect").click()
    cscan = by_testid(browser, "cscan")
    (ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 2, 3)).click_and_hold()
     .move_to_element_with_offset(cscan, *pixel_offset(browser, 5, 9)).release().perform())
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled')")
    assert browser.find_element(By.ID, "dirty-mark").is_displayed()

    by_testid(browser, "save").click()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'saved'")
    stored = _orvane.SAMScan(str(scan_path), mmap=True)
    grid = stored.labels.reshape(12, 16)
    assert list(stored.label_names) == ["healthy", "void", "delamination"]
    assert (grid[2:6, 3:10] == 2).all()
    assert not browser.find_element(By.ID, "dirty-mark").is_displayed()

    by_testid(browser, "undo").click()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'undo done'")
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    assert np.array_equal(shown, echo_scan().labels.reshape(12, 16))
    by_testid(browser, "redo").click()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'redo done'")
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    assert np.array_equal(shown, grid)


def test_a_refused_save_keeps_the_edits_and_says_why(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    by_testid(browser, "class").clear()
    by_testid(browser, "class").send_keys("VOID")  # names match whatever their case
    by_testid(browser, "tool-brush").click()
    cscan = by_testid(browser, "cscan")
    (ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 6, 6)).click_and_hold()
     .move_to_element_with_offset(cscan, *pixel_offset(browser, 6, 8)).release().perform())
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled mask')")
    os.utime(scan_path, ns=(1, 1))  # another program touched the file
    before = scan_path.read_bytes()
    by_testid(browser, "save").click()
    status = wait_for(browser, "const s = document.querySelector('[data-testid=status]');"
                               "return s.classList.contains('error') && s.textContent;")
    assert "changed on disk" in status
    assert scan_path.read_bytes() == before
    assert browser.find_element(By.ID, "dirty-mark").is_displayed()
    counts = browser.execute_script("return window.orvaneViewer.files[0].counts")
    assert counts["void"] > 5  # the stroke's pixels joined the file's own 'void' class


def test_a_file_replaced_on_disk_is_offered_for_reload_and_then_shown_whole(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    by_testid(browser, "tool-brush").click()
    cscan = by_testid(browser, "cscan")
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 3, 3)).click().perform()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled mask')")
    assert not by_testid(browser, "reload").is_displayed()
    other = echo_scan(10, 20, 90, seed=9)
    other.to_h5sam(str(scan_path))  # another program replaces the file
    by_testid(browser, "save").click()
    wait_for(browser, "return !document.querySelector('[data-testid=reload]').hidden")
    assert "changed on disk" in by_testid(browser, "status").text

    by_testid(browser, "reload").click()
    alert = WebDriverWait(browser, 20).until(lambda b: b.switch_to.alert)
    assert "drops the unsaved edits" in alert.text
    alert.accept()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'reloaded from the file'")
    np.testing.assert_array_equal(shown_image(browser), _orvane.SAMScan(str(scan_path)).image("absmax"))
    assert not by_testid(browser, "reload").is_displayed()
    assert not browser.find_element(By.ID, "dirty-mark").is_displayed()
    assert by_testid(browser, "file-list").text.splitlines()[0] == "part.h5sam"


def status_text(browser: Any) -> str:
    return by_testid(browser, "status").text


def drag(browser: Any, start: tuple[float, float], end: tuple[float, float]) -> None:
    """Presses at grid position start, reports one move at end and releases: a fast drag."""
    browser.execute_script("""
        const [a, b] = arguments, c = document.querySelector('[data-testid=cscan]'), v = window.orvaneViewer.view;
        const box = c.getBoundingClientRect(), k = c.clientWidth / c.width;
        const at = (p) => ({ bubbles: true, clientX: box.left + c.clientLeft + (v.x + (p[1] + 0.5) * v.scale) * k,
                             clientY: box.top + c.clientTop + (v.y + (p[0] + 0.5) * v.scale) * k });
        c.dispatchEvent(new MouseEvent('mousedown', at(a)));
        c.dispatchEvent(new MouseEvent('mousemove', at(b)));
        window.dispatchEvent(new MouseEvent('mouseup', at(b)));""", list(start), list(end))


def near_segment(shape: tuple[int, int], a: tuple[int, int], b: tuple[int, int], radius: float) -> np.ndarray:
    """Pixels whose centre lies within radius (at least half a pixel) of the segment a-b."""
    lines, cols = np.mgrid[0:shape[0], 0:shape[1]].astype(float)
    d = np.subtract(b, a).astype(float)
    t = np.clip(((lines - a[0]) * d[0] + (cols - a[1]) * d[1]) / max(d @ d, 1e-12), 0, 1)
    distance2 = (lines - a[0] - t * d[0]) ** 2 + (cols - a[1] - t * d[1]) ** 2
    return distance2 <= max(radius, 0.5) ** 2 + 1e-9


@pytest.mark.parametrize("radius, start, end", [
    (1, (1, 1), (10, 14)),
    (0, (0, 0), (11, 15)),
    (2.5, (6, 0), (6, 15)),
    (0, (9, 3), (2, 4)),
])
def test_a_fast_brush_stroke_paints_every_pixel_near_its_path(page: tuple[Any, Any, Path], radius: float,
                                                              start: tuple[int, int], end: tuple[int, int]) -> None:
    browser, _, _ = page
    choose_class(browser, "crack")
    radius_field = browser.find_element(By.ID, "radius")
    radius_field.clear()
    radius_field.send_keys(str(radius))
    by_testid(browser, "tool-brush").click()
    drag(browser, start, end)
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'labelled mask as crack'")
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    np.testing.assert_array_equal(shown == 2, near_segment((12, 16), start, end, radius))


@pytest.mark.parametrize("start, end", [((2.3, 1.1), (9.7, 14.4)), ((5.4, 0.6), (5.4, 14.8))])
def test_a_brush_stroke_follows_the_pointer_to_a_fraction_of_a_pixel(page: tuple[Any, Any, Path],
                                                                    start: tuple[float, float],
                                                                    end: tuple[float, float]) -> None:
    browser, _, _ = page
    choose_class(browser, "crack")
    radius_field = browser.find_element(By.ID, "radius")
    radius_field.clear()
    radius_field.send_keys("0.75")  # a crack about one and a half pixels wide
    by_testid(browser, "tool-brush").click()
    drag(browser, start, end)
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'labelled mask as crack'")
    path = browser.execute_script("return window.orvaneViewer.lastStroke")
    scale = browser.execute_script("return window.orvaneViewer.view.scale")
    # the stroke runs where the pointer went (to the page's 1/16 pixel and the event's whole screen pixel), not
    # between the centres of the pixels under it
    np.testing.assert_allclose(path, [start, end], atol=1 / 32 + 1 / scale)
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    np.testing.assert_array_equal(shown == 2, near_segment((12, 16), path[0], path[1], 0.75))


def test_an_unfinished_polygon_stays_with_its_file(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    choose_class(browser, "crack")
    by_testid(browser, "tool-polygon").click()
    cscan = by_testid(browser, "cscan")
    for line, col in ((1, 1), (1, 12)):  # two corners on the scan, then another file
        ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, line, col)).click().perform()
    assert len(browser.execute_script("return window.orvaneViewer.polygon")) == 2
    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    by_testid(browser, "file-1").click()  # cube 0 of the dataset, 6 x 5
    wait_for(browser, f"const s = window.orvaneViewer; return s.drawn > {drawn} && s.shape[0] === 6 && "
                      "s.labels && s.labels.length === 30")
    assert browser.execute_script("return window.orvaneViewer.polygon") == []
    for line, col in ((0, 0), (5, 0)):
        ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, line, col)).click().perform()
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 5, 4)).click().perform()
    points = browser.execute_script("return window.orvaneViewer.polygon")
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 5, 4)).double_click().perform()
    wait_for(browser,
             "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled polygon')")

    from orvane.view.regions import region_indices
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)"))
    np.testing.assert_array_equal(np.flatnonzero(shown == 2),
                                  region_indices({"kind": "polygon", "points": points}, 6, 5))
    files = {f["id"]: f["dirty"] for f in browser.execute_script("return window.orvaneViewer.files")}
    assert files == {"0": False, "1": True, "2": True}  # the scan was never touched; the dataset's names grew


def test_the_pointer_readout_follows_a_change_of_mode(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    cscan = by_testid(browser, "cscan")
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 3, 4)).perform()
    scan = _orvane.SAMScan(str(scan_path))
    readout = browser.find_element(By.ID, "pointer")
    assert readout.text.startswith("line 3, col 4") and readout.text.endswith(
        f"· {int(scan.image('absmax')[3, 4])} |amplitude|")
    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    Select(by_testid(browser, "mode")).select_by_value("power")
    wait_for(browser, f"return window.orvaneViewer.drawn > {drawn}")
    import re
    found = re.search(r"· (\S+) sum of squares$", readout.text)
    assert found and readout.text.startswith("line 3, col 4"), readout.text
    assert float(found.group(1)) == pytest.approx(scan.image("power")[3, 4], rel=1e-3)


def test_files_with_unsaved_edits_are_marked_and_save_all_saves_them(page: tuple[Any, Any, Path]) -> None:
    browser, handle, scan_path = page
    marks = "Array.from(document.querySelectorAll('#file-list li'), li => li.dataset.dirty).join('')"
    assert browser.execute_script(f"return {marks}") == "000" and not by_testid(browser, "save-all").is_enabled()
    by_testid(browser, "tool-brush").click()
    drag(browser, (2, 2), (2, 5))
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled')")
    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    by_testid(browser, "file-2").click()
    wait_for(browser, f"const s = window.orvaneViewer; return s.drawn > {drawn} && s.labels.length === 28")
    drag(browser, (1, 1), (1, 3))
    wait_for(browser, f"return ({marks}) === '101'")
    by_testid(browser, "save-all").click()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'saved all (2)'")
    assert browser.execute_script(f"return {marks}") == "000"
    assert (_orvane.SAMScan(str(scan_path)).labels.reshape(12, 16)[2, 2:6] == 0).all()
    stored = _orvane.SAMDataset.load(str(scan_path.with_name("pool.h5samd")))
    assert (np.asarray(stored.labels.labels)[30 + 7 + 1:30 + 7 + 4] == 0).all()


def test_each_tab_shows_the_edits_and_undos_made_in_another(page: tuple[Any, Any, Path]) -> None:
    browser, handle, _ = page
    from test_view import call  # the other tab, speaking to the same server

    call(handle, "POST", "/api/labels", {"file": "0"},
         {"class": "pore", "region": {"kind": "rect", "line0": 8, "line1": 9, "col0": 8, "col1": 9}})
    wait_for(browser, "const s = window.orvaneViewer; return s.labels[8 * 16 + 8] === 2 && "
                      "s.labelNames.includes('pore') && !document.getElementById('dirty-mark').hidden")
    by_testid(browser, "undo").click()  # the history is the file's: this tab undoes the other's edit
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'undo done'")
    assert call(handle, "GET", "/api/labels", {"file": "0"})[1]["labels"][8][8] == 0
    call(handle, "POST", "/api/redo", {"file": "0"})
    wait_for(browser, "return window.orvaneViewer.labels[8 * 16 + 9] === 2")


def test_edits_left_by_ctrl_c_are_offered_at_the_next_start_and_saved(browser: Any, tmp_path: Path) -> None:
    import signal

    from test_view import read_line_until, run_view_command

    scan_path, dataset_path = write_files(tmp_path)
    process, remote = run_view_command([scan_path, dataset_path], "--grace", "60")
    try:
        browser.get(f"http://127.0.0.1:{remote.port}/?token={remote.token}")
        wait_for(browser,
                 "return window.orvaneViewer && window.orvaneViewer.drawn >= 1 && !!window.orvaneViewer.labels")
        choose_class(browser, "crack")
        by_testid(browser, "tool-brush").click()
        drag(browser, (4, 1), (4, 9))
        wait_for(browser,
                 "return document.querySelector('[data-testid=status]').textContent === 'labelled mask as crack'")
        process.send_signal(signal.SIGINT)
        assert str(scan_path) in read_line_until(process.stderr, "unsaved edits in")
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=30)
    finally:
        process.kill()
        browser.execute_script("window.onbeforeunload = null; window.orvaneViewer.files = [];")
    assert process.returncode == 0 and "are kept in" in err
    painted = near_segment((12, 16), (4, 1), (4, 9), 3)

    with orvane.view([str(scan_path), str(dataset_path)]) as handle:
        browser.get(handle.url)
        wait_for(browser, "return !document.querySelector('[data-testid=recover]').hidden")
        assert by_testid(browser, "recover").text == f"Re-apply {int(painted.sum())} recovered edits"
        by_testid(browser, "recover").click()
        wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('re-applied')")
        assert not by_testid(browser, "recover").is_displayed()
        shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
        np.testing.assert_array_equal(shown == 2, painted)
        by_testid(browser, "save").click()
        wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'saved'")
        browser.execute_script("window.onbeforeunload = null; window.orvaneViewer.files = [];")
    np.testing.assert_array_equal(_orvane.SAMScan(str(scan_path)).labels.reshape(12, 16) == 2, painted)
    assert sorted(os.listdir(tmp_path)) == ["part.h5sam", "pool.h5samd"]


def test_a_refused_save_reloads_and_reapplies_the_edits_or_saves_a_copy(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    choose_class(browser, "crack")
    by_testid(browser, "tool-rect").click()
    cscan = by_testid(browser, "cscan")
    (ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 1, 1)).click_and_hold()
     .move_to_element_with_offset(cscan, *pixel_offset(browser, 3, 4)).release().perform())
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled rect')")
    other = _orvane.SAMScan(str(scan_path))
    theirs = np.zeros(12 * 16, np.int8)
    theirs[100:] = 1
    other.set_labels(theirs, ["healthy", "void"])
    other.to_h5sam(str(scan_path))  # another program saved its own labels meanwhile

    by_testid(browser, "save").click()
    wait_for(browser, "return !document.querySelector('[data-testid=reapply]').hidden")
    assert by_testid(browser, "save-as").is_displayed()
    by_testid(browser, "save-as").click()
    prompt = WebDriverWait(browser, 20).until(lambda b: b.switch_to.alert)
    prompt.send_keys("part-mine.h5sam")
    prompt.accept()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('saved a copy')")
    mine = echo_scan().labels.reshape(12, 16).copy()
    mine[1:4, 1:5] = 2
    np.testing.assert_array_equal(_orvane.SAMScan(str(scan_path.with_name("part-mine.h5sam"))).labels.reshape(12, 16),
                                  mine)

    by_testid(browser, "reapply").click()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('reloaded; 12')")
    expected = theirs.reshape(12, 16).copy()
    expected[1:4, 1:5] = 2
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    np.testing.assert_array_equal(shown, expected)
    assert not by_testid(browser, "reapply").is_displayed()
    by_testid(browser, "save").click()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'saved'")
    np.testing.assert_array_equal(_orvane.SAMScan(str(scan_path)).labels.reshape(12, 16), expected)


def test_a_click_shows_the_bscan_through_the_pixel_and_a_bscan_click_its_ascan(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    grid = _orvane.SAMScan(str(scan_path)).data.reshape(12, 16, -1)
    cscan = by_testid(browser, "cscan")
    ActionChains(browser).move_to_element_with_offset(cscan, *pixel_offset(browser, 7, 11)).click().perform()
    wait_for(browser, "const b = document.querySelector('[data-testid=bscan]').dataset;"
                      "return b.axis === 'line' && b.index === '7';")
    values = browser.execute_script("const b = window.orvaneViewer.bscan; return [Array.from(b.values), b.count];")
    np.testing.assert_array_equal(np.array(values[0]).reshape(values[1], -1), grid[7])

    Select(by_testid(browser, "bscan-axis")).select_by_value("col")
    wait_for(browser, "return document.querySelector('[data-testid=bscan]').dataset.axis === 'col'")
    values = browser.execute_script("const b = window.orvaneViewer.bscan; return [Array.from(b.values), b.index];")
    assert values[1] == 11
    np.testing.assert_array_equal(np.array(values[0]).reshape(12, -1), grid[:, 11])

    bscan = by_testid(browser, "bscan")
    x = browser.execute_script(
        "const c = arguments[0], w = c.width - 68; "
        "return (34 + (3.5 / 12) * w) * c.clientWidth / c.width - c.clientWidth / 2;",
        bscan)
    ActionChains(browser).move_to_element_with_offset(bscan, round(x), 0).click().perform()
    wait_for(browser, "const a = document.querySelector('[data-testid=ascan]').dataset; "
                      "return a.line === '3' && a.col === '11';")
    assert browser.execute_script("return window.orvaneViewer.ascan.values") == grid[3, 11].tolist()


def test_a_bscan_with_more_samples_than_its_frame_keeps_each_echos_peak_and_trough(page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    line = _orvane.SAMScan(str(scan_path)).data.reshape(12, 16, -1)[6].astype(float)
    peak = np.abs(line).max()
    # A frame 24 pixels high for 120 samples: five samples per pixel, where every fifth sample drawn would miss
    # the single samples of each pulse's crest and trough.
    browser.execute_script("document.querySelector('[data-testid=bscan]').height = 60;")
    ActionChains(browser).move_to_element_with_offset(
        by_testid(browser, "cscan"), *pixel_offset(browser, 6, 8)).click().perform()
    wait_for(browser, "const b = document.querySelector('[data-testid=bscan]').dataset; "
                      "return b.index === '6' && b.pooled;")
    assert by_testid(browser, "bscan").get_attribute("data-pooled") == "1x5"
    greys = np.array(browser.execute_script("""
        const c = document.querySelector('[data-testid=bscan]');
        return Array.from(c.getContext('2d').getImageData(34, 16, c.width - 68, c.height - 36).data);"""))
    greys = greys.reshape(24, -1, 4)
    grey = (greys[:, :, 0] == greys[:, :, 1]) & (greys[:, :, 1] == greys[:, :, 2])  # not the gate's lines
    drawn = np.where(grey, greys[:, :, 0], 128)
    assert drawn.max() == round(128 + line.max() * 127 / peak) and drawn.min() == round(128 + line.min() * 127 / peak)
    # each drawn pixel holds the sample of largest |value| of its five, with its sign
    blocks = line.reshape(16, 24, 5)
    strongest = np.take_along_axis(blocks, np.abs(blocks).argmax(axis=2)[..., None], axis=2)[..., 0]
    column = round((2.5 / 16) * (820 - 68))  # the middle of position 2's band
    rows = grey[:, column]
    assert rows.sum() > 16
    np.testing.assert_array_equal(drawn[rows, column], np.round(128 + strongest[2] * 127 / peak)[rows])


@pytest.mark.parametrize("mode, tolerance, at", [("absmax", "25", (6, 8)), ("power", "30000", (6, 8)),
                                                 ("absmax", "3", (0, 15))])
def test_a_fill_click_labels_the_connected_region_of_the_image_shown(page: tuple[Any, Any, Path], mode: str,
                                                                     tolerance: str, at: tuple[int, int]) -> None:
    import scipy.ndimage

    browser, _, _ = page
    if mode != "absmax":
        drawn = browser.execute_script("return window.orvaneViewer.drawn")
        Select(by_testid(browser, "mode")).select_by_value(mode)
        wait_for(browser, f"return window.orvaneViewer.drawn > {drawn}")
    choose_class(browser, "crack")
    by_testid(browser, "tool-fill").click()
    by_testid(browser, "fill-tolerance").clear()
    by_testid(browser, "fill-tolerance").send_keys(tolerance)
    image = shown_image(browser)
    ActionChains(browser).move_to_element_with_offset(by_testid(browser, "cscan"),
                                                      *pixel_offset(browser, *at)).click().perform()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'labelled fill as crack'")
    value = image[at]
    components, _ = scipy.ndimage.label(np.abs(image - value) <= float(tolerance))
    expected = components == components[at]
    assert 1 < expected.sum() < expected.size
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    np.testing.assert_array_equal(shown == 2, expected)


def test_a_fill_click_as_a_line_labels_the_segment_fitted_to_the_filled_pixels(page: tuple[Any, Any, Path]) -> None:
    import scipy.ndimage

    from orvane.view.regions import fitted_line

    browser, _, _ = page
    choose_class(browser, "crack")
    by_testid(browser, "tool-fill").click()
    for field, value in (("fill-lo", "60"), ("fill-hi", "200"), ("fill-line-width", "2")):
        by_testid(browser, field).clear()
        by_testid(browser, field).send_keys(value)
    image = shown_image(browser)
    ActionChains(browser).move_to_element_with_offset(
        by_testid(browser, "cscan"), *pixel_offset(browser, 6, 8)).click().perform()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'labelled fill as crack'")
    components, _ = scipy.ndimage.label((image >= 60) & (image <= 200))
    region = np.flatnonzero(components == components[6, 8])
    expected = fitted_line(region, image, 60, 200, 2)
    shown = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)"))
    assert 0 < expected.size < region.size
    np.testing.assert_array_equal(np.flatnonzero(shown == 2), expected)


def test_measure_only_sizes_a_rectangle_and_a_fill_in_um2_and_percent_and_labels_nothing(
        page: tuple[Any, Any, Path]) -> None:
    import scipy.ndimage

    browser, _, _ = page
    by_testid(browser, "measure-only").click()
    by_testid(browser, "tool-rect").click()
    drag(browser, (2, 3), (4, 6))  # 3 x 4 pixels of 25 µm on a 12 x 16 grid
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('measured')")
    assert by_testid(browser, "measure").text == "rect: 12 px · 7500 µm² · 6.25 % of the scan (healthy 12)"

    by_testid(browser, "tool-fill").click()
    by_testid(browser, "fill-tolerance").clear()
    by_testid(browser, "fill-tolerance").send_keys("25")
    image = shown_image(browser)
    components, _ = scipy.ndimage.label(np.abs(image - image[6, 8]) <= 25)
    pixels = int((components == components[6, 8]).sum())
    assert 12 < pixels < image.size
    browser.execute_script("document.querySelector('[data-testid=status]').textContent = ''")
    ActionChains(browser).move_to_element_with_offset(
        by_testid(browser, "cscan"), *pixel_offset(browser, 6, 8)).click().perform()
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('measured')")
    assert by_testid(browser, "measure").get_attribute("data-pixels") == str(pixels)
    assert f"{pixels * 625} µm²" in by_testid(browser, "measure").text
    # The measured rectangle bounds a fill like a drawn one: inside it, the whole fill is 12 pixels at most.
    by_testid(browser, "fill-within").click()
    ActionChains(browser).move_to_element_with_offset(
        by_testid(browser, "cscan"), *pixel_offset(browser, 3, 4)).click().perform()
    wait_for(browser, f"return document.querySelector('[data-testid=measure]').dataset.pixels !== '{pixels}'")
    assert int(by_testid(browser, "measure").get_attribute("data-pixels")) <= 12
    assert not browser.execute_script("return window.orvaneViewer.files.some(f => f.dirty)")
    assert by_testid(browser, "file-0").get_attribute("data-dirty") == "0"


def test_signed_peak_is_drawn_on_a_symmetric_diverging_scale_clipped_at_percentiles(
        page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    scan = _orvane.SAMScan(str(scan_path))
    absmax = scan.image("absmax").astype(np.float64)
    lo, hi = browser.execute_script("return window.orvaneViewer.range")
    np.testing.assert_allclose([lo, hi], np.percentile(absmax, [0.5, 99.5]))

    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    Select(by_testid(browser, "mode")).select_by_value("peak")
    set_gate(browser, 2090, 2104)  # the echo's negative half leads in this gate on half of the signals
    wait_for(browser, f"const s = window.orvaneViewer; return s.drawn > {drawn} && s.t0 === 2090 && s.t1 === 2104 "
                      "&& document.querySelector('[data-testid=cscan]').dataset.mode === 'peak' "
                      "&& document.querySelector('[data-testid=status]').textContent.startsWith('peak drawn')")
    peak = scan._gate_image("peak", 2090.0, 2104.0)
    np.testing.assert_array_equal(shown_image(browser), peak)
    lo, hi = browser.execute_script("return window.orvaneViewer.range")
    edge = np.abs(np.percentile(peak, [0.5, 99.5])).max()
    assert (lo, hi) == pytest.approx((-edge, edge))
    assert (peak < 0).any() and (peak > 0).any()  # both signs on one image

    Select(by_testid(browser, "range-mode")).select_by_value("locked")
    for name, value in (("range-lo", "-20"), ("range-hi", "30")):
        by_testid(browser, name).clear()
        by_testid(browser, name).send_keys(value, Keys.TAB)
    wait_for(browser, "const r = window.orvaneViewer.range; return r[0] === -20 && r[1] === 30;")
    assert browser.find_element(By.ID, "cbar-max").text == "30"


def test_the_gate_and_zoom_stay_across_files_a_reversed_gate_is_refused_and_the_gate_can_follow_the_surface(
        page: tuple[Any, Any, Path], tmp_path: Path) -> None:
    browser, handle, scan_path = page
    Select(by_testid(browser, "mode")).select_by_value("gate_max")
    set_gate(browser, 2060, 2110)
    wait_for(browser, "const s = window.orvaneViewer; return s.t0 === 2060 && s.t1 === 2110 && "
                      "document.querySelector('[data-testid=status]').textContent.startsWith('gate_max drawn')")

    field = by_testid(browser, "gate-t0")
    field.clear()
    field.send_keys("2150", Keys.TAB)  # after the end
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.includes('not applied')")
    assert browser.execute_script("const s = window.orvaneViewer; return [s.t0, s.t1]") == [2060, 2110]
    assert field.get_attribute("value") == "2060"

    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    by_testid(browser, "file-1").click()  # a cube: its axis counts samples, so this gate misses it
    wait_for(browser, f"return window.orvaneViewer.drawn > {drawn} && window.orvaneViewer.shape[0] === 6")
    assert browser.execute_script("const s = window.orvaneViewer; return s.t0 < 100")
    by_testid(browser, "file-0").click()
    wait_for(browser, f"return window.orvaneViewer.drawn > {drawn + 1} && window.orvaneViewer.shape[0] === 12")
    set_gate(browser, 2060, 2110)
    other = tmp_path / "other.h5sam"
    echo_scan(seed=5).to_h5sam(str(other))
    with orvane.view([str(scan_path), str(other)]) as second:
        browser.execute_script("window.onbeforeunload = null; window.orvaneViewer.files = [];")
        browser.get(second.url)
        wait_for(browser, "return window.orvaneViewer && window.orvaneViewer.drawn >= 1")
        Select(by_testid(browser, "mode")).select_by_value("gate_max")
        set_gate(browser, 2060, 2110)
        wait_for(browser,
                 "return document.querySelector('[data-testid=status]').textContent.startsWith('gate_max drawn')")
        browser.execute_script("window.orvaneViewer.view.scale *= 2;")
        zoom = browser.execute_script("return window.orvaneViewer.view")
        drawn = browser.execute_script("return window.orvaneViewer.drawn")
        by_testid(browser, "file-1").click()  # a file of the same grid: gate and zoom stay
        wait_for(browser, f"return window.orvaneViewer.drawn > {drawn} && "
                          "document.querySelector('[data-testid=status]').textContent.startsWith('gate_max drawn')")
        assert browser.execute_script("const s = window.orvaneViewer; return [s.t0, s.t1]") == [2060, 2110]
        assert browser.execute_script("return window.orvaneViewer.view") == zoom
        np.testing.assert_array_equal(shown_image(browser),
                                      _orvane.SAMScan(str(other))._gate_image("gate_max", 2060.0, 2110.0))

        drawn = browser.execute_script("return window.orvaneViewer.drawn")
        by_testid(browser, "surface").click()
        set_gate(browser, 0, 30)
        wait_for(browser, f"const s = window.orvaneViewer; return s.drawn > {drawn} && s.t0 === 0 && s.t1 === 30 && "
                          "document.querySelector('[data-testid=status]').textContent.startsWith('gate_max drawn')")
        from test_view import call
        raw = call(second, "GET", "/api/cscan.bin", {"file": "1", "mode": "gate_max", "t0": 0, "t1": 30, "surface": 0.2,
                                                     "pre": 0})[1]
        np.testing.assert_array_equal(shown_image(browser).ravel(), np.frombuffer(raw[8:], "<f8"))
        browser.execute_script("window.onbeforeunload = null; window.orvaneViewer.files = [];")


def test_class_colours_follow_the_name_stand_apart_from_the_image_and_can_be_hidden(
        page: tuple[Any, Any, Path]) -> None:
    browser, _, _ = page
    layers = "const s = window.orvaneViewer; return [s.labelPixels(), s.imagePixels()];"
    browser.execute_script("""
        const s = window.orvaneViewer;
        const grab = (canvas) =>
            Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data);
        s.labelPixels = () => grab(s.layers[1]);
        s.imagePixels = () => grab(s.layers[0]);""")
    labels_rgba, image_rgba = browser.execute_script(layers)
    labels_rgba = np.array(labels_rgba).reshape(-1, 4)
    image_rgb = np.unique(np.array(image_rgba).reshape(-1, 4)[:, :3], axis=0)
    void = echo_scan().labels == 1
    healthy = echo_scan().labels == 0
    colour = browser.execute_script("return window.orvaneViewer.classColour('VOID')")
    rgb = [int(colour[k:k + 2], 16) for k in (1, 3, 5)]
    assert (labels_rgba[void, :3] == rgb).all() and (labels_rgba[void, 3] == 255).all()
    assert (labels_rgba[healthy, 3] == 0).all()  # hidden by default
    assert np.sqrt(((image_rgb - rgb) ** 2).sum(axis=1)).min() > 60  # never a colour of the image

    by_testid(browser, "show-healthy").click()
    labels_rgba = np.array(browser.execute_script(layers)[0]).reshape(-1, 4)
    healthy_rgb = [int(browser.execute_script("return window.orvaneViewer.classColour('healthy')")[k:k + 2], 16)
                   for k in (1, 3, 5)]
    assert (labels_rgba[healthy, :3] == healthy_rgb).all() and healthy_rgb != rgb
    by_testid(browser, "show-void").click()
    assert (np.array(browser.execute_script(layers)[0]).reshape(-1, 4)[void, 3] == 0).all()

    drawn = browser.execute_script("return window.orvaneViewer.drawn")
    by_testid(browser, "file-2").click()  # the dataset also names 'void', with its own value
    wait_for(browser, f"return window.orvaneViewer.drawn > {drawn} && window.orvaneViewer.labels.length === 28")
    assert browser.execute_script("return window.orvaneViewer.classColour('void')") == colour


def test_keys_choose_tools_and_classes_save_from_a_field_and_the_ruler_measures_in_um(
        page: tuple[Any, Any, Path]) -> None:
    browser, _, scan_path = page
    body = browser.find_element(By.TAG_NAME, "body")
    for key, tool in (("f", "fill"), ("b", "brush"), ("m", "ruler"), ("r", "rect"), ("i", "inspect")):
        body.send_keys(key)
        assert browser.execute_script("return window.orvaneViewer.tool") == tool
        assert by_testid(browser, f"tool-{tool}").get_attribute("class") == "active"
    body.send_keys("1")
    assert by_testid(browser, "class").get_attribute("value") == "void"
    body.send_keys("]")
    assert browser.find_element(By.ID, "radius").get_attribute("value") == "4"
    body.send_keys("?")
    assert by_testid(browser, "help").is_displayed() and "Ctrl-S" in by_testid(browser, "help").text
    body.send_keys(Keys.ESCAPE)
    assert not by_testid(browser, "help").is_displayed()

    body.send_keys("m")
    drag(browser, (1, 1), (4, 5))  # 3 lines and 4 columns apart: 5 pixels of 25 µm
    assert by_testid(browser, "measure").text == "distance 125 µm (5 px)"

    body.send_keys("b")
    drag(browser, (8, 2), (8, 3))
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('labelled')")
    by_testid(browser, "class").send_keys(Keys.CONTROL, "s")  # saving from inside a text field
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'saved'")
    assert _orvane.SAMScan(str(scan_path)).labels.reshape(12, 16)[8, 2] == 1


def test_a_new_class_name_is_confirmed_once_and_a_refused_one_labels_nothing(page: tuple[Any, Any, Path]) -> None:
    browser, _, _ = page
    field = by_testid(browser, "class")
    field.clear()
    field.send_keys("crakc", Keys.TAB)  # a typo
    dialog = WebDriverWait(browser, 5).until(lambda b: b.switch_to.alert)
    assert '"crakc" is a new class' in dialog.text
    dialog.dismiss()
    assert field.get_attribute("value") == "healthy"  # back to what it was

    choose_class(browser, "crack")
    field.clear()
    field.send_keys("Crack", Keys.TAB)  # the same name again: no second question
    by_testid(browser, "tool-brush").click()
    drag(browser, (3, 3), (3, 4))
    wait_for(browser, "return document.querySelector('[data-testid=status]').textContent === 'labelled mask as Crack'")
    assert "crack" in [n.lower() for n in browser.execute_script("return window.orvaneViewer.labelNames")]


@pytest.mark.parametrize("button, name", [("export-image", "part-0-image.png"), ("export-mask-npy", "part-0-mask.npy"),
                                          ("export-mask-png", "part-0-mask.png")])
def test_export_buttons_download_the_servers_exports(page: tuple[Any, Any, Path], button: str, name: str) -> None:
    browser, _, _ = page
    browser.execute_script("""
        window.downloaded = null;
        HTMLAnchorElement.prototype.click = function () {
            window.downloaded = [this.download, this.href.startsWith("blob:")];
        };""")
    by_testid(browser, button).click()
    wait_for(browser, "return window.downloaded !== null")
    assert browser.execute_script("return window.downloaded") == [name, True]
    assert by_testid(browser, "status").text == f"exported {name}"


def test_the_exported_image_is_coloured_as_the_page_shows_it(page: tuple[Any, Any, Path]) -> None:
    import base64

    from test_view import decode_png, find_block

    browser, handle, _ = page
    Select(by_testid(browser, "colormap")).select_by_value("grey")
    Select(by_testid(browser, "range-mode")).select_by_value("full")
    by_testid(browser, "show-healthy").click()  # healthy shown
    browser.execute_script("""
        window.exported = null;
        HTMLAnchorElement.prototype.click = function () {};
        const make = URL.createObjectURL;
        URL.createObjectURL = function (blob) {
            blob.arrayBuffer().then(b => {
                let text = ""; for (const x of new Uint8Array(b)) text += String.fromCharCode(x);
                window.exported = btoa(text);
            });
            return make.call(URL, blob);
        };""")
    by_testid(browser, "export-image").click()
    picture = decode_png(base64.b64decode(wait_for(browser, "return window.exported")))
    lo, hi = browser.execute_script("return window.orvaneViewer.range")
    image = shown_image(browser)
    assert (lo, hi) == (image.min(), image.max())  # the full range
    from test_view import call
    query = {"file": "0", "what": "image", "format": "png", "mode": "absmax", "frame": "0", "colormap": "grey",
             "lo": lo, "hi": hi, "hide": "", "opacity": "0.3"}
    bare = decode_png(call(handle, "GET", "/api/export", query)[1])
    assert find_block(picture, bare)[2] > 1  # the page's colouring, framed
    # every position of the exported grid is the page's grey under the page's label colours at its opacity
    labels = np.array(browser.execute_script("return Array.from(window.orvaneViewer.labels)")).reshape(12, 16)
    grey = np.clip((image - lo) / (hi - lo), 0, 1) * 255
    healthy = [int(browser.execute_script("return window.orvaneViewer.classColour('healthy')")[k:k + 2], 16)
               for k in (1, 3, 5)]
    expected = np.rint(0.7 * grey[labels == 0][:, None] + 0.3 * np.array(healthy))
    np.testing.assert_array_equal(bare[labels == 0], expected)


def test_a_grid_larger_than_the_canvas_keeps_a_one_pixel_crack_visible(page: tuple[Any, Any, Path]) -> None:
    browser, handle, _ = page
    from test_view import call

    call(handle, "POST", "/api/labels", {"file": "0"},
         {"class": "crack", "region": {"kind": "rect", "line0": 5, "line1": 5, "col0": 0, "col1": 15}})
    wait_for(browser, "return window.orvaneViewer.labels[5 * 16] === 2")
    colour = browser.execute_script("return window.orvaneViewer.classColour('crack')")
    rgb = [int(colour[k:k + 2], 16) for k in (1, 3, 5)]
    browser.find_element(By.ID, "opacity").send_keys(Keys.END)  # labels drawn opaque
    drawn = browser.execute_script("""
        const s = window.orvaneViewer, c = document.querySelector('[data-testid=cscan]');
        s.view = { scale: 1 / 3, x: 0, y: 0 };  // three grid rows per canvas row: every third row sampled would miss it
        s.render();
        return Array.from(c.getContext('2d').getImageData(0, 0, 6, 4).data);""")
    pixels = np.array(drawn).reshape(4, 6, 4)[:, :, :3]
    assert (pixels[1, :5] == rgb).all()  # canvas row 1 holds grid rows 3 to 5
    assert not (pixels[[0, 2, 3]] == rgb).all(axis=2).any()
