// Small pieces shared by the benchmark programs: clocks, order statistics,
// the private network and the client side of the key server's port.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/private_network.h"

// Monotonic clock in nanoseconds.
int64_t now_ns();

// The q-quantile (0..1) of the values, by nearest rank; sorts a copy.
double quantile(std::vector<double> values, double q);
inline double median(const std::vector<double> &values) { return quantile(values, 0.5); }

// Prints one figure for the table: "figure NAME VALUE".
void print_figure(const std::string &name, double value);

// Keeps this process (and the server it starts) on one CPU, so that
// interleaved runs see the same caches and frequency.
void pin_to_one_cpu();

// One connection attempt to 127.0.0.1:PORT; the descriptor or -1.
int try_connect(int port = 8888);
// Retries until the server listens or timeout_ms pass; the descriptor or -1.
int connect_client(int timeout_ms, int port = 8888);
// Writes all the bytes; false if the connection failed.
bool send_all(int fd, const void *data, size_t len);

// Value of "--name N" in argv, or fallback.
long arg_long(int argc, char **argv, const char *name, long fallback);
// True when argv holds the flag.
bool arg_flag(int argc, char **argv, const char *name);
