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
// Destroys the device and closes the node.
void release_uinput_device();
