/*
 * Who opens the event node of each new "Quarvel Joystick", and when: a
 * measuring tool of the booted-system stage, run in the guest as root.
 *
 *   opens [-n NAME]
 *
 * Prints one line per happening, times in microseconds of CLOCK_MONOTONIC:
 *   node T eventN MAJOR:MINOR     the node appeared in /dev/input
 *   record T eventN               udev's record of it (renamed into place)
 *   open T eventN PID COMM        a program opened the node (fanotify)
 *   gone T eventN                 the node was removed
 * Runs until killed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#define NODES 64

static const char *device_name = "Quarvel Joystick";
/* Our devices' nodes seen so far: name and "c13:N" record name. */
static char node_name[NODES][32];
static char record_name[NODES][40];

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int read_text(const char *path, char *out, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\0'))
        n--;
    out[n] = '\0';
    return 0;
}

static int slot_of_node(const char *node)
{
    for (int i = 0; i < NODES; i++)
        if (node_name[i][0] && strcmp(node_name[i], node) == 0)
            return i;
    return -1;
}

static void node_created(const char *node, long long t)
{
    char path[128], name[128], number[32];
    if (strncmp(node, "event", 5) != 0)
        return;
    snprintf(path, sizeof(path), "/sys/class/input/%s/device/name", node);
    if (read_text(path, name, sizeof(name)) != 0 || strcmp(name, device_name) != 0)
        return;
    snprintf(path, sizeof(path), "/sys/class/input/%s/dev", node);
    if (read_text(path, number, sizeof(number)) != 0)
        return;
    int slot = slot_of_node(node);
    for (int i = 0; slot < 0 && i < NODES; i++)
        if (!node_name[i][0])
            slot = i;
    if (slot < 0)
        slot = 0;
    snprintf(node_name[slot], sizeof(node_name[slot]), "%s", node);
    snprintf(record_name[slot], sizeof(record_name[slot]), "c%s", number);
    printf("node %lld %s %s\n", t, node, number);
}

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "-n") == 0)
            device_name = argv[++i];
    setvbuf(stdout, NULL, _IOLBF, 0);

    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (in < 0 || fan < 0) {
        perror("opens: inotify or fanotify");
        return 1;
    }
    int dev_watch = inotify_add_watch(in, "/dev/input", IN_CREATE | IN_DELETE);
    if (dev_watch < 0 || inotify_add_watch(in, "/run/udev/data", IN_MOVED_TO | IN_CREATE) < 0 ||
        fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, AT_FDCWD, "/dev/input") < 0) {
        perror("opens: watches");
        return 1;
    }
    fprintf(stderr, "opens: watching\n");

    for (;;) {
        struct pollfd p[2] = {{in, POLLIN, 0}, {fan, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return 1;
        const long long t = now_us();
        _Alignas(struct fanotify_event_metadata) char buf[8192];
        ssize_t got;
        while ((got = read(in, buf, sizeof(buf))) > 0) {
            for (ssize_t at = 0; at < got;) {
                const struct inotify_event *e = (const struct inotify_event *)(buf + at);
                at += sizeof(*e) + e->len;
                if (!e->len)
                    continue;
                if (e->wd == dev_watch && (e->mask & IN_CREATE)) {
                    node_created(e->name, t);
                } else if (e->wd == dev_watch && (e->mask & IN_DELETE)) {
                    int s = slot_of_node(e->name);
                    if (s >= 0) {
                        printf("gone %lld %s\n", t, e->name);
                        node_name[s][0] = '\0';
                    }
                } else {
                    for (int i = 0; i < NODES; i++)
                        if (node_name[i][0] && strcmp(record_name[i], e->name) == 0)
                            printf("record %lld %s\n", t, node_name[i]);
                }
            }
        }
        while ((got = read(fan, buf, sizeof(buf))) > 0) {
            for (struct fanotify_event_metadata *m = (struct fanotify_event_metadata *)buf; FAN_EVENT_OK(m, got);
                 m = FAN_EVENT_NEXT(m, got)) {
                if (m->fd < 0)
                    continue;
                char link[64], path[256] = "", comm[64] = "?";
                snprintf(link, sizeof(link), "/proc/self/fd/%d", m->fd);
                ssize_t n = readlink(link, path, sizeof(path) - 1);
                close(m->fd);
                if (n <= 0)
                    continue;
                path[n] = '\0';
                const char *node = strrchr(path, '/');
                node = node ? node + 1 : path;
                if (slot_of_node(node) < 0) {
                    /* A node that appeared before its /sys entry was complete. */
                    node_created(node, t);
                    if (slot_of_node(node) < 0)
                        continue;
                }
                snprintf(link, sizeof(link), "/proc/%d/comm", (int)m->pid);
                read_text(link, comm, sizeof(comm));
                for (char *c = comm; *c; c++)
                    if (*c == ' ')
                        *c = '_';
                printf("open %lld %s %d %s\n", t, node, (int)m->pid, comm);
            }
        }
    }
}
