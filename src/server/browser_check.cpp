#include "server/browser_check.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "common/connection.h"

extern volatile sig_atomic_t connected;

namespace {

struct known_beginning {
    const char *bytes;
    unsigned char length;
    beginning kind;
};

// Every first byte here (C D G H O P T, 0x16) types KEY_RESERVED alone, so
// a key client that starts with one loses no key that anyone sees.
constexpr known_beginning known[] = {
    {"GET ", 4, http_request},     {"HEAD ", 5, http_request},
    {"POST ", 5, http_request},    {"PUT ", 4, http_request},
    {"DELETE ", 7, http_request},  {"OPTIONS ", 8, http_request},
    {"PATCH ", 6, http_request},   {"CONNECT ", 8, http_request},
    {"TRACE ", 6, http_request},   {"PRI ", 4, http_request},
    {"\x16\x03", 2, tls_handshake},
};
constexpr int longest = 8;

enum verdict { settled, undecided };

// Settles `kind` when `seen` begins with a known beginning, or when it can
// no longer become one; undecided while it is a proper prefix of one.
verdict judge(const unsigned char *seen, int length, beginning &kind)
{
    bool could_be = false;
    for (const known_beginning &k : known) {
        const int n = length < k.length ? length : k.length;
        if (memcmp(seen, k.bytes, n) != 0)
            continue;
        if (length >= k.length) {
            kind = k.kind;
            return settled;
        }
        could_be = true;
    }
    kind = key_client;
    return could_be ? undecided : settled;
}

// Makes poll report the socket readable only once `bytes` wait in it.
void wake_at(int fd, int bytes)
{
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes));
}

// Settles what the stream shows, `first` bytes of it already in `seen`,
// with what waits behind them. `stoppable`: a stop that clears `connected`
// ends the wait too.
beginning settle(int fd, unsigned char *seen, int first, bool stoppable)
{
    beginning kind;
    if (judge(seen, first, kind) == settled)
        return kind;

    const int64_t deadline = now_ms() + beginning_wait_ms;
    short ended = 0;
    for (;;) {
        // Peeked only when bytes wait: a peek at an empty broken connection
        // would take its error, which the loop's receive must report.
        int waiting = 0;
        ioctl(fd, FIONREAD, &waiting);
        int have = first;
        if (waiting > 0) {
            const int ask = waiting < longest - first ? waiting : longest - first;
            const ssize_t peeked = recv(fd, seen + first, ask, MSG_PEEK | MSG_DONTWAIT);
            have += peeked > 0 ? (int)peeked : 0;
        }
        if (judge(seen, have, kind) == settled)
            break;
        // The end of the stream, a broken connection or a stop: what has
        // arrived is all there is. The loop's receive then says which.
        if (ended || (stoppable && !connected))
            break;
        const int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        wake_at(fd, have - first + 1);
        struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, (int)left) > 0)
            ended = p.revents & (POLLRDHUP | POLLHUP | POLLERR);
    }
    wake_at(fd, 1);
    return kind;
}

}  // namespace

beginning check_beginning(int fd, const unsigned char *message, ssize_t received)
{
    unsigned char seen[longest];
    const int first = received < 2 ? (int)received : 2;
    memcpy(seen, message, first);
    return settle(fd, seen, first, true);
}

beginning look_before_keyboard(int fd)
{
    unsigned char seen[longest];
    return settle(fd, seen, 0, false);
}

const char *beginning_name(beginning b)
{
    return b == tls_handshake ? "TLS handshake" : "HTTP request";
}
