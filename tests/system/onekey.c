/*
 * onekey: one client that connects, sends one key message and ends its
 * stream, as `printf 'a.' | nc -N HOST 8888` does, and prints how the
 * connection went: "served" (the server ended the stream after reading),
 * "refused" (nothing listened), "reset" (accepted into a backlog, then
 * reset unserved) or "error ERRNO". Over loopback the three are distinct.
 *
 *   cc -static -O2 -o onekey onekey.c;  onekey [ADDR [PORT]]
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct sockaddr_in addr;
    char buf[64];
    ssize_t got;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(argc > 2 ? atoi(argv[2]) : 8888);
    inet_pton(AF_INET, argc > 1 ? argv[1] : "127.0.0.1", &addr.sin_addr);
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        printf(errno == ECONNREFUSED ? "refused\n" : "error %d\n", errno);
        return 0;
    }
    if (send(fd, "a.", 2, MSG_NOSIGNAL) != 2 || shutdown(fd, SHUT_WR) != 0) {
        printf(errno == ECONNRESET || errno == EPIPE ? "reset\n" : "error %d\n", errno);
        return 0;
    }
    while ((got = recv(fd, buf, sizeof(buf), 0)) > 0) {
    }
    if (got == 0)
        printf("served\n");
    else
        printf(errno == ECONNRESET ? "reset\n" : "error %d\n", errno);
    return 0;
}
