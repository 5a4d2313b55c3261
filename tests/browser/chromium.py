"""Debian's Chromium, headless, driven through chromium-driver.

start() gives a WebDriver on a fresh, empty profile with the browser's own
log and the network log kept; requests_made() reads the addresses that the
pages asked for (HTTP and WebSocket alike) from that log.
"""
import json
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

_seen = {}


def start(width=1280, height=800, mobile=False):
    profile = tempfile.mkdtemp(prefix="quarvel-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": bool(mobile)})
    if mobile:
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
    _seen[id(driver)] = []
    quit_ = driver.quit

    def quit_and_clean():
        try:
            quit_()
        finally:
            shutil.rmtree(profile, ignore_errors=True)
    driver.quit = quit_and_clean
    return driver


def requests_made(driver):
    """Every address requested so far, in order (the log is read once)."""
    seen = _seen.setdefault(id(driver), [])
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        params = message.get("params", {})
        if message.get("method") == "Network.requestWillBeSent":
            seen.append(params["request"]["url"])
        elif message.get("method") == "Network.webSocketCreated":
            seen.append(params["url"])
    return list(seen)
