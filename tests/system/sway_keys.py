#!/usr/bin/env python3
"""Where each key of a traced sway measurement went, keyboard by keyboard.

    tests/system/sway_keys.py DIR...    (DIR: a trace-desk-MODE-CONDITION folder
                                         that desktop.sh's desktop_trace_save wrote)

Reads the observer's log (opens.c), the kernel's trace (kprobes on the
writes into the keyboard and on evdev's reads, CLOCK_MONOTONIC), sway's
stderr (its debug log and libwayland's record of the messages it sent and
received, on the wall clock), the key server's journal and wev's log, and
prints per "Quarvel Joystick", in ms after its node appeared: udev's record,
the first opens, when the server wrote the press and the release, when
sway read them (and any SYN_DROPPED), the seat's capabilities sent to the
client, the client's get_keyboard and the enter it was sent, the key events
sent to it, the journal's "Received key", the node's removal, and whether
wev logged the key. Where the observer logged reads too (opens -r), which
of the reads it saw (inotify's IN_ACCESS) was sway's first, and how many
readers had the node open at the press. Then, for each key that wev did not
log, which of those happened. Figures only.
"""
import re
import sys
from pathlib import Path

TRACE = re.compile(r'^\s*(.+?)-(\d+)\s+\[(\d+)\]\s+(?:\S+\s+)?(\d+)\.(\d+): (\w+): (.*)$')
WL = re.compile(r'^\[\s*(\d+)\.(\d+)\]\s+(?:discarded )?(-> )?\s*(\w+)@(\d+)\.(\w+)\((.*)\)\s*$')
REL = re.compile(r'^(\d\d):(\d\d):(\d\d)\.(\d\d\d) ')
JOURNAL = re.compile(r'^\[\s*(\d+)\.(\d+)\] \S+ (\S+?)(?:\[\d+\])?: (.*)$')
WEV_KEY = re.compile(r'key: serial: \d+; time: (\d+); key: (\d+); state: (\d)')
FIELD = re.compile(r'(\w+)=("[^"]*"|\S+)')
WRAP = 1 << 32


def us(sec, frac):
    return int(sec) * 1000000 + int(frac.ljust(6, '0')[:6])


def read_trace(path):
    """Kernel events (t, comm, kind, fields) and the wall clock's offset."""
    events, offsets = [], []
    for line in path.read_text(errors='replace').splitlines():
        m = TRACE.match(line)
        if not m:
            continue
        comm, t, kind, rest = m.group(1).strip(), us(m.group(4), m.group(5)), m.group(6), m.group(7)
        if kind == 'tracing_mark_write':
            r = re.search(r'quarvel-realtime (\d+)[.,](\d+)', rest)
            if r:
                # The wall clock was read before the marker's stamp: the
                # largest difference is the closest.
                offsets.append(us(r.group(1), r.group(2)) - t)
            continue
        fields = {k: v.strip('"') for k, v in FIELD.findall(rest)}
        events.append((t, comm, kind, fields))
    return events, (max(offsets) if offsets else None)


def wall_to_mono(stamp_us32, offset, near_mono):
    """libwayland stamps are the wall clock's microseconds modulo 2^32."""
    near_wall = near_mono + offset
    t = near_wall - ((near_wall - stamp_us32) % WRAP)
    if near_wall - t > WRAP // 2:
        t += WRAP
    return t - offset


def read_sway(path, offset, near_mono):
    """Wayland messages (mono, sent, interface, id, message, args) and the
    debug log's lines placed on the same clock (mono, text)."""
    wayland, debug, order = [], [], []
    for line in path.read_text(errors='replace').splitlines():
        m = WL.match(line)
        if m and offset is not None:
            t = wall_to_mono(int(m.group(1)) * 1000 + int(m.group(2)), offset, near_mono)
            wayland.append((t, bool(m.group(3)), m.group(4), int(m.group(5)), m.group(6), m.group(7)))
            order.append(('w', t))
            continue
        r = REL.match(line)
        if r:
            rel = ((int(r.group(1)) * 60 + int(r.group(2))) * 60 + int(r.group(3))) * 1000000 + int(r.group(4)) * 1000
            debug.append([rel, line[r.end():]])
            order.append(('d', rel))
    # A debug line (stamped to the ms) written after a Wayland line happened
    # after it, and before the next one: bounds for the debug clock's start
    # on CLOCK_MONOTONIC.
    low, high, last_w, pending = None, None, None, []
    for kind, t in order:
        if kind == 'w':
            for rel in pending:
                high = t - rel if high is None else min(high, t - rel)
            pending, last_w = [], t
        else:
            if last_w is not None:
                low = last_w - t - 999 if low is None else max(low, last_w - t - 999)
            pending.append(t)
    if low is None or high is None:
        return wayland, [], None
    start = (low + high) // 2
    return wayland, [(rel + start, text) for rel, text in debug], high - low


def read_opens(path):
    devices, by_node = [], {}
    for line in path.read_text().splitlines():
        f = line.split()
        if len(f) < 3:
            continue
        kind, t, node = f[0], int(f[1]), f[2]
        if kind == 'node':
            d = {'node': node, 'created': t, 'record': None, 'opens': [], 'reads': [], 'closes': [], 'gone': None}
            devices.append(d)
            by_node[node] = d
        elif node in by_node:
            d = by_node[node]
            if kind == 'record' and d['record'] is None:
                d['record'] = t
            elif kind == 'open':
                d['opens'].append((t, f[4] if len(f) > 4 else '-'))
            elif kind == 'read':
                d['reads'].append(t)
            elif kind == 'close':
                d['closes'].append(t)
            elif kind == 'gone':
                d['gone'] = t
                del by_node[node]
    return devices


def read_journal(path):
    lines = []
    if path.exists():
        for line in path.read_text(errors='replace').splitlines():
            m = JOURNAL.match(line)
            if m:
                lines.append((us(m.group(1), m.group(2)), m.group(3), m.group(4)))
    return lines


def ms(t, base):
    return '-' if t is None else '%d' % round((t - base) / 1000)


def spread(values):
    """Median, 90th percentile and max of sorted values."""
    if not values:
        return '-'
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return '%s, %s, %s' % tuple(('%.1f' % v) if isinstance(v, float) else '%d' % v for v in (pick(0.5), pick(0.9), values[-1]))


def analyse(folder):
    folder = Path(folder)
    devices = read_opens(folder / 'opens.log')
    if not devices:
        print('%s: no keyboards' % folder.name)
        return
    events, offset = read_trace(folder / 'trace')
    near = devices[0]['created']
    wayland, debug, bounds = read_sway(folder / 'sway.log', offset, near)
    journal = read_journal(folder / 'keys.journal')
    seatd = read_journal(folder / 'seatd.journal')
    wev = []
    for line in (folder / 'wev.log').read_text(errors='replace').splitlines():
        m = WEV_KEY.search(line)
        if m:
            wev.append((int(m.group(1)) * 1000, int(m.group(2)) - 8, int(m.group(3))))
    print('%s: %d keyboards; the wall clock placed by %s; sway\'s debug clock within %s us'
          % (folder.name, len(devices), 'the trace\'s markers' if offset is not None else 'nothing',
             '-' if bounds is None else '%d' % bounds))
    all_binds = [t for t, sent, iface, _, msg, a in wayland if not sent and iface == 'wl_seat' and msg == 'get_keyboard']
    lost, rows, access = [], [], []
    for i, d in enumerate(devices, 1):
        lo = d['created']
        hi = d['gone'] if d['gone'] is not None else lo + 60 * 1000000
        base = lo
        inside = [e for e in events if lo <= e[0] <= hi + 200000]
        writes = [e for e in inside if e[2] == 'kwrite']
        press = next((e for e in writes if e[3].get('value') == '1'), None)
        release = next((e for e in writes if e[3].get('value') == '0'), None)
        code = int(press[3]['code']) if press else (int(release[3]['code']) if release else None)
        reads = {}
        for t, comm, kind, f in inside:
            if kind != 'kread':
                continue
            r = reads.setdefault(comm, {'press': None, 'release': None, 'dropped': []})
            if f.get('type') == '0':
                r['dropped'].append(t)
            elif code is not None and int(f.get('code', -1)) == code:
                k = 'press' if f.get('value') == '1' else 'release'
                if r[k] is None:
                    r[k] = t
        w = [x for x in wayland if lo <= x[0] <= hi + 200000]
        caps = [(t, a) for t, sent, iface, _, msg, a in w if sent and iface == 'wl_seat' and msg == 'capabilities']
        binds = [t for t, sent, iface, _, msg, a in w if not sent and iface == 'wl_seat' and msg == 'get_keyboard']
        enters = [(t, a.split(', ')[-1]) for t, sent, iface, _, msg, a in w if sent and iface == 'wl_keyboard' and msg == 'enter']
        leaves = [t for t, sent, iface, _, msg, a in w if sent and iface == 'wl_keyboard' and msg == 'leave']
        keys = [(t, a) for t, sent, iface, _, msg, a in w if sent and iface == 'wl_keyboard' and msg == 'key']
        given = [x for x in wev if lo - 1000 <= x[0] <= hi + 1000 and x[1] == code]
        received = next((t for t, _, text in journal if lo <= t <= hi + 200000 and text.startswith('Received key')), None)
        sway_lines = [(t, text) for t, text in debug if lo <= t <= hi and 'Quarvel' in text]
        # sway's set-up of the new keyboard: from taking the device to having
        # it in the seat's keyboard group (its keymap made).
        setup_from = next((t for t, text in sway_lines if 'adding device' in text), None)
        setup_to = next((t for t, text in sway_lines if 'Adding keyboard' in text), None)
        sr = reads.get('sway', {'press': None, 'release': None, 'dropped': []})
        sway_reads = [t for t in [sr['press'], sr['release']] + sr['dropped'] if t is not None]
        first_read = min(sway_reads) if sway_reads else None
        seatd_lines = [(t, text) for t, _, text in seatd if lo <= t <= hi]
        first_open = {}
        for t, who in d['opens']:
            if d['record'] is not None and t >= d['record'] and who not in first_open:
                first_open[who] = t
        whole = any(x[2] == 1 for x in given) and any(x[2] == 0 for x in given)
        # The observer's reads (IN_ACCESS, opens -r): which of them is sway's
        # first read, and how many readers had the node open at the press.
        at_press = press[0] if press else None
        open_then = None if at_press is None else (
            sum(1 for t, _ in d['opens'] if t <= at_press) - sum(1 for t in d['closes'] if t <= at_press))
        seen_read = next((t for t in d['reads'] if first_read is not None and t >= first_read - 1000), None)
        reads_before = None if at_press is None or first_read is None else sum(
            1 for t in d['reads'] if at_press <= t < first_read - 1000)
        reads_line = None
        if d['reads'] or d['closes']:
            reads_line = ('     reads seen (IN_ACCESS): %d, the first after the press at %s; sway\'s first read seen %s ms after '
                          'its trace; reads between the press and it: %s; readers open at the press: %s' % (
                      len(d['reads']), ms(next((t for t in d['reads'] if at_press is not None and t >= at_press), None), base),
                      '-' if seen_read is None else '%.1f' % ((seen_read - first_read) / 1000),
                      '-' if reads_before is None else reads_before, '-' if open_then is None else open_then))
        access.append((seen_read - first_read if seen_read is not None else None, reads_before, open_then))
        print('  %2d %s key %s: record %s; opens after it: %s; gone %s' % (
            i, d['node'], code, ms(d['record'], base),
            ', '.join('%s %s' % (who, ms(t, base)) for who, t in first_open.items()) or 'none', ms(d['gone'], base)))
        print('     written: press %s, release %s; journal "Received key" %s' % (
            ms(press[0] if press else None, base), ms(release[0] if release else None, base), ms(received, base)))
        for comm, r in sorted(reads.items()):
            print('     read by %s: press %s, release %s%s' % (
                comm, ms(r['press'], base), ms(r['release'], base),
                ', SYN_DROPPED at ' + ' '.join(ms(t, base) for t in r['dropped']) if r['dropped'] else ''))
        if reads_line:
            print(reads_line)
        print('     sway: capabilities %s; get_keyboard %s; enter %s; leave %s; keys sent %s' % (
            ' '.join('%s(%s)' % (ms(t, base), a) for t, a in caps) or '-',
            ' '.join(ms(t, base) for t in binds) or '-', ' '.join('%s(keys down: %s)' % (ms(t, base), a) for t, a in enters) or '-',
            ' '.join(ms(t, base) for t in leaves) or '-',
            ' '.join('%s(%s)' % (ms(t, base), a.split(', ')[-2] + '/' + a.split(', ')[-1]) for t, a in keys) or '-'))
        for t, text in sway_lines[:6]:
            print('     sway log %s: %s' % (ms(t, base), text[:150]))
        for t, text in seatd_lines[:4]:
            print('     seatd %s: %s' % (ms(t, base), text[:150]))
        print('     wev: %s' % ('given, pressed and released' if whole else
                                'given ' + ' '.join('%s' % ('press' if s else 'release') for _, _, s in given) if given else 'nothing'))
        rows.append((i, code, d['record'], first_open.get('seatd'), first_open.get('systemd-logind'), setup_from, setup_to,
                     press[0] if press else None, release[0] if release else None, first_read, bool(sr['dropped']),
                     whole, base))
        if not whole:
            if press is None:
                why = 'the server wrote no press'
            elif first_read is None:
                why = 'sway read nothing of the node'
            elif release is not None and first_read >= release[0]:
                why = ('sway first read the node %s ms after the release was written (the press %s ms before it)%s: '
                       'the key was up when it took the device\'s state again' % (
                           round((first_read - release[0]) / 1000), round((release[0] - press[0]) / 1000),
                           ', a SYN_DROPPED first' if sr['dropped'] and min(sr['dropped']) == first_read else ''))
            elif not keys:
                why = 'sway read the key (%s) and sent no key event to the client' % (
                    'press and release' if sr['press'] and sr['release'] else 'press only' if sr['press'] else 'release only')
            else:
                why = 'sway sent key events, wev logged %d of them' % len(given)
            if setup_to is not None and press is not None:
                gap = round((setup_to - press[0]) / 1000)
                why += '; sway had the keyboard in its seat %d ms %s the press was written' % (abs(gap), 'after' if gap >= 0 else 'before')
            lost.append((i, code, why))
    binds_note = ', '.join('%d ms %s the first node' % (abs(round((t - near) / 1000)), 'before' if t < near else 'after')
                           for t in all_binds) or 'none seen'
    print('%s: the client\'s get_keyboard requests: %s' % (folder.name, binds_note))
    print('%s: per keyboard, ms after its node: record, seatd\'s open, logind\'s open, sway took it, sway had it in the seat, '
          'press written, release written, sway\'s first read, SYN_DROPPED, wev logged it whole' % folder.name)
    for i, code, rec, so, lo_, sf, st, pr, rl, fr, dropped, whole, base in rows:
        print('  | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |' % (
            i, code, ms(rec, base), ms(so, base), ms(lo_, base), ms(sf, base), ms(st, base), ms(pr, base), ms(rl, base),
            ms(fr, base), 'yes' if dropped else 'no', 'yes' if whole else 'no'))
    late = [r for r in rows if r[9] is not None and r[8] is not None and r[9] >= r[8]]
    print('%s: sway\'s first read after the release in %d keyboards, %d of them not logged whole; not logged whole in all: %d'
          % (folder.name, len(late), sum(1 for r in late if not r[11]), sum(1 for r in rows if not r[11])))
    if any(d['reads'] or d['closes'] for d in devices):
        lags = sorted(a[0] / 1000 for a in access if a[0] is not None)
        print('%s: sway\'s first read seen as IN_ACCESS in %d of %d keyboards it read; from its trace to the observer, ms: %s'
              % (folder.name, len(lags), sum(1 for r in rows if r[9] is not None), spread(lags)))
        before = sorted(a[1] for a in access if a[1] is not None)
        print('%s: reads of the node between the press and sway\'s first read: %s; readers open at the press: %s' % (
            folder.name, spread(before), spread(sorted(a[2] for a in access if a[2] is not None))))
    print('%s: keys wev did not log whole: %d of %d' % (folder.name, len(lost), len(devices)))
    for i, code, why in lost:
        print('  keyboard %d (key %s): %s' % (i, code, why))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    for folder in sys.argv[1:]:
        analyse(folder)
    return 0


if __name__ == '__main__':
    sys.exit(main())
