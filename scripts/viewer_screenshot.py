"""Takes docs/viewer.png: the viewer on the demo's first acquisition, in headless Chromium.

``python scripts/viewer_screenshot.py [OUT.png]`` (run with the module built and the package importable).
"""

from __future__ import annotations

import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "tests" / "python")]

import orvane  # noqa: E402
import synth  # noqa: E402
from browser import chromium  # noqa: E402

SCRIPT_WAIT = "return window.orvaneViewer && window.orvaneViewer.drawn >= {n} && !!window.orvaneViewer.labels"


def wait(browser, script: str) -> None:
    for _ in range(600):
        if browser.execute_script(script):
            return
        time.sleep(0.05)
    raise TimeoutError(script)


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "viewer.png"
    with tempfile.TemporaryDirectory() as folder:
        path = synth.write(synth.generate(synth.demo_plans()[0]), Path(folder))
        handle = orvane.view(str(path))
        browser = chromium(1240, 980)
        try:
            browser.get(handle.url)
            wait(browser, SCRIPT_WAIT.format(n=1))
            browser.execute_script("""
                const m = document.querySelector('[data-testid=mode]');
                m.value = 'gate_max'; m.dispatchEvent(new Event('change'));
                document.querySelector('[data-testid=gate-t0]').value = 10990;
                const t1 = document.querySelector('[data-testid=gate-t1]');
                t1.value = 11160; t1.dispatchEvent(new Event('change'));
                document.getElementById('envelope').checked = true;""")
            wait(browser, "return document.querySelector('[data-testid=status]').textContent.startsWith('gate_max')"
                          " && window.orvaneViewer.t0 === 10990")
            browser.execute_script("""
                const s = window.orvaneViewer, c = document.querySelector('[data-testid=cscan]');
                const r = c.getBoundingClientRect(), line = 24, col = 22;
                const x = r.left + c.clientLeft + s.view.x + (col + 0.5) * s.view.scale;
                const y = r.top + c.clientTop + s.view.y + (line + 0.5) * s.view.scale;
                c.dispatchEvent(new MouseEvent('mousedown', {clientX: x, clientY: y, bubbles: true}));
                window.dispatchEvent(new MouseEvent('mouseup', {clientX: x, clientY: y, bubbles: true}));
                c.dispatchEvent(new MouseEvent('mousemove', {clientX: x, clientY: y, bubbles: true}));""")
            wait(browser, "return window.orvaneViewer.ascan && window.orvaneViewer.ascan.line === 24")
            time.sleep(0.3)
            browser.save_screenshot(str(out))
        finally:
            browser.quit()
            handle.stop()
    print(out)


if __name__ == "__main__":
    main()
