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
// Before a burst of the key that the last burst released: returns once the
// consumers seen by wait_for_consumers have had the settle since that
// release to see the key up; at once when none was seen, when the settle
// has passed, or when a signal cuts it short.
void space_same_key();
// Destroys the device and closes the node.
void release_uinput_device();
