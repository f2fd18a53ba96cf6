"""The viewer's page in a real browser (headless Chromium): what it draws and what its tools save."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterator

import numpy as np
import pytest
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
    """Offset from the C-scan canvas's centre to the centre of a grid pixel (CSS pixels)."""
    view, width, height = browser.execute_script(
        "const c = document.querySelector('[data-testid=cscan]');"
        "return [window.orvaneViewer.view, c.clientWidth, c.clientHeight];")
    x = view["x"] + (col + 0.5) * view["scale"]
    y = view["y"] + (line + 0.5) * view["scale"]
    return round(x - width / 2), round(y - height / 2)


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
    cls = by_testid(browser, "class")
    cls.clear()
    cls.send_keys("delamination")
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
