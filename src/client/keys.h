// Key names as users type them, and the first byte of each name's message.
#pragma once

#include "common/key_table.h"

// The message's first byte for a key name, or -1 for an unknown name.
int key_byte(const char *name);
// The name of the key a first byte sends, or nullptr when no name sends it.
const char *key_name(unsigned char first_byte);
// Every key name, separated by blanks, for the help text.
const char *key_names_list();
