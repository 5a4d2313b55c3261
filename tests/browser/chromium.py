"""Debian's Chromium, headless, driven by Selenium, for the browser tests.

    driver = chromium.start(width=1280, height=800, mobile=False)
    ...
    chromium.requests_made(driver)   # URLs the pages asked for since the last call
    chromium.stop(driver)

Each start gets a new, empty profile, removed again by stop(). Performance
and browser logging are on, so that a test can list what a page requested
and read its console. Run with Debian's /usr/bin/python3.
"""
import json
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BINARY = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"

# Nothing of its own on the network, and nothing of an earlier run.
FLAGS = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]

_profiles = {}


def missing():
    """What is not installed, as Debian package names; empty when all is."""
    needed = []
    if not os.access(BINARY, os.X_OK):
        needed.append("chromium")
    if not os.access(DRIVER, os.X_OK):
        needed.append("chromium-driver")
    return needed


def start(width=1280, height=800, mobile=False):
    """A new headless Chromium with a window (or, mobile, a phone's screen
    and touch) of the given size; returns its webdriver."""
    profile = tempfile.mkdtemp(prefix="quarvel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = BINARY
    for flag in FLAGS:
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + profile)
    # Chromium's sandbox refuses to run as root; elsewhere it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if mobile:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2.0, "touch": True},
        })
    else:
        options.add_argument("--window-size=%d,%d" % (width, height))
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    _profiles[id(driver)] = profile
    return driver


def requests_made(driver):
    """The URLs that the browser's pages requested (WebSocket openings
    included) since the last call, in order. The browser's own pages
    (chrome://, which a new window may still be loading) are not counted."""
    own = ("chrome:", "chrome-untrusted:", "devtools:")
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        method, params = message.get("method"), message.get("params", {})
        if method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            if not (url.startswith(own) or params.get("documentURL", "").startswith(own)):
                urls.append(url)
        elif method == "Network.webSocketCreated":
            urls.append(params["url"])
    return urls


def console(driver):
    """The pages' console messages since the last call."""
    return [entry["message"] for entry in driver.get_log("browser")]


def stop(driver):
    """Ends the browser and removes its profile."""
    try:
        driver.quit()
    finally:
        shutil.rmtree(_profiles.pop(id(driver), ""), ignore_errors=True)
