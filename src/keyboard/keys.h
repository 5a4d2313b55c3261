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

// Writes the whole burst for a key message; reads its first byte only.
void send_key(const unsigned char *message);
