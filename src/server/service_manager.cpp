#include "server/service_manager.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A decimal number of digits alone, from 0 to `max`; -1 for anything else.
static long plain_number(const char *text, long max)
{
    if (!text || *text < '0' || *text > '9')
        return -1;
    long n = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        n = n * 10 + (*c - '0');
        if (n > max)
            return -1;
    }
    return n;
}

handed_fds parse_handed_fds(const char *listen_pid, const char *listen_fds, const char *listen_fdnames,
                            pid_t self)
{
    handed_fds handed = {0, -1};
    // Meant for another process (a parent's, inherited): not ours to take.
    if (plain_number(listen_pid, 1L << 30) != (long)self || self <= 0)
        return handed;
    const long count = plain_number(listen_fds, max_handed_fds);
    if (count <= 0)
        return handed;
    handed.count = (int)count;
    const char *name = listen_fdnames;
    for (int i = 0; name && i < handed.count; i++) {
        const char *end = strchr(name, ':');
        const size_t len = end ? (size_t)(end - name) : strlen(name);
        if (len == sizeof(keyboard_fd_name) - 1 && memcmp(name, keyboard_fd_name, len) == 0) {
            handed.keyboard = first_handed_fd + i;
            break;
        }
        name = end ? end + 1 : nullptr;
    }
    return handed;
}

handed_fds find_handed_fds()
{
    return parse_handed_fds(getenv("LISTEN_PID"), getenv("LISTEN_FDS"), getenv("LISTEN_FDNAMES"), getpid());
}

bool store_keyboard(int fd)
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@'))
        return false;
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const size_t len = strlen(path);
    if (len >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, path, len);
    // "@name" is an abstract address: a leading zero byte, no terminator.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    const socklen_t address_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + (path[0] == '/'));

    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify < 0)
        return false;
    // FDPOLL=0: a keyboard's descriptor signals nothing the store should
    // act on, so it is never dropped on an event of its own.
    static const char message[] = "FDSTORE=1\nFDNAME=keyboard\nFDPOLL=0";
    struct iovec text = {const_cast<char *>(message), sizeof(message) - 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof(control));
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = &address;
    m.msg_namelen = address_len;
    m.msg_iov = &text;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t sent;
    do
        sent = sendmsg(notify, &m, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    close(notify);
    return sent == (ssize_t)(sizeof(message) - 1);
}
