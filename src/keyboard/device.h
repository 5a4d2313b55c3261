// The virtual keyboard: the uinput node, its description and its lifetime.
// What the keyboard waits for its consumers: keyboard/pacing.h.
#pragma once

#include <linux/uinput.h>

// Descriptor of the open uinput node; -1 until setup_uinput_device opens it.
extern int uinp_fd;
// The description handed to the kernel in one write.
extern struct uinput_user_dev uinp;

// Opens /dev/uinput, describes the keyboard and creates it.
// Returns 1 when the device exists, -1 (after printing why) when it does not.
int setup_uinput_device();
// Destroys the device and closes the node.
void release_uinput_device();
// Takes a keyboard that an earlier run made and the service manager kept:
// its open uinput descriptor. No set-up, and no wait for consumers, who
// have had it all along.
void adopt_uinput_device(int fd);
// Whether the keyboard is one taken by adopt_uinput_device.
bool uinput_device_adopted();
// Closes the node and leaves the device to the service manager's copy of
// the descriptor; the kernel removes it once the last copy is closed.
void close_uinput_device();
