// The command line: where to send, what to send, and for how long.
#pragma once

#include <stddef.h>

// The batch is a fixed buffer: the memory never grows with the input.
constexpr size_t max_messages = 4096;

constexpr int exit_typed = 0;
constexpr int exit_failed = 1;      // any other failure (no route, no socket, ...)
constexpr int exit_usage = 2;
constexpr int exit_refused = 3;
constexpr int exit_reset = 4;
constexpr int exit_timed_out = 5;
constexpr int exit_unresolved = 6;

struct send_options {
    char host[256];
    char port[6];
    double timeout_s;
    bool verbose;
    bool interactive;  // no keys given and standard input is a terminal
};

extern send_options options;
extern unsigned char batch[2 * max_messages];
extern size_t batch_len;

// Fills options and batch; returns -1 to go on, or the status to exit with
// (usage errors and --help). Reads standard input for "-".
int parse_command_line(int argc, char **argv);
