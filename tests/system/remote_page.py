"""The remote's page of the booted system, in Debian's Chromium on the host.

The browser runs in a network namespace of its own, so that nothing it
might ask for on its own leaves the machine; its one way out is a local
socket to the guest's forwarded port:

  /usr/bin/python3 remote_page.py relay SOCKET PORT
      (on the host) each connection to SOCKET goes on to 127.0.0.1:PORT
  /usr/bin/python3 remote_page.py page SOCKET PORT TOKEN BOARD KEY...
      (in the browser's namespace) 127.0.0.1:PORT leads to SOCKET; opens
      http://127.0.0.1:PORT/?token=TOKEN on a 360x640 phone screen, checks
      that it is headed and titled with BOARD (the guest's host name), taps
      each KEY (a control's data-key) and waits for it to show as typed;
      a KEY given as NAME:COUNT is tapped COUNT times in quick succession,
      after the others, and each answer must show typed
  /usr/bin/python3 remote_page.py url SOCKET URL BOARD KEY...
      the same for the address that the remote printed (http://ADDR:PORT/?token=
      TOKEN), as the user copies it: ADDR:PORT leads to SOCKET (ADDR must be
      an address of the namespace)

The page's checks print "ok - NAME" or "FAIL - NAME" with details indented,
as the stage's log has them; the status is 1 when one failed.
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(listener, connect):
    while True:
        client, _ = listener.accept()
        try:
            upstream = connect()
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


def tcp_to(port):
    return lambda: socket.create_connection(("127.0.0.1", port))


def unix_to(path):
    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return s
    return connect


def relay(path, port):
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path + ".tmp")
    listener.listen(64)
    os.rename(path + ".tmp", path)
    serve(listener, tcp_to(port))


failed = 0


def check(name, ok, *details):
    global failed
    print(("ok - " if ok else "FAIL - ") + name, flush=True)
    for d in details:
        print("    " + str(d), flush=True)
    if not ok:
        failed += 1


def page(path, host, port, token, board, keys):
    sys.path.insert(0, os.path.join(HERE, "..", "browser"))
    import chromium
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(64)
    threading.Thread(target=serve, args=(listener, unix_to(path)), daemon=True).start()

    def text(driver, element_id):
        try:
            return driver.find_element(By.ID, element_id).text
        except Exception as e:
            return "(%s)" % type(e).__name__

    def wait_text(driver, element_id, want, limit):
        try:
            WebDriverWait(driver, limit, poll_frequency=0.05).until(lambda d: text(d, element_id) == want)
            return True
        except Exception:
            return False

    def quick_taps(driver, key, count):
        # Every answer the page gives shows in its last line in turn: each
        # text it was given is kept, also one equal to the one before.
        # With the page's clock at each tap and each answer, for the figures.
        driver.execute_script("""
            const last = document.getElementById('last');
            window.shownLines = []; window.shownAt = []; window.tappedAt = [];
            new MutationObserver((records) => {
              for (const r of records) for (const n of r.addedNodes) {
                window.shownLines.push(n.textContent); window.shownAt.push(performance.now());
              }
            }).observe(last, { childList: true });
            document.querySelector('[data-key="' + arguments[0] + '"]')
              .addEventListener('click', () => window.tappedAt.push(performance.now()), true);""", key)
        try:
            button = driver.find_element(By.CSS_SELECTOR, '[data-key="%s"]' % key)
            label = button.get_attribute("aria-label")
        except Exception as e:
            check("remote page: %d quick taps of %s" % (count, key), False, "no control (%s)" % type(e).__name__)
            return
        start = time.monotonic()
        for _ in range(count):
            button.click()
        tapped = time.monotonic() - start
        lines = []
        end = time.monotonic() + 60
        while time.monotonic() < end:
            lines = driver.execute_script("return window.shownLines")
            if len(lines) >= count:
                break
            time.sleep(0.05)
        answered = time.monotonic() - start
        # An answer too many would show here.
        time.sleep(1)
        lines, shown_at, tapped_at = driver.execute_script("return [window.shownLines, window.shownAt, window.tappedAt]")
        # The answers come in the order of the taps: one key, one queue.
        waits = " ".join("%d" % (a - t) for a, t in zip(shown_at, tapped_at))
        check("remote page: %d quick taps of %s are each shown typed, once" % (count, label),
              lines == [label + ": typed"] * count, "shown: %s" % lines,
              "figures: %d taps in %.2f s, the last answer %.2f s after the first tap; each answer after its tap, ms: %s"
              % (count, tapped, answered, waits))

    origin = "%s:%d" % (host, port)
    phone = chromium.start(360, 640, mobile=True)
    try:
        phone.get("http://%s/?token=%s" % (origin, token))
        # The guest is emulated: its key server takes seconds to make the keyboard.
        check("remote page: the phone's browser opens it through the forwarded port and it shows Ready",
              wait_text(phone, "status", "Ready", 90), "status: " + text(phone, "status"))
        check("remote page: the address bar holds no token", phone.current_url == "http://%s/" % origin,
              "address: " + phone.current_url.replace(token, "TOKEN"))
        check("remote page: headed and titled with the guest's host name (%s)" % board,
              text(phone, "board") == board and phone.title == board + " \u00b7 Quarvel remote",
              "heading: " + text(phone, "board"), "title: " + phone.title)
        shown = []
        quick = [k for k in keys if ":" in k]
        for key in (k for k in keys if ":" not in k):
            try:
                button = phone.find_element(By.CSS_SELECTOR, '[data-key="%s"]' % key)
                label = button.get_attribute("aria-label")
                button.click()
            except Exception as e:
                shown.append("%s: no control (%s)" % (key, type(e).__name__))
                continue
            if not wait_text(phone, "last", label + ": typed", 60):
                shown.append("%s: %s" % (key, text(phone, "last")))
        check("remote page: each tap (%s) is shown as typed" % " ".join(k for k in keys if ":" not in k), not shown, *shown)
        for key in quick:
            name, count = key.split(":")
            quick_taps(phone, name, int(count))
        check("remote page: the status is Ready after the taps", wait_text(phone, "status", "Ready", 30),
              "status: " + text(phone, "status"))
    finally:
        chromium.stop(phone)


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay(sys.argv[2], int(sys.argv[3]))
    else:
        try:
            if sys.argv[1] == "url":
                from urllib.parse import parse_qs, urlsplit
                url = urlsplit(sys.argv[3])
                token = parse_qs(url.query)["token"][0]
                page(sys.argv[2], url.hostname, url.port, token, sys.argv[4], sys.argv[5:])
            else:
                page(sys.argv[2], "127.0.0.1", int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:])
        except Exception as e:
            check("remote page: the browser ran", False, "%s: %s" % (type(e).__name__, e))
        sys.exit(1 if failed else 0)
