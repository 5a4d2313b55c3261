// The sending side of a connection to the key server, for every program
// that sends keys: connecting (a refusal told from a reset), backoff
// between attempts, and whether the server's TCP took our bytes.
#pragma once

#include <stdint.h>

struct addrinfo;

// Given at most this long, a connect that has not completed is given up.
constexpr int connect_limit_ms = 2000;

// Milliseconds on the monotonic clock.
int64_t now_ms();

enum class outcome { typed, refused, reset, no_connection, no_end, failed };

struct attempt_result {
    outcome what;
    int error;  // errno of a failure
};

bool is_reset(int error);
// What a failed connect's errno means for the sender.
attempt_result connect_failure(int error);
// A failure in plain words ("connection refused", ...).
const char *outcome_text(const attempt_result &r);

// Starts a non-blocking connect to one address. Returns the socket with
// *error 0 (connected) or EINPROGRESS (wait until writable, then ask
// connect_error), or -1 with *error the failure.
int start_connect(const struct addrinfo *a, int *error);
// The result of a connect in progress once the socket is writable; 0 for
// connected, else the errno (the socket stays open).
int connect_error(int fd);

// 1 once the peer's TCP acknowledged every byte sent on fd (and our end
// of stream, if sent) with no error pending; 0 while some are still
// unacknowledged; -1 on an error, with *result saying which.
int check_acknowledged(int fd, attempt_result *result);

// Backoff before attempt + 1: 50 ms doubling up to 800 ms, each between
// 3/4 and 5/4 of that, so that senders turned away together spread out.
void seed_backoff(int64_t start_ms);
int backoff_ms(int attempt);
