# SPDX-License-Identifier: MIT
"""Headless Chromium through Selenium, as the page's tests and benchmark use it."""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def chromium_paths():
    """The browser and its driver, or (None, None) where either is missing."""
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    return browser, driver


def start_browser(log_dir=None):
    browser, driver = chromium_paths()
    profile = tempfile.mkdtemp(prefix="tavo-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = browser
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1400,1000",
                 f"--user-data-dir={profile}"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root.
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    log = os.path.join(log_dir, "chromedriver.log") if log_dir else os.devnull
    drv = webdriver.Chrome(service=Service(driver, log_output=log) if _has_log_output()
                           else Service(driver, log_path=log), options=opts)
    drv.set_page_load_timeout(30)
    drv.set_script_timeout(30)
    drv._tavo_profile = profile
    return drv


def _has_log_output():
    import inspect
    return "log_output" in inspect.signature(Service.__init__).parameters


def stop_browser(drv):
    profile = getattr(drv, "_tavo_profile", None)
    try:
        drv.quit()
    finally:
        if profile:
            shutil.rmtree(profile, ignore_errors=True)
