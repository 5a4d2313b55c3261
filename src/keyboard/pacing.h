// The keyboard's pace for its consumers: the programs that read its event
// node (udev's worker, systemd-logind, libinput, a desktop). A new keyboard's
// first key waits until they have it open, the same key twice is spaced so
// that a reader that fell behind sees it up, and a new keyboard stays a
// moment after its last key. Why each rule, and what it was measured on:
// docs/consumers.md.
//
// The calls of one run, in this order:
//   1. watch_for_consumers()      a new keyboard only: before its creation
//   2. wait_for_consumers()       a new keyboard only: once it exists, before
//                                 the first key
//   3. for each key message:      pace_before_burst(code), send_key(message),
//                                 note_release()
//   4. hold_for_readers()         a new keyboard only: after the last key,
//                                 before the device goes away
//   5. keyboard_kept()            a new keyboard that stays for the next
//                                 client: after its first one, which gave its
//                                 consumers their settle
// A kept keyboard (adopt_uinput_device, or after 5) skips 1, 2 and 4: its
// consumers have had it all along.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Starts watching /dev/input for opens of event nodes, so that
// wait_for_consumers misses no open of the new node.
void watch_for_consumers();
// Returns once the new device is ready for its consumers: udev (where it
// runs) has handled the event node, and no open of the node has come for a
// settle after the last one. Bounded; returns at once when a signal cuts it
// short, or when the device has no event node.
void wait_for_consumers();
// Before each burst: when `code` is the key that the last burst released,
// returns once that key has been up long enough for a consumer that fell
// behind to see it up (at least as long as a burst holds a key down, and on
// a new keyboard the consumers' settle, at most the plain one); at once for
// another key, when that time has passed, or when a signal cuts it short.
void pace_before_burst(uint16_t code);
// Marks the end of a burst, once its release is written.
void note_release();
// Returns once the consumers seen by wait_for_consumers have had the settle
// to read the last keys; at once when none was seen, or when a signal cuts
// it short.
void hold_for_readers();
// From now on the keyboard is paced as a kept one: the same key is spaced
// by a burst's hold alone, not by the settle of the consumers, who have it.
void keyboard_kept();

// What the wait reads, taken apart from the files and the watch.

// The count of microseconds in which some task waited for a CPU, from the
// text of /proc/pressure/cpu: the "total=" of its first line, which must be
// the "some" line. -1 when the text shows none.
long long pressure_total_us(const char *text);

// An event node's device number from the text of its sysfs "dev" file
// ("MAJOR:MINOR" and a line end), `len` bytes. False when it is not one.
bool parse_dev_number(const char *text, size_t len, unsigned *major, unsigned *minor);

// The watch's two descriptors and the names that the wait looks for.
struct watch_target {
    int input_watch;         // on /dev/input
    int record_watch;        // on /run/udev/data
    const char *node;        // "eventM"
    const char *record_name; // "c13:M", udev's record of the node
};
// What one inotify event tells the wait.
enum class watch_event {
    other,     // nothing: another node, another record, another kind of event
    overflow,  // the queue overflowed, which may have hidden an open
    record,    // udev's record of the node arrived
    node_open, // the node was opened
};
watch_event classify_watch_event(const watch_target &target, int wd, uint32_t mask, const char *name,
                                 uint32_t name_len);

// What a reading of the watch found: whether an open of the node came after
// the record (or the queue overflowed), and whether the record arrived.
struct watch_news {
    bool opened;
    bool recorded;
};
// Takes `got` bytes of inotify events, in order; opens count only once
// `*counting`, which the record's arrival (or an overflow) sets.
watch_news take_watch_events(const watch_target &target, const char *events, size_t got, bool *counting);
