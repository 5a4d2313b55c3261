"""A web page on another address makes Chromium connect to the key server;
nothing it sends may be typed.

Run inside a private network namespace with loopback up (tests/browser/run.sh
does that), as Debian's /usr/bin/python3:

    refusal.py SERVER STAND_IN            # asserts; prints "ok"/"not ok" lines
    refusal.py --measure SERVER STAND_IN  # prints the keys each request typed

Each request gets a run of its own of the real server, with the stand-in
for /dev/uinput preloaded; its record stream goes to a file and is read
back: every event written after the device's description.
"""
import functools
import http.server
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium  # noqa: E402

PAGE_HOST = "127.0.0.2"
PAGE_PORT = 8000
PAGE = "http://%s:%d/" % (PAGE_HOST, PAGE_PORT)
BOARD = "127.0.0.1:8888"
EV_KEY = 1

REQUESTS = [
    ("image", "new Image().src = 'http://%s/kkk'" % BOARD,
     "http://%s/kkk" % BOARD, "HTTP request"),
    ("fetch_post", "fetch('http://%s/aaa', {method: 'POST', mode: 'no-cors', body: 'k.k.k.'})" % BOARD,
     "http://%s/aaa" % BOARD, "HTTP request"),
    ("websocket", "new WebSocket('ws://%s/')" % BOARD,
     "ws://%s/" % BOARD, "HTTP request"),
    ("fetch_https", "fetch('https://%s/', {mode: 'no-cors'})" % BOARD,
     "https://%s/" % BOARD, "TLS handshake"),
]


def records(path):
    """(kind, payload) for each record of the stand-in's stream."""
    data = open(path, "rb").read()
    out, pos = [], 0
    while pos + 8 <= len(data):
        kind, length = struct.unpack_from("=II", data, pos)
        out.append((chr(kind), data[pos + 8:pos + 8 + length]))
        pos += 8 + length
    return out


def key_events(path):
    """(code, value) of every key event written to the device."""
    events = []
    size = struct.calcsize("=qqHHi")
    for kind, payload in records(path):
        if kind == "W" and len(payload) == size:
            _, _, type_, code, value = struct.unpack("=qqHHi", payload)
            if type_ == EV_KEY:
                events.append((code, value))
    return events


def listening_on_8888():
    with open("/proc/self/net/tcp") as tcp:
        return any(":22B8 00000000:0000 0A" in line for line in tcp)


class Page(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_page(folder):
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("<!doctype html><title>Any page</title><p>Any page on the web.</p>\n")
    handler = functools.partial(Page, directory=folder)
    httpd = http.server.ThreadingHTTPServer((PAGE_HOST, PAGE_PORT), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def one_run(driver, server, stand_in, folder, name, script, measure):
    """Runs the server for one request; returns (status, stdout, stderr,
    key events, URLs the browser requested)."""
    log = os.path.join(folder, name + ".records")
    out = open(os.path.join(folder, name + ".out"), "w+b")
    err = open(os.path.join(folder, name + ".err"), "w+b")
    env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_") and k != "LD_PRELOAD"}
    env.update(FAKE_UINPUT_LOG_FD="3", FAKE_UINPUT_MODE="ok",
               ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
    # The record stream on descriptor 3, as the stand-in is told; the
    # stand-in is preloaded into the server alone.
    proc = subprocess.Popen(["/bin/sh", "-c", 'LD_PRELOAD="$2" exec "$0" 3>"$1"', server, log, stand_in],
                            env=env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        for _ in range(5000):
            if listening_on_8888():
                break
            time.sleep(0.002)
        driver.get(PAGE)
        chromium.requests_made(driver)
        driver.execute_script(script)
        if measure:
            # The old server never ends a connection that stays open: once
            # the records stop growing, everything the browser sent is typed.
            size, still = -1, 0
            while still < 15 and proc.poll() is None:
                time.sleep(0.1)
                now = os.path.getsize(log)
                still = still + 1 if now == size and now > 0 else 0
                size = now
            proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=60)
        time.sleep(0.2)  # the browser logs the request's failure
        urls = chromium.requests_made(driver)
    except Exception:
        proc.kill()
        proc.wait()
        raise
    out.seek(0)
    err.seek(0)
    return status, out.read().decode("latin-1"), err.read().decode("latin-1"), key_events(log), urls


def main(argv):
    measure = "--measure" in argv
    server, stand_in = [a for a in argv[1:] if a != "--measure"]
    folder = tempfile.mkdtemp(prefix="quarvel-browser-")
    httpd = serve_page(folder)
    driver = chromium.start()
    passed = failed = 0
    try:
        for name, script, url, why in REQUESTS:
            try:
                status, out, err, events, urls = one_run(driver, server, stand_in, folder, name, script,
                                                         measure)
            except Exception as e:  # a run that hangs or breaks is a failure, not the end
                print("not ok - %s: %s" % (name, e))
                failed += 1
                continue
            presses = sum(1 for code, value in events if value == 1 and code != 0)
            if measure:
                print("%s: %d key events, %d presses of a key other than KEY_RESERVED; status %d"
                      % (name, len(events), presses, status))
                continue
            expected = ("Socket created\nbind done\nWaiting for incoming connections...\n"
                        "Connection accepted\nNot a key client (%s); connection closed\n" % why)
            problems = []
            if url not in urls:
                problems.append("the page did not request %s (it requested %s)" % (url, urls))
            if events:
                problems.append("%d key events typed, %d presses other than KEY_RESERVED"
                                % (len(events), presses))
            if out != expected:
                problems.append("console %r, not %r" % (out, expected))
            if err:
                problems.append("standard error %r" % err)
            if status != 0:
                problems.append("exit status %d" % status)
            if problems:
                print("not ok - %s: %s" % (name, "; ".join(problems)))
                failed += 1
            else:
                print("ok - %s: nothing typed; %s" % (name, out.splitlines()[-1]))
                passed += 1
    finally:
        chromium.stop(driver)
        httpd.shutdown()
    if not measure:
        print("browser: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
