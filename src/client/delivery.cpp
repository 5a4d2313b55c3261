#include "client/delivery.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "client/options.h"
#include "common/connection.h"

namespace {

// getaddrinfo's own list, kept for the whole run.
struct addrinfo *addresses;
char target[sizeof(options.host) + 8];

void log_verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_verbose(const char *format, ...)
{
    if (!options.verbose)
        return;
    va_list args;
    va_start(args, format);
    fputs("quarvel-send: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

int remaining_ms(int64_t deadline_ms)
{
    int64_t left = deadline_ms - now_ms();
    return left < 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : int(left);
}

// Waits for `events` on fd until the deadline; false when it passed.
bool wait_for(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, remaining_ms(deadline_ms));
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return true;  // the next call on fd says what went wrong
    }
}

// A non-blocking socket connected to one of the addresses, or -1.
int connect_one(int64_t deadline_ms, attempt_result &result)
{
    result = {outcome::failed, 0};
    for (struct addrinfo *a = addresses; a; a = a->ai_next) {
        int error = 0;
        int fd = start_connect(a, &error);
        if (fd < 0) {
            result = connect_failure(error);
            continue;
        }
        int64_t limit = now_ms() + connect_limit_ms;
        if (limit > deadline_ms)
            limit = deadline_ms;
        if (error == EINPROGRESS)
            error = wait_for(fd, POLLOUT, limit) ? connect_error(fd) : ETIMEDOUT;
        if (error == 0)
            return fd;
        close(fd);
        result = connect_failure(error);
    }
    return -1;
}

// Closes with a reset, so that a server that has not read our keys yet
// at least learns that nobody waits for them.
void abort_connection(int fd)
{
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// The end answers for our keys only once the server has acknowledged
// every byte and our end of stream, with no reset after it: a server that
// closes with bytes unread resets instead.
attempt_result judge_end(int fd, int64_t deadline_ms)
{
    for (;;) {
        attempt_result r;
        int taken = check_acknowledged(fd, &r);
        if (taken < 0)
            return r;
        if (taken > 0)
            return {outcome::typed, 0};
        if (now_ms() >= deadline_ms)
            return {outcome::no_end, ETIMEDOUT};
        struct timespec t = {0, 2000000};
        nanosleep(&t, nullptr);
    }
}

// Ends our side and reads until the server ends its own. The server sends
// nothing: an orderly end means it read every message and typed each.
attempt_result await_end(int fd, int64_t deadline_ms)
{
    if (shutdown(fd, SHUT_WR) != 0 && is_reset(errno))
        return {outcome::reset, errno};
    char discard[64];
    for (;;) {
        ssize_t n = recv(fd, discard, sizeof(discard), MSG_DONTWAIT);
        if (n == 0)
            return judge_end(fd, deadline_ms);
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {is_reset(errno) ? outcome::reset : outcome::failed, errno};
        if (!wait_for(fd, POLLIN, deadline_ms))
            return {outcome::no_end, ETIMEDOUT};
    }
}

attempt_result send_all(int fd, const unsigned char *data, size_t len, int64_t deadline_ms)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return {is_reset(errno) ? outcome::reset : outcome::failed, errno};
        if (!wait_for(fd, POLLOUT, deadline_ms))
            return {outcome::no_end, ETIMEDOUT};
    }
    return {outcome::typed, 0};
}

// A connection whose end we stopped waiting for is reset, any other closed.
void close_after(int fd, const attempt_result &result)
{
    if (result.what == outcome::no_end)
        abort_connection(fd);
    else
        close(fd);
}

attempt_result attempt_batch(int64_t deadline_ms)
{
    attempt_result result;
    int fd = connect_one(deadline_ms, result);
    if (fd < 0)
        return result;
    result = send_all(fd, batch, batch_len, deadline_ms);
    if (result.what == outcome::typed)
        result = await_end(fd, deadline_ms);
    close_after(fd, result);
    return result;
}

// The pause before the next attempt, shortened so that a last attempt is
// made just before the deadline; -1 when there is no time left for one.
int retry_delay_ms(int attempt, int64_t deadline_ms)
{
    constexpr int last_attempt_ms = 50;
    int left = remaining_ms(deadline_ms) - last_attempt_ms;
    if (left <= 0)
        return -1;
    int delay = backoff_ms(attempt);
    return delay < left ? delay : left;
}

int exit_status(outcome what)
{
    switch (what) {
    case outcome::typed: return exit_typed;
    case outcome::refused: return exit_refused;
    case outcome::reset: return exit_reset;
    case outcome::no_connection:
    case outcome::no_end: return exit_timed_out;
    case outcome::failed: break;
    }
    return exit_failed;
}

void sleep_ms(int ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

double seconds_since(int64_t start_ms)
{
    return double(now_ms() - start_ms) / 1000;
}

}  // namespace

bool resolve_target()
{
    snprintf(target, sizeof(target), "%s:%s", options.host, options.port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(options.host, options.port, &hints, &addresses);
    if (rc != 0) {
        fprintf(stderr, "quarvel-send: cannot resolve \"%s\": %s\n", options.host,
                rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return false;
    }
    return true;
}

const char *target_text()
{
    return target;
}

int deliver_batch()
{
    const int64_t start = now_ms();
    const int64_t deadline = start + int64_t(options.timeout_s * 1000);
    seed_backoff(start);
    const size_t messages = (batch_len + 1) / 2;
    attempt_result last = {outcome::failed, 0};
    int attempt = 0;
    for (;;) {
        attempt++;
        last = attempt_batch(deadline);
        if (last.what == outcome::typed) {
            log_verbose("%s: %zu message%s typed (attempt %d, %.3f s)", target, messages,
                        messages == 1 ? "" : "s", attempt, seconds_since(start));
            return exit_typed;
        }
        if (last.what == outcome::no_end) {
            fprintf(stderr,
                    "quarvel-send: %s: the server did not end the connection within %g s "
                    "(attempt %d); the keys may have been typed, or may still be\n",
                    target, options.timeout_s, attempt);
            return exit_timed_out;
        }
        int delay = retry_delay_ms(attempt, deadline);
        if (delay < 0)
            break;
        log_verbose("attempt %d: %s: %s; again in %d ms", attempt, target, outcome_text(last), delay);
        sleep_ms(delay);
    }
    log_verbose("attempt %d: %s: %s; giving up", attempt, target, outcome_text(last));
    const char *nothing = "nothing was typed";
    switch (last.what) {
    case outcome::refused:
        fprintf(stderr, "quarvel-send: %s: connection refused (%d attempts in %.1f s); %s\n",
                target, attempt, seconds_since(start), nothing);
        break;
    case outcome::reset:
        fprintf(stderr,
                "quarvel-send: %s: connection reset (%d attempts in %.1f s); %s, unless the "
                "server stopped while typing\n",
                target, attempt, seconds_since(start), nothing);
        break;
    case outcome::no_connection:
        fprintf(stderr, "quarvel-send: %s: no connection within %g s (%d attempts); %s\n", target,
                options.timeout_s, attempt, nothing);
        break;
    default:
        fprintf(stderr, "quarvel-send: %s: %s (%d attempts in %.1f s); %s\n", target,
                outcome_text(last), attempt, seconds_since(start), nothing);
        break;
    }
    return exit_status(last.what);
}

int open_connection(int64_t deadline_ms, int *status)
{
    const int64_t start = now_ms();
    seed_backoff(start);
    attempt_result last;
    for (int attempt = 1;; attempt++) {
        int fd = connect_one(deadline_ms, last);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        int delay = retry_delay_ms(attempt, deadline_ms);
        if (delay < 0) {
            fprintf(stderr, "quarvel-send: %s: %s (%d attempts in %.1f s)\n", target,
                    outcome_text(last), attempt, seconds_since(start));
            *status = exit_status(last.what);
            return -1;
        }
        log_verbose("attempt %d: %s: %s; again in %d ms", attempt, target, outcome_text(last), delay);
        sleep_ms(delay);
    }
}

int finish_connection(int fd, int64_t deadline_ms, size_t messages)
{
    attempt_result r = await_end(fd, deadline_ms);
    close_after(fd, r);
    switch (r.what) {
    case outcome::typed:
        log_verbose("%s: %zu message%s typed", target, messages, messages == 1 ? "" : "s");
        break;
    case outcome::no_end:
        fprintf(stderr,
                "quarvel-send: %s: the server did not end the connection in time; the last keys "
                "may have been typed, or may still be\n",
                target);
        break;
    case outcome::reset:
        fprintf(stderr, "quarvel-send: %s: connection reset; the last keys may not have been typed\n",
                target);
        break;
    default:
        fprintf(stderr, "quarvel-send: %s: %s\n", target, outcome_text(r));
        break;
    }
    return exit_status(r.what);
}
