"""A headless Chromium driven by Selenium, for the viewer's tests, benchmark and screenshot."""

from __future__ import annotations

import os
import shutil

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def chromium(width: int = 1280, height: int = 900) -> webdriver.Chrome:
    """A headless Chromium (Debian's chromium and chromium-driver); without a sandbox, as CI runs as root."""
    options = webdriver.ChromeOptions()
    for binary in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(binary)
        if path:
            options.binary_location = path
            break
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     f"--window-size={width},{height}", "--hide-scrollbars"):
        options.add_argument(argument)
    driver = shutil.which("chromedriver")
    # The browser is not ours to instrument: a sanitizer runtime preloaded into
    # the test process stays out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
    return webdriver.Chrome(options=options, service=Service(driver, env=env) if driver else None)
