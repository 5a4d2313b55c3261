// The floor of a key burst: the same writes that send_key makes (same
// count, size, order and contents but for the time stamps), and nothing else.
#pragma once

#include <stdint.h>

void bare_burst(int fd, uint16_t code, int repeats);
// The same with one clock read before each group and the key held down
// before its release, as send_key has and as the behaviour requires (each
// group its own stamp, a reader that fell behind sees the key): the floor
// that leaves only the program's own work to compare.
void bare_burst_clocked(int fd, uint16_t code, int repeats);
