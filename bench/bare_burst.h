// The floor of a key burst: the same writes that send_key makes (same
// count, size, order and contents but for the time stamps), and nothing else.
#pragma once

#include <stdint.h>

void bare_burst(int fd, uint16_t code, int repeats);
