// The page, built in: no file beside the program, nothing from elsewhere.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "remote/remote.h"

namespace {

constexpr char html[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="color-scheme" content="light dark">
<title>@board@ · Quarvel remote</title>
<link rel="manifest" href="/manifest.webmanifest">
<link rel="icon" href="/icon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1 id="board">@board@</h1>
  <p id="status" role="status" aria-live="polite" data-state="connecting">Connecting…</p>
</header>
<main>
  <p id="unavailable" hidden></p>
  <section class="pad" aria-label="Arrows and Enter">
    <button class="key up" data-key="up" aria-label="Up">▲</button>
    <button class="key left" data-key="left" aria-label="Left">◀</button>
    <button class="key ok" data-key="enter" aria-label="Enter">OK</button>
    <button class="key right" data-key="right" aria-label="Right">▶</button>
    <button class="key down" data-key="down" aria-label="Down">▼</button>
  </section>
  <section class="wide" aria-label="Space and long Enter">
    <button class="key" data-key="space" aria-label="Space">Space</button>
    <button class="key" data-key="long-enter" aria-label="Long Enter (held)">Long Enter</button>
  </section>
  <section class="letters" aria-label="Letters">
    <button class="key" data-key="a" aria-label="A">A</button>
    <button class="key" data-key="d" aria-label="D">D</button>
    <button class="key" data-key="e" aria-label="E">E</button>
    <button class="key" data-key="f" aria-label="F">F</button>
    <button class="key" data-key="g" aria-label="G">G</button>
    <button class="key" data-key="h" aria-label="H">H</button>
    <button class="key" data-key="i" aria-label="I">I</button>
    <button class="key" data-key="j" aria-label="J">J</button>
    <button class="key" data-key="o" aria-label="O">O</button>
    <button class="key" data-key="p" aria-label="P">P</button>
    <button class="key" data-key="q" aria-label="Q">Q</button>
    <button class="key" data-key="r" aria-label="R">R</button>
    <button class="key" data-key="s" aria-label="S">S</button>
    <button class="key" data-key="t" aria-label="T">T</button>
    <button class="key" data-key="u" aria-label="U">U</button>
    <button class="key" data-key="w" aria-label="W">W</button>
    <button class="key" data-key="y" aria-label="Y">Y</button>
  </section>
  <p id="last" aria-live="polite">No key tapped yet.</p>
</main>
</body>
</html>
)HTML";

const char css[] = R"CSS(:root {
  color-scheme: light dark;
  --bg: #f4f4f1; --fg: #1b1b1b; --key: #ffffff; --edge: #9a9a96;
  --ok: #1d6b2f; --bad: #a01818; --wait: #7a5a00;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #121212; --fg: #ececec; --key: #262626; --edge: #5c5c5c;
          --ok: #6fd58a; --bad: #ff8a8a; --wait: #f0c75e; }
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--fg);
  font: 16px/1.3 system-ui, sans-serif; -webkit-text-size-adjust: 100%; }
body { padding: 8px env(safe-area-inset-right) 8px env(safe-area-inset-left); }
header { display: flex; flex-wrap: wrap; align-items: baseline; justify-content: space-between;
  column-gap: 8px; padding: 0 8px; }
h1 { font-size: 1.05rem; margin: 4px 0; min-width: 0; overflow-wrap: anywhere; }
#status { margin: 4px 0; font-weight: 600; }
#status[data-state="ready"] { color: var(--ok); }
#status[data-state="typing"], #status[data-state="connecting"] { color: var(--wait); }
#status[data-state="unreachable"], #status[data-state="not-typing"], #status[data-state="unauthorised"],
#status[data-state="offline"] { color: var(--bad); }
main { display: grid; gap: 12px; padding: 8px; max-width: 720px; margin: 0 auto; }
.key { min-width: 48px; min-height: 48px; border: 2px solid var(--edge); border-radius: 12px;
  background: var(--key); color: var(--fg); font: inherit; font-size: 1.2rem;
  touch-action: manipulation; user-select: none; -webkit-user-select: none; }
.key:active { filter: brightness(0.85); }
.key:focus-visible { outline: 3px solid var(--wait); outline-offset: 2px; }
.key.sending { border-color: var(--wait); }
.key.typed { border-color: var(--ok); box-shadow: 0 0 0 3px var(--ok); }
.key.failed { border-color: var(--bad); box-shadow: 0 0 0 3px var(--bad); }
/* Still tappable: a tap waits for the link as the remote's rules say. */
.key[aria-disabled="true"] { opacity: 0.4; border-style: dashed; }
#unavailable { margin: 0; color: var(--bad); font-size: 0.95rem; }
.pad { display: grid; grid-template-columns: repeat(3, 1fr); grid-template-rows: repeat(3, 72px);
  gap: 8px; grid-template-areas: ". up ." "left ok right" ". down ."; }
.pad .up { grid-area: up; } .pad .left { grid-area: left; } .pad .ok { grid-area: ok; font-weight: 700; }
.pad .right { grid-area: right; } .pad .down { grid-area: down; }
.wide { display: grid; grid-template-columns: 1fr 1fr; gap: 8px; }
.wide .key { min-height: 56px; }
.letters { display: grid; grid-template-columns: repeat(6, 1fr); gap: 6px; }
#last { margin: 0; min-height: 1.3em; font-size: 0.95rem; }
@media (orientation: landscape) and (max-height: 500px) {
  main { grid-template-columns: 1fr 1fr; align-items: start; }
  .pad { grid-row: span 3; grid-template-rows: repeat(3, 64px); }
  .letters { grid-template-columns: repeat(6, 1fr); }
}
)CSS";

const char js[] = R"JS('use strict';
(function () {
  const status = document.getElementById('status');
  const last = document.getElementById('last');
  const words = {
    connecting: 'Connecting…', ready: 'Ready', typing: 'Typing…',
    unreachable: 'Key server unreachable', 'not-typing': 'Key server not typing',
    unauthorised: 'Not authorised', offline: 'Remote unreachable (retrying)'
  };
  // Why a tap was not typed, as the remote tells it.
  const reasons = {
    refused: 'the key server refused the connection', timeout: 'no answer within 3 s',
    reset: 'the connection was reset', untyped: 'the key server could not type it',
    busy: 'too many keys waiting', offline: 'the remote is not connected'
  };
  const unavailable = {
    unreachable: 'Keys unavailable at the last tap: a tap is typed only if the key server is back within 3 s.',
    'not-typing': 'Keys unavailable at the last tap: the key server could not type it (no keyboard?).',
    offline: 'Keys unavailable: a tap fails until the remote is back.',
    unauthorised: 'Keys unavailable: open the address with its token again.'
  };
  const note = document.getElementById('unavailable');
  const keys = document.querySelectorAll('button[data-key]');
  const keyboard = {
    ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right',
    Enter: 'enter', ' ': 'space'
  };
  for (const c of 'adefghijopqrstuwy') keyboard[c] = c;
  let socket = null, nextId = 1, retry = 250;
  const pending = new Map();

  function show(state) {
    status.dataset.state = state;
    status.textContent = words[state] || state;
    // Not disabled: a disabled button would drop the tap.
    const why = unavailable[state];
    note.hidden = !why;
    note.textContent = why || '';
    for (const b of keys) {
      if (why) {
        b.setAttribute('aria-disabled', 'true');
        b.setAttribute('aria-describedby', 'unavailable');
      } else {
        b.removeAttribute('aria-disabled');
        b.removeAttribute('aria-describedby');
      }
    }
  }
  function mark(button, cls) {
    if (!button) return;
    button.classList.remove('sending', 'typed', 'failed');
    button.classList.add(cls);
    if (cls !== 'sending') setTimeout(() => button.classList.remove(cls), 600);
  }
  function label(name) {
    const b = document.querySelector('[data-key="' + name + '"]');
    return b ? b.getAttribute('aria-label') : name;
  }
  function tell(name, button, outcome) {
    const typed = outcome === 'typed';
    mark(button, typed ? 'typed' : 'failed');
    const why = reasons[outcome];
    // A key on the way when the remote went: it may have been typed.
    const what = typed ? 'typed' : outcome === 'lost' ? 'not known (the remote went away before it answered)'
      : 'not typed' + (why ? ' (' + why + ')' : '');
    last.textContent = label(name) + ': ' + what;
    last.dataset.outcome = outcome;
  }
  function settle(id, outcome) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    tell(p.name, p.button, outcome);
  }
  function send(name, button) {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      tell(name, button, 'offline');
      return;
    }
    const id = nextId++;
    pending.set(id, { name: name, button: button });
    mark(button, 'sending');
    socket.send(id + ' ' + name);
  }
  function failAll() {
    for (const id of Array.from(pending.keys())) settle(id, 'lost');
  }
  function connect() {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/keys');
    let opened = false;
    socket = ws;
    ws.onopen = () => { opened = true; retry = 250; };
    ws.onmessage = (e) => {
      const [first, what] = String(e.data).split(' ');
      if (first === 'status') show(what);
      else settle(Number(first), what);
    };
    ws.onclose = () => {
      socket = null;
      failAll();
      fetch('/auth', { cache: 'no-store' }).then((r) => {
        if (r.status === 401) { show('unauthorised'); return; }
        show('offline');
        setTimeout(connect, retry);
        retry = Math.min(retry * 2, 4000);
      }, () => {
        show('offline');
        setTimeout(connect, retry);
        retry = Math.min(retry * 2, 4000);
      });
      if (!opened) return;
    };
  }
  for (const b of keys) {
    b.addEventListener('click', () => send(b.dataset.key, b));
  }
  document.addEventListener('keydown', (e) => {
    if (e.repeat || e.ctrlKey || e.altKey || e.metaKey) return;
    const name = keyboard[e.key] || keyboard[e.key.toLowerCase && e.key.length === 1 ? e.key.toLowerCase() : e.key];
    if (!name) return;
    const focused = document.activeElement;
    // Enter and Space on a focused button already click it.
    if ((name === 'enter' || name === 'space') && focused && focused.dataset && focused.dataset.key) return;
    e.preventDefault();
    send(name, document.querySelector('[data-key="' + name + '"]'));
  });
  connect();
})();
)JS";

const char icon[] = R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96">
<rect width="96" height="96" rx="20" fill="#1d6b2f"/>
<circle cx="48" cy="48" r="34" fill="none" stroke="#fff" stroke-width="6"/>
<path d="M48 20l9 12H39zM48 76l-9-12h18zM20 48l12-9v18zM76 48l-12 9V39z" fill="#fff"/>
<circle cx="48" cy="48" r="9" fill="#fff"/>
</svg>
)SVG";

constexpr char manifest[] = R"JSON({
  "name": "@board@ · Quarvel remote",
  "short_name": "@board@",
  "start_url": "/",
  "scope": "/",
  "display": "standalone",
  "background_color": "#f4f4f1",
  "theme_color": "#1d6b2f",
  "icons": [{ "src": "/icon.svg", "sizes": "any", "type": "image/svg+xml", "purpose": "any" }]
}
)JSON";

// The board's name, as the page and the manifest show it: valid UTF-8
// without control characters (each bad byte becomes U+FFFD), escaped for
// HTML and for JSON. The kernel lets a host name hold any byte.
constexpr size_t name_max = HOST_NAME_MAX;
constexpr size_t escaped_max = 6 * name_max;  // "&quot;" for every byte at most
constexpr char marker[] = "@board@";
constexpr size_t marker_size = sizeof(marker) - 1;
constexpr int markers_in(const char *text)
{
    int count = 0;
    for (const char *p = text; *p; p++) {
        size_t k = 0;
        while (k < marker_size && p[k] == marker[k])
            k++;
        count += k == marker_size;
    }
    return count;
}
constexpr int html_markers = 2, manifest_markers = 2;
static_assert(markers_in(html) == html_markers && markers_in(manifest) == manifest_markers,
              "the buffers below hold this many names");
char html_page[sizeof(html) + html_markers * escaped_max];
char manifest_page[sizeof(manifest) + manifest_markers * escaped_max];

// The length of the valid UTF-8 character at s (n bytes left), 0 if none.
size_t utf8_length(const unsigned char *s, size_t n)
{
    unsigned char c = s[0], lo = 0x80, hi = 0xbf;
    size_t len;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        lo = c == 0xe0 ? 0xa0 : 0x80;  // no overlong form
        hi = c == 0xed ? 0x9f : 0xbf;  // no surrogate
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        lo = c == 0xf0 ? 0x90 : 0x80;
        hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t k = 2; k < len; k++)
        if (s[k] < 0x80 || s[k] > 0xbf)
            return 0;
    return len;
}

// The escape of one ASCII character, or null when it stands for itself.
const char *html_escape(unsigned char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

const char *json_escape(unsigned char c)
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
    }
}

// Writes the name into out (escaped_max bytes); returns its length.
size_t escape_name(const char *name, const char *(*escape)(unsigned char), char *out)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    size_t n = strlen(name), at = 0;
    for (size_t k = 0; k < n;) {
        size_t len = utf8_length(s + k, n - k);
        const char *text = name + k;
        size_t text_len = len;
        if (len == 0 || (len == 1 && (s[k] < 0x20 || s[k] == 0x7f))) {
            text = "\xef\xbf\xbd";  // U+FFFD
            text_len = 3;
            len = 1;
        } else if (len == 1 && escape(s[k])) {
            text = escape(s[k]);
            text_len = strlen(text);
        }
        memcpy(out + at, text, text_len);
        at += text_len;
        k += len;
    }
    return at;
}

// The template with every marker replaced by value; returns the length.
size_t fill(char *out, const char *tmpl, size_t size, const char *value, size_t value_size)
{
    size_t at = 0;
    for (size_t k = 0; k < size;) {
        if (size - k >= marker_size && memcmp(tmpl + k, marker, marker_size) == 0) {
            memcpy(out + at, value, value_size);
            at += value_size;
            k += marker_size;
        } else {
            out[at++] = tmpl[k++];
        }
    }
    return at;
}

}  // namespace

page_file page_files[] = {
    {"/", "text/html; charset=utf-8", html, sizeof(html) - 1, false},
    {"/app.css", "text/css; charset=utf-8", css, sizeof(css) - 1, false},
    {"/app.js", "text/javascript; charset=utf-8", js, sizeof(js) - 1, false},
    {"/icon.svg", "image/svg+xml", icon, sizeof(icon) - 1, true},
    {"/manifest.webmanifest", "application/manifest+json", manifest, sizeof(manifest) - 1, true},
};
const size_t page_file_count = sizeof(page_files) / sizeof(page_files[0]);

void page_build()
{
    char name[name_max + 1] = "";
    if (gethostname(name, sizeof(name)) != 0 || name[0] == '\0')
        snprintf(name, sizeof(name), "(no host name)");
    name[name_max] = '\0';
    char for_html[escaped_max], for_json[escaped_max];
    size_t html_n = escape_name(name, html_escape, for_html);
    size_t json_n = escape_name(name, json_escape, for_json);
    for (page_file &f : page_files) {
        if (f.body == html) {
            f.size = fill(html_page, html, sizeof(html) - 1, for_html, html_n);
            f.body = html_page;
        } else if (f.body == manifest) {
            f.size = fill(manifest_page, manifest, sizeof(manifest) - 1, for_json, json_n);
            f.body = manifest_page;
        }
    }
}
