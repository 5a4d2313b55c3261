// Getting a batch of key messages typed: connect, send, end our side, and
// read the server's way of ending as the answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/connection.h"

// Resolves options.host and options.port; false (with the message written)
// if the name cannot be resolved.
bool resolve_target();
// The target as "HOST:PORT", for messages.
const char *target_text();

// Sends batch over one connection, again on refusal or reset, until
// options.timeout_s; returns the exit status, having written its message.
int deliver_batch();

// A connected socket (blocking), retried on refusal until `deadline_ms`;
// on failure -1, with *status set and the message written.
int open_connection(int64_t deadline_ms, int *status);
// After our last key: ends our side and waits, until `deadline_ms`, for
// the server to end the connection; returns the exit status, having written
// the message of a failure.
int finish_connection(int fd, int64_t deadline_ms, size_t messages);
