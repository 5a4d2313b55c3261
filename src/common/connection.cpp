#include "common/connection.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool is_reset(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ECONNABORTED;
}

attempt_result connect_failure(int error)
{
    if (error == ECONNREFUSED)
        return {outcome::refused, error};
    if (error == ETIMEDOUT)
        return {outcome::no_connection, error};
    if (is_reset(error))
        return {outcome::reset, error};
    return {outcome::failed, error};
}

const char *outcome_text(const attempt_result &r)
{
    switch (r.what) {
    case outcome::typed: return "typed";
    case outcome::refused: return "connection refused";
    case outcome::reset: return "connection reset";
    case outcome::no_connection: return "no connection in time";
    case outcome::no_end: return "no end of the connection in time";
    case outcome::failed: break;
    }
    return strerror(r.error);
}

int start_connect(const struct addrinfo *a, int *error)
{
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    *error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        *error = errno;
        if (*error != EINPROGRESS) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int connect_error(int fd)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

// A peer that closes before our bytes reach it closes in order as well,
// and resets only when they arrive (which leaves the reset as a pending
// error). So bytes count as taken only once the peer acknowledged all of
// them with no reset after it.
// False, with *result set, when the connection holds an error.
static bool no_pending_error(int fd, attempt_result *result)
{
    int error = connect_error(fd);
    if (error)
        *result = {is_reset(error) ? outcome::reset : outcome::failed, error};
    return error == 0;
}

int check_acknowledged(int fd, attempt_result *result)
{
    if (!no_pending_error(fd, result))
        return -1;
    struct tcp_info info;
    socklen_t len = sizeof(info);
    memset(&info, 0, sizeof(info));
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        *result = {outcome::failed, errno};
        return -1;
    }
    return info.tcpi_unacked == 0 ? 1 : 0;
}

static uint32_t random_state = 1;

void seed_backoff(int64_t start_ms)
{
    random_state = ((uint32_t(getpid()) * 2654435761u) ^ uint32_t(start_ms)) | 1;
}

static uint32_t next_random()
{
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    return random_state;
}

int backoff_ms(int attempt)
{
    int base = 50 << (attempt < 5 ? attempt - 1 : 4);
    return base * 3 / 4 + int(next_random() % uint32_t(base / 2 + 1));
}
