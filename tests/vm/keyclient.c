/*
 * keyclient: a test client for the key server. Connects over TCP, sends key
 * messages and ends the connection in a chosen way. Needs only libc; builds
 * static for any Linux:
 *
 *   cc -static -O2 -o keyclient keyclient.c
 *   arm-linux-gnueabi-gcc -static -O2 -o keyclient keyclient.c
 *
 * keyclient [options] [BYTES...]
 *     BYTES   the bytes to send, all arguments joined; C escapes allowed:
 *             \n \r \t \\ \0 and \xNN (so 'a.' is one message, '0\x00' too)
 *     -a ADDR IPv4 address (default 127.0.0.1)
 *     -p PORT port (default 8888)
 *     -c MS   keep trying to connect for MS (default 10000)
 *     -w FILE wait for FILE to exist before sending
 *     -W FILE wait for FILE to exist after sending, before ending
 *     -n N    send the bytes N times (default 1)
 *     -g MS   send one message (two bytes) at a time, MS apart; without it
 *             everything goes out in one write
 *     -s MS   sleep MS after sending, before ending
 *     -e HOW  how the connection ends: "close" (default; end of stream),
 *             "reset" (abortive close: the peer sees a reset), or "hold"
 *             (stay connected until the peer closes or this is killed)
 *     -T      print "connect SEC.USEC" before the first connect, and "sent
 *             SEC.USEC COUNT" after each write (CLOCK_REALTIME, the clock
 *             that input event time stamps use)
 * Exit status: 0 done, 1 no connection, 2 bad usage, 3 a wait ran out
 * (30 s for -w; 300 s for -W, as the connection's end removes the keyboard
 * that a slow consumer may still be reading), 4 a write failed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static int wait_file(const char *path, long limit_ms)
{
    long until = now_ms() + limit_ms;
    if (!path)
        return 1;
    while (access(path, F_OK) != 0) {
        if (now_ms() >= until)
            return 0;
        sleep_ms(2);
    }
    return 1;
}

static int hex(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Appends the bytes that ARG spells, escapes resolved, to out; returns the new length. */
static size_t unescape(const char *arg, unsigned char *out, size_t len, size_t cap)
{
    while (*arg && len < cap) {
        int c = (unsigned char)*arg++;
        if (c == '\\' && *arg) {
            c = (unsigned char)*arg++;
            switch (c) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case '0': c = 0; break;
            case 'x':
                if (hex(arg[0]) >= 0 && hex(arg[1]) >= 0) {
                    c = hex(arg[0]) * 16 + hex(arg[1]);
                    arg += 2;
                }
                break;
            default: break;
            }
        }
        out[len++] = (unsigned char)c;
    }
    return len;
}

static int send_all(int fd, const unsigned char *p, size_t n, int stamp)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            perror("keyclient: send");
            return 0;
        }
        done += (size_t)w;
    }
    if (stamp) {
        struct timeval tv;
        gettimeofday(&tv, NULL);
        printf("sent %ld.%06ld %zu\n", (long)tv.tv_sec, (long)tv.tv_usec, n);
        fflush(stdout);
    }
    return 1;
}

static void usage(void)
{
    fprintf(stderr, "usage: keyclient [-a ADDR] [-p PORT] [-c MS] [-w FILE] [-W FILE] [-n N] [-g MS]\n"
                    "                 [-s MS] [-e close|reset|hold] [-T] [BYTES...]\n");
    exit(2);
}

int main(int argc, char **argv)
{
    static unsigned char bytes[1 << 16];
    const char *addr = "127.0.0.1", *before = NULL, *after = NULL, *how = "close";
    long connect_ms = 10000, gap_ms = -1, linger_ms = 0, until;
    int port = 8888, times = 1, stamp = 0, opt, fd, i;
    size_t len = 0;
    struct sockaddr_in sa;

    while ((opt = getopt(argc, argv, "a:p:c:w:W:n:g:s:e:T")) != -1) {
        switch (opt) {
        case 'a': addr = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'c': connect_ms = atol(optarg); break;
        case 'w': before = optarg; break;
        case 'W': after = optarg; break;
        case 'n': times = atoi(optarg); break;
        case 'g': gap_ms = atol(optarg); break;
        case 's': linger_ms = atol(optarg); break;
        case 'e': how = optarg; break;
        case 'T': stamp = 1; break;
        default: usage();
        }
    }
    if (strcmp(how, "close") != 0 && strcmp(how, "reset") != 0 && strcmp(how, "hold") != 0)
        usage();
    for (i = optind; i < argc; i++)
        len = unescape(argv[i], bytes, len, sizeof(bytes));

    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
        usage();
    until = now_ms() + connect_ms;
    if (stamp) {
        struct timeval tv;
        gettimeofday(&tv, NULL);
        printf("connect %ld.%06ld\n", (long)tv.tv_sec, (long)tv.tv_usec);
        fflush(stdout);
    }
    for (;;) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            perror("keyclient: socket");
            return 1;
        }
        if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
            break;
        close(fd);
        if (now_ms() >= until) {
            perror("keyclient: connect");
            return 1;
        }
        sleep_ms(5);
    }

    if (!wait_file(before, 30000))
        return 3;
    for (i = 0; i < times && len > 0; i++) {
        if (gap_ms < 0) {
            if (!send_all(fd, bytes, len, stamp))
                return 4;
            continue;
        }
        for (size_t at = 0; at < len; at += 2) {
            if ((i > 0 || at > 0) && gap_ms > 0)
                sleep_ms(gap_ms);
            if (!send_all(fd, bytes + at, len - at < 2 ? len - at : 2, stamp))
                return 4;
        }
    }
    if (!wait_file(after, 300000))
        return 3;
    if (linger_ms > 0)
        sleep_ms(linger_ms);

    if (strcmp(how, "reset") == 0) {
        struct linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else if (strcmp(how, "hold") == 0) {
        /* The server never sends: readable means it closed or reset. */
        struct pollfd pfd = {fd, POLLIN, 0};
        while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
        }
    }
    close(fd);
    return 0;
}
