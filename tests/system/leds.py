#!/usr/bin/env python3
"""Reads one run of tests/system/leds.sh (a folder leds-TAG: each keyboard's
ledkbd log, the kernel's trace, the keys written and the keys the desktop's
client was given) and prints its figures keyboard by keyboard and in all.
Times in ms after udev's record of the keyboard's node unless said.

    python3 tests/system/leds.py build-measure-leds/leds-TAG [-v]
"""
import collections
import os
import re
import sys

TRACE = re.compile(r'^\s*(.+?)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+): (\w+): \([^)]*\)(.*)$')
FIELD = re.compile(r'(\w+)=("[^"]*"|\S+)')
DEVICE = 'Quarvel Joystick'


def spread(values):
    """median, 90th percentile, max; '-' for none."""
    v = sorted(values)
    if not v:
        return '-'
    pick = lambda q: v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]
    return '%.0f, %.0f, %.0f' % (pick(0.5), pick(0.9), v[-1])


def read_trace(path):
    events = []
    with open(path, errors='replace') as f:
        for line in f:
            m = TRACE.match(line)
            if not m:
                continue
            fields = {k: v.strip('"') for k, v in FIELD.findall(m.group(5))}
            events.append((float(m.group(3)) * 1e6, m.group(1).strip(), m.group(4), fields))
    return events


def read_keyboard(path):
    k = {'led': [], 'echo': [], 'open': []}
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == 'create':
                k['create'] = int(w[1])
            elif w[0] in ('record', 'release', 'gone', 'own'):
                k[w[0]] = int(w[1])
            elif w[0] == 'burst':
                k['burst'], k['reason'] = int(w[1]), w[2]
            elif w[0] in ('led', 'echo'):
                k[w[0]].append((int(w[1]), int(w[2]), int(w[3])))
            elif w[0] == 'open':
                k['open'].append(int(w[1]))
            elif w[0] == 'console':
                k.setdefault('console', []).append(int(w[1]))
    return k


def given(expected, seen):
    """How the client was given each written key, the seen lines taken as a
    subsequence of the expected ones: 'whole' (one press, one release),
    'repeats' (the client's own repeat presses between), 'lost'."""
    out = ['lost'] * len(expected)
    i = 0
    for s in seen:
        while i < len(expected) and expected[i].split()[0] != s.split()[0]:
            i += 1
        if i < len(expected):
            w = s.split()
            out[i] = 'whole' if s == expected[i] else 'repeats' if w[-1] == expected[i].split()[-1] and all(
                x.endswith('*') for x in w[1:-1]) else 'other'
            i += 1
    return out


def main():
    folder = sys.argv[1]
    verbose = '-v' in sys.argv
    what = open(os.path.join(folder, 'what')).read().split()
    desk = what[0]
    n = len([f for f in os.listdir(folder) if f.startswith('kbd-')])
    kbds = [read_keyboard(os.path.join(folder, 'kbd-%d.log' % i)) for i in range(n)]
    trace = read_trace(os.path.join(folder, 'trace'))
    expected = open(os.path.join(folder, 'expected')).read().split('\n')[:n]
    seen_path = os.path.join(folder, 'seen')
    whole = None
    if os.path.exists(seen_path):
        whole = given(expected, [l for l in open(seen_path).read().split('\n') if l])
    # X.Org reads its devices on a thread of its own.
    readers = ('sway', 'Xorg', 'InputThread', 'libinput', 'evtest')

    open_to_led, burst_to_read = [], []
    rec, led_first, read_first, led_to_read, burst_at, press_len = [], [], [], [], [], []
    writers = collections.Counter()
    values = collections.Counter()
    with_led, before_read, late_read, reasons = 0, 0, 0, collections.Counter()
    drops = 0
    rows = []
    previous_gone = 0
    for i, k in enumerate(kbds):
        if 'create' not in k:
            rows.append('%2d: no device (%s)' % (i, open(os.path.join(folder, 'kbd-%d.log' % i)).read().strip()))
            continue
        t0 = k.get('record', k['create'])
        end = k.get('gone', t0 + 10e6)
        if 'record' in k:
            rec.append((k['record'] - k['create']) / 1000)
        # The LED handler's writes at the connection come inside the creation
        # request, before its return's stamp.
        begin = max(k['create'] - 300000, previous_gone)
        previous_gone = end
        mine = [e for e in trace if begin <= e[0] <= end]
        who = collections.OrderedDict()
        for t, comm, ev, f in mine:
            if ev == 'inject' and f.get('dev') == DEVICE:
                kind = 'kbd' if f.get('handle') == 'kbd' else 'evdev' if f.get('handle', '').startswith('event') else f.get('handle')
                who.setdefault('%s(%s)' % (comm.split('/')[0] if kind == 'kbd' else comm, kind), []).append(
                    ((t - t0) / 1000, f['code'], f['value']))
        for w in who:
            writers[w] += 1
        first_read = None
        for t, comm, ev, f in mine:
            if ev == 'kread' and any(comm.startswith(r) for r in readers) and t >= k['create']:
                first_read = (t, comm, f.get('type') == '0')
                break
        leds = k['led']
        if leds:
            with_led += 1
            led_first.append((leds[0][0] - t0) / 1000)
            values[' '.join('%d=%d' % (c, v) for _, c, v in leds)] += 1
        if leds and k['open']:
            before = [t for t in k['open'] if t <= leds[0][0]]
            if before:
                open_to_led.append((leds[0][0] - before[-1]) / 1000)
        if first_read and 'burst' in k:
            burst_to_read.append((first_read[0] - k['burst']) / 1000)
        if first_read:
            read_first.append((first_read[0] - t0) / 1000)
            drops += first_read[2]
            if 'burst' in k and first_read[0] - k['burst'] > 20000:
                late_read += 1
            if leds:
                led_to_read.append((first_read[0] - leds[0][0]) / 1000)
                before_read += leds[0][0] <= first_read[0]
        if 'burst' in k:
            burst_at.append((k['burst'] - t0) / 1000)
            reasons[k['reason']] += 1
            if 'release' in k:
                press_len.append((k['release'] - k['burst']) / 1000)
        rows.append('%2d: record %s; LEDs at the device %s; writers %s; burst %s (%s), release %s; first read %s%s; key %s' % (
            i, '%.0f' % ((k['record'] - k['create']) / 1000) if 'record' in k else '-',
            ', '.join('%.0f %d=%d' % ((t - t0) / 1000, c, v) for t, c, v in leds) or 'none',
            '; '.join('%s %s' % (w, ' '.join('%.0f:%s=%s' % x for x in v)) for w, v in who.items()) or 'none',
            '%.0f' % ((k['burst'] - t0) / 1000) if 'burst' in k else '-', k.get('reason', '-'),
            '%.0f' % ((k['release'] - t0) / 1000) if 'release' in k else '-',
            '%.0f by %s' % ((first_read[0] - t0) / 1000, first_read[1]) if first_read else 'none',
            ' (SYN_DROPPED)' if first_read and first_read[2] else '',
            '-' if whole is None else whole[i]))
    print('%s (%s): %d keyboards' % (os.path.basename(folder), ' '.join(what), n))
    print('  udev\'s record after the node, ms: %s' % spread(rec))
    print('  keyboards with an LED write at the device: %d of %d; the first, after the record: %s' % (with_led, n, spread(led_first)))
    print('  what the device was given (code=value, in order): %s' % (
        '; '.join('%s in %d' % kv for kv in values.most_common()) or 'nothing'))
    print('  LED writers in the trace (keyboards): %s' % (', '.join('%s %d' % kv for kv in writers.most_common()) or 'none'))
    if burst_at:
        print('  the burst after the record: %s (%s); press to release: %s' % (
            spread(burst_at), ', '.join('%s %d' % kv for kv in reasons.most_common()), spread(press_len)))
    print('  the desktop\'s first read of a key after the record: %s (%d keyboards; %d began with SYN_DROPPED; %d more than 20 ms after the press)' % (
        spread(read_first), len(read_first), drops, late_read))
    print('  the first read after the first LED write at the device, ms: %s; the LED write first in %d of %d' % (
        spread(led_to_read), before_read, len(led_to_read)))
    print('  the first LED write at the device after the last open before it: %s; the first read after the press: %s' % (
        spread(open_to_led), spread(burst_to_read)))
    if whole is not None:
        c = collections.Counter(whole)
        print('  keys the client was given whole: %d of %d; with its own repeats %d; lost %d%s%s' % (
            c['whole'], n, c['repeats'], c['lost'], '; otherwise %d' % c['other'] if c['other'] else '',
            ''.join('; lost: ' + ', '.join(str(i) for i in range(n) if whole[i] == 'lost')) if c['lost'] else ''))
    if verbose or (whole is not None and 'lost' in whole):
        for r, w in zip(rows, whole or ['-'] * len(rows)):
            if verbose or w == 'lost':
                print('   ' + r)


if __name__ == '__main__':
    main()
