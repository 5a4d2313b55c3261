// The keys: each message's first byte, the name users give it, the Linux
// key code the server types for it and how long it is held. The server,
// the client and the remote all read this one table.
#pragma once

#include <linux/input-event-codes.h>
#include <stdint.h>

struct key_entry {
    unsigned char byte;  // first byte of the key message
    const char *name;    // nullptr: the byte types key code 0 and has no name
    uint16_t code;
    int repeats;         // auto-repeat events between press and release
};

constexpr int ordinary_repeats = 1000;
constexpr int long_press_repeats = 10000;

// Named keys first, in the order users see them listed; then the letters
// that have no key of their own. Every byte not here types key code 0.
inline constexpr key_entry key_table[] = {
    {'a', "a", KEY_A, ordinary_repeats},
    {'d', "d", KEY_D, ordinary_repeats},
    {'e', "e", KEY_E, ordinary_repeats},
    {'f', "f", KEY_F, ordinary_repeats},
    {'g', "g", KEY_G, ordinary_repeats},
    {'h', "h", KEY_H, ordinary_repeats},
    {'i', "i", KEY_I, ordinary_repeats},
    {'j', "j", KEY_J, ordinary_repeats},
    {'o', "o", KEY_O, ordinary_repeats},
    {'p', "p", KEY_P, ordinary_repeats},
    {'q', "q", KEY_Q, ordinary_repeats},
    {'r', "r", KEY_R, ordinary_repeats},
    {'s', "s", KEY_S, ordinary_repeats},
    {'t', "t", KEY_T, ordinary_repeats},
    {'u', "u", KEY_U, ordinary_repeats},
    {'w', "w", KEY_W, ordinary_repeats},
    {'y', "y", KEY_Y, ordinary_repeats},
    {'c', "up", KEY_UP, ordinary_repeats},
    {'v', "down", KEY_DOWN, ordinary_repeats},
    {'z', "left", KEY_LEFT, ordinary_repeats},
    {'x', "right", KEY_RIGHT, ordinary_repeats},
    {'k', "enter", KEY_ENTER, ordinary_repeats},
    {'l', "space", KEY_SPACE, ordinary_repeats},
    {'0', "long-enter", KEY_ENTER, long_press_repeats},
    {'b', nullptr, KEY_RESERVED, ordinary_repeats},
    {'m', nullptr, KEY_RESERVED, ordinary_repeats},
    {'n', nullptr, KEY_RESERVED, ordinary_repeats},
};

// The byte that follows every named key; the server only logs it.
constexpr char message_filler = '.';

// The entry for a key name, or nullptr for an unknown name.
const key_entry *find_key_name(const char *name);
// The entry for a first byte that has a name, or nullptr.
const key_entry *find_named_byte(unsigned char first_byte);
