// Key strokes: the key table and the burst written for each key message.
#pragma once

#include <linux/input.h>
#include <stdint.h>

// The one record that every event of every burst is built in.
extern struct input_event event;

struct key_choice {
    uint16_t code;   // Linux key code carried by the burst's key events
    int repeats;     // auto-repeat events between press and release
};

// The key table: what the first byte of a key message stands for.
key_choice choose_key(unsigned char first_byte);

// How long a burst keeps its key down after the last auto-repeat, before
// the release: a reader whose queue overflowed during the burst takes the
// device's state again when it next reads, and sees the key only while it
// is still down. Well below any desktop's repeat delay (600 ms and more).
constexpr int key_down_hold_ms = 50;

// Writes the whole burst for a key message; reads its first byte only.
void send_key(const unsigned char *message);
// Releases every key the device may still hold down, in one write: a kept
// keyboard whose last run was killed in a burst keeps that key down. The
// kernel passes on only the releases of keys that are down.
void release_every_key();
