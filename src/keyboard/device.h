// The virtual keyboard: the uinput node, its description and its lifetime.
#pragma once

#include <linux/uinput.h>

// Descriptor of the open uinput node; -1 until setup_uinput_device opens it.
extern int uinp_fd;
// The description handed to the kernel in one write.
extern struct uinput_user_dev uinp;

// Opens /dev/uinput, describes the keyboard and creates it.
// Returns 1 when the device exists, -1 (after printing why) when it does not.
int setup_uinput_device();
// Starts watching /dev/input for opens of event nodes; called before the
// device is created, so that wait_for_consumers misses no open of its node.
void watch_for_consumers();
// Returns once the new device is ready for its consumers: udev (where it
// runs) has handled the event node, and no open of the node has come for a
// settle after the last one. Bounded; returns at once when a signal cuts it
// short, or when the device has no event node.
void wait_for_consumers();
// Returns once the consumers seen by wait_for_consumers have had the settle
// to read the last keys; at once when none was seen, or when a signal cuts
// it short.
void hold_for_readers();
// Marks the end of a burst, once its release is written.
void note_release();
// Before a burst of the key that the last burst released: returns once
// that key has been up long enough for a consumer that fell behind to see
// it up (at least as long as a burst holds a key down, and on a new
// keyboard the consumers' settle, at most the plain one); at once when that
// has passed, or when a signal cuts it short.
void space_same_key();
// Destroys the device and closes the node.
void release_uinput_device();
// Takes a keyboard that an earlier run made and the service manager kept:
// its open uinput descriptor. No set-up, and no wait for consumers, who
// have had it all along.
void adopt_uinput_device(int fd);
// Closes the node and leaves the device to the service manager's copy of
// the descriptor; the kernel removes it once the last copy is closed.
void close_uinput_device();
