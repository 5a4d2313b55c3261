"""The remote's page in a real browser, in front of the real key server
with the uinput stand-in, all in this process's network namespace; the
host name, which the page shows, is set in this process's UTS namespace.

Usage: /usr/bin/python3 tests/browser/remote.py BUILD_DIR SCREENSHOT
Ends with "browser-remote: N passed, N failed".
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium  # noqa: E402

build, screenshot = sys.argv[1], sys.argv[2]
outage_screenshot = os.path.splitext(screenshot)[0] + "-outage.png"
passed = failed = 0

# A name that HTML and JSON must both escape (' < > & " \). Only ever in a
# UTS namespace of our own: never the machine's.
BOARD = "Den's <Pi> & \"TV\" \\o/"
# run-remote.sh runs us through unshare -u: its caller keeps the machine's.
if os.readlink("/proc/self/ns/uts") == os.readlink("/proc/%d/ns/uts" % os.getppid()):
    sys.exit("remote.py: not in a UTS namespace of its own (run tests/browser/run-remote.sh)")
socket.sethostname(BOARD.encode())
TITLE = BOARD + " \u00b7 Quarvel remote"
UNAVAILABLE = {
    "unreachable": "Keys unavailable at the last tap: a tap is typed only if the key server is back within 3 s.",
    "offline": "Keys unavailable: a tap fails until the remote is back.",
    "unauthorised": "Keys unavailable: open the address with its token again.",
}


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok   " + what, flush=True)
    else:
        failed += 1
        print("FAIL " + what, flush=True)
        if detail:
            print("     " + str(detail).replace("\n", "\n     "), flush=True)


# The page's controls: (data-key, accessible name, message, Linux key code),
# written out as users know them.
CONTROLS = [
    ("up", "Up", b"c.", 103), ("left", "Left", b"z.", 105), ("enter", "Enter", b"k.", 28),
    ("right", "Right", b"x.", 106), ("down", "Down", b"v.", 108), ("space", "Space", b"l.", 57),
    ("long-enter", "Long Enter (held)", b"0.", 28),
    ("a", "A", b"a.", 30), ("d", "D", b"d.", 32), ("e", "E", b"e.", 18), ("f", "F", b"f.", 33),
    ("g", "G", b"g.", 34), ("h", "H", b"h.", 35), ("i", "I", b"i.", 23), ("j", "J", b"j.", 36),
    ("o", "O", b"o.", 24), ("p", "P", b"p.", 25), ("q", "Q", b"q.", 16), ("r", "R", b"r.", 19),
    ("s", "S", b"s.", 31), ("t", "T", b"t.", 20), ("u", "U", b"u.", 22), ("w", "W", b"w.", 17),
    ("y", "Y", b"y.", 21),
]
VALUES = {ord("O"): 2, ord("I"): 4, ord("W"): 0, ord("C"): 1, ord("R"): 3, ord("T"): 2,
          ord("P"): 1, ord("S"): 2}


class KeyService:
    """The key server run again after each run, as its service does: port
    8888 held here, as the socket unit holds it, and handed to each run as
    fd 3, so that a connection that comes between two runs waits for the next."""

    def __init__(self):
        self.port = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.port.bind(("127.0.0.1", 8888))
        self.port.listen(16)
        # Clear of fd 3, where each run gets it.
        self.port_fd = os.dup2(self.port.fileno(), 100)
        self.lock = threading.Lock()
        self.messages = []   # every message received, over all runs
        self.presses = []    # key codes pressed on the device
        self.current = None
        self.held = False
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping:
            if self.held:
                time.sleep(0.02)
                continue
            r, w = os.pipe()
            env = dict(os.environ, LD_PRELOAD=os.path.join(build, "tests/fake_uinput.so"),
                       FAKE_UINPUT_MODE="ok", FAKE_UINPUT_LOG_FD=str(w), LISTEN_FDS="1")
            handed = 'exec 3<&%d %d<&-; LISTEN_PID=$$ exec "$0"' % (self.port_fd, self.port_fd)
            p = subprocess.Popen(["/bin/bash", "-c", handed, os.path.join(build, "quarvel-keys")], env=env,
                                 pass_fds=(w, self.port_fd),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with self.lock:
                self.current = p
            reader = threading.Thread(target=self.read, args=(r,), daemon=True)
            reader.start()
            p.wait()
            reader.join()
            with self.lock:
                self.current = None
            time.sleep(0.1)

    def read(self, fd):
        pending = b""
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            pending += chunk
            while len(pending) >= 8:
                kind, size = struct.unpack_from("=II", pending)
                if len(pending) < 8 + size:
                    break
                body = pending[8:8 + size]
                pending = pending[8 + size:]
                n = VALUES.get(kind, 0)
                values = struct.unpack_from("=%dq" % n, body)
                data = body[8 * n:]
                with self.lock:
                    # A peek (at how the connection begins) receives nothing.
                    if kind == ord("R") and values[2] > 0 and not values[1] & socket.MSG_PEEK:
                        self.messages.append(data)
                    elif kind == ord("W") and len(data) == 24:
                        etype, code, value = struct.unpack_from("=HHi", data, 16)
                        if etype == 1 and value == 1:
                            self.presses.append(code)
        os.close(fd)

    def gone(self):
        """Ends the current run and starts no other until back()."""
        self.held = True
        with self.lock:
            if self.current:
                self.current.kill()

    def back(self):
        self.held = False

    def stop(self):
        self.stopping = True
        self.gone()
        self.thread.join(5)

    def seen(self):
        with self.lock:
            return list(self.messages), list(self.presses)


def status(driver):
    return driver.find_element(By.ID, "status").text


def wait_text(driver, element_id, text, limit=20):
    try:
        WebDriverWait(driver, limit, poll_frequency=0.02).until(
            lambda d: d.find_element(By.ID, element_id).text == text)
        return True
    except Exception:
        return False


def key_states(driver):
    """Each control as a user and a screen reader meet it: its key, aria-disabled,
    the text that describes it, whether a click reaches it, its opacity and edge."""
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('button[data-key]')).map(b => {
            const s = getComputedStyle(b);
            const ids = (b.getAttribute('aria-describedby') || '').split(' ').filter(x => x);
            const said = ids.map(i => document.getElementById(i).textContent).join(' ');
            return [b.dataset.key, b.getAttribute('aria-disabled'), said, !b.disabled,
                    s.opacity, s.borderTopStyle];
        });""")


def note(driver):
    """The line above the keys that says they are unavailable: shown, and its text."""
    n = driver.find_element(By.ID, "unavailable")
    return n.is_displayed(), n.text


def spoken(driver, name):
    """What Chromium's accessibility tree gives screen readers for the button
    with this accessible name: (disabled, description)."""
    driver.execute_cdp_cmd("Accessibility.enable", {})
    for n in driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]:
        if n.get("role", {}).get("value") == "button" and n.get("name", {}).get("value") == name:
            disabled = any(p["name"] == "disabled" and p["value"].get("value") for p in n.get("properties", []))
            return disabled, n.get("description", {}).get("value", "")
    return None


def check_unavailable(driver, why, state):
    states = key_states(driver)
    wrong = [k for k in states if k[1:] != ["true", UNAVAILABLE[state], True, "0.4", "dashed"]]
    check(why + ": every key looks unavailable, is aria-disabled and described so, and still takes a tap",
          not wrong and len(states) == len(CONTROLS), wrong)
    check(why + ": the page says so above the keys", note(driver) == (True, UNAVAILABLE[state]), note(driver))
    check(why + ": a screen reader hears Up as unavailable, and why",
          spoken(driver, "Up") == (True, UNAVAILABLE[state]), spoken(driver, "Up"))


def check_available(driver, why):
    states = key_states(driver)
    wrong = [k for k in states if k[1:] != [None, "", True, "1", "solid"]]
    check(why + ": every key looks available, with no aria-disabled", not wrong and states, wrong)
    check(why + ": no line says the keys are unavailable", note(driver) == (False, ""), note(driver))
    check(why + ": a screen reader hears Up as available", spoken(driver, "Up") == (False, ""),
          spoken(driver, "Up"))


def wait_messages(service, count, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if len(service.seen()[0]) >= count:
            break
        time.sleep(0.05)
    return service.seen()


def same_origin_only(driver, origin, since):
    # The browser's own start page (chrome://) came before ours: not counted.
    urls = chromium.requests_made(driver)[since:]
    foreign = [u for u in urls if not (u.startswith("http://" + origin + "/") or u.startswith("ws://" + origin + "/"))]
    return urls, foreign


state = tempfile.mkdtemp(prefix="quarvel-remote-browser-")
service = KeyService()


def start_remote():
    return subprocess.Popen([os.path.join(build, "quarvel-remote"), "--state-dir", state],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_token():
    for _ in range(200):
        if os.path.exists(os.path.join(state, "token")) and os.path.getsize(os.path.join(state, "token")) > 0:
            break
        time.sleep(0.05)
    return open(os.path.join(state, "token")).read().strip()


remote = start_remote()
token = wait_token()
origin = "127.0.0.1:8889"
time.sleep(0.3)

phone = chromium.start(360, 640, mobile=True)
try:
    chromium.requests_made(phone)  # what the browser did on its own before
    phone_start = 0
    phone.get("http://%s/?token=%s" % (origin, token))
    check("the page opens and shows Ready", wait_text(phone, "status", "Ready"), status(phone))
    check("the address bar holds no token", phone.current_url == "http://%s/" % origin, phone.current_url)

    # The page names its board, as the host name is, not as markup.
    heading = phone.execute_script("const h = document.querySelector('h1'); return [h.textContent, h.children.length];")
    check("the heading is the host name", heading == [BOARD, 0], heading)
    check("the title is the host name and the remote", phone.title == TITLE, phone.title)
    manifest = phone.execute_cdp_cmd("Page.getAppManifest", {})
    names = json.loads(manifest.get("data") or "{}")
    check("the manifest parses and names the board for the home screen",
          not manifest.get("errors") and manifest.get("manifest", {}).get("name") == TITLE and
          (names.get("name"), names.get("short_name")) == (TITLE, BOARD),
          (manifest.get("errors"), names.get("name"), names.get("short_name")))
    check_available(phone, "ready")

    sizes = phone.execute_script("""
        return Array.from(document.querySelectorAll('button')).map(b => {
            const r = b.getBoundingClientRect();
            return [b.dataset.key, b.getAttribute('aria-label'), r.width, r.height, r.bottom];
        });""")
    small = [s for s in sizes if s[2] < 48 or s[3] < 48]
    check("every control is at least 48x48 CSS px at 360x640", not small and len(sizes) == len(CONTROLS), small)
    unnamed = [s for s in sizes if not s[1]]
    check("every control has an accessible name", not unnamed, unnamed)
    names = {s[0]: s[1] for s in sizes}
    check("the controls are the arrow pad, Enter, Space, long Enter and the 17 letters",
          sorted(names) == sorted(c[0] for c in CONTROLS), sorted(names))
    wide = phone.execute_script("return document.documentElement.scrollWidth")
    check("nothing runs off the side at 360 px (scroll width %d)" % wide, wide <= 360)
    pad_bottom = max(s[4] for s in sizes if s[0] in ("up", "down", "left", "right", "enter"))
    check("the arrow pad is within the first screen (bottom at %d px)" % pad_bottom, pad_bottom <= 640)

    # Tap each control in turn; each is acknowledged before the next.
    unacknowledged = []
    for key, label, _, _ in CONTROLS:
        phone.find_element(By.CSS_SELECTOR, '[data-key="%s"]' % key).click()
        if not wait_text(phone, "last", label + ": typed", 30):
            unacknowledged.append((key, phone.find_element(By.ID, "last").text))
    check("each tap is shown as typed", not unacknowledged, unacknowledged)
    messages, presses = wait_messages(service, len(CONTROLS))
    check("the stand-in received exactly the tapped keys' messages, in order",
          messages == [c[2] for c in CONTROLS], messages)
    check("the device pressed exactly the tapped keys, in order", presses == [c[3] for c in CONTROLS], presses)
    phone.save_screenshot(screenshot)
    check("screenshot saved to " + screenshot, os.path.getsize(screenshot) > 0)

    # The key server goes away: no connection is held, so the page learns
    # it from the next tap, which no run takes within 3 s: not typed, and why.
    service.gone()
    time.sleep(0.5)
    check("while no tap is on the way the page still shows Ready", status(phone) == "Ready", status(phone))
    before = len(service.seen()[0])
    tapped = time.time()
    phone.find_element(By.CSS_SELECTOR, '[data-key="up"]').click()
    check("a tap while it is gone is shown not typed, with no answer within 3 s",
          wait_text(phone, "last", "Up: not typed (no answer within 3 s)", 15),
          phone.find_element(By.ID, "last").text)
    told_after = time.time() - tapped
    check("within the 3 s and a second (%.2f s)" % told_after, told_after <= 4.0)
    check("the page shows the key server unreachable", status(phone) == "Key server unreachable", status(phone))
    check_unavailable(phone, "key server gone", "unreachable")
    time.sleep(0.7)  # for the picture: the last tap's mark fades (600 ms)
    phone.save_screenshot(outage_screenshot)
    check("outage screenshot saved to " + outage_screenshot, os.path.getsize(outage_screenshot) > 0)
    # A tap on a key that looks unavailable still goes: the key server,
    # back within the 3 s, types it.
    phone.find_element(By.CSS_SELECTOR, '[data-key="left"]').click()
    service.back()
    check("a tap just before it is back is typed", wait_text(phone, "last", "Left: typed", 30),
          phone.find_element(By.ID, "last").text)
    check("the page shows Ready once it is back", wait_text(phone, "status", "Ready", 20), status(phone))
    check_available(phone, "key server back")
    phone.find_element(By.CSS_SELECTOR, '[data-key="down"]').click()
    check("a tap after it is back is typed", wait_text(phone, "last", "Down: typed", 30))
    messages, _ = wait_messages(service, before + 2)
    check("the failed tap was never typed; the next two were, once each", messages[before:] == [b"z.", b"v."],
          messages[before:])

    # The remote itself goes away: the page cannot send, and says so.
    console_before = phone.get_log("browser")
    remote.terminate()
    remote.wait(10)
    check("the page shows the remote unreachable",
          wait_text(phone, "status", "Remote unreachable (retrying)", 10), status(phone))
    check_unavailable(phone, "remote gone", "offline")
    before = len(service.seen()[0])
    phone.find_element(By.CSS_SELECTOR, '[data-key="e"]').click()
    check("a tap while the remote is gone fails at once",
          wait_text(phone, "last", "E: not typed (the remote is not connected)", 5),
          phone.find_element(By.ID, "last").text)
    remote = start_remote()
    check("the page shows Ready once the remote is back", wait_text(phone, "status", "Ready", 20), status(phone))
    check_available(phone, "remote back")
    phone.find_element(By.CSS_SELECTOR, '[data-key="f"]').click()
    check("a tap after the remote is back is typed", wait_text(phone, "last", "F: typed", 30))
    messages, _ = wait_messages(service, before + 1)
    check("the tap while the remote was gone was never typed", messages[before:] == [b"f."], messages[before:])

    # A new token (the file removed, the remote started again): the page is
    # no longer paired, until it opens the new token's address.
    remote.terminate()
    remote.wait(10)
    os.remove(os.path.join(state, "token"))
    remote = start_remote()
    check("with a new token the page shows Not authorised", wait_text(phone, "status", "Not authorised", 20),
          status(phone))
    check_unavailable(phone, "not paired", "unauthorised")
    token = wait_token()
    phone.get("http://%s/?token=%s" % (origin, token))
    check("paired again, the page shows Ready", wait_text(phone, "status", "Ready"), status(phone))
    check_available(phone, "paired again")
    # Meanwhile the browser logged its failed reconnections, and only those.
    unexpected = [e for e in phone.get_log("browser") if e.get("level") == "SEVERE" and
                  "/keys" not in e.get("message", "") and "/auth" not in e.get("message", "")]

    # Landscape: the same controls, still large enough.
    phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 640, "height": 360, "deviceScaleFactor": 1, "mobile": True})
    sizes = phone.execute_script("""
        return Array.from(document.querySelectorAll('button')).map(b => {
            const r = b.getBoundingClientRect(); return [b.dataset.key, r.width, r.height]; });""")
    small = [s for s in sizes if s[1] < 48 or s[2] < 48]
    wide = phone.execute_script("return document.documentElement.scrollWidth")
    check("landscape 640x360: every control at least 48x48, nothing off the side", not small and wide <= 640,
          (small, wide))

    urls, foreign = same_origin_only(phone, origin, phone_start)
    check("the page made no request to another origin (%d requests)" % len(urls), urls and not foreign, foreign)
    print("     requests: " + " ".join(sorted(set(urls))))
    errors = [e for e in console_before + phone.get_log("browser")
              if e.get("level") == "SEVERE" and "/keys" not in e.get("message", "")] + unexpected
    check("no error in the browser's console", not errors, errors)
finally:
    chromium.stop(phone)

# A desktop browser: the keyboard's keys are forwarded too.
desk = chromium.start(1280, 800)
try:
    chromium.requests_made(desk)
    desk_start = 0
    desk.get("http://%s/?token=%s" % (origin, token))
    check("desktop: the page shows Ready", wait_text(desk, "status", "Ready"), status(desk))
    before = len(service.seen()[0])
    presses_before = len(service.seen()[1])
    typed = [(Keys.ARROW_UP, "Up"), (Keys.ARROW_LEFT, "Left"), (Keys.ARROW_DOWN, "Down"),
             (Keys.ARROW_RIGHT, "Right"), (Keys.ENTER, "Enter"), (Keys.SPACE, "Space"), ("a", "A"), ("y", "Y")]
    for k, label in typed:
        ActionChains(desk).send_keys(k).perform()
        wait_text(desk, "last", label + ": typed", 30)
    messages, presses = wait_messages(service, before + len(typed))
    check("desktop: arrows, Enter, Space and letters from the keyboard are typed in order",
          messages[before:] == [b"c.", b"z.", b"v.", b"x.", b"k.", b"l.", b"a.", b"y."], messages[before:])
    check("desktop: the device pressed those keys", presses[presses_before:] == [103, 105, 108, 106, 28, 57, 30, 21],
          presses[presses_before:])
    urls, foreign = same_origin_only(desk, origin, desk_start)
    check("desktop: no request to another origin", urls and not foreign, foreign)
finally:
    chromium.stop(desk)

# Without the token: nothing but the refusal.
stranger = chromium.start(360, 640, mobile=True)
try:
    stranger.get("http://%s/" % origin)
    body = stranger.find_element(By.TAG_NAME, "body").text
    check("without the token the page says Not authorised", body.startswith("Not authorised"), body)
    check("without the token no control is shown", not stranger.find_elements(By.CSS_SELECTOR, "button"))
finally:
    chromium.stop(stranger)

remote.terminate()
remote.wait(10)
service.stop()
print()
print("browser-remote: %d passed, %d failed" % (passed, failed))
sys.exit(0 if failed == 0 else 1)
